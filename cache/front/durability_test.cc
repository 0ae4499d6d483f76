// What a failed disk call, a racing removal or a lock holder that never lets go may cost:
// nothing that was stored before. Faults come from a file layer behind the platform seam that
// fails a chosen call the way a full or failing disk does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/document/report.h"
#include "cache/document/test_support.h"
#include "cache/front/front.h"
#include "cache/store/store_test_support.h"
#include "platform/platform.h"
#include "platform/testing/file_layers.h"

namespace {

using platform_test::FaultingFileLayer;
using platform_test::FileCall;
using platform_test::ScopedFileLayer;
using platform_test::WatchedFile;
using slcache_test::ReadWhole;
using slcache_test::ReportCatcher;
using slcache_test::WriteWhole;
namespace fs = std::filesystem;

constexpr int kStoredKeys = 10;
constexpr int kEio = 5;  // EIO on POSIX; an error number like any other on Windows

std::string Key(int i) { return "k" + std::to_string(i); }
std::string Value(int i) { return "value " + std::to_string(i) + std::string(40, 'x'); }

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kSLCacheOk, cache_.store.prepare()); }

  // A document of ten keys, and a bystander document. Without `keepSideCopy` the document's
  // side copy goes, so that the next write makes it again (and flushes the folder for it).
  // With `longerFirst` the changed key holds a longer value first, so that the change shrinks
  // the document and its rewrite cuts the file.
  void Seed(bool keepSideCopy = true, bool longerFirst = false) {
    scratch_.Clear();
    for (int i = 0; i < kStoredKeys; ++i)
      ASSERT_EQ(kSLCacheOk, cache_.setKey("s", Key(i).c_str(), Value(i).c_str()));
    if (longerFirst) {
      ASSERT_EQ(kSLCacheOk, cache_.setKey("s", "new", std::string(6000, 'n').c_str()));
    }
    ASSERT_EQ(kSLCacheOk, cache_.setKey("bystander", "b", "kept"));
    ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
    std::string fileName;
    ASSERT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName("s", &fileName));
    const std::string side = scratch_.DocPath(SLCacheSideCopyName(fileName));
    ASSERT_TRUE(platform::PathExists(side));
    if (!keepSideCopy) {
      ASSERT_EQ(0, platform::RemoveFile(side));
    }
  }

  // The change each case makes: a longer document, so the rewrite needs more room.
  SLCacheStatus Change() {
    const SLCacheStatus set = cache_.setKey("s", "new", std::string(3000, 'n').c_str());
    return set != kSLCacheOk ? set : cache_.syncToFile();
  }

  std::string Read(const char* subDomain, const std::string& key) {
    SLCache fresh;
    EXPECT_EQ(kSLCacheOk, fresh.store.prepare());
    const char* value = nullptr;
    const SLCacheStatus result = fresh.getKey(subDomain, key.c_str(), &value);
    return result == kSLCacheOk ? value : "code " + std::to_string(result);
  }

  // Every stored key reads back, the changed one reads old or new, nothing was moved aside.
  void ExpectNothingLost() {
    for (int i = 0; i < kStoredKeys; ++i) EXPECT_EQ(Read("s", Key(i)), Value(i)) << Key(i);
    EXPECT_EQ(Read("bystander", "b"), "kept");
    const std::string changed = Read("s", "new");
    EXPECT_TRUE(changed == "code 519" || changed == std::string(3000, 'n') ||
                changed == std::string(6000, 'n'))
        << changed;
    for (const auto& entry : fs::directory_iterator(scratch_.folder()))
      EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos)
          << entry.path();
  }

  slcache_test::ScratchStore scratch_;
  SLCache cache_;
};

