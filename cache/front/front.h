// The cache front: keys with text values, grouped by sub-domain, one cache document per
// sub-domain. Documents are loaded from the store the first time they are needed and kept in
// memory; reads and changes work on the cached document, and syncToFile carries every change to
// the store, merging it into the stored version under the file's exclusive lock, and then
// empties the cache. A few of the documents it wrote or read stay behind, each with the print
// (length and hash) of its stored text: while the file holds those very bytes, the next load
// takes the tree instead of parsing the text again, and a synchronisation that finds the text
// it loaded unchanged under the lock writes the cached tree without a merge (when the merge
// would build that same tree).
//
// Not safe for concurrent calls: the caller serialises them. Between processes, the store's
// file locks are the only coordination.
#ifndef QEM_CACHE_FRONT_FRONT_H_
#define QEM_CACHE_FRONT_FRONT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/document/document.h"
#include "cache/document/status.h"
#include "cache/store/store.h"
#include "qem/qem_cache.h"

class SLCache {
 public:
  SLCache();
  virtual ~SLCache();
  SLCache(const SLCache&) = delete;
  SLCache& operator=(const SLCache&) = delete;

  SLCacheStatus setKey(const char* subDomain, const char* key, const char* value);
  // `*outValue` points into the cached document: valid until it changes or the cache is
  // synchronised or destroyed.
  SLCacheStatus getKey(const char* subDomain, const char* key, const char** outValue);
  // A null-terminated array of allocated key ids; free it with SLCacheFreeStringArray.
  SLCacheStatus getKeyList(const char* subDomain, char*** OutKeyList);
  // Every sub-domain of the store and the cache, in byte-wise order, without the meta and seal
  // node ids and without sub-domains whose cached document is removed.
  SLCacheStatus getSubDomains(char*** outSubDomainStrList);
  SLCacheStatus removeSubDomain(const char* subDomain);
  SLCacheStatus removeKey(const char* subDomain, const char* key);
  // Writes every changed document and empties the cache: 0, or 10 when any document failed.
  SLCacheStatus syncToFile();

  SLCacheStatus getDocument(const char* subDomain, SLCacheDoc** document);
  SLCacheStatus loadDocument(const char* subDomain, SLCacheDoc** document);
  SLCacheStatus createDocument(const char* subDomain, std::unique_ptr<SLCacheDoc>* document);

  // Fast paths of the write and the load: a document whose tree is known to be what its stored
  // text parses to is neither parsed nor merged again while the file still holds those bytes.
  // On by default; tests turn them off to compare with the full paths.
  static void SetFastPaths(bool on);

  SLCache* selfMarker = nullptr;  // the object's own address while it is usable
  void* owner = nullptr;          // stored, never used
  std::map<std::string, std::unique_ptr<SLCacheDoc>> documents;
  SLCacheStore store;

 private:
  // A document written (or read) by this object, kept after the synchronisation with the exact
  // sealed text of its file: while the file still holds those bytes, the next load takes this
  // tree instead of parsing them again.
  struct KeptDocument {
    std::string fileName;
    std::unique_ptr<SLCacheDoc> document;  // no records; document->stored is its text's print
  };
  // Takes a document after its synchronisation, when its tree reads as its stored text.
  void keepDocument(std::unique_ptr<SLCacheDoc> document);
  std::unique_ptr<SLCacheDoc> takeKeptDocument(const std::string& fileName);

  // `written` receives the document that was written, when it is kept for the next load: the
  // merged one, or null with `keptCached` set when it was the cached one itself.
  SLCacheStatus syncDocument(SLCacheDoc* document, std::unique_ptr<SLCacheDoc>* written,
                             bool* keptCached);
  // The end of a synchronisation, with the held file of `document`: deletes it when a removal
  // of the document's own sub-domain (`removing`, as its status was before the stamp) left
  // nothing but the meta node, or writes `chosen` (the cached document, or the merge's result
  // held by `*merged`). A written tree that reads back as printed is handed on to be kept:
  // `*written` takes the merge's result, `*keptCached` says the cached one.
  SLCacheStatus writeChosen(SLCacheDoc* document, bool removing, SLCacheDoc* chosen,
                            std::unique_ptr<SLCacheDoc>* merged,
                            std::unique_ptr<SLCacheDoc>* written, bool* keptCached);
  // Looks again, under the exclusive lock, at a stored text that did not parse or whose seal
  // failed: a sound text is used, a damaged one is restored from its side copy, and one that
  // cannot be recovered is moved aside (1030).
  SLCacheStatus recoverDocument(const char* subDomain, const std::string& fileName,
                                SLCacheDoc** document);
  static bool RefusedForDepthOnly(const std::string& text);

  std::vector<KeptDocument> kept;  // most recent last
};

#endif  // QEM_CACHE_FRONT_FRONT_H_
