/*
 * Exercises the cache document layer through its public calls: the replaceable report hook,
 * creating and parsing documents with version upgrade and time stamps, lookups by id, and key
 * reads, writes and removals. It also covers the status every document, sub-domain and key record
 * moves through, rollback of writes whose allocations fail, and values that must survive print and
 * reparse unchanged. Most tests load kStored under the name "A", act on it, then compare Printed
 * output, the status fields and the reports a ReportCatcher collected. Allocation failures are set
 * by count with slcache::testing::FailAllocation, and FixedTime pins the clock wherever a stamp is
 * compared.
 */
#include "cache/document/document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cache/document/report.h"
#include "cache/document/seal.h"
#include "cache/document/test_support.h"

namespace {

using slcache_test::DocText;
using slcache_test::FixedTime;
using slcache_test::Printed;
using slcache_test::Report;
using slcache_test::ReportCatcher;

// Pinned clock value for FixedTime; it appears verbatim as 1700000000 in the expected printed
// stamps below.
constexpr int64_t kNow = 1700000000;

// A loaded document named "A": sub-domains A {a1, a2} and B {b1} after the meta node.
const std::string kStored = DocText(
    "<node id=\"A\"><key id=\"a1\">1</key><key id=\"a2\">2</key></node>"
    "<node id=\"B\"><key id=\"b1\">3</key></node>");

// Turns a lookup into one comparable string: the value on success, otherwise the status number in
// angle brackets, so a missing key compares equal to "<519>" in the removal tests.
std::string ValueOf(SLCacheDoc& doc, const char* subDomain, const char* key) {
  const char* value = nullptr;
  SLCacheStatus result = doc.getValueForKey(subDomain, key, &value);
  if (result != kSLCacheOk) return "<" + std::to_string(result) + ">";
  return value;
}

// ---------------------------------------------------------------------------------------------
// Reports.

TEST(SLCacheReportTest, WithoutHookReturnsZero) {
  // With no hook installed, the formatted message has nowhere to go and SLCacheReport yields 0.
  SLCacheReportHook = nullptr;
  EXPECT_EQ(0, SLCacheReport(2, "ERROR:%s", "dropped"));
}

TEST(SLCacheReportTest, HookGetsLevelTextAndGivesResult) {
  // Statics let the captureless lambda record what it received without capturing locals.
  static int seenLevel;
  static std::string seenText;
  SLCacheReportHook = [](int level, const char* text) {
    seenLevel = level;
    seenText = text;
    return 42;
  };
  // The hook receives the level and the already formatted text, not the format string, and its
  // return value becomes SLCacheReport's result.
  EXPECT_EQ(42, SLCacheReport(3, "Warn:%d-[%s].", 7, "x"));
  // Cleared right after the call so later tests start without this hook.
  SLCacheReportHook = nullptr;
  EXPECT_EQ(3, seenLevel);
  EXPECT_EQ("Warn:7-[x].", seenText);
}

// The formatted text is held to 1023 characters: index 1022 ('y') is the last one kept and index
// 1023 ('z') the first one dropped, so the caught text ends in 'y'.
TEST(SLCacheReportTest, LongMessageIsCutTo1023Characters) {
  ReportCatcher catcher;
  std::string longText(3000, 'x');
  longText[1022] = 'y';
  longText[1023] = 'z';
  SLCacheReport(4, "%s", longText.c_str());
  ASSERT_EQ(1u, catcher.caught.size());
  EXPECT_EQ(1023u, catcher.caught[0].text.size());
  EXPECT_EQ('y', catcher.caught[0].text.back());
}

// ---------------------------------------------------------------------------------------------
// Creation, parsing, version and time stamp.

TEST(SLCacheDocTest, TemplateIs126Characters) {
  // Guards the template's exact length, which the meta slice in the deep-nesting test relies on.
  EXPECT_EQ(126u, std::strlen(kSLCacheEmptyTemplate));
}

TEST(SLCacheDocTest, NewDocumentIsTheTemplateWithTheCurrentTime) {
  // While now is in scope the current time reads as kNow, so the written stamp is predictable.
  FixedTime now(kNow);
  SLCacheDoc doc(kSLCacheDocNew);
  ASSERT_EQ(kSLCacheOk, doc.initNewDocument("N", "Tg==.slc"));
  // The expected text is the template with its placeholder stamp of 1 swapped for the pinned time;
  // everything else must print exactly as the template does.
  std::string expected = kSLCacheEmptyTemplate;
  std::string stampKey = "<key id=\"TimeStamp\">1</key>";
  expected.replace(expected.find(stampKey), stampKey.size(),
                   "<key id=\"TimeStamp\">1700000000</key>");
  EXPECT_EQ(expected, Printed(doc));
  // A new document reports Added, while its meta record and that record's TimeStamp key record
  // report Updated.
  EXPECT_EQ(kSLCacheDocAdded, doc.status);
  EXPECT_EQ("N", doc.name);
  EXPECT_EQ("Tg==.slc", doc.fileName);
  // at() throws if the meta record is missing; the assertion also requires its pointer to be
  // non-null.
  ASSERT_TRUE(doc.subDomains.at(kSLCacheMetaId));
  SLCacheSubDomain& meta = *doc.subDomains.at(kSLCacheMetaId);
  EXPECT_EQ(kSLCacheDocUpdated, meta.status);
  EXPECT_EQ(kSLCacheDocUpdated, meta.children.at(kSLCacheTimeStampKey)->status);
  // No file is attached yet, and the lock length starts at all ones.
  EXPECT_EQ(nullptr, doc.lockedFile.file);
  EXPECT_EQ(0xFFFFFFFFu, doc.lockedFile.lockedLength);
}

TEST(SLCacheDocTest, NewDocumentWithTheRealClockHoldsTheTimeNow) {
  SLCacheDoc doc(kSLCacheDocNew);
  // Reading the real clock before and after the call bounds the stamp without pinning the clock.
  int64_t before = SLCacheCurrentTime();
  ASSERT_EQ(kSLCacheOk, doc.initNewDocument("N", "f"));
  int64_t stamp = 0;
  ASSERT_EQ(kSLCacheOk, doc.getTimeStamp(&stamp));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, SLCacheCurrentTime());
  EXPECT_GT(stamp, 1600000000);  // seconds since 1970, not a local broken-down time
}

TEST(SLCacheDocTest, LoadedDocumentIsUnchangedAndPrintsAsStored) {
  SLCacheDoc doc(kSLCacheDocNew);
  // A stored text loads as Unchanged and reprints exactly; its stamp is 100, the value kStored's
  // meta node carries.
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "QQ==.slc"));
  EXPECT_EQ(kSLCacheDocUnchanged, doc.status);
  EXPECT_EQ(100, doc.timeStamp);
  EXPECT_EQ(kStored, Printed(doc));
  EXPECT_EQ("3", ValueOf(doc, "B", "b1"));
  EXPECT_EQ("2", ValueOf(doc, "A", "a2"));
  // Reads build records, yet neither they nor the lookup move the document away from Unchanged.
  EXPECT_EQ(kSLCacheDocUnchanged, doc.status);  // reading changes no status
}

