/*
 * Sets a wait limit and a notice callback on the cache store for one command. It records when each
 * document's first lock wait began and later answers whether a wait lasted the whole limit. Call
 * WatchLockWaits before the store calls and StopWatchingLockWaits after them. The store's own
 * limit is captured once and put back by both.
 */
#include "qemcfg/lock_wait.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>

#include "cache/store/store.h"

namespace qemcfg {
namespace {

using Clock = std::chrono::steady_clock;

std::ostream* g_err = nullptr;
uint32_t g_storeBound = 0;  // the store's bound before the first WatchLockWaits
// When the first wait for each document began.
std::map<std::string, Clock::time_point>* g_waits = nullptr;

void NoticeWait(const char* fileName) {
  const std::string name = fileName != nullptr ? fileName : "";
  if (g_waits == nullptr) g_waits = new std::map<std::string, Clock::time_point>();
  // emplace keeps the existing time for a name, so repeated waits for one document are measured
  // from the first.
  g_waits->emplace(name, Clock::now());
  if (g_err != nullptr) {
    *g_err << "qemcfg: waiting for the lock of " << name << " (held by another process; at most "
           << SLCacheLockWaitLimit() / 1000.0 << " s)\n";
    g_err->flush();
  }
}

}  // namespace

void WatchLockWaits(double seconds, std::ostream* err) {
  g_err = err;
  if (g_waits != nullptr) g_waits->clear();
  if (g_storeBound == 0) g_storeBound = SLCacheLockWaitLimit();
  SLCacheSetLockWaitLimit(g_storeBound);
  if (seconds >= 0) {
    const double milliseconds = seconds * 1000.0;
    // Clamped to 4,000,000,000 ms to fit uint32_t; for example, 2.5 s sets 2500.
    SLCacheSetLockWaitLimit(milliseconds > 4.0e9 ? 4000000000u
                                                 : static_cast<uint32_t>(milliseconds));
  }
  SLCacheSetLockWaitNotice(NoticeWait);
}

void StopWatchingLockWaits() {
  SLCacheSetLockWaitNotice(nullptr);
  g_err = nullptr;
  if (g_storeBound != 0) SLCacheSetLockWaitLimit(g_storeBound);
}

bool LockWaitRanOut(const std::string& fileName) {
  if (g_waits == nullptr) return false;
  const auto bound = std::chrono::milliseconds(SLCacheLockWaitLimit());
  for (const auto& wait : *g_waits) {
    if (!fileName.empty() && wait.first != fileName) continue;
    if (Clock::now() - wait.second >= bound) return true;
  }
  return false;
}

}  // namespace qemcfg
