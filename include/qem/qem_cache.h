/* The document cache: the SLCache* flat functions.
 *
 * A cache front keeps keys with text values, grouped by sub-domain, one sealed document file
 * per sub-domain in the machine-wide cache folder. Documents are loaded from the folder the
 * first time they are needed and kept in memory; reads and changes work on the cached
 * documents, and SLCacheSync carries every change to the folder, merging it into the stored
 * version under the file's exclusive lock (other processes may change other keys meanwhile),
 * and then empties the cache. Changes are on disk once SLCacheSync answers 0; a failed write
 * leaves the stored document as it was.
 *
 * Every function answers a code of the family kQemCodeFamilyCache (SLCacheStatus in
 * qem_codes.h, 0 for success) and lets no exception out. Every function except SLCacheCreate
 * answers 4 for an absent front, one that was destroyed, or one whose creation failed. Texts
 * are zero-terminated UTF-8. Bytes that are not UTF-8 are stored and read back as they are, with
 * two exceptions answered 4: a value that would need a CDATA section (blank, a space at either
 * end or two in a row, bytes that are not UTF-8) and holds "]]>", and a sub-domain or key name
 * that is not UTF-8 in a stored document that carries an XML declaration.
 *
 * A front is not safe for concurrent calls: use each from one thread at a time. Between
 * processes, the files' locks are the only coordination. */
#ifndef QEM_QEM_CACHE_H_
#define QEM_QEM_CACHE_H_

#include "qem/qem_codes.h"

#ifdef __cplusplus
class SLCache;
#else
#include <stdbool.h>
typedef struct SLCache SLCache;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a front and stores it through `result` (null and 7 when memory is short), then
 * prepares it; the front is usable only when that answered 0, which is the result. Every
 * front stored through `result`, usable or not, is freed with SLCacheDestroy. `owner` is kept
 * and never used. */
SLCacheStatus SLCacheCreate(void* owner, SLCache** result);
/* Synchronises first when `synchronise` is non-zero and answers that result, or 0; frees the
 * front in every case (unsynchronised changes are dropped). */
SLCacheStatus SLCacheDestroy(SLCache* cache, int synchronise);
/* Writes every changed document and empties the cache: 0, or 10 when any document was not
 * written or not deleted. */
SLCacheStatus SLCacheSync(SLCache* cache);
/* Stores through `isValid` whether the cache folder exists and is writable; answers the
 * folder check's code. */
SLCacheStatus SLCacheCheckStore(SLCache* cache, bool* isValid);
/* Sets the value of `key` in `subDomain` in the cache, creating both when missing. */
SLCacheStatus SLCacheSetKey(SLCache* cache, const char* subDomain, const char* key,
                            const char* value);
/* Points `*outValue` at the value inside the cached document: valid until that document
 * changes or the front is synchronised or destroyed; do not free it. 519 when there is no
 * such sub-domain or key. */
SLCacheStatus SLCacheGetKey(SLCache* cache, const char* subDomain, const char* key,
                            const char** outValue);
/* A null-terminated array of the sub-domain's keys, allocated by the library: free it with
 * SLCacheFreeStringArray. */
SLCacheStatus SLCacheGetKeyList(SLCache* cache, const char* subDomain, char*** outKeyList);
/* A null-terminated array of every sub-domain of the folder and the cache, in byte order,
 * allocated by the library: free it with SLCacheFreeStringArray. */
SLCacheStatus SLCacheGetSubDomains(SLCache* cache, char*** outSubDomains);
/* Frees each text of an array this library handed out, and the array, and sets `*array` to
 * null. */
SLCacheStatus SLCacheFreeStringArray(SLCache* cache, char*** array);
/* Marks the sub-domain removed; its file is deleted by the next synchronisation. */
SLCacheStatus SLCacheRemoveSubDomain(SLCache* cache, const char* subDomain);
/* Marks the key removed; the next synchronisation removes it from the stored document. */
SLCacheStatus SLCacheRemoveKey(SLCache* cache, const char* subDomain, const char* key);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEM_QEM_CACHE_H_ */