// VERSION 1 is rewritten to 2, the stamp is replaced by the current time, an IsValid key of 1 is
// appended to the meta node, and the document turns Updated, all without any report.
TEST(SLCacheDocTest, VersionOneIsUpgraded) {
  FixedTime now(kNow);
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  std::string v1 =
      "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">1</key>"
      "<key id=\"TimeStamp\">5</key></node><node id=\"A\"><key id=\"a\">x</key></node></SLCInfo>";
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(v1, "A", "f"));
  EXPECT_EQ(kSLCacheDocUpdated, doc.status);
  EXPECT_EQ(kNow, doc.timeStamp);
  EXPECT_EQ(
      "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key>"
      "<key id=\"TimeStamp\">1700000000</key><key id=\"IsValid\">1</key></node>"
      "<node id=\"A\"><key id=\"a\">x</key></node></SLCInfo>",
      Printed(doc));
  EXPECT_TRUE(catcher.caught.empty());
}

TEST(SLCacheDocTest, VersionOneTextsWithBlanksAndSignAreUpgraded) {
  // A leading blank, a plus sign and trailing letters still count as version 1, so each of these
  // is upgraded too.
  for (const char* version : {" 1", "+1", "1abc"}) {
    SCOPED_TRACE(version);
    SLCacheDoc doc(kSLCacheDocUnchanged);
    std::string text = "<SLCInfo>" + slcache_test::Meta("9", version) + "</SLCInfo>";
    ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(text, "A", "f"));
    EXPECT_EQ("2", ValueOf(doc, kSLCacheMetaId, kSLCacheVersionKey));
    EXPECT_EQ(kSLCacheDocUpdated, doc.status);
  }
}

TEST(SLCacheDocTest, OtherVersionsPassUnchanged) {
  // Every other version, including 0, 3, a negative number and non-numeric text, loads untouched:
  // status Unchanged, the stored stamp 12, and a reprint identical to the input.
  for (const char* version : {"7", "abc", "0", "3", "-1"}) {
    SCOPED_TRACE(version);
    std::string text = "<SLCInfo>" + slcache_test::Meta("12", version) + "</SLCInfo>";
    SLCacheDoc doc(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(text, "A", "f"));
    EXPECT_EQ(kSLCacheDocUnchanged, doc.status);
    EXPECT_EQ(12, doc.timeStamp);
    EXPECT_EQ(text, Printed(doc));
  }
}

// Each bad stamp gives kSLCacheBadTimeStamp with two reports: a level 2 error naming the cause,
// then a level 4 note naming the document. A sign, letters or an inner blank are invalid
// characters; empty and self-closed keys count as empty.
TEST(SLCacheDocTest, BadTimeStampsGive1029) {
  struct Case {
    const char* stampKey;
    const char* report;
  } cases[] = {
      {"<key id=\"TimeStamp\">-5</key>", "ERROR:Got invalid chars for the Time."},
      {"<key id=\"TimeStamp\">12a</key>", "ERROR:Got invalid chars for the Time."},
      {"<key id=\"TimeStamp\">1 2</key>", "ERROR:Got invalid chars for the Time."},
      {"<key id=\"TimeStamp\"></key>", "ERROR:Got NULL/empty chars for the Time."},
      {"<key id=\"TimeStamp\" />", "ERROR:Got NULL/empty chars for the Time."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stampKey);
    ReportCatcher catcher;
    // A version 2 meta node, so no upgrade rewrites the stamp before it is read.
    std::string text =
        std::string("<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key>") +
        c.stampKey + "</node></SLCInfo>";
    SLCacheDoc doc(kSLCacheDocUnchanged);
    EXPECT_EQ(kSLCacheBadTimeStamp, doc.initWithXMLString(text, "A", "f"));
    EXPECT_EQ((std::vector<Report>{{2, c.report},
                                   {4, "Failed to get the slc document <A> Time stamp."}}),
              catcher.caught);
  }
}

TEST(SLCacheDocTest, LargeTimeStampIsRead) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  // The largest int64 value, 9223372036854775807, still reads without overflowing.
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(DocText("", "9223372036854775807"), "A", "f"));
  EXPECT_EQ(INT64_MAX, doc.timeStamp);
}

TEST(SLCacheDocTest, TextWithoutMetaNodeOrVersionGives519) {
  // The texts lack a meta node, lack a VERSION key, or have an empty root or no element at all;
  // each fails the version read with kSLCacheNotFound and exactly two level 4 reports.
  const std::string texts[] = {
      "<SLCInfo><node id=\"A\"><key id=\"a\">x</key></node></SLCInfo>",
      "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"TimeStamp\">1</key></node></SLCInfo>",
      "<SLCInfo />",
      "<!-- no element at all -->",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ReportCatcher catcher;
    SLCacheDoc doc(kSLCacheDocUnchanged);
    EXPECT_EQ(kSLCacheNotFound, doc.initWithXMLString(text, "A", "f"));
    EXPECT_EQ((std::vector<Report>{
                  {4, "Failed to get the version number of the slc document."},
                  {4, "Failed to upgrade the slc document <A> to the latest verstion."}}),
              catcher.caught);
  }
}

TEST(SLCacheDocTest, ParseFailuresGive1030) {
  // An unclosed root, a mismatched end tag, blank text, bare text, an unterminated attribute value
  // and a bad character reference all fail to parse. Each raises one level 2 report whose text
  // starts with the document name in brackets.
  const std::string texts[] = {
      "<SLCInfo>", "<SLCInfo></Other>", "   ", "plain text", "<SLCInfo><node id=\"A></SLCInfo>",
      "<SLCInfo><key id=\"a\">&#xZZ;</key></SLCInfo>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ReportCatcher catcher;
    SLCacheDoc doc(kSLCacheDocUnchanged);
    EXPECT_EQ(kSLCacheParseFailed, doc.initWithXMLString(text, "A", "f"));
    ASSERT_EQ(1u, catcher.caught.size());
    EXPECT_EQ(2, catcher.caught[0].level);
    EXPECT_EQ(0u, catcher.caught[0].text.find(
                      "ERROR:Failed to parse the slc document data. Error Description:[A]-["));
  }
}

// The parser recurses per level: nesting that would exhaust the stack is refused unparsed,
// including end tags hidden from the parser inside references, comments and characters.
TEST(SLCacheDocTest, DeepNestingIsAParseFailure) {
  auto repeat = [](const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
  };
  // "<SLCInfo>" and "</SLCInfo>" are 9 and 10 characters long, so taking 107 characters after the
  // first 9 uses all 9 + 107 + 10 = 126 characters of the template for the slice between them.
  const std::string meta = std::string(kSLCacheEmptyTemplate).substr(9, 107);
  // Each text opens 200000 elements and never closes its root, so only the nesting refusal stops
  // the parse.
  const std::string texts[] = {
      "<SLCInfo>" + repeat("<node>", 200000),
      "<SLCInfo>" + repeat("<n>&#x</n>x1;", 200000),
      "<SLCInfo>" + repeat("<n><!--></n>-->", 200000),
      "<?xml version=\"1.0\"?><SLCInfo>" + repeat("<n>\xF0</n>", 200000),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    SLCacheDoc doc(kSLCacheDocUnchanged);
    EXPECT_EQ(kSLCacheParseFailed, doc.initWithXMLString(text, "A", "f"));
  }
  // Deep values within the limit still load (the root, node and key are three levels), and
  // one level more is refused.
  for (int depth : {300, kSLCacheMaxNesting - 3, kSLCacheMaxNesting - 2}) {
    SCOPED_TRACE(depth);
    // The meta slice is placed after the nested key, so a parse that succeeds also passes the
    // version and stamp reads.
    const std::string nested = "<SLCInfo><node id=\"A\"><key id=\"k\">" + repeat("<v>", depth) +
                               repeat("</v>", depth) + "</key></node>" + meta + "</SLCInfo>";
    SLCacheDoc doc(kSLCacheDocUnchanged);
    EXPECT_EQ(depth <= kSLCacheMaxNesting - 3 ? kSLCacheOk : kSLCacheParseFailed,
              doc.initWithXMLString(nested, "A", "f"));
  }
}

