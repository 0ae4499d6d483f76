/*
 * Tests the cache store: the mapping between sub-domains and file names both ways, sealed writes
 * and reads, empty and oversized files, deletion, links planted in the cache folder, and a reader
 * in another process that must wait for an update's lock. The StoreTest fixture prepares the store
 * before each test and releases every document it handed out afterwards, so no exclusive lock
 * outlives a test. Documents are written with createCacheDocReference, which seals and writes the
 * text. They are read with readCacheDocReference, which reads when given no document and does an
 * update read when given one. The last test runs this same test binary again as a child process.
 */
#include "cache/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/document/report.h"
#include "cache/document/test_support.h"
#include "cache/store/store_test_support.h"
#include "platform/platform.h"

namespace {

using slcache_test::ReadWhole;
using slcache_test::ReportCatcher;
using slcache_test::WriteWhole;
namespace fs = std::filesystem;

// The standard content: one node with one key, wrapped into a whole document by DocText.
const std::string kText = slcache_test::DocText("<node id=\"s\"><key id=\"k\">v</key></node>");

class StoreTest : public ::testing::Test {
 protected:
  // Nothing can be sealed until prepare has obtained the sealing key, so a failure here stops the
  // test at once.
  void SetUp() override { ASSERT_EQ(kSLCacheOk, store_.prepare()); }

  // docs_ owns every document handed out, so that TearDown can release any file a test left held.
  SLCacheDoc* NewDoc(const std::string& name) {
    docs_.push_back(std::make_unique<SLCacheDoc>(kSLCacheDocUnchanged));
    docs_.back()->name = name;
    return docs_.back().get();
  }
  // Each call uses a fresh document that holds no file, so the store opens the file itself. An
  // ASSERT inside this helper only returns from the helper, not from the test.
  void Write(const std::string& fileName, const std::string& text) {
    SLCacheDoc* doc = NewDoc("s");
    ASSERT_EQ(kSLCacheOk, store_.createCacheDocReference(doc, fileName, text));
  }
  // Releasing every document here drops any exclusive lock a failed expectation left behind,
  // before the next test touches the same files.
  void TearDown() override {
    for (auto& doc : docs_) SLCacheStore::releaseDocFile(doc.get());
  }

  // Members are built in the order they are declared, so scratch_ exists before store_ is
  // constructed and is destroyed after it.
  slcache_test::ScratchStore scratch_;
  SLCacheStore store_;
  std::vector<std::unique_ptr<SLCacheDoc>> docs_;
};

TEST(StoreFileNameTest, EncodesAndDecodesBothWays) {
  const struct {
    const char* subDomain;
    const char* fileName;
  } cases[] = {
      {"abc", "YWJj.slc"},
      {"a", "YQ==.slc"},
      {"???", "Pz8-.slc"},
      {"__slc_features__", "X19zbGNfZmVhdHVyZXNfXw==.slc"},
      {"abI", "YWJJ.slc"},
  };
  for (const auto& c : cases) {
    std::string fileName, subDomain;
    EXPECT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName(c.subDomain, &fileName));
    EXPECT_EQ(fileName, c.fileName);
    EXPECT_EQ(kSLCacheOk, SLCacheStore::fileNameToSubDomain(c.fileName, &subDomain));
    EXPECT_EQ(subDomain, c.subDomain);
  }
}

