// The parts of the seam that are the same on every platform: the test overrides of the clock
// and the process id, and the test file layer in front of the backend's file calls.
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace platform {
namespace {

bool g_time_fixed = false;
std::tm g_fixed_time{};
bool g_pid_fixed = false;
uint32_t g_fixed_pid = 0;
testing::FileLayer* g_file_layer = nullptr;

}  // namespace

int OpenFile(const std::string& path, const FileOpenOptions& options,
             std::unique_ptr<File>* file) {
  return g_file_layer ? g_file_layer->OpenFile(path, options, file)
                      : internal::SystemOpenFile(path, options, file);
}

int RemoveFile(const std::string& path) {
  return g_file_layer ? g_file_layer->RemoveFile(path) : internal::SystemRemoveFile(path);
}

int RenameFile(const std::string& source, const std::string& target) {
  return g_file_layer ? g_file_layer->RenameFile(source, target)
                      : internal::SystemRenameFile(source, target);
}

int FlushFolder(const std::string& folder) {
  return g_file_layer ? g_file_layer->FlushFolder(folder) : internal::SystemFlushFolder(folder);
}

uint32_t ProcessId() { return g_pid_fixed ? g_fixed_pid : internal::SystemProcessId(); }

std::tm LocalTimeNow() { return g_time_fixed ? g_fixed_time : internal::SystemLocalTime(); }

namespace testing {

int FileLayer::OpenFile(const std::string& path, const FileOpenOptions& options,
                        std::unique_ptr<File>* file) {
  return internal::SystemOpenFile(path, options, file);
}
int FileLayer::RemoveFile(const std::string& path) { return internal::SystemRemoveFile(path); }
int FileLayer::RenameFile(const std::string& source, const std::string& target) {
  return internal::SystemRenameFile(source, target);
}
int FileLayer::FlushFolder(const std::string& folder) {
  return internal::SystemFlushFolder(folder);
}

void SetFileLayer(FileLayer* layer) { g_file_layer = layer; }

void SetLocalTime(const std::tm* fixed) {
  g_time_fixed = fixed != nullptr;
  if (fixed) g_fixed_time = *fixed;
}

void SetProcessId(const uint32_t* fixed) {
  g_pid_fixed = fixed != nullptr;
  if (fixed) g_fixed_pid = *fixed;
}

}  // namespace testing
}  // namespace platform
