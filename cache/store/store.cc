#include "cache/store/store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "cache/document/compact_ids.h"
#include "cache/document/report.h"
#include "platform/platform.h"
#include "util/paths.h"
#include "util/text.h"

const char kSLCacheFeaturesName[] = "__slc_features__";

namespace {

constexpr char kCacheFolderName[] = "SLCache";
constexpr char kFileExtension[] = ".slc";
constexpr size_t kFileExtensionLength = 4;
constexpr uint32_t kNoFileHeld = 0xFFFFFFFF;
// A handle whose file was removed while it waited for the lock is dropped and the file opened
// afresh; each retry follows a deletion by another process, so a few are plenty.
constexpr int kOpenAttempts = 50;

// The length of a lock that starts at offset 0: the size, at least one byte, at most what a
// 32-bit length holds.
uint32_t LockLength(uint64_t size) {
  if (size == 0) return 1;
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

int DecodedValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '-') return 63;
  return -1;
}

std::atomic<uint32_t> g_lock_wait_limit{30000};
std::atomic<void (*)(const char*)> g_lock_wait_notice{nullptr};

std::string BareName(const std::string& path) {
  const size_t separator = path.rfind(platform::kPathSeparator);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t separator = path.rfind(platform::kPathSeparator);
  return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

// Takes a lock from offset 0, waiting at most the process-wide limit. An uncontended lock costs
// one system call, as a waiting lock does; a contended one is retried after pauses that grow
// from 50 microseconds to 2 milliseconds, so that a lock released soon is taken soon. Answers 0,
// the system's error, or kErrorLockBusy once the limit has passed.
int LockWithinLimit(platform::File* file, bool exclusive, uint32_t length,
                    const std::string& path) {
  auto attempt = [&] {
    return exclusive ? file->TryLockExclusive(0, length) : file->TryLockShared(0, length);
  };
  int error = attempt();
  if (error != platform::kErrorLockBusy) return error;
  const std::string name = BareName(path);
  if (auto notice = g_lock_wait_notice.load()) notice(name.c_str());
  const uint32_t limit = g_lock_wait_limit.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  auto pause = std::chrono::microseconds(50);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    error = attempt();
    if (error != platform::kErrorLockBusy) return error;
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  SLCacheReport(kSLCacheReportWarning,
                "Warn:Cache doc %s is locked by another process; gave up after %u ms.",
                name.c_str(), limit);
  return platform::kErrorLockBusy;
}

// Reads the whole text of an open, locked file and strips its seal. With `bytes`, the text as
// read is compared with the known one first: the same bytes need no second look at their seal.
SLCacheStatus ReadContent(platform::File* file, const SLCacheSealingKey* key, std::string* text,
                          SLCacheSealOutcome* seal, SLCacheStoredBytes* bytes = nullptr,
                          uint32_t* measured = nullptr) {
  uint64_t size = 0;
  if (const int error = file->Size(&size)) {
    SLCacheReport(kSLCacheReportInfo, "Failed to get the file size before reading, error code:%d.",
                  error);
    return kSLCacheFileReadFailed;
  }
  if (measured) *measured = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  if (size == 0) {
    // Emptied (or removed) by another process while this one waited for the lock.
    SLCacheReport(kSLCacheReportInfo,
                  "Got empty string from the file, treating as file doesnot exist.");
    return kSLCacheNoDocument;
  }
  if (size > kSLCacheMaxDocumentSize) {
    SLCacheReport(kSLCacheReportInfo, "Document file too large to read: %llu bytes.",
                  static_cast<unsigned long long>(size));
    return kSLCacheFileReadFailed;
  }
  const uint32_t length = static_cast<uint32_t>(size);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[length + 1]);
  if (!buffer) {
    SLCacheReport(kSLCacheReportInfo,
                  "Failed to allocate memory while reading the document content from file, "
                  "error code:%d.",
                  ENOMEM);
    return kSLCacheOutOfMemory;
  }
  uint32_t moved = 0;
  if (const int error = file->Read(buffer.get(), length, &moved)) {
    SLCacheReport(kSLCacheReportInfo, "Failed read the file data, error code:%d.", error);
    return kSLCacheFileReadFailed;
  }
  if (moved != length) {
    SLCacheReport(kSLCacheReportInfo, "Short read of the file data: %u of %u bytes.", moved,
                  length);
    return kSLCacheFileReadFailed;
  }
  buffer[length] = '\0';
  if (bytes) {
    bytes->read = SLCachePrintOf(buffer.get(), length);
    bytes->matched = bytes->known && bytes->known->length != 0 &&
                     bytes->known->length == bytes->read.length &&
                     bytes->known->hash == bytes->read.hash &&
                     (!bytes->requireCompact || bytes->known->compact ||
                      SLCacheIsPlainCompact(std::string_view(buffer.get(), length)));
    if (bytes->matched) {
      if (seal) *seal = SLCacheSealOutcome::kMatched;  // it was checked when it became known
      return kSLCacheOk;
    }
  }
  SLCacheSealOutcome outcome;
  const SLCacheStatus result = verifyAndStripSignature(key, buffer.get(), length, text, &outcome);
  if (seal) *seal = outcome;
  return result;
}

