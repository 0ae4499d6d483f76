/*
 * Tests the SLCache front, which keeps changed sub-domain documents in memory until syncToFile
 * writes them to the store's files. FrontTest prepares cache_.store before each case. It reads
 * values back through a fresh SLCache, whose empty documents map forces a load from disk, and it
 * plants texts straight into the store. The cases cover caching and synchronisation, removal and
 * merging, damaged files, listing, argument checks, reserved ids, byte-exact output, and the flat
 * SLCache* entry points. A child-process helper, FrontChildProcess.Write, lets several processes
 * write the same files; each child waits until the parent writes a "go" file, so all of them start
 * together.
 */
#include "cache/front/front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/document/report.h"
#include "cache/document/test_support.h"
#include "cache/store/store_test_support.h"
#include "platform/platform.h"

namespace {

using slcache_test::ReadWhole;
using slcache_test::ReportCatcher;
using slcache_test::WriteWhole;

// Copies a null-terminated char* list into owned strings, so the list can be freed right after. A
// null list gives an empty vector, and {"a","b",nullptr} gives {"a","b"}.
std::vector<std::string> Strings(char** list) {
  std::vector<std::string> strings;
  for (char** entry = list; entry && *entry; ++entry) strings.push_back(*entry);
  return strings;
}

class FrontTest : public ::testing::Test {
 protected:
  // Every call on cache_ needs a prepared store; a failure here ends the test before any case
  // runs.
  void SetUp() override { ASSERT_EQ(kSLCacheOk, cache_.store.prepare()); }

  // Folds the status and the value into one string so expectations compare a single value. A
  // failure becomes "code " followed by the number, such as "code 519" when the key is absent from
  // the stored document.
  std::string Value(SLCache& cache, const char* subDomain, const char* key) {
    const char* value = nullptr;
    const SLCacheStatus result = cache.getKey(subDomain, key, &value);
    return result == kSLCacheOk ? value : "code " + std::to_string(result);
  }
  // A new SLCache holds no cached documents, so the answer comes from the file and shows what a
  // sync actually wrote rather than what cache_ remembers.
  std::string StoredValue(const char* subDomain, const char* key) {
    SLCache fresh;
    EXPECT_EQ(kSLCacheOk, fresh.store.prepare());
    return Value(fresh, subDomain, key);
  }
  // Builds the path of the file that the store maps this sub-domain to, for checks on whether it
  // exists and on its bytes.
  std::string FileOf(const char* subDomain) {
    std::string fileName;
    EXPECT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName(subDomain, &fileName));
    return scratch_.DocPath(fileName);
  }
  // Stores a document text as it stands, sealed, under a sub-domain's file name.
  void Store(const char* subDomain, const std::string& text) {
    SLCacheDoc holder(kSLCacheDocUnchanged);
    holder.name = subDomain;
    std::string fileName;
    ASSERT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName(subDomain, &fileName));
    ASSERT_EQ(kSLCacheOk, cache_.store.createCacheDocReference(&holder, fileName, text));
  }
  // Taking the expected status lets a test check the listing code, such as kSLCacheStoreMissing
  // before anything was stored, and still collect the names. The list is copied before
  // SLCacheFreeStringList releases it.
  std::vector<std::string> SubDomains(SLCacheStatus expected = kSLCacheOk) {
    char** list = nullptr;
    EXPECT_EQ(expected, cache_.getSubDomains(&list));
    std::vector<std::string> names = Strings(list);
    SLCacheFreeStringList(list);
    return names;
  }

  // Declared before cache_, so by member order it is built before cache_ and destroyed after it.
  slcache_test::ScratchStore scratch_;
  SLCache cache_;
};

// Lookups on a sub-domain with no file answer kSLCacheNoDocument and add no entry to documents. A
// sync with nothing cached still succeeds.
TEST_F(FrontTest, NeverWrittenSubDomainHasNoDocumentAndCachesNothing) {
  const char* value = nullptr;
  EXPECT_EQ(kSLCacheNoDocument, cache_.getKey("nothing", "k", &value));
  char** keys = nullptr;
  EXPECT_EQ(kSLCacheNoDocument, cache_.getKeyList("nothing", &keys));
  EXPECT_EQ(kSLCacheNoDocument, cache_.removeKey("nothing", "k"));
  EXPECT_TRUE(cache_.documents.empty());
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
}

