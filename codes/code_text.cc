// QemCodeText: one table of texts per family of result codes.
#include <cstddef>
#include <cstdint>

#include "qem/qem_codes.h"

namespace {

// Pairs one result code with its text. The texts are string literals, so a pointer handed out from
// a table stays valid for the whole run and must never be freed.
struct CodeText {
  int32_t code;
  const char* text;
};

// The service family holds the service's own codes and the three the flat layer adds; where
// both use a number (6, -16) one text covers both meanings.
constexpr CodeText kServiceTexts[] = {
    {kPCDOk, "success"},
    {kPCDMasterMissing, "no master configuration"},
    {kPCDMasterUnreadable, "master store unreadable or malformed"},
    {kPCDNotWritable, "store not writable"},
    {kPCDBadArgument, "absent or invalid argument"},
    {kPCDNoValue, "no such value"},
    {kQemFlatBufferTooSmall, "buffer too small for the value"},
    {kPCDNoCode, "payload section without a code"},
    {kPCDNoMemory, "out of memory"},
    {kPCDStoreUnavailable, "store unavailable"},
    {kPCDSyncFailed, "cache synchronisation failed"},
    {kPCDCacheStoreFailure, "cache store failure"},
    {kPCDFailure, "unexpected failure"},
};

// Texts for the cache store and document codes. Each entry tells the cause the cache layer
// reports, for example the missing sealing key or a caught exception behind kSLCacheFailure.
constexpr CodeText kCacheTexts[] = {
    {kSLCacheOk, "success"},
    {kSLCacheNoElement, "no element for the record or document"},
    {kSLCacheFailure, "cache failure (sealing key missing, or exception caught)"},
    {kSLCacheNoMemoryForObject, "no memory for an object"},
    {kSLCacheBadArgument, "invalid argument or unusable cache object"},
    {kSLCacheNullArgument, "null argument"},
    {kSLCacheOutOfMemory, "out of memory"},
    {kSLCacheNoArrayPointer, "no pointer to the array to free"},
    {kSLCachePathNotConvertible, "path cannot be converted"},
    {kSLCacheSyncFailed, "a document was not written or deleted"},
    {kSLCacheNotFound, "sub-domain or key not found"},
    {kSLCacheFolderPathNotConvertible, "cache folder path cannot be converted"},
    {kSLCacheNoDocument, "no such document"},
    {kSLCacheFileReadFailed, "document file cannot be opened, locked or read"},
    {kSLCacheFileWriteFailed, "document file cannot be written"},
    {kSLCacheFileUnreadable, "document file not readable"},
    {kSLCacheBadStoreArgument, "invalid store argument"},
    {kSLCacheFolderNotCreated, "cache folder cannot be created"},
    {kSLCacheStoreNotWritable, "cache folder not writable"},
    {kSLCacheSealFailed, "seal computation failed"},
    {kSLCacheFileNotDeleted, "document file cannot be deleted"},
    {kSLCacheStoreMissing, "cache folder missing"},
    {kSLCacheStoreNotListed, "cache folder cannot be listed"},
    {kSLCacheAlreadyInitialized, "document already initialised"},
    {kSLCacheBadInitArgument, "invalid argument to a document initialisation or merge"},
    {kSLCacheBadTimeStamp, "invalid document time stamp"},
    {kSLCacheParseFailed, "document cannot be parsed"},
};

// Texts for the payload configuration file codes. Several texts cover more than one cause, such as
// a failed read or a failed save, because the same code is returned for each.
constexpr CodeText kPCFTexts[] = {
    {PCFSuccess, "success"},
    {PCFNoMemory, "out of memory"},
    {PCFInvalidArgument, "invalid argument"},
    {PCFNotFound, "file or payload not found"},
    {PCFCannotRead, "file cannot be read, or text cannot be saved"},
    {PCFMalformed, "malformed payload configuration file"},
    {PCFNoCode, "section without a code"},
    {PCFNoKey, "key or payload not available"},
    {PCFCannotWrite, "file cannot be written, replaced or deleted"},
    {PCFBufferTooSmall, "buffer too small for the value"},
    {PCFFlagNotSet, "flag not set"},
};

// Texts for the configuration database codes. These range from input/output and engine errors to a
// busy database or a file newer than the library.
constexpr CodeText kPCDTexts[] = {
    {PCD_OK, "success"},
    {PCD_ERR_NOT_OPEN, "database not open"},
    {PCD_ERR_NO_MEMORY, "out of memory"},
    {PCD_ERR_IO, "database input/output error or corrupt file"},
    {PCD_ERR_NO_SCHEMA_STEP, "no schema step for a needed version"},
    {PCD_ERR_CONSTRAINT, "database constraint failed"},
    {PCD_ERR_NOT_FOUND, "no such row"},
    {PCD_ERR_BAD_ARGUMENT, "invalid argument"},
    {PCD_ERR_ACCESS, "database access denied"},
    {PCD_ERR_ENGINE, "database engine error"},
    {PCD_ERR_TOO_NEW, "database file newer than this library"},
    {PCD_ERR_BUSY, "database busy"},
};

// N is deduced from the array reference, so no end marker is needed. The table is scanned in order
// and the first entry whose code matches wins. A code with no entry gets "unknown code", so the
// result is never null.
template <size_t N>
const char* Find(const CodeText (&table)[N], int32_t code) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return "unknown code";
}

}  // namespace

// Plain C linkage lets the C examples call this directly. The family picks the table, so one
// number can give different texts; in the tests, 8 is a service, cache or database code and has no
// PCF text. An unrecognised family answers "unknown code family" instead of "unknown code", so a
// message shows whether the family or the code was not matched.
extern "C" const char* QemCodeText(int32_t family, int32_t code) {
  switch (family) {
    case kQemCodeFamilyService: return Find(kServiceTexts, code);
    case kQemCodeFamilyCache: return Find(kCacheTexts, code);
    case kQemCodeFamilyPCF: return Find(kPCFTexts, code);
    case kQemCodeFamilyPCD: return Find(kPCDTexts, code);
    default: return "unknown code family";
  }
}