// 0 when the document file at `path` is readable; otherwise reported, and 769 when it does not
// exist, 772 when it exists but cannot be read.
SLCacheStatus ReadableOrReported(const std::string& path, const std::string& fileName) {
  if (FileIsReadable(path.c_str())) return kSLCacheOk;
  if (!FileExists(path.c_str())) {
    SLCacheReport(kSLCacheReportInfo, "No cache doc found with name:%s", fileName.c_str());
    return kSLCacheNoDocument;
  }
  SLCacheReport(kSLCacheReportError, "ERROR:Unreadable cache doc reference:%s", fileName.c_str());
  return kSLCacheFileUnreadable;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

void SLCacheSetLockWaitLimit(uint32_t milliseconds) { g_lock_wait_limit = milliseconds; }
uint32_t SLCacheLockWaitLimit() { return g_lock_wait_limit.load(); }
void SLCacheSetLockWaitNotice(void (*notice)(const char* fileName)) { g_lock_wait_notice = notice; }

std::string SLCacheSideCopyName(const std::string& fileName) { return fileName + ".side"; }

std::string SLCacheMovedAsideName(const std::string& fileName, int64_t seconds, int attempt) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld%02u%02uT%02u%02u%02uZ",
                static_cast<long long>(year), month, day, static_cast<unsigned>(rest / 3600),
                static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
  std::string name = fileName + ".bad-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name;
}

SLCacheStore::SLCacheStore() = default;
SLCacheStore::~SLCacheStore() = default;

SLCacheStatus SLCacheStore::prepare() {
  if (ready) return kSLCacheOk;
  std::unique_ptr<SLCacheSealingKey> key(new (std::nothrow) SLCacheSealingKey());
  if (!key) return kSLCacheOutOfMemory;
  const SLCacheStatus status = SLCacheLoadSealingKey(key.get());
  if (status != kSLCacheOk) return status;
  sealingState = std::move(key);
  ready = true;
  return kSLCacheOk;
}

void SLCacheStore::getCacheFolderPath(std::string* path) {
  if (cacheFolder.empty()) cacheFolder = lookUpCacheFolderPath();
  *path = cacheFolder;
}

std::string SLCacheStore::lookUpCacheFolderPath() {
  char buffer[kPathBufferSize + 1] = {};
  if (GetMakerFolder(buffer, kKnownFolderProgramFilesX86View) == nullptr) return std::string();
  return std::string(buffer) + platform::kPathSeparator + kCacheFolderName;
}

std::string SLCacheStore::documentPath(const std::string& fileName) {
  std::string folder;
  getCacheFolderPath(&folder);
  return folder + platform::kPathSeparator + fileName;
}

SLCacheStatus SLCacheStore::createCacheFolder(const std::string& path) {
  if (!Utf8ToWide(path.c_str())) return kSLCacheFolderPathNotConvertible;
  int error = platform::CreateFolderOpenToAll(path);
  // The folder's name is on disk only once its parent is flushed.
  if (error == 0 && (error = platform::FlushFolder(FolderOf(path))) == 0) return kSLCacheOk;
  // Another process may have made it between our look and our attempt.
  platform::FileFacts facts;
  if (error == platform::kErrorAlreadyExists && platform::StatPath(path, &facts) == 0 &&
      facts.is_folder)
    return kSLCacheOk;
  SLCacheReport(kSLCacheReportError, "ERROR:Error in crateing SLCache folder: error code %d",
                error);
  return kSLCacheFolderNotCreated;
}

