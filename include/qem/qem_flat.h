/* Objects, string lists and the configuration database service: the Qem* flat functions.
 *
 * The configuration database service reads, writes, removes and lists text values by
 * sub-domain and key in one of two stores: the master store (payload configuration files) or
 * the cache store (one sealed document per sub-domain in the machine-wide cache folder, shared
 * with the suite's other processes).
 *
 * Objects. Every object a function here creates or returns carries one reference that belongs
 * to the caller, who gives it back with QemObjectRelease once done; the object is destroyed
 * by the library when its last reference goes. Pass any object to QemObjectRetain and
 * QemObjectRelease by casting its pointer to QemRefObject*.
 *
 * Codes. The service functions answer a code of the family kQemCodeFamilyService
 * (qem_codes.h): 0 for success, kQemFlatMissingArgument (6) for an absent argument,
 * kQemFlatBufferTooSmall (8), kQemFlatException (-16) when an exception was caught inside,
 * and otherwise the service's own code (PCDServiceStatus). No function lets an exception out.
 *
 * Texts are zero-terminated UTF-8. Reference counts are locked, so objects may be retained
 * and released from any thread; the service and a string list are used from one thread at a
 * time. */
#ifndef QEM_QEM_FLAT_H_
#define QEM_QEM_FLAT_H_

#include <stdint.h>

#include "qem/qem_codes.h"

#ifdef __cplusplus
class QemRefObject;
class _QemStringList;
class _QemPCDService;
#else
typedef struct QemRefObject QemRefObject;
typedef struct _QemStringList _QemStringList;
typedef struct _QemPCDService _QemPCDService;
#endif

/* The store a service function is aimed at (its `store` argument): any non-zero value means
 * the cache store. */
#ifdef __cplusplus
enum PCDStore : uint8_t {
#else
typedef uint8_t PCDStore;
enum {
#endif
  PCDStoreMaster = 0,
  PCDStoreCache = 1
};

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a reference to `object` and returns it; null for null. */
QemRefObject* QemObjectRetain(QemRefObject* object);
/* Gives back one reference; the last one destroys the object. Null is harmless. */
void QemObjectRelease(QemRefObject* object);

/* String lists: an ordered list of texts (the list keeps its own copies) with a cursor, which
 * stands on the first text after creation, after every Add and after Reset.
 * A new empty list with one reference for the caller; null when memory is short. */
_QemStringList* QemStringListCreate(void);
/* The number of texts; 0 for null. */
uint32_t QemStringListGetCount(_QemStringList* list);
/* Puts the cursor back on the first text. */
void QemStringListReset(_QemStringList* list);
/* The text under the cursor, after which the cursor moves on; null past the last text or for
 * a null list. The text belongs to the list and stays valid until the list changes or is
 * destroyed. */
const char* QemStringListGetNext(_QemStringList* list);
/* Appends a copy of `text` and puts the cursor on the first text; null list or text: nothing. */
void QemStringListAdd(_QemStringList* list, const char* text);

/* The configuration database service: one instance per process, shared by every caller and
 * made on the first call; each call hands out one more reference to it (release each with
 * QemObjectRelease; the last release destroys it). `masterConfiguration` names the master
 * configuration file, or null; a name given to a later call replaces the one to load at the
 * master store's next opening. Null when an exception was caught. */
_QemPCDService* QemPCDServiceCreate(const char* masterConfiguration);

/* Copies the value of `key` in `subDomain`, with its terminator, into `buffer` of `size`
 * bytes when the value is shorter than `size` (a value of n bytes needs n + 1); otherwise 8
 * with the buffer left as it was. 6 when the service, buffer, key or sub-domain is absent;
 * the service's code when it fails (7: no such value). */
int32_t QemPCDServiceGetValueForKeyInSubDomain(_QemPCDService* service, char* buffer,
                                               int32_t size, const char* key,
                                               const char* subDomain, int32_t store);

/* Sets the value of `key` in `subDomain`, creating both when missing. A write to the cache
 * store is merged into the stored document under the document file's lock and is on disk when
 * the call answers 0; on a failure what was stored before is left intact. 6 when an argument
 * is absent. */
int32_t QemPCDServiceSetValueForKeyInSubDomain(_QemPCDService* service, const char* value,
                                               const char* key, const char* subDomain,
                                               int32_t store);

/* Removes `key` from `subDomain`; durable as a write is. 6 when an argument is absent. */
int32_t QemPCDServiceRemoveKeyInSubDomain(_QemPCDService* service, const char* key,
                                          const char* subDomain, int32_t store);

/* Appends the names of the store's sub-domains after what `list` holds, only when the service
 * answers 0 (the list is untouched otherwise). 6 when the service or list is absent. */
int32_t QemPCDServiceGetSubDomains(_QemPCDService* service, _QemStringList* list,
                                   int32_t store);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEM_QEM_FLAT_H_ */