TEST(SLCacheDocTest, InitialisationArguments) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  // A null name and a null file name are refused before the document is ever loaded. The empty
  // text is refused with its own warning, and each of these returns kSLCacheBadInitArgument.
  EXPECT_EQ(kSLCacheBadInitArgument, doc.initWithXMLString(kStored, nullptr, "f"));
  EXPECT_EQ(kSLCacheBadInitArgument, doc.initNewDocument("A", nullptr));
  EXPECT_EQ(kSLCacheBadInitArgument, doc.initWithXMLString("", "A", "f"));
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // Once loaded, both init calls refuse with kSLCacheAlreadyInitialized. Their two warnings differ
  // in spacing, and the list below compares them exactly.
  EXPECT_EQ(kSLCacheAlreadyInitialized, doc.initWithXMLString(kStored, "A", "f"));
  EXPECT_EQ(kSLCacheAlreadyInitialized, doc.initNewDocument("A", "f"));
  EXPECT_EQ((std::vector<Report>{
                {3, "Warn:Invalid argument NULL Argument to SLCacheDoc."},
                {3, "Warn:Invalid argument NULL Argument to SLCacheDoc."},
                {3, "Warn:Can't initialize SLCache empty xml string-[A]."},
                {3, "Warn:Document is already initialized - [A]."},
                {3, "Warn:Document is already initialized-[A]."}}),
            catcher.caught);
}

TEST(SLCacheDocTest, FailedAllocationOfTheTreeGives7) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  // The first counted allocation of the load fails; the load returns kSLCacheOutOfMemory and warns
  // at level 3 with the document name.
  slcache::testing::FailAllocation(1);
  EXPECT_EQ(kSLCacheOutOfMemory, doc.initWithXMLString(kStored, "A", "f"));
  EXPECT_TRUE(catcher.Saw(3, "Warn:Failed to allocate memeory for new cahce document-[A]."));
}

TEST(SLCacheDocTest, TimeStampRoundTrip) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // A stamp larger than 32 bits survives the set and get round trip, and setting it marks the
  // document Updated.
  ASSERT_EQ(kSLCacheOk, doc.setTimeStamp(INT64_C(1234567890123)));
  int64_t stamp = 0;
  ASSERT_EQ(kSLCacheOk, doc.getTimeStamp(&stamp));
  EXPECT_EQ(INT64_C(1234567890123), stamp);
  EXPECT_EQ(kSLCacheDocUpdated, doc.status);
  // A negative time prints with its sign, which the reader then refuses.
  ASSERT_EQ(kSLCacheOk, doc.setTimeStamp(-5));
  EXPECT_EQ(kSLCacheBadTimeStamp, doc.getTimeStamp(&stamp));
  // After a refused read the output stamp is 0, not the previous value.
  EXPECT_EQ(0, stamp);
}

// ---------------------------------------------------------------------------------------------
// Lookup by id.

TEST(SLCacheDocTest, LookupIgnoresTagsSkipsElementsWithoutIdAndTakesTheFirst) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk,
            doc.initWithXMLString(DocText("text<other>skip</other>"
                                          "<item id=\"A\"><entry id=\"k\">first</entry></item>"
                                          "<node id=\"A\"><key id=\"k\">second</key></node>"),
                                  "A", "f"));
  // Lookup matches any element name by its id attribute and skips text and elements without an id.
  // It takes the first match in document order, so the earlier <item> wins over the later <node>.
  EXPECT_EQ("first", ValueOf(doc, "A", "k"));
  TiXmlElement* found = findElementById(doc.rootElement, "A");
  ASSERT_NE(nullptr, found);
  EXPECT_STREQ("item", found->Value());
  EXPECT_EQ(nullptr, findElementById(doc.rootElement, "a"));  // case matters
  // A null root gives no match, and removal from a null root reports false.
  EXPECT_EQ(nullptr, findElementById(nullptr, "A"));
  EXPECT_FALSE(removeElementById(nullptr, "A"));
  EXPECT_FALSE(removeElementById(doc.rootElement, "missing"));
}

TEST(SLCacheDocTest, RemoveElementByIdRemovesOnlyTheFirstMatch) {
  TiXmlDocument xml;
  xml.Parse("<r><a id=\"x\"><deep /></a><b id=\"x\" /><c id=\"y\" /></r>");
  ASSERT_FALSE(xml.Error());
  // Removal drops only the first matching element with its whole subtree; the later element with
  // the same id stays.
  EXPECT_TRUE(removeElementById(xml.RootElement(), "x"));
  std::string text;
  SLCachePrintCompact(&xml, &text);
  EXPECT_EQ("<r><b id=\"x\" /><c id=\"y\" /></r>", text);
}

TEST(SLCacheDocTest, SubDomainIds) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk,
            doc.initWithXMLString(DocText("<node id=\"B\" /><x>no id</x><node id=\"A\" />"
                                          "<node id=\"B\" />"),
                                  "A", "f"));
  std::set<std::string> ids = {"pre"};
  // Ids are added to the caller's set without clearing it, so "pre" stays. The duplicate B
  // collapses, the id-less <x> is skipped, and the meta node's id is included.
  ASSERT_EQ(kSLCacheOk, getSubDomainIds(doc.rootElement, &ids));
  EXPECT_EQ((std::set<std::string>{"A", "B", "__SLCMeta__", "pre"}), ids);
  EXPECT_EQ(kSLCacheNullArgument, getSubDomainIds(nullptr, &ids));
  EXPECT_TRUE(catcher.Saw(4, "Invalid argument docRootElement null."));
}

// ---------------------------------------------------------------------------------------------
// Keys.

TEST(SLCacheDocTest, WriteArgumentsAreChecked) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // A null sub-domain or value gives kSLCacheNullArgument; an empty sub-domain, key or value gives
  // kSLCacheBadArgument. None of these change the text or the Unchanged status.
  EXPECT_EQ(kSLCacheNullArgument, doc.setValueForKey(nullptr, "k", "v"));
  EXPECT_EQ(kSLCacheNullArgument, doc.setValueForKey("A", "k", nullptr));
  EXPECT_EQ(kSLCacheBadArgument, doc.setValueForKey("", "k", "v"));
  EXPECT_EQ(kSLCacheBadArgument, doc.setValueForKey("A", "", "v"));
  EXPECT_EQ(kSLCacheBadArgument, doc.setValueForKey("A", "a1", ""));
  EXPECT_EQ((std::vector<Report>{{3, "Warn:Invalid argument subdomain or key or value is null."},
                                 {3, "Warn:Invalid argument subdomain or key or value is null."},
                                 {3, "Warn:Invalid argument subdomain or key is empty."},
                                 {3, "Warn:Invalid argument subdomain or key is empty."},
                                 {3, "Warn:Invalid argument value is empty."}}),
            catcher.caught);
  EXPECT_EQ(kStored, Printed(doc));
  EXPECT_EQ(kSLCacheDocUnchanged, doc.status);
}

