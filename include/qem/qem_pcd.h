/* The product configuration database library: the PCD* flat functions.
 *
 * The cache database of the product configuration database, opened (created and brought to
 * its current version when needed), read by domain number, sub-domain and key, flushed and
 * closed. Every function answers a PCDStatus (family kQemCodeFamilyPCD in qem_codes.h, 0 for
 * success) and lets no exception out.
 *
 * A session handle is used from one thread at a time. Several processes may open the same
 * database; they are kept apart by the database's file locks, and an operation that stays
 * locked out for 2 seconds answers PCD_ERR_BUSY. */
#ifndef QEM_QEM_PCD_H_
#define QEM_QEM_PCD_H_

#include "qem/qem_codes.h"

typedef struct PCDSessionHandleRecord* PCDSessionHandle;

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the cache database, creating its folders and file when missing and bringing it to
 * its current version. 0 and a new handle in `*out`, to be closed with PCDCloseSession; on
 * failure a code and `*out` null. A null `out` gives 10. */
int PCDOpenCacheSession(PCDSessionHandle* out);

/* Reads the value stored for (domain, subDomain, key). 0 and the text in `*value`; 8 and a
 * null `*value` when there is no such row; a row whose value is NULL reads as an empty text.
 * The text belongs to the handle and stays valid until PCDCloseSession; do not free it.
 * Null arguments give 10. */
int PCDGetDomainValue(PCDSessionHandle handle, int domain, const char* subDomain,
                      const char* key, const char** value);

/* Commits the session's open write transaction and forces the file to disk. 0 when the
 * session is not open. A null handle gives 10. */
int PCDFlushSession(PCDSessionHandle handle);

/* Flushes, closes and frees the handle (also when something fails). The result is the
 * close's code, or, when the close succeeded but the final commit failed, the commit's code:
 * the writes of that transaction are lost. A null handle gives 10. */
int PCDCloseSession(PCDSessionHandle handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEM_QEM_PCD_H_ */
