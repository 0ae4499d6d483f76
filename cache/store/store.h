// The cache store: one file per cache document in the machine-wide cache folder
// (<common program files>/Kymra/SLCache), and the locking protocol by which processes read and
// rewrite those files.
//
// Locking protocol. Every lock starts at offset 0 and covers at least one byte: the file's size
// as measured before the lock, or one byte when the file is empty or new. Any two locks of this
// store therefore overlap (byte 0), and they also overlap the [0, size) locks of processes that
// lock only non-empty files. A zero-length lock is never taken (some systems take it as the
// whole file).
// - A read takes a shared lock, measures the size again under it and reads the whole text.
// - An update (readDocFile / readCacheDocReference with a document, then writeDocFile) opens the
//   file, creating it when asked, takes an exclusive lock and keeps it until the merged text is
//   written or the file is released, so that the read, merge and write of one synchronisation
//   are never interleaved with another process's, whether the file was new, empty or not.
// - A document is deleted under its exclusive lock: the file is cut to length 0 (an empty file
//   is "no document" to every reader) and then removed. A process that was waiting for the lock
//   of the removed file notices, once it holds the lock, that its handle no longer names the file
//   at that path, and opens it afresh.
//
// Durable rewrite. A document is rewritten in place only once the text that replaces it is
// durable in its side copy, "<file name>.side" in the cache folder, written, flushed and named
// (folder flushed when it is made) first; the side copy is emptied (not removed: its name stays
// durable for the next write) after the document file has been flushed.
// A power cut during the rewrite can leave the document file damaged (pages old and new, a new
// length with old data), never the side copy: whoever next meets the damaged text under the
// exclusive lock writes the side copy's text back (restoreFromSideCopy) and uses it. Side copies
// are touched only under their document's exclusive lock. A stored text that cannot be
// recovered is moved aside, never deleted: "<file name>.bad-<UTC YYYYMMDDTHHMMSSZ>" (with -2,
// -3... when that name is taken). Listings pass over both kinds of name (they do not end in
// ".slc"). docs/crash-safety.md tells the whole protocol.
//
// Lock waits are bounded: a lock not granted within SLCacheLockWaitLimit() milliseconds
// answers 770, with a report naming the document.
//
// Document files are never opened through a symbolic link, and never written while they have
// more than one hard link: the cache folder grants everyone full control, so such a file may
// have been planted to redirect a privileged writer. POSIX has no hidden attribute; documents are
// ordinary files there.
//
// The store has no lock of its own and expects one caller at a time.
#ifndef QEM_CACHE_STORE_STORE_H_
#define QEM_CACHE_STORE_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/document/document.h"
#include "cache/document/seal.h"
#include "cache/document/status.h"

// The name of the document whose file is created as a normal (not hidden) file.
extern const char kSLCacheFeaturesName[];  // "__slc_features__"

// The largest document text the store reads or writes; a larger file is refused as unreadable
// (770). Documents of the suite hold one sub-domain: about 1 KB for ten keys, 56 KB for a
// thousand. 4 MiB is over seventy times that thousand-key document, and keeps what a file
// planted in the world-writable folder can cost a reader small (the tool peaks at 65 MB
// with one at the cap; it was 1.28 GB at the former 64 MiB).
constexpr uint64_t kSLCacheMaxDocumentSize = 4u * 1024u * 1024u;

// Bounded lock waits, process-wide. A lock request that is not granted at once is retried
// until the limit (default 30000 ms) has passed; then the read or update answers 770 and
// reports which document was locked. The notice, when set, is called once for each request
// that has to wait, with the document's file name (so that a tool can say what it waits for).
void SLCacheSetLockWaitLimit(uint32_t milliseconds);
uint32_t SLCacheLockWaitLimit();
void SLCacheSetLockWaitNotice(void (*notice)(const char* fileName));

// The names of a document's side copy and of a damaged text moved aside at `seconds` (since
// 1970, UTC), with the attempt number (1 = no suffix, 2 = "-2"...).
std::string SLCacheSideCopyName(const std::string& fileName);
std::string SLCacheMovedAsideName(const std::string& fileName, int64_t seconds, int attempt);

// Optional extras of a read. When the file holds the `known` text again (a sealed text read or
// written before: same length and hash), and with `requireCompact` that text is in the plain
// compact form (looked at only when the known print does not say so), `matched` is set and the text is neither decoded nor its seal checked again:
// the caller has it already. Otherwise `read` receives the print of the bytes read.
struct SLCacheStoredBytes {
  const SLCacheStoredPrint* known = nullptr;
  bool requireCompact = false;
  bool matched = false;
  SLCacheStoredPrint read;
};

class SLCacheStore {
 public:
  SLCacheStore();
  virtual ~SLCacheStore();
  SLCacheStore(const SLCacheStore&) = delete;
  SLCacheStore& operator=(const SLCacheStore&) = delete;

  // Obtains the sealing key. Once it has succeeded, a further call returns 0 at once.
  virtual SLCacheStatus prepare();