TEST(SLCacheDocTest, WritingTwiceReplacesTheText) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // A second write replaces the key's text instead of adding a sibling, and a write to an unknown
  // sub-domain appends a new node after the existing ones.
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("C", "c", "one"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("C", "c", "two"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("A", "a1", "three"));
  EXPECT_EQ(DocText("<node id=\"A\"><key id=\"a1\">three</key><key id=\"a2\">2</key></node>"
                    "<node id=\"B\"><key id=\"b1\">3</key></node>"
                    "<node id=\"C\"><key id=\"c\">two</key></node>"),
            Printed(doc));
}

// A document written by another program may hold a key that opens with an element. Reads take
// the first child, so a write puts the value there and leaves the rest of the key as it was.
TEST(SLCacheDocTest, WriteIntoKeyWhoseFirstChildIsAnElementLandsWhereReadsFindIt) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk,
            doc.initWithXMLString(DocText("<node id=\"A\"><key id=\"k\"><part />old</key></node>"),
                                  "A", "f"));
  // The key's first child is the <part> element, so the read yields an empty string.
  EXPECT_EQ("", ValueOf(doc, "A", "k"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("A", "k", "new"));
  EXPECT_EQ("new", ValueOf(doc, "A", "k"));
  const std::string text = Printed(doc);
  // The value becomes a new first text child, ahead of <part /> and the old text, which both stay
  // in place.
  EXPECT_EQ(DocText("<node id=\"A\"><key id=\"k\">new<part />old</key></node>"), text);

  // Reloaded, the key now opens with text, and a further write is read back just the same.
  SLCacheDoc reread(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, reread.initWithXMLString(text, "A", "f"));
  EXPECT_EQ("new", ValueOf(reread, "A", "k"));
  ASSERT_EQ(kSLCacheOk, reread.setValueForKey("A", "k", "newer"));
  EXPECT_EQ("newer", ValueOf(reread, "A", "k"));
}

TEST(SLCacheDocTest, ReadArgumentsAndMissingKeys) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  const char* value = "untouched";
  // A null output or an empty key is an argument error with a warning. A missing sub-domain or key
  // returns kSLCacheNotFound without a report, and no failing call writes to value.
  EXPECT_EQ(kSLCacheNullArgument, doc.getValueForKey("A", "a1", nullptr));
  EXPECT_EQ(kSLCacheBadArgument, doc.getValueForKey("A", "", &value));
  EXPECT_EQ(kSLCacheNotFound, doc.getValueForKey("Z", "a1", &value));
  EXPECT_EQ(kSLCacheNotFound, doc.getValueForKey("A", "zz", &value));
  EXPECT_STREQ("untouched", value);
  EXPECT_EQ((std::vector<Report>{{3, "Warn:Invalid argument subdomain or key or value is null."},
                                 {3, "Warn:Invalid argument subdomain or key is empty."}}),
            catcher.caught);
}

TEST(SLCacheDocTest, KeysInSubDomain) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk,
            doc.initWithXMLString(DocText("<node id=\"A\"><key id=\"z\">1</key>text"
                                          "<key id=\"m\">2</key></node><node id=\"E\" />"
                                          "<node id=\"N\"><key>no id</key></node>"),
                                  "A", "f"));
  char** keys = nullptr;
  // The list follows document order, skips the text between keys and ends with a null entry. Each
  // list the call returns is released with SLCacheFreeStringList.
  ASSERT_EQ(kSLCacheOk, doc.getKeysInSubDomain("A", &keys));
  ASSERT_NE(nullptr, keys);
  EXPECT_STREQ("z", keys[0]);  // document order
  EXPECT_STREQ("m", keys[1]);
  EXPECT_EQ(nullptr, keys[2]);
  SLCacheFreeStringList(keys);

  // An empty sub-domain still gives a list, holding only the terminator.
  ASSERT_EQ(kSLCacheOk, doc.getKeysInSubDomain("E", &keys));
  ASSERT_NE(nullptr, keys);
  EXPECT_EQ(nullptr, keys[0]);
  SLCacheFreeStringList(keys);

  keys = nullptr;
  // A key without an id makes the whole listing fail with kSLCacheOutOfMemory and a level 4
  // report, and keys stays null.
  EXPECT_EQ(kSLCacheOutOfMemory, doc.getKeysInSubDomain("N", &keys));
  EXPECT_EQ(nullptr, keys);
  EXPECT_TRUE(catcher.Saw(4, "Failed to allocate memory for a feature."));

  EXPECT_EQ(kSLCacheNotFound, doc.getKeysInSubDomain("missing", &keys));
  EXPECT_EQ(kSLCacheNullArgument, doc.getKeysInSubDomain(nullptr, &keys));
  EXPECT_EQ(kSLCacheBadArgument, doc.getKeysInSubDomain("", &keys));
  EXPECT_TRUE(catcher.Saw(3, "Warn:Invalid argument subdomain is empty."));

  // Counted allocations of the listing: the first is the list itself, then one copy per key. Each
  // failure returns kSLCacheOutOfMemory.
  slcache::testing::FailAllocation(1);
  EXPECT_EQ(kSLCacheOutOfMemory, doc.getKeysInSubDomain("A", &keys));
  EXPECT_TRUE(catcher.Saw(3, "Warn:Failed to allocate memory for stringRef list."));
  slcache::testing::FailAllocation(2);  // the first copy
  EXPECT_EQ(kSLCacheOutOfMemory, doc.getKeysInSubDomain("A", &keys));
  slcache::testing::FailAllocation(3);  // the second copy: the first is freed again
  EXPECT_EQ(kSLCacheOutOfMemory, doc.getKeysInSubDomain("A", &keys));
  EXPECT_EQ(nullptr, keys);

  // After removal the sub-domain lists as kSLCacheNotFound, just like a name never stored.
  ASSERT_EQ(kSLCacheOk, doc.removeSubDomain("A"));
  EXPECT_EQ(kSLCacheNotFound, doc.getKeysInSubDomain("A", &keys));
}