// An empty or null sub-domain is refused without any report. A file name is reported only when it
// ends in ".slc" and yet does not decode to a usable sub-domain.
TEST(StoreFileNameTest, RefusesWhatItCannotMap) {
  ReportCatcher reports;
  std::string fileName = "kept";
  EXPECT_EQ(kSLCacheBadArgument, SLCacheStore::subDomainToFileName("", &fileName));
  EXPECT_EQ(kSLCacheBadArgument, SLCacheStore::subDomainToFileName(nullptr, &fileName));
  EXPECT_TRUE(reports.caught.empty());

  const struct {
    const char* fileName;
    bool reported;
  } cases[] = {
      {"YWJ.slc", true},    // three characters before the extension
      {"====.slc", true},   // decodes to nothing
      {"a.slc", true},      // one character
      {"YWIAYw==.slc", true},  // "ab", NUL, "c": no caller can name it
      {"AA==.slc", true},      // a lone NUL
      {"YWJj.SLC", false},  // the extension is case-sensitive
      {"YWJj.txt", false},
      {".slc", false},
      {"", false},
  };
  // The caught reports are cleared for each case, so the count checked below belongs to that case
  // alone.
  for (const auto& c : cases) {
    reports.caught.clear();
    std::string subDomain = "kept";
    EXPECT_EQ(kSLCacheBadArgument, SLCacheStore::fileNameToSubDomain(c.fileName, &subDomain))
        << c.fileName;
    const std::string message = std::string("Failed to decode subdomain from file name:") +
                                c.fileName + "\n";
    EXPECT_EQ(reports.Saw(kSLCacheReportInfo, message), c.reported) << c.fileName;
    EXPECT_EQ(reports.caught.size(), c.reported ? 1u : 0u) << c.fileName;
  }
}

