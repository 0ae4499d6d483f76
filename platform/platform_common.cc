// The parts of the seam that are the same on every platform: the test overrides of the clock
// and the process id, and the folder flush with its test observer.
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace platform {
namespace {

bool g_time_fixed = false;
std::tm g_fixed_time{};
bool g_pid_fixed = false;
uint32_t g_fixed_pid = 0;
bool (*g_random_source)(void* buffer, size_t size) = nullptr;
void (*g_folder_flush_observer)(const std::string& folder) = nullptr;

}  // namespace

uint32_t ProcessId() { return g_pid_fixed ? g_fixed_pid : internal::SystemProcessId(); }

std::tm LocalTimeNow() { return g_time_fixed ? g_fixed_time : internal::SystemLocalTime(); }

bool RandomBytes(void* buffer, size_t size) {
  return g_random_source != nullptr ? g_random_source(buffer, size)
                                    : internal::SystemRandomBytes(buffer, size);
}

int FlushFolder(const std::string& folder) {
  if (g_folder_flush_observer != nullptr) g_folder_flush_observer(folder);
  return internal::SystemFlushFolder(folder);
}

namespace testing {

void SetLocalTime(const std::tm* fixed) {
  g_time_fixed = fixed != nullptr;
  if (fixed) g_fixed_time = *fixed;
}

void SetProcessId(const uint32_t* fixed) {
  g_pid_fixed = fixed != nullptr;
  if (fixed) g_fixed_pid = *fixed;
}

void SetRandomSource(bool (*source)(void* buffer, size_t size)) { g_random_source = source; }

void SetFolderFlushObserver(void (*observer)(const std::string& folder)) {
  g_folder_flush_observer = observer;
}

}  // namespace testing
}  // namespace platform