// Each disk call of a synchronisation fails in turn, with "no space" and with an I/O error (a
// write also half-way, as a disk that fills up does): the synchronisation answers 10, and every
// key stored before reads back, then and after the next synchronisation that succeeds.
TEST_F(DurabilityTest, EveryFailedDiskCallIsAFailureAndLosesNothing) {
  const struct {
    FileCall call;
    int error;
  } kinds[] = {
      {FileCall::kWrite, WatchedFile::kHalfWritten}, {FileCall::kWrite, kEio},
      {FileCall::kCut, WatchedFile::kNoSpace},       {FileCall::kCut, kEio},
      {FileCall::kFlush, kEio},                      {FileCall::kFlush, WatchedFile::kNoSpace},
      {FileCall::kReserve, WatchedFile::kNoSpace},   {FileCall::kFolderFlush, kEio},
  };
  int failuresTried = 0;
  for (const auto& kind : kinds) {
    // The folder is flushed only for a side copy made by the write.
    const bool keepSideCopy = kind.call != FileCall::kFolderFlush;
    // A write cuts the document only when it shrinks.
    const bool shrink = kind.call == FileCall::kCut;
    Seed(keepSideCopy, shrink);
    FaultingFileLayer counter;
    {
      ScopedFileLayer installed(&counter);
      ASSERT_EQ(kSLCacheOk, Change());
    }
    const int calls = counter.count(kind.call);
    EXPECT_GT(calls, 0) << platform_test::FileCallName(kind.call);
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(platform_test::FileCallName(kind.call)) + " #" +
                   std::to_string(nth) + " fails with " + std::to_string(kind.error));
      Seed(keepSideCopy, shrink);
      FaultingFileLayer faulting(kind.call, nth, kind.error);
      SLCacheStatus result;
      {
        ScopedFileLayer installed(&faulting);
        result = Change();
      }
      ASSERT_TRUE(faulting.fired());
      // The last cut empties the side copy once the document is flushed: the write is done by
      // then, and a side copy left whole holds what the document holds.
      const bool afterTheWrite = kind.call == FileCall::kCut && nth == calls;
      EXPECT_EQ(result, afterTheWrite ? kSLCacheOk : kSLCacheSyncFailed);
      ++failuresTried;
      ExpectNothingLost();
      // And the next change goes through, over whatever the failure left.
      ASSERT_EQ(kSLCacheOk, cache_.setKey("s", "after", "a"));
      EXPECT_EQ(kSLCacheOk, cache_.syncToFile());
      ExpectNothingLost();
      EXPECT_EQ(Read("s", "after"), "a");
    }
  }
  EXPECT_GE(failuresTried, 8);
}

// The store's own codes: a full disk (the reservation refused) and a failed flush are 771, and
// a full disk leaves the stored bytes exactly as they were.
TEST_F(DurabilityTest, FullDiskAndFailedFlushAnswer771) {
  Seed();
  std::string fileName;
  ASSERT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName("s", &fileName));
  const std::string before = ReadWhole(scratch_.DocPath(fileName));
  for (FileCall call : {FileCall::kReserve, FileCall::kFlush}) {
    SCOPED_TRACE(platform_test::FileCallName(call));
    // The second flush is the document's own; the first is its side copy's.
    FaultingFileLayer faulting(call, call == FileCall::kFlush ? 2 : 1,
                               call == FileCall::kFlush ? kEio : WatchedFile::kNoSpace);
    ScopedFileLayer installed(&faulting);
    SLCacheDoc holder(kSLCacheDocUnchanged);
    holder.name = "s";
    std::string text;
    ASSERT_EQ(kSLCacheOk, cache_.store.readCacheDocReference(fileName, &text, &holder, true));
    // The stored text with one more sub-domain: longer than the file.
    text.insert(text.rfind("</SLCInfo>"),
                "<node id=\"more\"><key id=\"m\">" + std::string(20000, 'z') + "</key></node>");
    EXPECT_EQ(kSLCacheFileWriteFailed, cache_.store.createCacheDocReference(&holder, fileName, text));
    EXPECT_TRUE(faulting.fired());
    SLCacheStore::releaseDocFile(&holder);
    if (call == FileCall::kReserve) {
      EXPECT_EQ(ReadWhole(scratch_.DocPath(fileName)), before);
      EXPECT_EQ(ReadWhole(scratch_.DocPath(SLCacheSideCopyName(fileName))), "");
    }
    ExpectNothingLost();
  }
}

// ---------------------------------------------------------------------------------------------
// A sub-domain emptied key by key, while another process adds a key to it.