SLCacheStatus SLCacheStore::checkCacheStore() {
  std::string folder;
  getCacheFolderPath(&folder);
  if (!FileExists(folder.c_str())) {
    SLCacheReport(kSLCacheReportInfo, "cache store does not exits");
    return kSLCacheStoreMissing;
  }
  if (!FileIsWritable(folder.c_str())) {
    SLCacheReport(kSLCacheReportInfo, "Cache Store is not writable");
    return kSLCacheStoreNotWritable;
  }
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::listCacheFiles(std::vector<std::string>* names) {
  const SLCacheStatus check = checkCacheStore();
  if (check != kSLCacheOk) return check;
  std::string folder;
  getCacheFolderPath(&folder);
  if (!Utf8ToWide(folder.c_str())) {
    SLCacheReport(kSLCacheReportInfo, "Calloc failure, Failed to convert string to utf16.");
    return kSLCacheNoMemoryForObject;
  }
  std::vector<platform::FolderEntry> entries;
  bool startFailed = false;
  const int error = platform::ListFolder(folder, &entries, &startFailed);
  if (error != 0 && startFailed) {
    SLCacheReport(kSLCacheReportInfo, "Error while iterating through slstore: error code %d.",
                  error);
    return kSLCacheStoreNotListed;
  }
  if (error != 0 && error != platform::kErrorNoMoreFiles) {
    SLCacheReport(kSLCacheReportError, "ERROR:Error while iterating through slstore: error code %d",
                  error);
    return kSLCacheStoreNotListed;
  }
  for (const platform::FolderEntry& entry : entries) {
    if (entry.is_folder || entry.name == "." || entry.name == "..") continue;
    names->push_back(entry.name);
  }
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::subDomainToFileName(const char* subDomain, std::string* fileName) {
  if (subDomain == nullptr || *subDomain == '\0') return kSLCacheBadArgument;
  std::string encoded;
  SLCacheBase64Encode(subDomain, std::strlen(subDomain), &encoded);
  if (encoded.empty()) {
    fileName->clear();
    SLCacheReport(kSLCacheReportInfo, "Failed to encode subdomain to file name:%s\n", subDomain);
    return kSLCacheBadArgument;
  }
  *fileName = encoded + kFileExtension;
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::fileNameToSubDomain(const std::string& fileName,
                                                std::string* subDomain) {
  if (fileName.size() <= kFileExtensionLength ||
      fileName.compare(fileName.size() - kFileExtensionLength, kFileExtensionLength,
                       kFileExtension) != 0)
    return kSLCacheBadArgument;
  const std::string stem = fileName.substr(0, fileName.size() - kFileExtensionLength);
  std::string decoded;
  if (stem.size() % 4 == 0) {
    // Characters up to the first "=" or the first one outside the alphabet.
    std::vector<int> values;
    for (unsigned char c : stem) {
      const int value = DecodedValue(c);
      if (value < 0) break;
      values.push_back(value);
    }
    size_t i = 0;
    for (; i + 4 <= values.size(); i += 4) {
      const uint32_t group = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) |
                             values[i + 3];
      decoded.push_back(static_cast<char>(group >> 16));
      decoded.push_back(static_cast<char>((group >> 8) & 0xFF));
      decoded.push_back(static_cast<char>(group & 0xFF));
    }
    const size_t left = values.size() - i;
    if (left >= 2) {
      const uint32_t group = (values[i] << 18) | (values[i + 1] << 12) |
                             (left == 3 ? values[i + 2] << 6 : 0);
      decoded.push_back(static_cast<char>(group >> 16));
      if (left == 3) decoded.push_back(static_cast<char>((group >> 8) & 0xFF));
    }
  }
  // Sub-domain names are NUL-terminated: a name with a NUL inside was never encoded by this
  // store, and a caller would see it cut short at the NUL.
  if (decoded.empty() || decoded.find('\0') != std::string::npos) {
    subDomain->clear();
    SLCacheReport(kSLCacheReportInfo, "Failed to decode subdomain from file name:%s\n",
                  fileName.c_str());
    return kSLCacheBadArgument;
  }
  *subDomain = decoded;
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::openLocked(const std::string& path, SLCacheDoc* document,
                                       bool create, bool* missing) {
  *missing = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    platform::FileOpenOptions options;
    options.write = true;
    options.disposition =
        create ? platform::FileDisposition::kOpenAlways : platform::FileDisposition::kOpenExisting;
    options.security = platform::FileSecurity::kOpenToAll;
    options.hidden = document->name != kSLCacheFeaturesName;
    options.refuse_links = true;
    std::unique_ptr<platform::File> file;
    if (const int error = platform::OpenFile(path, options, &file)) {
      if (!create && error == platform::kErrorFileNotFound) {
        *missing = true;
        return kSLCacheNoDocument;
      }
      SLCacheReport(kSLCacheReportInfo, "Failed to open file in write mode, error code:%d.", error);
      return kSLCacheFileReadFailed;
    }
    uint64_t size = 0;
    if (const int error = file->Size(&size)) {
      SLCacheReport(kSLCacheReportInfo,
                    "Failed to get the file size in write mode, error code:%d.", error);
      return kSLCacheFileReadFailed;
    }
    const uint32_t length = LockLength(size);
    if (const int error = LockWithinLimit(file.get(), true, length, path)) {
      SLCacheReport(kSLCacheReportInfo,
                    "Failed to LockFileEx in exclusive mode for writing, error code:%d.", error);
      return kSLCacheFileReadFailed;
    }
    // The file may have been removed by the process whose lock this one waited for: then this
    // handle names a file that no longer is (or soon will not be) at `path`.
    if (!file->IsAt(path)) {
      file->Unlock(0, length);
      file->Close();
      if (!create) {
        *missing = true;
        SLCacheReport(kSLCacheReportInfo, "No cache doc found at path:%s", path.c_str());
        return kSLCacheNoDocument;
      }
      continue;
    }
    document->lockedFile.file = std::move(file);
    document->lockedFile.lockedLength = length;
    document->lockedFile.size = UINT32_MAX;
    return kSLCacheOk;
  }
  SLCacheReport(kSLCacheReportInfo, "Failed to open file in write mode, error code:%d.",
                platform::kErrorFileNotFound);
  return kSLCacheFileReadFailed;
}

SLCacheStatus SLCacheStore::readDocFile(const std::string& path, std::string* text,
                                        SLCacheDoc* document, bool createIfMissing,
                                        SLCacheSealOutcome* seal, SLCacheStoredBytes* bytes) {
  if (!Utf8ToWide(path.c_str())) return kSLCachePathNotConvertible;
  const SLCacheSealingKey* key = sealingState.get();

  if (document != nullptr) {
    releaseDocFile(document);
    bool missing = false;
    const SLCacheStatus opened = openLocked(path, document, createIfMissing, &missing);
    if (opened != kSLCacheOk) return opened;
    // The file stays held and locked whatever the outcome; the write or a release ends it.
    return ReadContent(document->lockedFile.file.get(), key, text, seal, bytes,
                       &document->lockedFile.size);
  }

  return readOpenedFile(path, nullptr, text, seal, bytes);
}

SLCacheStatus SLCacheStore::readOpenedFile(const std::string& path,
                                           std::unique_ptr<platform::File> file, std::string* text,
                                           SLCacheSealOutcome* seal, SLCacheStoredBytes* bytes) {
  const SLCacheSealingKey* key = sealingState.get();
  platform::FileOpenOptions options;
  options.refuse_links = true;
  if (!file) {
    if (const int error = platform::OpenFile(path, options, &file)) {
      if (error == platform::kErrorFileNotFound) {
        SLCacheReport(kSLCacheReportInfo, "No cache doc found at path:%s", path.c_str());
        return kSLCacheNoDocument;
      }
      SLCacheReport(kSLCacheReportInfo, "Failed to open file in read mode, error code:%d.",
                    error);
      return kSLCacheFileReadFailed;
    }
  }
  uint64_t size = 0;
  if (const int error = file->Size(&size)) {
    SLCacheReport(kSLCacheReportInfo, "Failed to get the file size mode, error code:%d.", error);
    return kSLCacheFileReadFailed;
  }
  if (size == 0) {
    SLCacheReport(kSLCacheReportInfo,
                  "Got empty string from the file, treating as file doesnot exist.");
    return kSLCacheNoDocument;
  }
  const uint32_t length = LockLength(size);
  if (const int error = LockWithinLimit(file.get(), false, length, path)) {
    SLCacheReport(kSLCacheReportInfo, "Failed to LockFileEx in shared mode:%d.", error);
    return kSLCacheFileReadFailed;
  }
  const SLCacheStatus result = ReadContent(file.get(), key, text, seal, bytes);
  if (const int error = file->Unlock(0, length))
    SLCacheReport(kSLCacheReportInfo, "Failed to UnlockFileEx, error code:%d.", error);
  if (const int error = file->Close())
    SLCacheReport(kSLCacheReportInfo, "Failed to CloseHandle, error code:%d.", error);
  return result;
}

SLCacheStatus SLCacheStore::writeSideCopy(const std::string& path, const std::string& text,
                                          bool hidden, bool documentMayBeNew,
                                          std::unique_ptr<platform::File>* opened) {
  const std::string side = path + ".side";
  platform::FileOpenOptions options;
  options.write = true;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.security = platform::FileSecurity::kOpenToAll;
  options.hidden = hidden;
  options.refuse_links = true;  // a link planted under the name must not redirect the write
  std::unique_ptr<platform::File>& file = *opened;
  // The side copy stays between writes, emptied: its name is on disk already, and a write needs
  // no flush of the folder. Only a side copy made now does.
  int error = platform::OpenFile(side, options, &file);
  bool created = false;
  if (error != 0) {
    // Something this process may not write stood there (a planted file, a link): it goes,
    // since only the holder of the document's exclusive lock may use the name.
    if (error == platform::kErrorFileNotFound || platform::RemoveFile(side) == 0) {
      options.disposition = platform::FileDisposition::kCreateNew;
      error = platform::OpenFile(side, options, &file);
      created = true;
    }
  }
  if (error != 0) {
    file.reset();
    SLCacheReport(kSLCacheReportInfo, "Failed to open the side copy, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  uint64_t before = 0;
  if ((error = file->Size(&before)) != 0) {
    SLCacheReport(kSLCacheReportInfo, "Failed to get the side copy's size, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  const uint32_t length = static_cast<uint32_t>(text.size());
  uint32_t moved = 0;
  if ((error = file->Write(text.data(), length, &moved)) != 0 || moved != length) {
    SLCacheReport(kSLCacheReportInfo, "Failed to write the side copy, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  // A side copy left whole by an interrupted write may be longer than this text.
  if (before > length && (error = file->SetEndOfFile()) != 0) {
    SLCacheReport(kSLCacheReportInfo, "Failed to cut the side copy, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  if ((error = file->Flush()) != 0) {
    SLCacheReport(kSLCacheReportInfo, "Failed to flush the side copy, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  // The new side copy's name, and a document file created for this write, are on disk from
  // here. A document file that was empty (or not measured) under the lock may have been
  // created by this write, beside a side copy that an older process's deletion left behind.
  if ((created || documentMayBeNew) && (error = platform::FlushFolder(FolderOf(path))) != 0) {
    SLCacheReport(kSLCacheReportInfo, "Failed to flush the cache folder, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  return kSLCacheOk;
}

void SLCacheStore::emptySideCopy(std::unique_ptr<platform::File>* opened) {
  // Not flushed: a side copy whose text comes back after a power cut holds what the flushed
  // document holds, and is passed over (and replaced by the next write) while the document is
  // sound.
  platform::File* file = opened->get();
  if (!file) return;
  uint64_t position = 1;
  int error = file->Seek(0, &position);
  if (error == 0) error = file->SetEndOfFile();
  if (error != 0)
    SLCacheReport(kSLCacheReportInfo, "Failed to empty the side copy, error code:%d.", error);
  file->Close();
  opened->reset();
}

void SLCacheStore::removeSideCopy(const std::string& path) {
  // Not flushed, for the reason above.
  if (const int error = platform::RemoveFile(path + ".side"); error != 0 &&
                                                               error != platform::kErrorFileNotFound)
    SLCacheReport(kSLCacheReportInfo, "Failed to remove the side copy, error code:%d.", error);
}

SLCacheStatus SLCacheStore::rewriteHeldFile(SLCacheDoc* document, const std::string& text,
                                            bool* touched) {
  *touched = false;
  platform::File* file = document->lockedFile.file.get();
  const uint32_t length = static_cast<uint32_t>(text.size());
  // Room for the whole text first: a full disk fails here, before the old text is touched.
  if (const int error = file->Reserve(length)) {
    SLCacheReport(kSLCacheReportInfo, "Failed to reserve space for the document, error code:%d.",
                  error);
    return kSLCacheFileWriteFailed;
  }
  *touched = true;
  uint64_t position = 1;
  if (const int error = file->Seek(0, &position); error != 0 || position != 0) {
    SLCacheReport(kSLCacheReportInfo, "Failed SetFilePointer, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  uint32_t moved = 0;
  if (const int error = file->Write(text.data(), length, &moved)) {
    SLCacheReport(kSLCacheReportInfo, "Failed write data, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  if (moved != length) {
    SLCacheReport(kSLCacheReportInfo, "Short write of the document data: %u of %u bytes.", moved,
                  length);
    return kSLCacheFileWriteFailed;
  }
  // A text at least as long as the file's measured size leaves nothing after it to cut.
  if (length < document->lockedFile.size) {
    if (const int error = file->SetEndOfFile()) {
      SLCacheReport(kSLCacheReportInfo, "Failed to set the eof marker, error code:%d.", error);
      return kSLCacheFileWriteFailed;
    }
  }
  document->lockedFile.size = length;
  // A failed flush leaves the text's fate unknown: the write has failed.
  if (const int error = file->Flush()) {
    SLCacheReport(kSLCacheReportInfo, "Failed to set FlushFileBuffers, error code:%d.", error);
    return kSLCacheFileWriteFailed;
  }
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::writeDocFile(const std::string& path, const std::string& text,
                                         SLCacheDoc* document) {
  if (text.empty()) {
    SLCacheReport(kSLCacheReportInfo, "In valid argument to write data, empty document data.");
    return kSLCacheBadStoreArgument;
  }
  if (!Utf8ToWide(path.c_str())) return kSLCachePathNotConvertible;
  if (document == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "In valid argument to write data, null document.");
    return kSLCacheBadStoreArgument;
  }
  SLCacheReport(kSLCacheReportInfo, "Writing CacheDoc Data At Path-[%d]-[%s].",
                static_cast<int>(text.size()), path.c_str());
  if (text.size() > kSLCacheMaxDocumentSize) {
    SLCacheReport(kSLCacheReportInfo, "Document text too large to write: %llu bytes.",
                  static_cast<unsigned long long>(text.size()));
    return kSLCacheFileWriteFailed;
  }
  SLCacheLockedFile& held = document->lockedFile;
  if (!held.file || held.lockedLength == kNoFileHeld) {
    releaseDocFile(document);
    bool missing = false;
    const SLCacheStatus opened = openLocked(path, document, true, &missing);
    if (opened != kSLCacheOk) return opened;
  }
  // The side copy first: from the moment the document file is touched, its new text is on disk.
  std::unique_ptr<platform::File> side;
  const uint32_t measured = document->lockedFile.size;
  SLCacheStatus result = writeSideCopy(path, text, document->name != kSLCacheFeaturesName,
                                       measured == 0 || measured == UINT32_MAX, &side);
  if (result != kSLCacheOk) {
    emptySideCopy(&side);  // the document file is untouched: nothing to recover from it
    return result;
  }
  bool touched = false;
  result = rewriteHeldFile(document, text, &touched);
  if (result != kSLCacheOk) {
    // Once the document file has been touched it may be damaged: the side copy then stays for
    // whoever reads it next.
    if (!touched) emptySideCopy(&side);
    return result;
  }
  emptySideCopy(&side);
  releaseDocFile(document);
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::readSideCopy(const std::string& fileName, std::string* text) {
  const std::string path = documentPath(SLCacheSideCopyName(fileName));
  platform::FileOpenOptions options;
  options.refuse_links = true;
  std::unique_ptr<platform::File> file;
  if (const int error = platform::OpenFile(path, options, &file))
    return error == platform::kErrorFileNotFound ? kSLCacheNoDocument : kSLCacheFileReadFailed;
  std::string read;
  SLCacheSealOutcome seal = SLCacheSealOutcome::kMismatched;
  const SLCacheStatus result = ReadContent(file.get(), sealingState.get(), &read, &seal);
  if (result != kSLCacheOk) return result;
  // Every side copy is sealed: one without a matching seal was cut short or is not ours.
  if (seal != SLCacheSealOutcome::kMatched) {
    SLCacheReport(kSLCacheReportInfo, "Side copy %s does not hold a sealed text.",
                  SLCacheSideCopyName(fileName).c_str());
    return kSLCacheParseFailed;
  }
  *text = std::move(read);
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::restoreFromSideCopy(SLCacheDoc* holder, const std::string& fileName,
                                                const std::string& text) {
  if (!holder || !holder->lockedFile.file || holder->lockedFile.lockedLength == kNoFileHeld)
    return kSLCacheBadStoreArgument;
  std::string sealed = text;
  SLCacheStatus result = embedSignature(sealingState.get(), &sealed);
  bool touched = false;
  if (result == kSLCacheOk) result = rewriteHeldFile(holder, sealed, &touched);
  if (result == kSLCacheOk) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Restored cache doc %s from its side copy.",
                  fileName.c_str());
    removeSideCopy(documentPath(fileName));
  }
  return result;
}

bool SLCacheStore::moveAside(SLCacheDoc* holder, const std::string& fileName) {
  const std::string path = documentPath(fileName);
  const int64_t now = SLCacheCurrentTime();
  std::string aside;
  int error = platform::kErrorAlreadyExists;
  for (int attempt = 1; attempt <= 1000 && error == platform::kErrorAlreadyExists; ++attempt) {
    aside = SLCacheMovedAsideName(fileName, now, attempt);
    error = platform::RenameFile(path, documentPath(aside));
  }
  if (error == 0) error = platform::FlushFolder(FolderOf(path));
  releaseDocFile(holder);
  if (error != 0) {
    SLCacheReport(kSLCacheReportError, "ERROR:Couldn't move damaged cache doc %s aside: %d",
                  fileName.c_str(), error);
    return false;
  }
  SLCacheReport(kSLCacheReportError, "ERROR:Damaged cache doc %s moved aside as %s.",
                fileName.c_str(), aside.c_str());
  return true;
}

SLCacheStatus SLCacheStore::releaseDocFile(SLCacheDoc* document) {
  if (document == nullptr) return kSLCacheOk;
  SLCacheLockedFile& held = document->lockedFile;
  if (!held.file || held.lockedLength == kNoFileHeld) {
    held.file.reset();
    held.lockedLength = kNoFileHeld;
    held.size = UINT32_MAX;
    return kSLCacheOk;
  }
  if (held.lockedLength != 0) {
    if (const int error = held.file->Unlock(0, held.lockedLength))
      SLCacheReport(kSLCacheReportInfo, "Failed to UnlockFileEx, error code:%d.", error);
  }
  if (const int error = held.file->Close())
    SLCacheReport(kSLCacheReportInfo, "Failed to CloseHandle, error code:%d.", error);
  held.file.reset();
  held.lockedLength = kNoFileHeld;
  held.size = UINT32_MAX;
  return kSLCacheOk;
}

SLCacheStatus SLCacheStore::createCacheDocReference(SLCacheDoc* document,
                                                    const std::string& fileName,
                                                    const std::string& text,
                                                    std::string* written) {
  if (fileName.empty()) {
    SLCacheReport(kSLCacheReportWarning,
                  "Warn:Invalid cache file name reference passed in, empty file name.");
    return kSLCacheBadStoreArgument;
  }
  std::string path;
  try {
    std::string folder;
    getCacheFolderPath(&folder);
    path = folder + platform::kPathSeparator + fileName;
    // A document that holds its file (the update read of a synchronisation) has its folder.
    const bool held = document != nullptr && document->lockedFile.file &&
                      document->lockedFile.lockedLength != kNoFileHeld;
    if (!held && !FileExists(folder.c_str())) {
      folder = cacheFolder = lookUpCacheFolderPath();  // makes the maker folder if it went
      path = folder + platform::kPathSeparator + fileName;
      const SLCacheStatus created = createCacheFolder(folder);
      if (created != kSLCacheOk) {
        SLCacheReport(kSLCacheReportInfo, "Couldn't create the cache store");
        return created;
      }
    }
    if (!FileIsWritable(folder.c_str())) {
      SLCacheReport(kSLCacheReportInfo, "Cache Store is not writable");
      return kSLCacheStoreNotWritable;
    }
    std::string sealed = text;
    const SLCacheStatus seal = embedSignature(sealingState.get(), &sealed);
    if (seal != kSLCacheOk) {
      SLCacheReport(kSLCacheReportError, "ERROR:Failed embed signature to the slc doc.");
      return seal;
    }
    const SLCacheStatus result = writeDocFile(path, sealed, document);
    if (result == kSLCacheOk && written) *written = std::move(sealed);
    return result;
  } catch (...) {
    SLCacheReport(kSLCacheReportError,
                  "ERROR:Got Exception while creating the cache doc reference:%s", path.c_str());
    return kSLCacheFailure;
  }
}

SLCacheStatus SLCacheStore::readCacheDocReference(const std::string& fileName, std::string* text,
                                                  SLCacheDoc* document, bool createIfMissing,
                                                  SLCacheSealOutcome* seal,
                                                  SLCacheStoredBytes* bytes) {
  if (fileName.empty()) {
    SLCacheReport(kSLCacheReportError, "ERROR:Empty CacheDocFileName passed to read the data.");
    return kSLCacheBadStoreArgument;
  }
  try {
    std::string folder;
    getCacheFolderPath(&folder);
    std::string path = folder + platform::kPathSeparator + fileName;
    std::unique_ptr<platform::File> opened;
    if (document != nullptr && createIfMissing) {
      // The file is made here, under the lock that the write will release, so that two
      // processes creating the same document take turns instead of both writing.
      if (!FileExists(folder.c_str())) {
        folder = cacheFolder = lookUpCacheFolderPath();  // makes the maker folder if it went
        path = folder + platform::kPathSeparator + fileName;
        const SLCacheStatus created = createCacheFolder(folder);
        if (created != kSLCacheOk) {
          SLCacheReport(kSLCacheReportInfo, "Couldn't create the cache store");
          return created;
        }
      }
    } else {
      // A plain read opens the file straight away, and looks at the path only when that fails;
      // an update read that does not create looks first.
      platform::FileOpenOptions options;
      options.refuse_links = true;
      const bool openedNow =
          document == nullptr && platform::OpenFile(path, options, &opened) == 0;
      if (!openedNow) {
        const SLCacheStatus readable = ReadableOrReported(path, fileName);
        if (readable != kSLCacheOk) return readable;
      }
    }
    try {
      std::string read;
      const SLCacheStatus result =
          document == nullptr
              ? readOpenedFile(path, std::move(opened), &read, seal, bytes)
              : readDocFile(path, &read, document, createIfMissing, seal, bytes);
      if (result == kSLCacheOk) *text = std::move(read);
      return result;
    } catch (...) {
      SLCacheReport(kSLCacheReportError,
                    "ERROR:Got Exception while reading the cache doc reference:%s",
                    fileName.c_str());
      return kSLCacheFailure;
    }
  } catch (const std::bad_alloc&) {
    return kSLCacheOutOfMemory;
  }
}

SLCacheStatus SLCacheStore::deleteCacheDocReference(const std::string& fileName) {
  SLCacheReport(kSLCacheReportInfo, "\n Deleting Cache Document");
  if (fileName.empty()) {
    SLCacheReport(kSLCacheReportInfo, "No cache doc reference passed in");
    return kSLCacheBadStoreArgument;
  }
  const std::string path = documentPath(fileName);
  if (!FileExists(path.c_str())) {
    SLCacheReport(kSLCacheReportError, "ERROR:Couldn't find cache doc reference:%s",
                  fileName.c_str());
    return kSLCacheNoDocument;
  }
  if (RemoveFile(path.c_str()) != 0) {
    const int error = errno;
    SLCacheReport(kSLCacheReportError, "ERROR:Couldn't delete cache doc reference:%s",
                  fileName.c_str());
    SLCacheReport(kSLCacheReportError, "ERROR:errno :%d", error);
    return kSLCacheFileNotDeleted;
  }
  if (const int error = platform::FlushFolder(FolderOf(path))) {
    SLCacheReport(kSLCacheReportInfo, "Failed to flush the cache folder, error code:%d.", error);
    return kSLCacheFileNotDeleted;
  }
  return kSLCacheOk;
}

bool SLCacheStore::deleteCorruptedCacheDocReference(const std::string& fileName,
                                                    SLCacheDoc* heldBy) {
  if (fileName.size() <= kFileExtensionLength) return false;
  const std::string path = documentPath(fileName);
  if (heldBy != nullptr && heldBy->lockedFile.file &&
      heldBy->lockedFile.lockedLength != kNoFileHeld) {
    // Emptied first, so that a reader that already has the file open finds no document.
    platform::File* file = heldBy->lockedFile.file.get();
    uint64_t position = 0;
    if (file->Seek(0, &position) == 0) file->SetEndOfFile();
  }
  const bool removed = RemoveFile(path.c_str()) == 0;
  const int error = errno;
  releaseDocFile(heldBy);
  if (removed) {
    SLCacheReport(kSLCacheReportInfo, "Deleted corrupted doc reference:%s", path.c_str());
    return true;
  }
  SLCacheReport(kSLCacheReportError, "ERROR:Couldn't delete corrupted cache doc reference:%s",
                path.c_str());
  SLCacheReport(kSLCacheReportError, "ERROR:errno :%d", error);
  return false;
}

SLCacheStatus SLCacheStore::deleteHeldDocFile(SLCacheDoc* document, const std::string& fileName) {
  SLCacheReport(kSLCacheReportInfo, "\n Deleting Cache Document");
  const std::string path = documentPath(fileName);
  const std::string folder = FolderOf(path);
  SLCacheStatus result = kSLCacheOk;
  // A side copy left by an earlier crash goes first, and for good, so that it can never stand
  // in for the document removed now.
  const int sideRemoved = platform::RemoveFile(path + ".side");
  if (sideRemoved == 0 && platform::FlushFolder(folder) != 0) result = kSLCacheFileNotDeleted;
  SLCacheLockedFile& held = document->lockedFile;
  if (result == kSLCacheOk && held.file && held.lockedLength != kNoFileHeld) {
    // Emptied under the lock before it is removed: a process that opened the file before the
    // removal then finds no document rather than the removed text.
    uint64_t position = 1;
    if (const int error = held.file->Seek(0, &position); error != 0 || position != 0 ||
                                                         held.file->SetEndOfFile() != 0)
      SLCacheReport(kSLCacheReportInfo, "Failed to set the eof marker, error code:%d.", error);
    held.file->Flush();
  }
  if (result == kSLCacheOk && RemoveFile(path.c_str()) != 0) {
    const int error = errno;
    SLCacheReport(kSLCacheReportError, "ERROR:Couldn't delete cache doc reference:%s",
                  fileName.c_str());
    SLCacheReport(kSLCacheReportError, "ERROR:errno :%d", error);
    result = kSLCacheFileNotDeleted;
  }
  // The removal counts only once it is on disk.
  if (result == kSLCacheOk) {
    if (const int error = platform::FlushFolder(folder)) {
      SLCacheReport(kSLCacheReportInfo, "Failed to flush the cache folder, error code:%d.", error);
      result = kSLCacheFileNotDeleted;
    }
  }
  releaseDocFile(document);
  return result;
}