TEST(SLCacheDocTest, RemovalMessagesAndCodes) {
  ReportCatcher catcher;
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // removeSubDomain on a missing name returns kSLCacheNotFound without a report.
  // removeKeyInSubDomain reports a missing sub-domain or key at level 4.
  EXPECT_EQ(kSLCacheNullArgument, doc.removeSubDomain(nullptr));
  EXPECT_EQ(kSLCacheBadArgument, doc.removeSubDomain(""));
  EXPECT_EQ(kSLCacheNotFound, doc.removeSubDomain("Z"));
  EXPECT_EQ(kSLCacheNullArgument, doc.removeKeyInSubDomain("A", nullptr));
  EXPECT_EQ(kSLCacheBadArgument, doc.removeKeyInSubDomain("", "a1"));
  EXPECT_EQ(kSLCacheNotFound, doc.removeKeyInSubDomain("Z", "a1"));
  EXPECT_EQ(kSLCacheNotFound, doc.removeKeyInSubDomain("A", "zz"));
  // Removing b1 empties B: its node leaves the printed text, a level 4 report says it was deleted,
  // and the document turns Updated.
  ASSERT_EQ(kSLCacheOk, doc.removeKeyInSubDomain("B", "b1"));
  EXPECT_EQ((std::vector<Report>{{3, "Warn:Invalid argument subdomain or key or value is null."},
                                 {3, "Warn:Invalid argument subdomain is empty."},
                                 {3, "Warn:Invalid argument subdomain or key or value is null."},
                                 {3, "Warn:Invalid argument subdomain is empty."},
                                 {4, "NO SubDomain with id <Z> found."},
                                 {4, "NO key found with id <zz> in SubDomain <A>."},
                                 {4, "No Children found for the subDomain <B>, deleting it."}}),
            catcher.caught);
  EXPECT_EQ(kSLCacheDocUpdated, doc.status);
  EXPECT_EQ(DocText("<node id=\"A\"><key id=\"a1\">1</key><key id=\"a2\">2</key></node>"),
            Printed(doc));
  // Emptied key by key: kept as the record of those removals, not as a removed sub-domain.
  EXPECT_TRUE(doc.removedSubDomains.empty());
  ASSERT_TRUE(doc.subDomains.at("B"));
  EXPECT_EQ(kSLCacheDocRemove, doc.subDomains.at("B")->status);
  EXPECT_TRUE(doc.subDomains.at("B")->emptiedByKeyRemovals);
  EXPECT_EQ((std::set<std::string>{"b1"}), doc.subDomains.at("B")->removedKeys);
}

TEST(SLCacheDocTest, RemovingTheLastKeyOfTheOwnSubDomainMarksTheDocumentRemove) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // Removing one of A's two keys makes the document Updated. Removing the last one empties the
  // sub-domain that shares the document's name, and the document turns Remove.
  ASSERT_EQ(kSLCacheOk, doc.removeKeyInSubDomain("A", "a1"));
  EXPECT_EQ(kSLCacheDocUpdated, doc.status);
  EXPECT_EQ((std::set<std::string>{"a1"}), doc.subDomains.at("A")->removedKeys);
  ASSERT_EQ(kSLCacheOk, doc.removeKeyInSubDomain("A", "a2"));
  EXPECT_EQ(kSLCacheDocRemove, doc.status);
  EXPECT_EQ((std::set<std::string>{"a1", "a2"}), doc.subDomains.at("A")->removedKeys);
  EXPECT_TRUE(doc.removedSubDomains.empty());
  // The emptied sub-domain can no longer be removed, and its keys can no longer be read.
  EXPECT_EQ(kSLCacheNotFound, doc.removeSubDomain("A"));
  EXPECT_EQ("<519>", ValueOf(doc, "A", "a2"));
  // Written again, the record still carries the removals, for the merge.
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("A", "a3", "3"));
  // A new write revives the document as Added, but the keys removed earlier stay unreadable.
  EXPECT_EQ(kSLCacheDocAdded, doc.status);
  EXPECT_EQ((std::set<std::string>{"a1", "a2"}), doc.subDomains.at("A")->removedKeys);
  EXPECT_EQ("<519>", ValueOf(doc, "A", "a1"));
}

// ---------------------------------------------------------------------------------------------
// Status sequences.

enum class Op { kSet, kRemoveKey, kRemoveSubDomain, kGet };

constexpr int32_t kAbsent = -1;  // no record under the name

// One call in a sequence, with its expected result and the three statuses that must hold after it.
// Sub-domain removals pass a null key, which skips the key-record check.
struct Step {
  Op op;
  const char* subDomain;
  const char* key;
  SLCacheStatus result;
  int32_t document;   // the document's status afterwards
  int32_t record;     // the sub-domain record's status afterwards
  int32_t keyRecord;  // the key record's status afterwards
};

// A named run of steps applied to a fresh load of kStored, with the document status forced to
// initial first.
struct Sequence {
  const char* name;
  int32_t initial;  // the document's status before the first step (the document is named "A")
  std::vector<Step> steps;
};

// Status of the sub-domain record, or kAbsent when there is no entry or its pointer is null.
int32_t RecordStatus(const SLCacheDoc& doc, const char* subDomain) {
  auto found = doc.subDomains.find(subDomain);
  return found == doc.subDomains.end() || !found->second ? kAbsent : found->second->status;
}

// Status of the key record under the sub-domain record, or kAbsent when either entry or pointer is
// missing.
int32_t KeyRecordStatus(const SLCacheDoc& doc, const char* subDomain, const char* key) {
  auto found = doc.subDomains.find(subDomain);
  if (found == doc.subDomains.end() || !found->second) return kAbsent;
  auto child = found->second->children.find(key);
  return child == found->second->children.end() || !child->second ? kAbsent
                                                                   : child->second->status;
}

// Short aliases so each table row fits on one line; X marks a missing record.
constexpr int32_t U = kSLCacheDocUnchanged;
constexpr int32_t N = kSLCacheDocNew;
constexpr int32_t A = kSLCacheDocAdded;
constexpr int32_t P = kSLCacheDocUpdated;  // uPdated
constexpr int32_t R = kSLCacheDocRemove;
constexpr int32_t X = kAbsent;
constexpr SLCacheStatus kOk = kSLCacheOk;
constexpr SLCacheStatus k519 = kSLCacheNotFound;

