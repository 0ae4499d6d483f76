// The listing's fast reading of sub-domain ids against the parser it stands in for: whenever
// the fast path accepts a text, the parser (as the listing runs it) must succeed on it and find
// the same ids. Texts come from the document printer, from hostile mutations of printed texts,
// and from a table of hand-made cases.
#include "cache/document/compact_ids.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache/document/document.h"
#include "util/xml_nesting.h"

namespace {

// The listing's own reading: nesting scan, parse with the encoding left to the parser, ids of
// the root's child elements. False when the listing would pass over the text.
bool ParserIds(const std::string& text, std::set<std::string>* ids) {
  if (XmlNestsDeeperThan(text, kXmlMaxNesting, XmlScanEncoding::kUnknown)) return false;
  TiXmlDocument parsed;
  try {
    parsed.Parse(XmlParserInput(text).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  } catch (...) {
    return false;
  }
  if (parsed.Error()) return false;
  if (parsed.RootElement() != nullptr) getSubDomainIds(parsed.RootElement(), ids);
  return true;
}

// Runs both readings (the parser under both white-space settings, which are process-wide) and
// records a disagreement. Answers whether the fast path took the text.
class Differential {
 public:
  bool Check(const std::string& text) {
    ++texts_;
    std::set<std::string> fast;
    if (!SLCacheReadCompactIds(text, &fast)) {
      if (!fast.empty()) Disagree(text, "declined but added ids");
      return false;
    }
    ++accepted_;
    for (bool condense : {false, true}) {
      TiXmlBase::SetCondenseWhiteSpace(condense);
      std::set<std::string> parsed;
      if (!ParserIds(text, &parsed))
        Disagree(text, "accepted, but the parser fails");
      else if (parsed != fast)
        Disagree(text, "accepted with other ids than the parser's");
    }
    TiXmlBase::SetCondenseWhiteSpace(false);
    return true;
  }

  int texts() const { return texts_; }
  int accepted() const { return accepted_; }

 private:
  void Disagree(const std::string& text, const char* what) {
    // A handful of examples is enough to see the fault.
    if (++disagreements_ <= 5) ADD_FAILURE() << what << ": [" << text << "]";
  }

  int texts_ = 0;
  int accepted_ = 0;
  int disagreements_ = 0;
};

std::string RandomText(std::mt19937* random, const std::string& alphabet, int longest) {
  std::uniform_int_distribution<int> length(1, longest);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (int n = length(*random); n > 0; --n) text.push_back(alphabet[pick(*random)]);
  return text;
}

// Every byte but zero: values may hold anything the printer has to escape.
std::string AnyByte() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Names the fast path must accept once printed: escaped characters and bytes above 127, but no
// control characters (printed as numeric references) and no double quote (printed inside
// single quotes).
const std::string kNameAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .-_{|}&<>'\xC3\xA9\xE2\x82\xAC\xFF";

// A document printed by the cache itself: up to four sub-domains of up to six keys.
std::string PrintedDocument(std::mt19937* random, const std::string& names,
                            const std::string& values) {
  std::uniform_int_distribution<int> count(1, 4), keys(0, 6);
  SLCacheDoc document(kSLCacheDocNew);
  EXPECT_EQ(kSLCacheOk, document.initNewDocument("doc", "ZG9j.slc"));
  for (int s = count(*random); s > 0; --s) {
    const std::string subDomain = RandomText(random, names, 12);
    const int n = keys(*random);
    for (int k = 0; k < n; ++k) {
      document.setValueForKey(subDomain.c_str(), RandomText(random, names, 10).c_str(),
                              RandomText(random, values, 24).c_str());
    }
    if (n > 0 && (*random)() % 5 == 0) document.removeKeyInSubDomain(subDomain.c_str(), "x");
  }
  std::string text;
  EXPECT_EQ(kSLCacheOk, SLCachePrintCompact(document.xmlDocument.get(), &text));
  return text;
}

// Fragments that either break a text or take it out of the compact form.
const std::vector<std::string>& HostileFragments() {
  static const std::vector<std::string> fragments = {
      "<!--c-->", "<![CDATA[x]]>", " ", "\n", "\t", "\r", "&#x41;", "&#65;", "&#;", "&#x;",
      "&#xZ;", "&#X41;", "&#1x2;", "&bogus;", "&amp", "&", "&#", "&#x", "&lt", "&quot;",
      "&apos;", "&#x10FFFF;", "&#99999999999;", "<?xml version=\"1.0\"?>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xEF\xBB\xBF", std::string(1, '\0'),
      "<other id=\"z\"/>", "</node>", "<node id=\"q\">", "<node id=\"q\"/>", "<node id='q'/>",
      "<node id=\"q\" />", "<node id=\"q\"></node>", "<key id=\"k\">v</key>", "<key id=\"k\"/>",
      "<node id=\"a\" id=\"b\"/>", "<node id=\"a\" x=\"b\"/>", "<node x=\"b\"/>", "</SLCInfo>",
      "<SLCInfo>", "<", ">", "\"", "'", "/", "=", "<node id=\"\"/>", "<node/>", "<node>",
      "< node id=\"s\"/>", "</ node>", "</node >", "</nodex>", "<!DOCTYPE x>", "<key/>", "]]>",
      "-->", "\xC3\xA9", "\xFF", "<key id=\"k\"><b/></key>", "<key id=\"k\">a<b/>c</key>",
      "<node id=\"n\">text<key id=\"k\">v</key></node>", "<SLCInfo/>", "<a>", "</a>"};
  return fragments;
}

std::string Mutated(std::mt19937* random, std::string text) {
  std::uniform_int_distribution<int> kind(0, 5), steps(1, 3);
  const std::vector<std::string>& fragments = HostileFragments();
  for (int step = steps(*random); step > 0 && !text.empty(); --step) {
    std::uniform_int_distribution<size_t> at(0, text.size() - 1);
    const size_t where = at(*random);
    switch (kind(*random)) {
      case 0:  // insert a fragment
        text.insert(where, fragments[(*random)() % fragments.size()]);
        break;
      case 1:  // replace a byte with a markup character
        text[where] = "<>/\"'=&;# \0x"[(*random)() % 12];
        break;
      case 2:  // remove a run
        text.erase(where, 1 + (*random)() % 12);
        break;
      case 3:  // cut the end
        text.resize(where);
        break;
      case 4:  // repeat a run
        text.insert(where, text.substr(where, 1 + (*random)() % 40));
        break;
      default:  // any byte
        text[where] = static_cast<char>((*random)() % 256);
        break;
    }
  }
  return text;
}

TEST(CompactIdsTest, PrintedDocumentsAreReadAsTheParserReadsThem) {
  std::mt19937 random(20261212);
  Differential differential;
  const std::string values = AnyByte();
  for (int i = 0; i < 3000; ++i) {
    // Every document the cache prints with such names is in the compact form.
    const std::string text = PrintedDocument(&random, kNameAlphabet, values);
    EXPECT_TRUE(differential.Check(text)) << text;
  }
  // Names holding control characters or a double quote print in forms the fast path declines;
  // whichever way each text goes, the answer must agree with the parser.
  const std::string anyName = AnyByte();
  for (int i = 0; i < 2000; ++i) differential.Check(PrintedDocument(&random, anyName, values));
  EXPECT_GE(differential.accepted(), 3000);
}

TEST(CompactIdsTest, HostileMutationsNeverMakeTheFastPathDisagree) {
  std::mt19937 random(16);
  Differential differential;
  const std::string values = AnyByte();
  for (int i = 0; i < 2000; ++i) {
    const std::string printed = PrintedDocument(&random, kNameAlphabet, values);
    for (int m = 0; m < 25; ++m) differential.Check(Mutated(&random, printed));
  }
  // Some mutations keep the compact form (a changed letter, a repeated key): both outcomes
  // are exercised.
  EXPECT_GT(differential.accepted(), 1000);
  EXPECT_LT(differential.accepted(), differential.texts() - 10000);
}

TEST(CompactIdsTest, HandMadeCases) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    std::set<std::string> ids;  // when accepted
  };
  const std::string meta = "<node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key></node>";
  const std::vector<Case> cases = {
      {"template", kSLCacheEmptyTemplate, true, {"__SLCMeta__"}},
      {"empty root", "<SLCInfo></SLCInfo>", true, {}},
      {"empty nodes and keys", "<SLCInfo><node id=\"a\" /><node id=\"b\"/><node id=\"c\">"
       "<key id=\"k\" /><key id=\"l\"></key></node></SLCInfo>", true, {"a", "b", "c"}},
      {"named entities decoded", "<SLCInfo><node id=\"a&amp;b&lt;&gt;&quot;&apos;\"/></SLCInfo>",
       true, {"a&b<>\"'"}},
      {"duplicate ids collapse", "<SLCInfo>" + meta + "<node id=\"x\"/><node id=\"x\"/></SLCInfo>",
       true, {"__SLCMeta__", "x"}},
      {"empty id", "<SLCInfo><node id=\"\"/></SLCInfo>", true, {""}},
      {"numeric references in text", "<SLCInfo><node id=\"n\"><key id=\"k\">&#x9;&#10;&#x41;"
       "</key></node></SLCInfo>", true, {"n"}},
      {"reference in an id", "<SLCInfo><node id=\"&#x41;\"/></SLCInfo>", false, {}},
      {"unknown entity", "<SLCInfo><node id=\"a&b\"/></SLCInfo>", false, {}},
      {"bad reference in text", "<SLCInfo><node id=\"n\"><key id=\"k\">&#xZ;</key></node>"
       "</SLCInfo>", false, {}},
      {"white space between tags", "<SLCInfo> <node id=\"a\"/></SLCInfo>", false, {}},
      {"trailing new line", "<SLCInfo><node id=\"a\"/></SLCInfo>\n", false, {}},
      {"declaration", "<?xml version=\"1.0\"?><SLCInfo></SLCInfo>", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF<SLCInfo></SLCInfo>", false, {}},
      {"comment", "<SLCInfo><!--x--><node id=\"a\"/></SLCInfo>", false, {}},
      {"other tag", "<SLCInfo><item id=\"a\"/></SLCInfo>", false, {}},
      {"second attribute", "<SLCInfo><node id=\"a\" v=\"1\"/></SLCInfo>", false, {}},
      {"single quotes", "<SLCInfo><node id='a'/></SLCInfo>", false, {}},
      {"element inside a key", "<SLCInfo><node id=\"a\"><key id=\"k\"><b/></key></node>"
       "</SLCInfo>", false, {}},
      {"cdata value", "<SLCInfo><node id=\"a\"><key id=\"k\"><![CDATA[ <x> ]]></key></node>"
       "</SLCInfo>", true, {"a"}},
      {"cdata beside text", "<SLCInfo><node id=\"a\"><key id=\"k\">t<![CDATA[ ]]></key></node>"
       "</SLCInfo>", false, {}},
      {"unclosed cdata", "<SLCInfo><node id=\"a\"><key id=\"k\"><![CDATA[ </key></node>"
       "</SLCInfo>", false, {}},
      {"zero byte", std::string("<SLCInfo><node id=\"a\"/>\0</SLCInfo>", 34), false, {}},
      {"unclosed", "<SLCInfo><node id=\"a\">", false, {}},
      {"wrong end tag", "<SLCInfo><node id=\"a\"></key></SLCInfo>", false, {}},
      {"empty text", "", false, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> ids;
    EXPECT_EQ(c.accepted, SLCacheReadCompactIds(c.text, &ids)) << c.name;
    if (c.accepted) {
      EXPECT_EQ(c.ids, ids) << c.name;
    } else {
      EXPECT_TRUE(ids.empty()) << c.name;
    }
    Differential differential;
    differential.Check(c.text);
  }
}

// Ids already in the set stay, and new ones join them, as the listing gathers every file.
TEST(CompactIdsTest, AddsToTheIdsGathered) {
  std::set<std::string> ids = {"kept"};
  ASSERT_TRUE(SLCacheReadCompactIds("<SLCInfo><node id=\"new\"/></SLCInfo>", &ids));
  EXPECT_EQ((std::set<std::string>{"kept", "new"}), ids);
  EXPECT_FALSE(SLCacheReadCompactIds("<SLCInfo><node id=\"late\"/>", &ids));
  EXPECT_EQ((std::set<std::string>{"kept", "new"}), ids);
}

}  // namespace