// setKey creates a document with status Added and writes no file. syncToFile writes it and empties
// documents, and the next read reloads it from the file with status Unchanged.
TEST_F(FrontTest, SetKeyCachesUntilSynchronised) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "v"));
  EXPECT_EQ(cache_.documents.at("abc")->status, kSLCacheDocAdded);
  EXPECT_EQ(Value(cache_, "abc", "k"), "v");
  EXPECT_FALSE(platform::PathExists(FileOf("abc")));
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_TRUE(cache_.documents.empty());
  EXPECT_EQ(StoredValue("abc", "k"), "v");
  EXPECT_EQ(Value(cache_, "abc", "k"), "v");
  EXPECT_EQ(cache_.documents.at("abc")->status, kSLCacheDocUnchanged);
}

// After a removal, every call answers kSLCacheNotFound rather than kSLCacheNoDocument until setKey
// writes again. That write starts an Added document, so after the sync only k2 is stored and the
// old key k is gone.
TEST_F(FrontTest, RemovedOwnSubDomainAnswersNotFoundUntilWrittenAgain) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  ASSERT_EQ(kSLCacheOk, cache_.removeSubDomain("abc"));
  const char* value = nullptr;
  char** keys = nullptr;
  EXPECT_EQ(kSLCacheNotFound, cache_.getKey("abc", "k", &value));
  EXPECT_EQ(kSLCacheNotFound, cache_.getKeyList("abc", &keys));
  EXPECT_EQ(kSLCacheNotFound, cache_.removeKey("abc", "k"));
  EXPECT_EQ(kSLCacheNotFound, cache_.removeSubDomain("abc"));
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k2", "v2"));
  EXPECT_EQ(cache_.documents.at("abc")->status, kSLCacheDocAdded);
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_EQ(StoredValue("abc", "k2"), "v2");
  EXPECT_EQ(StoredValue("abc", "k"), "code 519");
}

// First part: the sub-domain was the file's only content, so syncing the removal deletes the file.
TEST_F(FrontTest, RemovalDeletesTheFileOnlyWhenNothingElseRemains) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  ASSERT_EQ(kSLCacheOk, cache_.removeSubDomain("abc"));
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_FALSE(platform::PathExists(FileOf("abc")));

  // A file shared with another sub-domain (as two names differing only in letter case share
  // one file where names are not case-sensitive) keeps what the other one stored.
  Store("abc", slcache_test::DocText("<node id=\"abc\"><key id=\"k\">v</key></node>"
                                     "<node id=\"abI\"><key id=\"other\">kept</key></node>"));
  // The planted file also holds node abI, so the sync rewrites the file without abc instead of
  // deleting it.
  ASSERT_EQ(kSLCacheOk, cache_.removeSubDomain("abc"));
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
  ASSERT_TRUE(platform::PathExists(FileOf("abc")));
  SLCacheDoc* doc = nullptr;
  ASSERT_EQ(kSLCacheOk, cache_.getDocument("abc", &doc));
  const char* value = nullptr;
  EXPECT_EQ(kSLCacheOk, doc->getValueForKey("abI", "other", &value));
  EXPECT_STREQ(value, "kept");
  EXPECT_EQ(kSLCacheNotFound, doc->getValueForKey("abc", "k", &value));
}

// The file changes between the removal and the sync. The sync must merge with the current file
// rather than with the text loaded earlier, or the "late" node would be lost.
TEST_F(FrontTest, RemovalMergesWhatOthersStoredSinceTheLoad) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  ASSERT_EQ(kSLCacheOk, cache_.removeSubDomain("abc"));
  // Meanwhile another front writes a second sub-domain into the same file.
  Store("abc", slcache_test::DocText("<node id=\"abc\"><key id=\"k\">v</key></node>"
                                     "<node id=\"late\"><key id=\"x\">y</key></node>"));
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
  ASSERT_TRUE(platform::PathExists(FileOf("abc")));
  EXPECT_NE(ReadWhole(FileOf("abc")).find("<node id=\"late\"><key id=\"x\">y</key></node>"),
            std::string::npos);
}

// The document never reached the store, so syncing its removal reports kSLCacheSyncFailed. The
// entry is still dropped, as the later kSLCacheNoDocument shows.
TEST_F(FrontTest, SubDomainCreatedAndRemovedBeforeSyncHasNoFile) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.removeSubDomain("abc"));
  const char* value = nullptr;
  EXPECT_EQ(kSLCacheNotFound, cache_.getKey("abc", "k", &value));
  EXPECT_EQ(kSLCacheSyncFailed, cache_.syncToFile());
  EXPECT_FALSE(platform::PathExists(FileOf("abc")));
  EXPECT_EQ(kSLCacheNoDocument, cache_.getKey("abc", "k", &value));
}