// Rows give the operation, sub-domain, key and result, then the document, sub-domain and key
// record statuses. A read leaves records in Unchanged. A write moves a New or Remove document to
// Added, leaves Added as it is, and turns any other value Updated, even out-of-range ones. A key
// removal leaves New, Added and Remove documents as they are and turns the rest Updated.
const Sequence kSequences[] = {
    {"write existing key, Unchanged", U,
     {{Op::kGet, "A", "a1", kOk, U, U, U},
      {Op::kSet, "A", "a1", kOk, P, P, P},
      {Op::kSet, "A", "a1", kOk, P, P, P}}},
    {"write new key and new sub-domain, Unchanged", U,
     {{Op::kSet, "A", "a3", kOk, P, P, A},
      {Op::kSet, "C", "c1", kOk, P, A, A},
      {Op::kSet, "C", "c1", kOk, P, A, A},
      {Op::kSet, "C", "c2", kOk, P, A, A}}},
    {"write, New", N, {{Op::kSet, "A", "a1", kOk, A, P, P}}},
    {"write, Added", A, {{Op::kSet, "B", "b9", kOk, A, P, A}}},
    {"write, Updated", P, {{Op::kSet, "A", "a1", kOk, P, P, P}}},
    {"write, Remove", R, {{Op::kSet, "A", "a1", kOk, A, P, P}}},
    {"write, status out of scale", 9, {{Op::kSet, "A", "a1", kOk, P, P, P}}},
    {"key removed, Unchanged", U, {{Op::kRemoveKey, "A", "a1", kOk, P, P, X}}},
    {"key removed, New", N, {{Op::kRemoveKey, "A", "a1", kOk, N, P, X}}},
    {"key removed, Added", A, {{Op::kRemoveKey, "A", "a1", kOk, A, P, X}}},
    {"key removed, Updated", P, {{Op::kRemoveKey, "A", "a1", kOk, P, P, X}}},
    {"key removed, Remove", R, {{Op::kRemoveKey, "A", "a1", kOk, R, P, X}}},
    {"key removed, status out of scale", -3, {{Op::kRemoveKey, "A", "a1", kOk, P, P, X}}},
    // A sub-domain emptied key by key keeps a record of the removals, in status Remove.
    {"last keys removed", U,
     {{Op::kRemoveKey, "B", "b1", kOk, P, R, X},
      {Op::kRemoveKey, "A", "a1", kOk, P, P, X},
      {Op::kRemoveKey, "A", "a2", kOk, R, R, X},
      {Op::kRemoveKey, "A", "a2", k519, R, R, X},
      {Op::kGet, "A", "a1", k519, R, R, X}}},
    {"last key of another sub-domain removed, Added", A,
     {{Op::kRemoveKey, "B", "b1", kOk, P, R, X}}},
    {"sub-domain removed, from every status", N,
     {{Op::kRemoveSubDomain, "B", nullptr, kOk, P, X, X},
      {Op::kRemoveSubDomain, "B", nullptr, k519, P, X, X},
      {Op::kRemoveSubDomain, "A", nullptr, kOk, R, X, X},
      {Op::kRemoveSubDomain, "A", nullptr, k519, R, X, X}}},
    {"own sub-domain removed from Added", A, {{Op::kRemoveSubDomain, "A", nullptr, kOk, R, X, X}}},
    {"removed, then written again", U,
     {{Op::kRemoveSubDomain, "A", nullptr, kOk, R, X, X},
      {Op::kGet, "A", "a1", k519, R, X, X},
      {Op::kSet, "A", "a9", kOk, A, A, A},
      {Op::kGet, "A", "a1", k519, A, A, X},
      {Op::kSet, "A", "a1", kOk, A, A, A},
      {Op::kRemoveKey, "A", "a9", kOk, A, P, X},
      {Op::kRemoveKey, "A", "a1", kOk, R, R, X},
      {Op::kSet, "A", "a1", kOk, A, A, A}}},
    {"key removed, then written again", U,
     {{Op::kRemoveKey, "A", "a1", kOk, P, P, X},
      {Op::kGet, "A", "a1", k519, P, P, X},
      {Op::kSet, "A", "a1", kOk, P, P, A}}},
};

// Each sequence starts from its own fresh load so no row inherits state. Writing status directly
// after loading lets a row start from any value, including ones outside the status scale.
TEST(SLCacheDocStatusTest, Sequences) {
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    SLCacheDoc doc(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
    doc.status = sequence.initial;
    int number = 0;
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      SLCacheStatus result = kSLCacheOk;
      const char* value = nullptr;
      switch (step.op) {
        case Op::kSet:
          result = doc.setValueForKey(step.subDomain, step.key, "v");
          break;
        case Op::kRemoveKey:
          result = doc.removeKeyInSubDomain(step.subDomain, step.key);
          break;
        case Op::kRemoveSubDomain:
          result = doc.removeSubDomain(step.subDomain);
          break;
        case Op::kGet:
          result = doc.getValueForKey(step.subDomain, step.key, &value);
          break;
      }
      EXPECT_EQ(step.result, result);
      EXPECT_EQ(step.document, doc.status);
      EXPECT_EQ(step.record, RecordStatus(doc, step.subDomain));
      // Key records are compared only for steps that name a key.
      if (step.key) {
        EXPECT_EQ(step.keyRecord, KeyRecordStatus(doc, step.subDomain, step.key));
      }
    }
  }
}

