// The parts of the seam that are the same on every platform: the test overrides of the clock
// the process id and the random source, the folder flush with its test observer, and the test
// file layer in front of the backend's file calls.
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
  if (g_folder_flush_observer != nullptr) g_folder_flush_observer(folder);
  return g_file_layer ? g_file_layer->FlushFolder(folder) : internal::SystemFlushFolder(folder);
}

uint32_t ProcessId() { return g_pid_fixed ? g_fixed_pid : internal::SystemProcessId(); }

std::tm LocalTimeNow() { return g_time_fixed ? g_fixed_time : internal::SystemLocalTime(); }

bool RandomBytes(void* buffer, size_t size) {
  return g_random_source != nullptr ? g_random_source(buffer, size)
                                    : internal::SystemRandomBytes(buffer, size);
}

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

void SetRandomSource(bool (*source)(void* buffer, size_t size)) { g_random_source = source; }

void SetFolderFlushObserver(void (*observer)(const std::string& folder)) {
  g_folder_flush_observer = observer;
}

}  // namespace testing
}  // namespace platform
