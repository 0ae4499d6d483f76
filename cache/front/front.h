// The cache front: keys with text values, grouped by sub-domain, one cache document per
// sub-domain. Documents are loaded from the store the first time they are needed and kept in
// memory; reads and changes work on the cached document, and syncToFile carries every change to
// the store, merging it into the stored version under the file's exclusive lock, and then
// empties the cache.
//
// Not safe for concurrent calls: the caller serialises them. Between processes, the store's
// file locks are the only coordination.
#ifndef QEM_CACHE_FRONT_FRONT_H_
#define QEM_CACHE_FRONT_FRONT_H_

#include <map>
#include <memory>
#include <string>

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

  SLCache* selfMarker = nullptr;  // the object's own address while it is usable
  void* owner = nullptr;          // stored, never used
  std::map<std::string, std::unique_ptr<SLCacheDoc>> documents;
  SLCacheStore store;

 private:
  SLCacheStatus syncDocument(SLCacheDoc* document);
  SLCacheStatus recheckCorrupted(const char* subDomain, const std::string& fileName,
                                 SLCacheDoc** document);
};

#endif  // QEM_CACHE_FRONT_FRONT_H_