TEST(SLCacheDocStatusTest, WrittenRecordsAreAttachedAndRemovedElementsGone) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  ASSERT_EQ(kSLCacheOk, doc.removeSubDomain("A"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("A", "a9", "new"));
  ASSERT_EQ(kSLCacheOk, doc.removeKeyInSubDomain("B", "b1"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("B", "b1", "again"));
  EXPECT_EQ(DocText("<node id=\"A\"><key id=\"a9\">new</key></node>"
                    "<node id=\"B\"><key id=\"b1\">again</key></node>"),
            Printed(doc));
  // After A is removed and written again, the printed A node is the element the record holds. A
  // stays in removedSubDomains and b1 in B's removedKeys, though both names hold data again.
  EXPECT_EQ(doc.subDomains.at("A")->element, findElementById(doc.rootElement, "A"));
  EXPECT_EQ((std::set<std::string>{"A"}), doc.removedSubDomains);
  EXPECT_EQ((std::set<std::string>{"b1"}), doc.subDomains.at("B")->removedKeys);
}

// ---------------------------------------------------------------------------------------------
// A failed write leaves the document as it was.

TEST(SLCacheDocTest, FailedWritesLeaveTheDocumentAsItWas) {
  // Each case makes allocation n fail, for every n up to the number of listed report sets, then
  // runs once more with the next count. A new sub-domain has five counted allocations that can
  // fail, a new key in A has three, and the existing B has two.
  struct Case {
    const char* subDomain;
    const char* key;
    std::vector<std::vector<Report>> reportsByFailure;  // for the 1st, 2nd, ... allocation
  } cases[] = {
      {"C", "c1",
       {{{4, "Failed to Allocate Memory for new Subdomain."},
         {4, "Failed to create new SubDomain record"},
         {4, "Failed to get New Sub Domain."}},
        {{4, "Failed to Allocate Memory For cache subDomain record "},
         {4, "Failed to get New Sub Domain."}},
        {{4, "Failed to Allocate Memory for new Subdomain."},
         {4, "Failed to create new SubDomain Child record"},
         {4, "Failed to create Sub Domain Element."}},
        {{4, "Failed to Allocate Memory For cache subDomain record "},
         {4, "Failed to create Sub Domain Element."}},
        {{3, "Warn:Failed to create TiXmlText."}}}},
      {"A", "a3",
       {{{4, "Failed to Allocate Memory for new Subdomain."},
         {4, "Failed to create new SubDomain Child record"},
         {4, "Failed to create Sub Domain Element."}},
        {{4, "Failed to Allocate Memory For cache subDomain record "},
         {4, "Failed to create Sub Domain Element."}},
        {{3, "Warn:Failed to create TiXmlText."}}}},
      // Lookups that make the first records of an existing sub-domain and key.
      {"B", "b1",
       {{{4, "Failed to get Sub Domain Element."}}, {{4, "Failed to get Sub Domain child."}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subDomain);
    SLCacheDoc doc(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
    doc.setValueForKey("A", "a1", "touched");  // records for A and a1 exist from here on
    // Text and status are captured after the preparatory write; every failed attempt must leave
    // its copy matching them exactly.
    std::string before = Printed(doc);
    int32_t statusBefore = doc.status;
    size_t failures = c.reportsByFailure.size();
    for (size_t nth = 1; nth <= failures + 1; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      // A fresh copy per attempt, so one failure cannot disturb the next attempt.
      SLCacheDoc copy(kSLCacheDocUnchanged);
      ASSERT_EQ(kSLCacheOk, copy.initWithXMLString(kStored, "A", "f"));
      copy.setValueForKey("A", "a1", "touched");
      ReportCatcher catcher;
      slcache::testing::FailAllocation(static_cast<int>(nth));
      SLCacheStatus result = copy.setValueForKey(c.subDomain, c.key, "value");
      // Reset to 0 so the checks and the next setup allocate normally.
      slcache::testing::FailAllocation(0);
      // One count past the listed failures the write succeeds, so it makes no more counted
      // allocations than the list covers.
      if (nth > failures) {
        EXPECT_EQ(kSLCacheOk, result);
        EXPECT_EQ("value", ValueOf(copy, c.subDomain, c.key));
        continue;
      }
      EXPECT_NE(kSLCacheOk, result);
      EXPECT_EQ(c.reportsByFailure[nth - 1], catcher.caught);
      EXPECT_EQ(before, Printed(copy));
      EXPECT_EQ(statusBefore, copy.status);
      // Only the new sub-domain C is checked for a missing sub-domain record; every case must
      // leave no key record.
      if (std::string(c.subDomain) == "C") {
        EXPECT_EQ(kAbsent, RecordStatus(copy, "C"));
      }
      EXPECT_EQ(kAbsent, KeyRecordStatus(copy, c.subDomain, c.key));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Values read back exactly as written.

TEST(SLCacheDocTest, AwkwardValuesAndNamesReadBackExactly) {
  // The values cover runs and edges of white space, markup and reference look-alikes, CDATA
  // delimiters, control bytes, bytes outside ASCII and the seal node's opening tag.
  const std::string values[] = {
      "a  b", " x", "x ", " ", "   ", "\t", "\n", "\r", "\r\n", " \r\n\t ", "\v\f", "a\r\nb",
      "\n x \n", "<&>\"'", "&amp;", "&#x41;", "&#65;", "&#xZZ;", "&", "]]>", "a ]]> b",
      "<![CDATA[x]]>", "\x01\x1f", "\x7f", "\xc3\xa9 \xe6\x97\xa5", "\xff\xfe", "x\v\fy",
      "</SLCInfo>", "<node id=\"__slcps__\">", "'\"", "-->", "<!--", " lead", "trail ",
      "a \t b", "\xEF\xBB\xBFmark", "\xEF\xBF\xBEx", "x\xEF\xBB\xBF",
  };
  FixedTime now(kNow);
  for (const std::string& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    SLCacheDoc doc(kSLCacheDocNew);
    ASSERT_EQ(kSLCacheOk, doc.initNewDocument("S", "f"));
    ASSERT_EQ(kSLCacheOk, doc.setValueForKey("S", "k", value.c_str()));
    // Each value also serves as both sub-domain and key name, so attribute escaping is checked
    // alongside text escaping.
    ASSERT_EQ(kSLCacheOk, doc.setValueForKey(value.c_str(), value.c_str(), "as names"));
    ASSERT_EQ(value, ValueOf(doc, "S", "k"));
    std::string text = Printed(doc);

    SLCacheDoc reread(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, reread.initWithXMLString(text, "S", "f")) << text;
    EXPECT_EQ(value, ValueOf(reread, "S", "k")) << text;
    EXPECT_EQ("as names", ValueOf(reread, value.c_str(), value.c_str())) << text;
    // The reparsed document must print the same text, so a load followed by a reprint stays
    // stable.
    EXPECT_EQ(text, Printed(reread));
  }
  // Nothing here touched the parser's process-wide setting, which other users rely on.
  EXPECT_TRUE(TiXmlBase::IsWhiteSpaceCondensed());
}

// White space that plain text would lose is kept in a CDATA section, which ends at "]]>": a
// value that needs one and holds that is refused, and nothing changes.
TEST(SLCacheDocTest, ValuesNoTextCanCarryAreRefused) {
  for (const char* value : {" ]]> ", "]]>  x", "x]]> "}) {
    SCOPED_TRACE(value);
    ReportCatcher catcher;
    SLCacheDoc doc(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
    EXPECT_EQ(kSLCacheBadArgument, doc.setValueForKey("A", "a1", value));
    // Both an existing key and a new sub-domain refuse the value.
    EXPECT_EQ(kSLCacheBadArgument, doc.setValueForKey("N", "n", value));
    EXPECT_EQ(kStored, Printed(doc));
    EXPECT_EQ(kSLCacheDocUnchanged, doc.status);
    EXPECT_TRUE(catcher.Saw(3, "Warn:Invalid argument value cannot be stored to read back as it is."));
  }
}

TEST(SLCacheDocTest, BlankValueBecomesPlainTextAgainWhenOverwritten) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(kStored, "A", "f"));
  // Blank-only text is stored as CDATA. Overwriting it with a value that needs no CDATA goes back
  // to escaped plain text, where "]]>" is allowed because its > is escaped.
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("A", "a1", "  "));
  EXPECT_NE(std::string::npos, Printed(doc).find("<key id=\"a1\"><![CDATA[  ]]></key>"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("A", "a1", "x ]]> y"));
  EXPECT_NE(std::string::npos, Printed(doc).find("<key id=\"a1\">x ]]&gt; y</key>"));
}

// Stored text reads as the parser reads it by default, as every other program of the suite reads
// it: layout goes, and white space that a document holds raw around or inside a value is
// condensed (values this layer writes never hold such white space raw).
TEST(SLCacheDocTest, StoredTextReadsAsTheParserReadsByDefault) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk,
            doc.initWithXMLString("<SLCInfo>\n  <node id=\"__SLCMeta__\">\n"
                                  "    <key id=\"VERSION\">2</key>\n"
                                  "    <key id=\"TimeStamp\">7</key>\n  </node>\n"
                                  "  <node id=\"A\"><key id=\"a\">  two  spaces </key></node>\n"
                                  "</SLCInfo>\n",
                                  "A", "f"));
  EXPECT_EQ("two spaces", ValueOf(doc, "A", "a"));
  // Layout between elements is dropped from the compact reprint.
  EXPECT_EQ(
      "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key><key id=\"TimeStamp\">7"
      "</key></node><node id=\"A\"><key id=\"a\">two spaces</key></node></SLCInfo>",
      Printed(doc));
}

// Another program may store significant white space as character references, which the reading
// keeps; printed back as plain text it would read condensed, changing a value nobody wrote.
TEST(SLCacheDocTest, StoredSignificantSpacesSurviveAReprint) {
  const struct {
    const char* stored;
    const char* value;
  } cases[] = {
      {"&#32;x", " x"}, {"x&#32;", "x "}, {"a&#32;&#32;b", "a  b"}, {"& x", " x"},
      {"&#32;]]&gt;", " ]]>"},  // cannot be CDATA: kept for this load, condensed after
  };
  for (const auto& c : cases) {
    SLCacheDoc doc(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(
                              DocText(std::string("<node id=\"B\"><key id=\"k\">") + c.stored +
                                      "</key></node>"),
                              "B", "f"))
        << c.stored;
    // The first load keeps the referenced spaces exactly, and for values without "]]>" the reload
    // of its reprint must too.
    EXPECT_EQ(c.value, ValueOf(doc, "B", "k")) << c.stored;
    SLCacheDoc reloaded(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, reloaded.initWithXMLString(Printed(doc), "B", "f")) << c.stored;
    if (std::string(c.value).find("]]>") == std::string::npos) {
      EXPECT_EQ(c.value, ValueOf(reloaded, "B", "k")) << c.stored;
    }
  }
}

// Values that are not well-formed UTF-8, set and read back after a reprint, in a document
// without a declaration and in one that declares UTF-8, where the parser takes the bytes after
// a lead byte as part of its character: printed as plain text, a trailing lead byte swallowed
// the closing tag and the document no longer parsed.
TEST(SLCacheDocTest, TextsThatAreNotUtf8ReadBackAfterAReprint) {
  const char* const values[] = {"a\xC3", "\xC3\x08", "\xC3&x", "\xC3<", "\xC3\"\xBC",
                                "\xFF&", "caf\xE9", "\xE6\x97"};
  const std::string nodes = "<node id=\"B\"><key id=\"k\">x</key></node>";
  const std::string forms[] = {DocText(nodes),
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + DocText(nodes)};
  // Each value is checked twice: once written and reloaded, and once more after that reloaded text
  // is printed and loaded again, in both document forms.
  for (const std::string& form : forms) {
    for (const char* value : values) {
      SCOPED_TRACE(form.substr(0, 10) + " " + value);
      SLCacheDoc doc(kSLCacheDocUnchanged);
      ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(form, "B", "f"));
      ASSERT_EQ(kSLCacheOk, doc.setValueForKey("B", "k", value));
      SLCacheDoc reloaded(kSLCacheDocUnchanged);
      ASSERT_EQ(kSLCacheOk, reloaded.initWithXMLString(Printed(doc), "B", "f"));
      EXPECT_EQ(value, ValueOf(reloaded, "B", "k"));
      // Read from a stored text, as another program left it, and printed again.
      SLCacheDoc reprinted(kSLCacheDocUnchanged);
      ASSERT_EQ(kSLCacheOk, reprinted.initWithXMLString(Printed(reloaded), "B", "f"));
      EXPECT_EQ(value, ValueOf(reprinted, "B", "k"));
    }
  }
  // One that would need CDATA and holds its end cannot be held.
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(DocText(nodes), "B", "f"));
  EXPECT_EQ(kSLCacheBadArgument, doc.setValueForKey("B", "k", "\xC3]]>"));
  // Names stand in attributes: in a document with a declaration one that is not UTF-8 is
  // refused; without one it reads back as it is.
  SLCacheDoc declared(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, declared.initWithXMLString(forms[1], "B", "f"));
  EXPECT_EQ(kSLCacheBadArgument, declared.setValueForKey("B", "a\xC3", "v"));
  EXPECT_EQ(kSLCacheBadArgument, declared.setValueForKey("B\xC3", "k", "v"));
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("B", "a\xC3", "v"));
  SLCacheDoc reloaded(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, reloaded.initWithXMLString(Printed(doc), "B", "f"));
  EXPECT_EQ("v", ValueOf(reloaded, "B", "a\xC3"));
}

// A hand-made text with markup after its root element that holds the seal's opening tag: the
// seal check strips from the last such opening, so printed back after the root it made the seal
// read as one more sub-domain. Nothing after the root is data; a reprint leaves it out.
TEST(SLCacheDocTest, ContentAfterTheRootIsNotPrintedBack) {
  SLCacheSealingKey key;
  // A loaded sealing key signs the reprint, and stripping must match it. The result may hold only
  // B and the meta node as sub-domains, so neither the stray key nor the imitation seal node after
  // the root comes back.
  ASSERT_EQ(kSLCacheOk, SLCacheLoadSealingKey(&key));
  const std::string text = DocText("<node id=\"B\"><key id=\"k\">v</key></node>") +
                           "<key id=\"x\">y</key><!-- c --><node id=\"__slcps__\"><key id=\"sig\">z" +
                           "</key></node>";
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, doc.initWithXMLString(text, "B", "f"));
  std::string sealed = Printed(doc);
  // The reprint ends with the root's closing tag, so nothing follows the root.
  EXPECT_EQ(sealed.rfind("</SLCInfo>"), sealed.size() - std::strlen("</SLCInfo>"));
  ASSERT_EQ(kSLCacheOk, embedSignature(&key, &sealed));
  std::string stripped;
  // Starts at kMismatched so a call that never sets seal cannot pass.
  SLCacheSealOutcome seal = SLCacheSealOutcome::kMismatched;
  ASSERT_EQ(kSLCacheOk, verifyAndStripSignature(&key, sealed.data(), sealed.size(), &stripped, &seal));
  EXPECT_EQ(seal, SLCacheSealOutcome::kMatched);
  SLCacheDoc reloaded(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, reloaded.initWithXMLString(stripped, "B", "f"));
  std::set<std::string> ids;
  ASSERT_EQ(kSLCacheOk, getSubDomainIds(reloaded.rootElement, &ids));
  EXPECT_EQ(ids, (std::set<std::string>{"B", kSLCacheMetaId}));
  EXPECT_EQ("v", ValueOf(reloaded, "B", "k"));
}