// Helper mode "add|SUB|KEY": sets one key and synchronises.
TEST(DurabilityChildProcess, Add) {
  const std::vector<std::string> p = slcache_test::ChildParameters();
  if (p.size() != 3 || p[0] != "add") GTEST_SKIP() << "runs only as a child process";
  SLCache* cache = nullptr;
  ASSERT_EQ(kSLCacheOk, SLCacheCreate(nullptr, &cache));
  ASSERT_EQ(kSLCacheOk, SLCacheSetKey(cache, p[1].c_str(), p[2].c_str(), "theirs"));
  ASSERT_EQ(kSLCacheOk, SLCacheDestroy(cache, 1));
}

TEST_F(DurabilityTest, LastKeyRemovedWhileAnotherProcessAddsOneKeepsTheirs) {
  ASSERT_EQ(kSLCacheOk, cache_.setKey("race", "a", "mine"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  // This process loads the sub-domain, which holds only "a", and removes it.
  ASSERT_EQ(kSLCacheOk, cache_.removeKey("race", "a"));
  // Another process adds "c" to it and synchronises.
  EXPECT_EQ(slcache_test::RunChildren("DurabilityChildProcess.Add", {"add|race|c"}),
            std::vector<int>{0});
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_EQ(Read("race", "c"), "theirs");
  EXPECT_EQ(Read("race", "a"), "code 519");

  // Emptied here with nobody else writing, the sub-domain and its file go, as before.
  ASSERT_EQ(kSLCacheOk, cache_.removeKey("race", "c"));
  ASSERT_EQ(kSLCacheOk, cache_.syncToFile());
  EXPECT_EQ(Read("race", "c"), "code 769");
}

// ---------------------------------------------------------------------------------------------
// A lock holder that never lets go.

// Helper mode "hold|FILE|READY|SECONDS": holds the document's exclusive lock for SECONDS after
// announcing itself in READY.
TEST(DurabilityChildProcess, Hold) {
  slcache_test::HoldDocumentLockAsChild(slcache_test::ChildParameters());
}

std::atomic<int> g_notices{0};
std::string g_noticed;
void CountNotice(const char* fileName) {
  ++g_notices;
  g_noticed = fileName;
}

TEST_F(DurabilityTest, ReaderOfAHeldDocumentAnswers770AfterTheBound) {
  Seed();
  std::string fileName;
  ASSERT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName("s", &fileName));
  const std::string ready = scratch_.ScratchPath("holding");
  std::vector<int> statuses;
  std::thread holder([&] {
    statuses = slcache_test::RunChildren("DurabilityChildProcess.Hold",
                                         {"hold|" + fileName + "|" + ready + "|6"});
  });
  ASSERT_TRUE(slcache_test::WaitForFile(ready, 60));

  const uint32_t before = SLCacheLockWaitLimit();
  EXPECT_EQ(before, 30000u);
  SLCacheSetLockWaitLimit(300);
  SLCacheSetLockWaitNotice(&CountNotice);
  g_notices = 0;
  ReportCatcher reports;
  const auto start = std::chrono::steady_clock::now();
  SLCache reader;
  ASSERT_EQ(kSLCacheOk, reader.store.prepare());
  const char* value = nullptr;
  EXPECT_EQ(kSLCacheFileReadFailed, reader.getKey("s", Key(0).c_str(), &value));
  // A write waits for the exclusive lock the same way.
  ASSERT_EQ(kSLCacheOk, cache_.setKey("bystander", "b2", "x"));
  SLCacheDoc* doc = nullptr;
  ASSERT_EQ(kSLCacheOk, cache_.getDocument("bystander", &doc));
  ASSERT_EQ(kSLCacheOk, doc->setValueForKey("s", "late", "x"));
  std::string heldName;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  SLCacheSetLockWaitLimit(before);
  SLCacheSetLockWaitNotice(nullptr);

  EXPECT_LT(elapsed, std::chrono::seconds(4));
  EXPECT_EQ(g_notices, 1);
  EXPECT_EQ(g_noticed, fileName);
  EXPECT_TRUE(reports.Saw(kSLCacheReportWarning, "Warn:Cache doc " + fileName +
                                                     " is locked by another process; gave up "
                                                     "after 300 ms."));
  holder.join();
  EXPECT_EQ(statuses, std::vector<int>{0});
  // Released: the document reads as before.
  EXPECT_EQ(Read("s", Key(0)), Value(0));
}

}  // namespace
