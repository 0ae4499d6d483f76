// Result codes of the document cache and the change status of its documents and records.
//
// SLCacheStatus is one family shared by the document layer, the store and the front: each
// operation answers one of these values (0 for success) and passes the codes of the layers
// beneath it through unchanged. Several values carry more than one meaning, one per layer that
// produces them; the comments list them all. The configuration database service translates
// these values by their numbers, so the numbers are fixed.
#ifndef QEM_CACHE_DOCUMENT_STATUS_H_
#define QEM_CACHE_DOCUMENT_STATUS_H_

#include <cstdint>

#include "qem/qem_codes.h"

// The SLCacheStatus values are declared in the public header beside the other families.

// The change status of a document, a sub-domain record or a key record. Status fields are plain
// signed 32-bit integers: a value outside this scale is treated as kSLCacheDocUpdated when the
// status is next advanced.
enum SLCacheDocStatus : int32_t {
  kSLCacheDocUnchanged = 0,  // read from text; not changed through this object
  kSLCacheDocNew = 1,        // just created; a record's element is not yet attached to a tree
  kSLCacheDocAdded = 2,      // created through this object and attached
  kSLCacheDocUpdated = 3,    // existed before and was changed through this object
  kSLCacheDocRemove = 4,     // removed through this object
};

#endif  // QEM_CACHE_DOCUMENT_STATUS_H_
