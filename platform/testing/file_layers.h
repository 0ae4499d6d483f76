// File layers for tests, put behind the platform seam with platform::testing::SetFileLayer:
// one that counts the calls that change files and makes a chosen one fail, and one that
// records them, with the bytes written, for the crash-state test.
#ifndef QEM_PLATFORM_TESTING_FILE_LAYERS_H_
#define QEM_PLATFORM_TESTING_FILE_LAYERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform_test {

// The calls that change what is on disk.
enum class FileCall { kWrite, kCut, kFlush, kReserve, kFolderFlush, kRename, kRemove, kCreate };

inline const char* FileCallName(FileCall call) {
  switch (call) {
    case FileCall::kWrite: return "write";
    case FileCall::kCut: return "cut";
    case FileCall::kFlush: return "flush";
    case FileCall::kReserve: return "reserve";
    case FileCall::kFolderFlush: return "folder flush";
    case FileCall::kRename: return "rename";
    case FileCall::kRemove: return "remove";
    case FileCall::kCreate: return "create";
  }
  return "?";
}

// A File that hands every call to the real one, after asking its layer.
class WatchedFile : public platform::File {
 public:
  // `before` is asked before each changing call: a non-zero answer fails the call with it.
  // `after` hears each changing call that succeeded.
  using Before = std::function<int(FileCall, const void* data, uint32_t size)>;
  using After = std::function<void(FileCall, uint64_t offset, const void* data, uint32_t size)>;
  WatchedFile(std::unique_ptr<platform::File> real, Before before, After after)
      : real_(std::move(real)), before_(std::move(before)), after_(std::move(after)) {}

  int Read(void* buffer, uint32_t size, uint32_t* moved) override {
    const int error = real_->Read(buffer, size, moved);
    if (error == 0) position_ += *moved;
    return error;
  }
  int Write(const void* data, uint32_t size, uint32_t* moved) override {
    if (const int error = before_(FileCall::kWrite, data, size)) {
      // A disk that fills up half-way writes what it can, then fails.
      const uint32_t part = size / 2;
      uint32_t done = 0;
      if (error == kHalfWritten && part > 0 && real_->Write(data, part, &done) == 0) {
        after_(FileCall::kWrite, position_, data, done);
        position_ += done;
      }
      *moved = done;
      return error == kHalfWritten ? kNoSpace : error;
    }
    const int error = real_->Write(data, size, moved);
    if (error == 0) {
      after_(FileCall::kWrite, position_, data, *moved);
      position_ += *moved;
    }
    return error;
  }
  int Seek(uint64_t offset, uint64_t* position) override {
    const int error = real_->Seek(offset, position);
    if (error == 0) position_ = offset;
    return error;
  }
  int SetEndOfFile() override {
    if (const int error = before_(FileCall::kCut, nullptr, 0)) return error;
    const int error = real_->SetEndOfFile();
    if (error == 0) after_(FileCall::kCut, position_, nullptr, 0);
    return error;
  }
  int Size(uint64_t* size) override { return real_->Size(size); }
  int Flush() override {
    if (const int error = before_(FileCall::kFlush, nullptr, 0)) return error;
    const int error = real_->Flush();
    if (error == 0) after_(FileCall::kFlush, 0, nullptr, 0);
    return error;
  }
  int Facts(platform::FileFacts* facts) override { return real_->Facts(facts); }
  bool IsAt(const std::string& path) override { return real_->IsAt(path); }
  int LockShared(uint64_t offset, uint64_t length) override {
    return real_->LockShared(offset, length);
  }
  int LockExclusive(uint64_t offset, uint64_t length) override {
    return real_->LockExclusive(offset, length);
  }
  int Unlock(uint64_t offset, uint64_t length) override { return real_->Unlock(offset, length); }
  int TryLockShared(uint64_t offset, uint64_t length) override {
    return real_->TryLockShared(offset, length);
  }
  int TryLockExclusive(uint64_t offset, uint64_t length) override {
    return real_->TryLockExclusive(offset, length);
  }
  int Reserve(uint64_t size) override {
    if (const int error = before_(FileCall::kReserve, nullptr, 0)) return error;
    const int error = real_->Reserve(size);
    if (error == 0) after_(FileCall::kReserve, size, nullptr, 0);
    return error;
  }
  int Close() override { return real_->Close(); }

  // An answer of `before` for a write: half the bytes are written, then "no space".
  static constexpr int kHalfWritten = -28;
  static constexpr int kNoSpace = 28;  // ENOSPC on POSIX; only reported on Windows

 private:
  std::unique_ptr<platform::File> real_;
  Before before_;
  After after_;
  uint64_t position_ = 0;
};

// Counts the changing calls of each kind and fails the nth call of one kind (1 = the first)
// with a given error; that call does nothing, except a write failed with kHalfWritten.
class FaultingFileLayer : public platform::testing::FileLayer {
 public:
  FaultingFileLayer() = default;
  FaultingFileLayer(FileCall call, int nth, int error) : call_(call), nth_(nth), error_(error) {}

  int count(FileCall call) const {
    auto found = counts_.find(call);
    return found == counts_.end() ? 0 : found->second;
  }
  bool fired() const { return fired_; }

  int OpenFile(const std::string& path, const platform::FileOpenOptions& options,
               std::unique_ptr<platform::File>* file) override {
    std::unique_ptr<platform::File> real;
    const int error = FileLayer::OpenFile(path, options, &real);
    if (error != 0) return error;
    *file = std::make_unique<WatchedFile>(
        std::move(real), [this](FileCall call, const void*, uint32_t) { return Ask(call); },
        [](FileCall, uint64_t, const void*, uint32_t) {});
    return 0;
  }
  int RemoveFile(const std::string& path) override {
    if (const int error = Ask(FileCall::kRemove)) return error;
    return FileLayer::RemoveFile(path);
  }
  int RenameFile(const std::string& source, const std::string& target) override {
    if (const int error = Ask(FileCall::kRename)) return error;
    return FileLayer::RenameFile(source, target);
  }
  int FlushFolder(const std::string& folder) override {
    if (const int error = Ask(FileCall::kFolderFlush)) return error;
    return FileLayer::FlushFolder(folder);
  }

 private:
  int Ask(FileCall call) {
    const int n = ++counts_[call];
    if (call == call_ && n == nth_) {
      fired_ = true;
      return error_;
    }
    return 0;
  }

  std::map<FileCall, int> counts_;
  FileCall call_ = FileCall::kWrite;
  int nth_ = 0;
  int error_ = 0;
  bool fired_ = false;
};

// Installs a layer for the life of the object.
class ScopedFileLayer {
 public:
  explicit ScopedFileLayer(platform::testing::FileLayer* layer) {
    platform::testing::SetFileLayer(layer);
  }
  ~ScopedFileLayer() { platform::testing::SetFileLayer(nullptr); }
  ScopedFileLayer(const ScopedFileLayer&) = delete;
  ScopedFileLayer& operator=(const ScopedFileLayer&) = delete;
};

}  // namespace platform_test

#endif  // QEM_PLATFORM_TESTING_FILE_LAYERS_H_
