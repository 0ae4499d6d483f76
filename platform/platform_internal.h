// Declarations shared by platform_common.cc and the backends; not part of the seam.
#ifndef QEM_PLATFORM_PLATFORM_INTERNAL_H_
#define QEM_PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace internal {

// The system's own answers, which ProcessId() and LocalTimeNow() return unless a test has
// fixed them.
uint32_t SystemProcessId();
std::tm SystemLocalTime();

// The system's random source behind RandomBytes.
bool SystemRandomBytes(void* buffer, size_t size);

// The backend's own file calls, which the seam's functions of the same names reach through the
// test file layer when one is installed (the folder flush also tells the test observer).
int SystemOpenFile(const std::string& path, const FileOpenOptions& options,
                   std::unique_ptr<File>* file);
int SystemRemoveFile(const std::string& path);
int SystemRenameFile(const std::string& source, const std::string& target);
int SystemFlushFolder(const std::string& folder);

}  // namespace internal
}  // namespace platform

#endif  // QEM_PLATFORM_PLATFORM_INTERNAL_H_
