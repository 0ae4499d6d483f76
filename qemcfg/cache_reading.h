// Read-only inspection of the cache folder: every file classified by its name, every document
// read under the store's shared lock and parsed here, never through the front. The front deletes
// (or moves aside) a document that does not parse; an inspection must leave such a file exactly
// as it found it, so nothing in this file removes, moves or writes anything.
#ifndef QEM_QEMCFG_CACHE_READING_H_
#define QEM_QEMCFG_CACHE_READING_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/document/status.h"
#include "cache/store/store.h"

namespace qemcfg {

// What a file in the cache folder is, by its name.
enum class FileKind {
  kDocument,    // "<base64>.slc" that decodes to a sub-domain name
  kBadName,     // ends in ".slc" but does not decode
  kSideCopy,    // "<document file>.side": the copy a rewrite keeps until it is complete
  kMovedAside,  // "<document file>.bad-<UTC time>[-n]": a damaged document kept as evidence
  kStray,       // anything else
};
const char* FileKindName(FileKind kind);

// The seal of a stored text.
enum class SealState {
  kValid,      // present and matching the text
  kMismatch,   // the text was changed after sealing, or the seal node is out of place
  kMissing,    // no seal node
  kUnknown,    // the text could not be read
};
const char* SealStateName(SealState state);

struct CacheFile {
  std::string fileName;   // bare name in the cache folder
  FileKind kind = FileKind::kStray;
  std::string subDomain;  // documents: the decoded name; side and moved-aside files: the
                          // sub-domain of the document they belong to, when it decodes
  std::string document;   // side and moved-aside files: the document's file name
};

// One document as read from its file.
struct DocumentReading {
  std::string fileName;
  std::string subDomain;
  uint64_t size = 0;
  // 0 when the text was read; the store's code otherwise (769: missing or empty).
  SLCacheStatus readCode = kSLCacheOk;
  bool lockNotGranted = false;  // 770 because another process held the lock past the bound
  SealState seal = SealState::kUnknown;
  bool tooDeep = false;
  // 0 when the text parsed as a document (meta node, time stamp); the document layer's code
  // otherwise (1030 does not parse, 519 no meta node, 1029 bad time stamp).
  SLCacheStatus parseCode = kSLCacheOk;
  std::string text;       // the stored text without its seal node
  std::string version;    // meta VERSION
  int64_t timeStamp = 0;  // meta TimeStamp
  bool hasOwnNode = false;  // holds the node of its own sub-domain
  // The keys of its own sub-domain in byte order, with their values.
  std::vector<std::pair<std::string, std::string>> keys;
  // Every node id of the document in document order (meta and seal excluded).
  std::vector<std::string> nodeIds;

  bool Readable() const { return readCode == kSLCacheOk; }
  // Read, sealed and parsed: the values can be trusted.
  bool Sound() const {
    return readCode == kSLCacheOk && seal == SealState::kValid && !tooDeep &&
           parseCode == kSLCacheOk;
  }
  // A short description of what is wrong, empty for a sound document.
  std::string Damage() const;
};

// The cache folder as the store finds it, and its files.
class CacheReader {
 public:
  CacheReader();

  const std::string& folder() const { return folder_; }
  // 0, or the store's code: 795 the folder does not exist, 796 it cannot be listed.
  SLCacheStatus ListFiles(std::vector<CacheFile>* files);
  // Reads and parses a document file (by its bare name) under the shared lock.
  DocumentReading ReadDocument(const std::string& fileName, const std::string& subDomain);
  // Reads any file of the folder under the shared lock and checks its seal, without parsing.
  SLCacheStatus ReadSealed(const std::string& fileName, std::string* text, SealState* seal);
  // The update read of a repair: the document's file opened and exclusively locked into
  // `holder` (created when `create` is set), its text read and its seal checked. The file stays
  // held, whatever the outcome, until the caller writes it or releases `holder`.
  SLCacheStatus ReadForUpdate(const std::string& fileName, SLCacheDoc* holder, bool create,
                              std::string* text, SealState* seal);
  std::string PathOf(const std::string& fileName) const;

  SLCacheStore& store() { return store_; }

 private:
  SLCacheStore store_;
  std::string folder_;
};

// Classifies a bare file name of the cache folder.
CacheFile ClassifyFileName(const std::string& fileName);

// The file name of a sub-domain's document; empty for a name the store cannot map.
std::string DocumentFileName(const std::string& subDomain);

// Parses a stored text (without seal) the way a reader does, into `reading`.
void ParseDocumentText(const std::string& text, DocumentReading* reading);

}  // namespace qemcfg

#endif  // QEM_QEMCFG_CACHE_READING_H_
