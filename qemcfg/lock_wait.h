// Lock waits of one command: how long the store waits for a lock held by another process, a
// line on standard error when a wait begins, and whether a failure came from a wait that ran
// out.
#ifndef QEM_QEMCFG_LOCK_WAIT_H_
#define QEM_QEMCFG_LOCK_WAIT_H_

#include <iosfwd>
#include <string>

namespace qemcfg {

// Bounds every lock wait of the process to `seconds` (negative: the store's own bound) and
// says on `err` which document it waits for, once per wait.
void WatchLockWaits(double seconds, std::ostream* err);
// Ends what WatchLockWaits began: no more lines, the bound it found put back.
void StopWatchingLockWaits();
// Whether a wait for this document's lock (or, with an empty name, for any lock) began and has
// lasted the whole bound: a failure that follows is a lock not granted in time.
bool LockWaitRanOut(const std::string& fileName = "");

}  // namespace qemcfg

#endif  // QEM_QEMCFG_LOCK_WAIT_H_