// Texts the parser reads as empty (an empty CDATA section, a reference without digits) read
// back empty after a reprint. (The CDATA check once read the byte before such a text; the
// document fuzz target's seed "empty_reference_text" shows it under clang's sanitizer.)
TEST(SLCacheDocTest, EmptyTextsReadBackEmpty) {
  for (const char* stored : {"<![CDATA[]]>", "&#x;"}) {
    SCOPED_TRACE(stored);
    SLCacheDoc doc(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk,
              doc.initWithXMLString(
                  DocText(std::string("<node id=\"B\"><key id=\"k\">") + stored + "</key></node>"),
                  "B", "f"));
    // Whatever the first load reads, empty or not, must read the same after a reprint.
    const std::string value = ValueOf(doc, "B", "k");
    SLCacheDoc reloaded(kSLCacheDocUnchanged);
    ASSERT_EQ(kSLCacheOk, reloaded.initWithXMLString(Printed(doc), "B", "f"));
    EXPECT_EQ(value, ValueOf(reloaded, "B", "k"));
  }
}

// A key that another program wrote as a CDATA section followed by text: the value written into
// its first text must not join the text after it when read again (for the meta time stamp that
// left a document that no longer loaded).
TEST(SLCacheDocTest, AValueWrittenBeforeAnotherTextStaysApart) {
  SLCacheDoc doc(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk,
            doc.initWithXMLString(
                "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">1</key><key "
                "id=\"IsValid\">1</key><key id=\"TimeStamp\"><![CDATA[5]]>x</key></node>"
                "<node id=\"B\"><key id=\"k\"><![CDATA[a]]>b</key></node></SLCInfo>",
                "B", "f"));  // version 1: the load itself writes a new time stamp
  // On reload "new" must not merge with the following "b". The stamp check shows the meta stamp
  // written by the upgrade also stayed apart and parses above the stored 5.
  ASSERT_EQ(kSLCacheOk, doc.setValueForKey("B", "k", "new"));
  SLCacheDoc reloaded(kSLCacheDocUnchanged);
  ASSERT_EQ(kSLCacheOk, reloaded.initWithXMLString(Printed(doc), "B", "f"));
  EXPECT_EQ("new", ValueOf(reloaded, "B", "k"));
  int64_t stamp = 0;
  EXPECT_EQ(kSLCacheOk, reloaded.getTimeStamp(&stamp));
  EXPECT_GT(stamp, 5);
}

// A null document returns kSLCacheNullArgument and leaves the output string as it was.
TEST(SLCacheDocTest, PrintCompactArguments) {
  std::string text = "kept";
  EXPECT_EQ(kSLCacheNullArgument, SLCachePrintCompact(nullptr, &text));
  EXPECT_EQ("kept", text);
}

}  // namespace