// A damaged text with nothing to recover it from is kept aside, never deleted; the sub-domain
// then starts afresh.
TEST_F(FrontTest, CorruptedStoredFileIsMovedAsideOnLoad) {
  // Store makes the file, then WriteWhole overwrites it with truncated markup that no seal or
  // parse can recover.
  Store("abc", slcache_test::DocText(""));
  WriteWhole(FileOf("abc"), "<SLCInfo><node id=");
  const char* value = nullptr;
  {
    // With the clock pinned, the name of the aside copy is known in advance: the file name, then
    // ".bad-", then the UTC time in compact form.
    slcache_test::FixedTime time(1797086970);  // 2026-12-12 14:49:30 UTC
    EXPECT_EQ(kSLCacheParseFailed, cache_.getKey("abc", "k", &value));
  }
  EXPECT_FALSE(platform::PathExists(FileOf("abc")));
  EXPECT_EQ(ReadWhole(FileOf("abc") + ".bad-20261212T144930Z"), "<SLCInfo><node id=");
  // A second one in the same second takes the next free name.
  WriteWhole(FileOf("abc"), "<SLCInfo><node");
  {
    slcache_test::FixedTime time(1797086970);
    // The first aside name for this second is taken, so the second damaged text gets "-2"
    // appended.
    EXPECT_EQ(kSLCacheParseFailed, cache_.getKey("abc", "k", &value));
  }
  EXPECT_EQ(ReadWhole(FileOf("abc") + ".bad-20261212T144930Z-2"), "<SLCInfo><node");
  EXPECT_FALSE(platform::PathExists(FileOf("abc")));
  // A failed load leaves no entry behind, so the next setKey starts a new Added document.
  EXPECT_TRUE(cache_.documents.empty());
  EXPECT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "fresh"));
  EXPECT_EQ(cache_.documents.at("abc")->status, kSLCacheDocAdded);
}

// Here the cache holds an Added document while the file is damaged underneath it. The sync warns,
// writes the cached document over the damaged file, and keeps the damaged bytes under some other
// name, which the directory scan finds.
TEST_F(FrontTest, CorruptedStoredFileIsReplacedBySync) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("abc", "k", "v"));
  Store("abc", slcache_test::DocText(""));
  WriteWhole(FileOf("abc"), "garbage that is no XML <<<");
  ReportCatcher reports;
  EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_TRUE(reports.Saw(kSLCacheReportWarning,
                          "Warn:Document in the store is corrupted <abc>. Writing the cached doc "
                          "into the store."));
  EXPECT_EQ(StoredValue("abc", "k"), "v");
  bool keptAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.folder()))
    keptAside |= ReadWhole(entry.path().string()) == "garbage that is no XML <<<";
  EXPECT_TRUE(keptAside);
}

