// Declarations shared by platform_common.cc and the backends; not part of the seam.
#ifndef QEM_PLATFORM_PLATFORM_INTERNAL_H_
#define QEM_PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {
namespace internal {

// The system's own answers, which ProcessId() and LocalTimeNow() return unless a test has
// fixed them.
uint32_t SystemProcessId();
std::tm SystemLocalTime();

// The system's random source behind RandomBytes.
bool SystemRandomBytes(void* buffer, size_t size);

// The system's folder flush behind FlushFolder (which also tells the test observer).
int SystemFlushFolder(const std::string& folder);

}  // namespace internal
}  // namespace platform

#endif  // QEM_PLATFORM_PLATFORM_INTERNAL_H_