// The folder does not exist yet. Reads, listings and deletes must answer "missing" or "no
// document", leave their outputs untouched and never create the folder.
TEST_F(StoreTest, MissingFolderIsReportedNeverCreatedByReads) {
  ReportCatcher reports;
  std::vector<std::string> names = {"untouched"};
  EXPECT_EQ(kSLCacheStoreMissing, store_.checkCacheStore());
  EXPECT_EQ(kSLCacheStoreMissing, store_.listCacheFiles(&names));
  EXPECT_EQ(names, std::vector<std::string>{"untouched"});
  std::string text = "kept";
  EXPECT_EQ(kSLCacheNoDocument, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_TRUE(reports.Saw(kSLCacheReportInfo, "No cache doc found with name:YWJj.slc"));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(kSLCacheNoDocument, store_.deleteCacheDocReference("YWJj.slc"));
  EXPECT_FALSE(platform::PathExists(scratch_.folder()));
}

// The seal is appended as the last node. The 23 characters at the end are
// "</key></node></SLCInfo>".
TEST_F(StoreTest, WritesSealedTextAndReadsItBack) {
  Write("YWJj.slc", kText);
  EXPECT_EQ(kSLCacheOk, store_.checkCacheStore());
  const std::string stored = ReadWhole(scratch_.DocPath("YWJj.slc"));
  EXPECT_NE(stored.find("<node id=\"__slcps__\"><key id=\"sig\">"), std::string::npos);
  EXPECT_EQ(stored.substr(stored.size() - 23), "</key></node></SLCInfo>");

  ReportCatcher reports;
  std::string text;
  EXPECT_EQ(kSLCacheOk, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_EQ(text, kText);
  // The read checks the seal, and a text the store wrote itself must pass that check without a
  // report.
  EXPECT_FALSE(reports.Saw(kSLCacheReportInfo, "Signature verification failed."));

  // A shorter text leaves no tail of the longer one.
  const std::string shorter = slcache_test::DocText("");
  // The file is rewritten in place, so it must be cut to the new length or the old text's tail
  // would follow the seal.
  Write("YWJj.slc", shorter);
  EXPECT_EQ(kSLCacheOk, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_EQ(text, shorter);
}

// The store looks its folder up once; when the folders go while it lives, a read finds no
// document and the next write makes the maker folder and the cache folder again.
TEST_F(StoreTest, FoldersRemovedWhileTheStoreLivesAreMadeAgain) {
  Write("YWJj.slc", kText);
  // The maker folder is the parent of the cache folder. Removing it takes both folders away, while
  // the store still has the path it looked up earlier.
  const fs::path makerFolder = fs::path(scratch_.folder()).parent_path();
  std::error_code ignored;
  fs::remove_all(makerFolder, ignored);
  ASSERT_FALSE(platform::PathExists(makerFolder.string()));

  std::string text;
  // A read does not make the folders again; it answers "no document". The next Write makes both
  // folders again.
  EXPECT_EQ(kSLCacheNoDocument, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_EQ(kSLCacheStoreMissing, store_.checkCacheStore());
  Write("YWJj.slc", kText);
  EXPECT_EQ(kSLCacheOk, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_EQ(text, kText);
}

// The folder named "sub.slc" must not be listed.
TEST_F(StoreTest, ListsFilesButNotFoldersOrDotEntries) {
  Write("YWJj.slc", kText);
  Write("YQ==.slc", kText);
  ASSERT_EQ(0, platform::MakeFolder(scratch_.DocPath("sub.slc")));
  // The "first" entry checks that the listing appends to the vector rather than replacing its
  // contents.
  std::vector<std::string> names = {"first"};
  EXPECT_EQ(kSLCacheOk, store_.listCacheFiles(&names));
  // The listing order is not fixed, so only the appended names are sorted before they are
  // compared.
  std::sort(names.begin() + 1, names.end());
  // Each written document keeps its (empty) side copy beside it; the listing gives every file.
  EXPECT_EQ(names, (std::vector<std::string>{"first", "YQ==.slc", "YQ==.slc.side", "YWJj.slc",
                                             "YWJj.slc.side"}));
}

// The folder already exists, as though another process made it; creating it again still counts as
// success.
TEST_F(StoreTest, FolderMadeByAnotherProcessFirstIsSuccess) {
  fs::create_directories(scratch_.folder());
  EXPECT_EQ(kSLCacheOk, store_.createCacheFolder(scratch_.folder()));
}

// Truncating a written document to zero bytes makes it "no document" to every reader.
TEST_F(StoreTest, EmptyFileIsNoDocumentAndUpdateHoldsItLocked) {
  Write("YWJj.slc", kText);
  WriteWhole(scratch_.DocPath("YWJj.slc"), "");
  ReportCatcher reports;
  std::string text;
  EXPECT_EQ(kSLCacheNoDocument, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_TRUE(reports.Saw(kSLCacheReportInfo,
                          "Got empty string from the file, treating as file doesnot exist."));
  // The update of an empty file holds it under a one-byte lock: a zero-length lock would be
  // taken as the whole file on some systems, and no lock at all would let two writers in.
  SLCacheDoc* doc = NewDoc("abc");
  EXPECT_EQ(kSLCacheNoDocument, store_.readCacheDocReference("YWJj.slc", &text, doc, true));
  ASSERT_TRUE(doc->lockedFile.file);
  EXPECT_EQ(doc->lockedFile.lockedLength, 1u);
  // Release drops the file handle and resets the locked length.
  EXPECT_EQ(kSLCacheOk, SLCacheStore::releaseDocFile(doc));
  EXPECT_FALSE(doc->lockedFile.file);
  EXPECT_EQ(doc->lockedFile.lockedLength, 0xFFFFFFFFu);
}

// Without createIfMissing, an update read of a missing file holds nothing and creates no file.
// With createIfMissing, it creates the file and holds it locked.
TEST_F(StoreTest, UpdateCreatesMissingFileOnlyWhenAsked) {
  std::string text;
  SLCacheDoc* doc = NewDoc("abc");
  EXPECT_EQ(kSLCacheNoDocument, store_.readCacheDocReference("YWJj.slc", &text, doc, false));
  EXPECT_FALSE(doc->lockedFile.file);
  EXPECT_FALSE(platform::PathExists(scratch_.DocPath("YWJj.slc")));
  EXPECT_EQ(kSLCacheNoDocument, store_.readCacheDocReference("YWJj.slc", &text, doc, true));
  EXPECT_TRUE(doc->lockedFile.file);
  EXPECT_TRUE(platform::PathExists(scratch_.DocPath("YWJj.slc")));
  // The write goes through the held file and releases it.
  EXPECT_EQ(kSLCacheOk, store_.createCacheDocReference(doc, "YWJj.slc", kText));
  EXPECT_FALSE(doc->lockedFile.file);
  EXPECT_EQ(kSLCacheOk, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_EQ(text, kText);
}

// An empty text and a null document are refused by writeDocFile, and an empty file name by
// createCacheDocReference. None of these may change the stored file.
TEST_F(StoreTest, BadWriteArgumentsWriteNothing) {
  Write("YWJj.slc", kText);
  const std::string before = ReadWhole(scratch_.DocPath("YWJj.slc"));
  ReportCatcher reports;
  SLCacheDoc* doc = NewDoc("abc");
  EXPECT_EQ(kSLCacheBadStoreArgument, store_.writeDocFile(scratch_.DocPath("YWJj.slc"), "", doc));
  EXPECT_EQ(kSLCacheBadStoreArgument,
            store_.writeDocFile(scratch_.DocPath("YWJj.slc"), kText, nullptr));
  EXPECT_EQ(kSLCacheBadStoreArgument, store_.createCacheDocReference(doc, "", kText));
  EXPECT_TRUE(reports.Saw(kSLCacheReportWarning,
                          "Warn:Invalid cache file name reference passed in, empty file name."));
  EXPECT_EQ(kSLCacheFailure, store_.createCacheDocReference(doc, "YWJj.slc", ""));
  EXPECT_EQ(ReadWhole(scratch_.DocPath("YWJj.slc")), before);
}

// 0xFFFFFFFF bytes is far beyond kSLCacheMaxDocumentSize (4 MiB). The read is refused before any
// text is read, and the output text is left as it was.
TEST_F(StoreTest, OversizedFileIsRefusedWithoutReadingIt) {
  Write("YWJj.slc", kText);
  // 0xFFFFFFFF bytes: "size + 1" would wrap to 0 in 32 bits.
  fs::resize_file(scratch_.DocPath("YWJj.slc"), 0xFFFFFFFFull);
  std::string text = "kept";
  EXPECT_EQ(kSLCacheFileReadFailed, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
  EXPECT_EQ(text, "kept");
}

// Neither ".slc" nor "Y.sl" is this document's name: the calls return false and the real file
// stays. A second delete of the same document answers "no document".
TEST_F(StoreTest, DeletesOnlyWhatItIsAskedTo) {
  Write("YWJj.slc", kText);
  EXPECT_FALSE(store_.deleteCorruptedCacheDocReference(".slc"));
  EXPECT_FALSE(store_.deleteCorruptedCacheDocReference("Y.sl"));
  EXPECT_TRUE(platform::PathExists(scratch_.DocPath("YWJj.slc")));
  EXPECT_TRUE(store_.deleteCorruptedCacheDocReference("YWJj.slc"));
  EXPECT_FALSE(platform::PathExists(scratch_.DocPath("YWJj.slc")));
  Write("YWJj.slc", kText);
  EXPECT_EQ(kSLCacheOk, store_.deleteCacheDocReference("YWJj.slc"));
  EXPECT_EQ(kSLCacheNoDocument, store_.deleteCacheDocReference("YWJj.slc"));
}

// A link planted under a document's name in the world-writable cache folder is never followed
// or written through. Hard links need no privilege on Windows either; a symbolic link does,
// and is checked where it can be made.
TEST_F(StoreTest, RefusesPlantedLinks) {
  // This first write makes the cache folder, so the links below can be created inside it.
  Write("YQ==.slc", kText);
  const std::string victim = scratch_.ScratchPath("victim");
  WriteWhole(victim, "precious");
  std::error_code error;
  // The hard link gives the document name a second link to the victim file, and the store must
  // refuse to write such a file.
  fs::create_hard_link(victim, scratch_.DocPath("YWJI.slc"), error);
  ASSERT_FALSE(error) << "a hard link: " << error.message();
  std::vector<const char*> planted = {"YWJI.slc"};
  // Making a symbolic link may need privilege. When it fails, the test goes on with the hard link
  // alone.
  fs::create_symlink(victim, scratch_.DocPath("YWJj.slc"), error);
  const bool symbolic = !error;
  if (!symbolic) std::printf("no symbolic link made (%s): hard link only\n", error.message().c_str());

  ReportCatcher reports;
  std::string text;
  if (symbolic) {
    EXPECT_EQ(kSLCacheFileReadFailed, store_.readCacheDocReference("YWJj.slc", &text, nullptr));
    planted.push_back("YWJj.slc");
  }
  // For each planted name, both the update read and the write must be refused. The victim's
  // contents and the symbolic link itself must stay as they were.
  for (const char* name : planted) {
    SLCacheDoc* doc = NewDoc("abc");
    EXPECT_EQ(kSLCacheFileReadFailed, store_.readCacheDocReference(name, &text, doc, true))
        << name;
    EXPECT_EQ(kSLCacheFileReadFailed, store_.createCacheDocReference(doc, name, kText)) << name;
  }
  EXPECT_EQ(ReadWhole(victim), "precious");
  if (symbolic) {
    EXPECT_TRUE(fs::is_symlink(scratch_.DocPath("YWJj.slc")));
  }
}

// ---------------------------------------------------------------------------------------------
// Across processes.

// Helper mode: reads one document and writes its text, or the failure code, to a file.
TEST(StoreChildProcess, Read) {
  const std::vector<std::string> p = slcache_test::ChildParameters();
  if (p.size() != 3 || p[0] != "read") GTEST_SKIP() << "runs only as a child process";
  SLCacheStore store;
  ASSERT_EQ(kSLCacheOk, store.prepare());
  std::string text;
  const SLCacheStatus result = store.readCacheDocReference(p[1], &text, nullptr);
  // On failure, the child writes "code N" to the output instead of text, so the parent can tell a
  // failed read from a wrong text.
  WriteWhole(p[2], result == kSLCacheOk ? text : "code " + std::to_string(result));
}

TEST_F(StoreTest, ReaderWaitsForTheUpdateToBeWritten) {
  Write("YWJj.slc", kText);
  SLCacheDoc* doc = NewDoc("abc");
  std::string text;
  // The update read keeps YWJj.slc exclusively locked until createCacheDocReference writes it.
  ASSERT_EQ(kSLCacheOk, store_.readCacheDocReference("YWJj.slc", &text, doc, true));

  const std::string out = scratch_.ScratchPath("read.txt");
  std::vector<int> statuses;
  // The child runs on its own thread because it blocks on the lock. The main thread must stay free
  // to do the write that releases it.
  std::thread reader([&] {
    statuses = slcache_test::RunChildren("StoreChildProcess.Read",
                                         {"read|YWJj.slc|" + out});
  });
  // The reader cannot get past the update's exclusive lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(slcache_test::OnWindows() ? 1500 : 400));
  // The output is not there yet, which shows the child's shared lock is still waiting. The default
  // wait limit is 30000 ms, far longer than this sleep.
  EXPECT_FALSE(platform::PathExists(out));
  // The merged text is longer than the stored one, so the reader only gets it whole if it measures
  // the size again after its lock is granted.
  const std::string merged =
      slcache_test::DocText("<node id=\"s\"><key id=\"k\">merged and longer</key></node>");
  EXPECT_EQ(kSLCacheOk, store_.createCacheDocReference(doc, "YWJj.slc", merged));
  reader.join();
  // Status 0 means the child's read succeeded once the write had released the exclusive lock.
  EXPECT_EQ(statuses, std::vector<int>{0});
  EXPECT_EQ(ReadWhole(out), merged);
}

}  // namespace