TEST_F(FrontTest, ListsSubDomainsOfStoreAndCache) {
  // Before anything is stored, the listing reports kSLCacheStoreMissing and no names.
  EXPECT_EQ(SubDomains(kSLCacheStoreMissing), std::vector<std::string>{});
  ASSERT_EQ(kSLCacheOk, cache_.setKey("b", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.setKey("a", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.setKey("gone", "k", "v"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  ASSERT_EQ(kSLCacheOk, cache_.setKey("cached", "k", "v"));  // not yet stored
  ASSERT_EQ(kSLCacheOk, cache_.removeSubDomain("gone"));
  WriteWhole(scratch_.DocPath("foreign.txt"), "x");
  WriteWhole(scratch_.DocPath("x.slc"), "x");
  ASSERT_EQ(0, platform::MakeFolder(scratch_.DocPath("YQ==.slc.d")));

  ReportCatcher reports;
  // The listing joins stored files with documents that are only cached ("cached"), and leaves out
  // "gone", whose removal is not yet synced. It also leaves out x.slc, reported as not made by
  // slcache, and a folder ending in ".slc.d". foreign.txt is passed over without any report.
  EXPECT_EQ(SubDomains(), (std::vector<std::string>{"a", "b", "cached"}));
  EXPECT_TRUE(reports.Saw(kSLCacheReportWarning,
                          "Warn:Found a document which is not created by slcache :x.slc"));
  for (const auto& report : reports.caught)
    EXPECT_EQ(report.text.find("foreign.txt"), std::string::npos) << report.text;
}

// Null pointers answer kSLCacheNullArgument and empty names answer kSLCacheBadArgument. No
// rejected call leaves an entry in documents.
TEST_F(FrontTest, ArgumentsAreChecked) {
  const char* value = nullptr;
  EXPECT_EQ(kSLCacheNullArgument, cache_.setKey(nullptr, "k", "v"));
  EXPECT_EQ(kSLCacheBadArgument, cache_.setKey("", "k", "v"));
  EXPECT_EQ(kSLCacheBadArgument, cache_.getKey("s", "", &value));
  EXPECT_EQ(kSLCacheNullArgument, cache_.getKey("s", "k", nullptr));
  EXPECT_EQ(kSLCacheNullArgument, cache_.getKeyList("s", nullptr));
  EXPECT_EQ(kSLCacheBadArgument, cache_.removeSubDomain(""));
  EXPECT_EQ(kSLCacheNullArgument, cache_.removeKey("s", nullptr));
  EXPECT_EQ(kSLCacheNullArgument, cache_.getSubDomains(nullptr));
  EXPECT_TRUE(cache_.documents.empty());
}

// The meta node and the seal node are the document's own: a sub-domain with either id would be
// its bookkeeping, rewritten (or damaged) by every synchronisation.
TEST_F(FrontTest, ReservedIdsAreRefusedAsSubDomainsToChange) {
  // Both reserved ids are refused for every changing call. Nothing is cached, the sync is a no-op,
  // and no file appears.
  for (const char* reserved : {"__SLCMeta__", "__slcps__"}) {
    SCOPED_TRACE(reserved);
    EXPECT_EQ(kSLCacheBadArgument, cache_.setKey(reserved, "TimeStamp", "a"));
    EXPECT_EQ(kSLCacheBadArgument, cache_.setKey(reserved, "k", "v"));
    EXPECT_EQ(kSLCacheBadArgument, cache_.removeKey(reserved, "TimeStamp"));
    EXPECT_EQ(kSLCacheBadArgument, cache_.removeSubDomain(reserved));
    EXPECT_TRUE(cache_.documents.empty());
    EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
    EXPECT_FALSE(platform::PathExists(FileOf(reserved)));
  }
  // Names that only resemble them are ordinary sub-domains.
  ASSERT_EQ(kSLCacheOk, cache_.setKey("__slcmeta__", "TimeStamp", "a"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_EQ("a", StoredValue("__slcmeta__", "TimeStamp"));
}

// The stored bytes depend only on content, time stamp and key, whichever build wrote them.
TEST_F(FrontTest, StoredBytesAreTheSameOnEveryTarget) {
  // The expected layout is the meta node first, then the content with & escaped as &amp;, then the
  // seal node last. The TimeStamp matches the pinned clock.
  const std::string expected =
      "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key><key id=\"IsValid\">1</key>"
      "<key id=\"TimeStamp\">1700000000</key></node><node id=\"golden\"><key id=\"k\">v &amp; "
      "w</key></node><node id=\"__slcps__\"><key id=\"sig\">DRykvFRZG3Ye5uvpUPE-D+IfH2yEavacwIiTA+JeUNM=</key></node></SLCInfo>";
  {
    slcache_test::FixedTime time(1700000000);
    ASSERT_EQ(kSLCacheOk, cache_.setKey("golden", "k", "v & w"));
    ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  }
  EXPECT_EQ(ReadWhole(FileOf("golden")), expected);
  // And the text of the other build reads back with a valid seal.
  WriteWhole(FileOf("golden"), expected);
  ReportCatcher reports;
  // The sync emptied cache_, so this read loads the file just written, and its seal must verify
  // without a report.
  EXPECT_EQ(Value(cache_, "golden", "k"), "v & w");
  EXPECT_FALSE(reports.Saw(kSLCacheReportInfo, "Signature verification failed."));
}

// ---------------------------------------------------------------------------------------------
// Flat entry points.

TEST_F(FrontTest, FlatEntryPointsRefuseFrontsThatAreNotLive) {
  SLCache* cache = nullptr;
  // SLCacheCreate with a null first argument gives a live front. The key is set in memory only, so
  // SLCacheCheckStore still reports kSLCacheStoreMissing and clears valid.
  ASSERT_EQ(kSLCacheOk, SLCacheCreate(nullptr, &cache));
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(kSLCacheOk, SLCacheSetKey(cache, "abc", "k", "v"));
  const char* value = nullptr;
  EXPECT_EQ(kSLCacheOk, SLCacheGetKey(cache, "abc", "k", &value));
  EXPECT_STREQ(value, "v");
  bool valid = true;
  EXPECT_EQ(kSLCacheStoreMissing, SLCacheCheckStore(cache, &valid));
  EXPECT_FALSE(valid);
  EXPECT_EQ(kSLCacheNullArgument, SLCacheCheckStore(cache, nullptr));
  EXPECT_EQ(kSLCacheOk, SLCacheDestroy(cache, 1));
  // SLCacheDestroy with 1 leaves the key stored, as the fresh read shows.
  EXPECT_EQ(StoredValue("abc", "k"), "v");

  // Destroyed: answered without touching the freed object.
  EXPECT_EQ(kSLCacheBadArgument, SLCacheSync(cache));
  EXPECT_EQ(kSLCacheBadArgument, SLCacheGetKey(cache, "abc", "k", &value));
  EXPECT_EQ(kSLCacheBadArgument, SLCacheDestroy(cache, 1));
  // Never made by SLCacheCreate, or absent.
  EXPECT_EQ(kSLCacheBadArgument, SLCacheSync(&cache_));
  EXPECT_EQ(kSLCacheBadArgument, SLCacheSync(nullptr));
  // A null output address is refused before any front is created.
  EXPECT_EQ(kSLCacheNullArgument, SLCacheCreate(nullptr, nullptr));
}

TEST_F(FrontTest, FlatStringArrays) {
  SLCache* cache = nullptr;
  ASSERT_EQ(kSLCacheOk, SLCacheCreate(nullptr, &cache));
  ASSERT_EQ(kSLCacheOk, SLCacheSetKey(cache, "s", "k2", "v"));
  ASSERT_EQ(kSLCacheOk, SLCacheSetKey(cache, "s", "k1", "v"));
  ASSERT_EQ(kSLCacheOk, SLCacheSync(cache));
  char** keys = nullptr;
  ASSERT_EQ(kSLCacheOk, SLCacheGetKeyList(cache, "s", &keys));
  std::vector<std::string> listed = Strings(keys);
  // The key list order is not fixed, so it is sorted before comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(kSLCacheOk, SLCacheFreeStringArray(cache, &keys));
  // Freeing nulls the caller's pointer. Passing that null array again answers kSLCacheBadArgument,
  // while a null address answers kSLCacheNoArrayPointer.
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(kSLCacheBadArgument, SLCacheFreeStringArray(cache, &keys));
  EXPECT_EQ(kSLCacheNoArrayPointer, SLCacheFreeStringArray(cache, nullptr));
  char** names = nullptr;
  ASSERT_EQ(kSLCacheOk, SLCacheGetSubDomains(cache, &names));
  EXPECT_EQ(Strings(names), std::vector<std::string>{"s"});
  EXPECT_EQ(kSLCacheOk, SLCacheFreeStringArray(cache, &names));
  EXPECT_EQ(kSLCacheOk, SLCacheRemoveKey(cache, "s", "k1"));
  EXPECT_EQ(kSLCacheOk, SLCacheRemoveSubDomain(cache, "s"));
  EXPECT_EQ(kSLCacheOk, SLCacheDestroy(cache, 1));
  // Removing the last sub-domain and destroying with 1 syncs the removal, so the file is deleted.
  EXPECT_FALSE(platform::PathExists(FileOf("s")));
}

// ---------------------------------------------------------------------------------------------
// Across processes.

// Helper mode "write|SUB,SUB,...|PREFIX|COUNT|FOLDER": announces itself in FOLDER, waits for
// FOLDER/go, then sets and synchronises COUNT keys PREFIX-i, round-robin over the sub-domains.
TEST(FrontChildProcess, Write) {
  const std::vector<std::string> p = slcache_test::ChildParameters();
  // In an ordinary test run there are no child parameters, so this test is skipped; it does work
  // only when started by RunChildren with five "|"-separated fields.
  if (p.size() != 5 || p[0] != "write") GTEST_SKIP() << "runs only as a child process";
  const std::vector<std::string> subDomains = [&] {
    std::vector<std::string> names;
    std::stringstream in(p[1]);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
  }();
  const std::string folder = p[4] + platform::kPathSeparator;
  // The ready-PREFIX file tells the parent this child is running; the child then blocks until the
  // parent writes "go".
  WriteWhole(folder + "ready-" + p[2], "");
  ASSERT_TRUE(slcache_test::WaitForFile(folder + "go", 60));
  SLCache* cache = nullptr;
  ASSERT_EQ(kSLCacheOk, SLCacheCreate(nullptr, &cache));
  const int count = std::stoi(p[3]);
  for (int i = 0; i < count; ++i) {
    // Sub-domains are used in turn: with four sub-domains, i = 5 goes to the second one.
    const std::string& subDomain = subDomains[i % subDomains.size()];
    // The key doubles as the value, such as "w3-5", so the checker expects each value to equal its
    // key.
    const std::string key = p[2] + "-" + std::to_string(i);
    ASSERT_EQ(kSLCacheOk, SLCacheSetKey(cache, subDomain.c_str(), key.c_str(), key.c_str()));
    // Syncing after every key makes the processes' writes to shared files interleave as often as
    // possible.
    ASSERT_EQ(kSLCacheOk, SLCacheSync(cache)) << key;
  }
  ASSERT_EQ(kSLCacheOk, SLCacheDestroy(cache, 0));
}

class FrontProcessesTest : public FrontTest {
 protected:
  // Runs one writer per prefix, released together, and checks that each exits cleanly.
  void RunWriters(const std::string& subDomains, int writers, int count) {
    std::vector<std::string> parameters;
    for (int w = 0; w < writers; ++w)
      parameters.push_back("write|" + subDomains + "|w" + std::to_string(w) + "|" +
                           std::to_string(count) + "|" + scratch_.scratch());
    std::vector<int> statuses;
    // RunChildren's result is read only after join. Running it on its own thread lets this thread
    // wait for every ready file and then write "go", releasing all writers together.
    std::thread runner(
        [&] { statuses = slcache_test::RunChildren("FrontChildProcess.Write", parameters); });
    for (int w = 0; w < writers; ++w)
      EXPECT_TRUE(slcache_test::WaitForFile(
          scratch_.ScratchPath("ready-w" + std::to_string(w)), 60));
    WriteWhole(scratch_.ScratchPath("go"), "");
    runner.join();
    // Each child must exit with status 0; a failed assertion in any child fails this case.
    EXPECT_EQ(statuses, std::vector<int>(writers, 0));
  }

  // Every key of every writer is stored, every document parses and its seal verifies.
  void ExpectAllKeys(const std::vector<std::string>& subDomains, int writers, int count) {
    // A fresh front reads everything from the files, using the same sub-domain-for-key rule as the
    // children.
    SLCache fresh;
    ASSERT_EQ(kSLCacheOk, fresh.store.prepare());
    ReportCatcher reports;
    for (int w = 0; w < writers; ++w) {
      for (int i = 0; i < count; ++i) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        const char* subDomain = subDomains[i % subDomains.size()].c_str();
        EXPECT_EQ(Value(fresh, subDomain, key.c_str()), key) << subDomain;
      }
    }
    for (const std::string& subDomain : subDomains)
      EXPECT_EQ(fresh.documents.count(subDomain), 1u) << subDomain;
    // A seal that failed, or was missing, would mean some concurrent write left a file unsealed or
    // sealed over other bytes.
    EXPECT_FALSE(reports.Saw(kSLCacheReportInfo, "Signature verification failed."));
    EXPECT_FALSE(reports.Saw(kSLCacheReportInfo,
                             "Couldn't found signature tag, could be old version slc file, don't "
                             "do any thing ignore."));
  }
};

TEST_F(FrontProcessesTest, TwoProcessesChangingOneDocumentKeepBothKeys) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("shared", "seed", "s"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  // Two writers add 20 keys each to one existing document; all 40 keys and the seed must survive.
  RunWriters("shared", 2, 20);
  ExpectAllKeys({"shared"}, 2, 20);
  EXPECT_EQ(StoredValue("shared", "seed"), "s");
}

TEST_F(FrontProcessesTest, ProcessesCreatingOneNewSubDomainKeepEveryKey) {
  // Six processes race to create the same new file, one key each, and no key may be lost.
  RunWriters("fresh", 6, 1);
  ExpectAllKeys({"fresh"}, 6, 1);
}

TEST_F(FrontProcessesTest, StressEightWritersOverFourSubDomains) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("stress-0", "seed", "s"));
  ASSERT_EQ(kSLCacheOk, cache_.setKey("stress-1", "seed", "s"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  // Each writer spreads 100 keys over four sub-domains, 25 to each, so every document ends with
  // 200 keys. Two of the documents exist beforehand, and the writers create the other two.
  RunWriters("stress-0,stress-1,stress-2,stress-3", 8, 100);
  ExpectAllKeys({"stress-0", "stress-1", "stress-2", "stress-3"}, 8, 100);
}

}  // namespace