  // The cache folder's path; empty when the maker folder cannot be determined. Looked up once
  // per store (the shell's answer is slow on Windows), and again before the folder is created.
  void getCacheFolderPath(std::string* path);
  // Creates the last component of `path`, open to everyone. A folder that another process made
  // first counts as made.
  SLCacheStatus createCacheFolder(const std::string& path);
  SLCacheStatus checkCacheStore();
  // Appends the bare names of the files in the cache folder to `names`, in listing order.
  SLCacheStatus listCacheFiles(std::vector<std::string>* names);

  static SLCacheStatus subDomainToFileName(const char* subDomain, std::string* fileName);
  static SLCacheStatus fileNameToSubDomain(const std::string& fileName, std::string* subDomain);

  // Read mode without a document; update mode with one (the file stays held in its
  // `lockedFile`, exclusively locked, until writeDocFile or releaseDocFile). In update mode a
  // missing file is created when `createIfMissing` is set.
  // `seal` (optional) receives what the check of the text's seal found.
  SLCacheStatus readDocFile(const std::string& path, std::string* text, SLCacheDoc* document,
                            bool createIfMissing = true, SLCacheSealOutcome* seal = nullptr,
                            SLCacheStoredBytes* bytes = nullptr);
  // Writes a sealed text durably: side copy, then the held (or newly opened) file in place;
  // 0 only once the text and the document's name are on disk.
  SLCacheStatus writeDocFile(const std::string& path, const std::string& text,
                             SLCacheDoc* document);
  static SLCacheStatus releaseDocFile(SLCacheDoc* document);

  // Seals and writes `text`; on success `written` (optional) receives the sealed text.
  SLCacheStatus createCacheDocReference(SLCacheDoc* document, const std::string& fileName,
                                        const std::string& text, std::string* written = nullptr);
  // With a document, the update read of a synchronisation: when `createIfMissing` is set the
  // cache folder and the file are created as needed, so that the file is locked before its
  // (empty) content is looked at; otherwise a missing file gives 769 with nothing held.
  SLCacheStatus readCacheDocReference(const std::string& fileName, std::string* text,
                                      SLCacheDoc* document, bool createIfMissing = false,
                                      SLCacheSealOutcome* seal = nullptr,
                                      SLCacheStoredBytes* bytes = nullptr);

  // Recovery, for a document whose file `holder` holds under the exclusive lock.
  // The side copy's text without its seal, only when its seal is present and matches.
  SLCacheStatus readSideCopy(const std::string& fileName, std::string* text);
  // Writes the side copy's text back over the held file (the side copy is already durable),
  // then removes the side copy; the file stays held.
  SLCacheStatus restoreFromSideCopy(SLCacheDoc* holder, const std::string& fileName,
                                    const std::string& text);
  // Renames the held file aside (name above), makes that durable and releases the file. False
  // when it could not be moved.
  bool moveAside(SLCacheDoc* holder, const std::string& fileName);
  SLCacheStatus deleteCacheDocReference(const std::string& fileName);
  // Deletes a document file. With a document that holds the file (an update read), the file is
  // cut to length 0 and removed under its exclusive lock and then released.
  bool deleteCorruptedCacheDocReference(const std::string& fileName,
                                        SLCacheDoc* heldBy = nullptr);
  // Deletes the file that `document` holds, under its exclusive lock, then releases it.
  SLCacheStatus deleteHeldDocFile(SLCacheDoc* document, const std::string& fileName);

  // The path of a document file in the cache folder.
  std::string documentPath(const std::string& fileName);

 private:
  SLCacheStatus openLocked(const std::string& path, SLCacheDoc* document, bool create,
                           bool* missing);
  // Seek, write, cut and flush of the held file, after reserving room for the text.
  // `touched` tells whether the old text may have been changed.
  SLCacheStatus rewriteHeldFile(SLCacheDoc* document, const std::string& text, bool* touched);
  // The shared-lock read of a file, opened here unless `file` is given.
  SLCacheStatus readOpenedFile(const std::string& path, std::unique_ptr<platform::File> file,
                               std::string* text, SLCacheSealOutcome* seal,
                               SLCacheStoredBytes* bytes);
  // Writes and flushes the side copy of the document at `path` (the folder too when the side
  // copy is made now, or when the document file may be new); `opened` keeps it open for
  // emptySideCopy.
  SLCacheStatus writeSideCopy(const std::string& path, const std::string& text, bool hidden,
                              bool documentMayBeNew, std::unique_ptr<platform::File>* opened);
  // Cuts an open side copy to length 0 (not flushed) and closes it.
  static void emptySideCopy(std::unique_ptr<platform::File>* opened);
  void removeSideCopy(const std::string& path);

  // A fresh lookup, which also makes the maker folder when it is missing.
  std::string lookUpCacheFolderPath();

  std::unique_ptr<SLCacheSealingKey> sealingState;
  bool ready = false;
  std::string cacheFolder;  // empty until looked up
};

#endif  // QEM_CACHE_STORE_STORE_H_
