/* Result codes of the library's flat functions, one family per interface, and their texts.
 *
 * Every flat function answers a code of its interface's family (0 for success); the numbers
 * are fixed and shared with other processes of the suite, so they never change. A number may
 * mean different things in different families: ask QemCodeText with the family of the
 * function that answered it.
 *
 * In C each family is a typedef of its integer type with the codes as constants; in C++ it is
 * an enumeration over the same integer type, so both see the same functions and values. */
#ifndef QEM_QEM_CODES_H_
#define QEM_QEM_CODES_H_

#include <stdint.h>

#ifdef __cplusplus
#define QEM_CODE_FAMILY(name, integer) enum name : integer
#else
#define QEM_CODE_FAMILY(name, integer) \
  typedef integer name;                \
  enum
#endif

/* The families QemCodeText knows. */
enum {
  kQemCodeFamilyService = 1, /* qem_flat.h: the Qem* functions of the configuration database
                                service (its own codes and those the flat layer adds) */
  kQemCodeFamilyCache = 2,   /* qem_cache.h: the SLCache* functions */
  kQemCodeFamilyPCF = 3,     /* qem_pcf.h: the PCF* functions */
  kQemCodeFamilyPCD = 4      /* qem_pcd.h: the PCD* functions */
};

/* kQemCodeFamilyService: codes of the configuration database service. Each names the codes
 * of the store beneath that it stands for. */
QEM_CODE_FAMILY(PCDServiceStatus, int32_t){
    kPCDOk = 0,
    kPCDMasterMissing = 2,       /* CheckSubDomainInMaster without a master */
    kPCDMasterUnreadable = 3,    /* master codes 5, 6, 7 */
    kPCDNotWritable = 5,         /* master code 12; the cache store is not usable */
    kPCDBadArgument = 6,         /* master 4; cache 4, 5, 6; an unknown selector */
    kPCDNoValue = 7,             /* master 8, 9, 10; cache 519; empty master value; default flag */
    kPCDNoCode = 9,              /* master 11 */
    kPCDNoMemory = 14,           /* master 2, 3; cache 2, 3, 7, 784 */
    kPCDStoreUnavailable = 15,   /* master 1; cache 1; a store that cannot be opened */
    kPCDSyncFailed = 17,         /* cache 10 */
    kPCDCacheStoreFailure = 18,  /* the store failures of the cache (768 to 795 with gaps) */
    kPCDFailure = -16,           /* every other store code */
};

/* kQemCodeFamilyService as well: the codes the flat Qem* functions add to the service's. */
QEM_CODE_FAMILY(QemFlatStatus, int32_t){
    kQemFlatOk = 0,
    kQemFlatMissingArgument = 6, /* a required argument is absent */
    kQemFlatBufferTooSmall = 8,  /* the value does not fit the caller's buffer */
    kQemFlatException = -16,     /* an exception was caught inside the function */
};

/* kQemCodeFamilyCache: one family shared by the cache's document layer, its store and its
 * front. Several values carry more than one meaning, one per layer that produces them. */
QEM_CODE_FAMILY(SLCacheStatus, int32_t){
    kSLCacheOk = 0,
    /* Document: a sub-domain record has no element. Front: a document lookup succeeded
     * without yielding a document. */
    kSLCacheNoElement = 1,
    /* Seal: the sealing key is not available, or a text to be sealed has no "</SLCInfo>".
     * Store: an exception was caught while a document was written or read. */
    kSLCacheFailure = 2,
    /* Document: a record cannot be allocated. Store: no memory to convert the folder path for
     * a listing. Front: no memory for the working document of a synchronisation. */
    kSLCacheNoMemoryForObject = 3,
    /* Document and front: an argument is an empty string. Store: a name cannot be mapped to or
     * from a file name. Front entry points: an absent or unusable front object, or an absent
     * string array. */
    kSLCacheBadArgument = 4,
    /* An argument is null. */
    kSLCacheNullArgument = 5,
    /* Memory exhausted: element, text node, array, string or read buffer. */
    kSLCacheOutOfMemory = 7,
    /* Front entry points: no pointer to the string array to free. */
    kSLCacheNoArrayPointer = 8,
    /* Store: a path cannot be converted to UTF-16 for a read or a write. */
    kSLCachePathNotConvertible = 9,
    /* Front: at least one document was not written or not deleted by a synchronisation. */
    kSLCacheSyncFailed = 10,
    /* The sub-domain or key does not exist or is removed; the front also answers it for a
     * document whose own sub-domain was removed. */
    kSLCacheNotFound = 0x207, /* 519 */
    /* Store: the folder path cannot be converted for the folder's creation. */
    kSLCacheFolderPathNotConvertible = 0x300, /* 768 */
    /* Store: no such document (the file is missing or empty). */
    kSLCacheNoDocument = 0x301, /* 769 */
    /* Store: a document file cannot be opened, sized, locked or read. */
    kSLCacheFileReadFailed = 0x302, /* 770 */
    /* Store: a document file cannot be positioned, written or cut to length. */
    kSLCacheFileWriteFailed = 0x303, /* 771 */
    /* Store: a document file exists but is not readable. */
    kSLCacheFileUnreadable = 0x304, /* 772 */
    /* Store: invalid argument (empty file name, empty text, no document). */
    kSLCacheBadStoreArgument = 0x307, /* 775 */
    /* Store: the cache folder cannot be created, or its security cannot be built. */
    kSLCacheFolderNotCreated = 0x30A, /* 778 */
    /* Store: the cache folder is not writable. */
    kSLCacheStoreNotWritable = 0x30B, /* 779 */
    /* Seal: the keyed step of the seal computation failed. */
    kSLCacheSealFailed = 0x30D, /* 781 */
    /* Store: a document file cannot be deleted. */
    kSLCacheFileNotDeleted = 0x30F, /* 783 */
    /* Store: the cache folder does not exist. */
    kSLCacheStoreMissing = 0x31B, /* 795 */
    /* Store: the cache folder cannot be enumerated. */
    kSLCacheStoreNotListed = 0x31C, /* 796 */
    /* Document: the document is already initialised. */
    kSLCacheAlreadyInitialized = 0x401, /* 1025 */
    /* Document: bad argument to an initialisation or a merge. */
    kSLCacheBadInitArgument = 0x403, /* 1027 */
    /* Document: the TimeStamp text is empty or holds a character other than a decimal digit. */
    kSLCacheBadTimeStamp = 0x405, /* 1029 */
    /* Document: the text cannot be parsed as XML. */
    kSLCacheParseFailed = 0x406, /* 1030 */
};

/* kQemCodeFamilyPCF: codes of the payload configuration files. */
typedef int32_t PCFStatus;
enum {
  PCFSuccess = 0,
  PCFNoMemory = 3,
  PCFInvalidArgument = 4, /* null object or output; text null, empty or not valid UTF-8;
                             a key or code too long to be saved */
  PCFNotFound = 5,        /* file to load missing; payload neither loaded nor in the PCF folder */
  PCFCannotRead = 6,      /* file cannot be read; a text to save is not valid UTF-8 or holds a
                             NUL */
  PCFMalformed = 7,       /* not well-formed XML, or not the file's structure */
  PCFNoCode = 9,          /* a section has no code */
  PCFNoKey = 10,          /* entry without key; key not found; payload not available */
  PCFCannotWrite = 12,    /* a file cannot be written, replaced or deleted */
  PCFBufferTooSmall = 13, /* the value does not fit the caller's buffer */
  PCFFlagNotSet = 255     /* PCFIsFlagSet: no section took its code from its default entry */
};

/* kQemCodeFamilyPCD: codes of the product configuration database library. */
QEM_CODE_FAMILY(PCDStatus, int){
    PCD_OK = 0,
    PCD_ERR_NOT_OPEN = 1,       /* not open; the path names a folder; no database folder; a
                                   statement of a schema version failed */
    PCD_ERR_NO_MEMORY = 3,
    PCD_ERR_IO = 4,             /* engine I/O error, corrupt file, full disk, not a database;
                                   a folder cannot be made or a file stands in its place */
    PCD_ERR_NO_SCHEMA_STEP = 5, /* the schema has no statement list for a needed version */
    PCD_ERR_CONSTRAINT = 6,     /* a constraint failed, a trigger's RAISE(ABORT) included */
    PCD_ERR_NOT_FOUND = 8,      /* a query gave no row; a read on a session that is not open */
    PCD_ERR_BAD_ARGUMENT = 10,  /* a null pointer; a version below 1; a path too long to join */
    PCD_ERR_ACCESS = 11,        /* permission, read-only, cannot open, authorisation */
    PCD_ERR_ENGINE = 12,        /* any other engine code */
    PCD_ERR_TOO_NEW = 13,       /* the file's compatibility version is above our target */
    PCD_ERR_BUSY = 14,          /* locked by another connection for the whole busy time-out */
};

#undef QEM_CODE_FAMILY

#ifdef __cplusplus
extern "C" {
#endif

/* A short English text for `code` of `family` (a kQemCodeFamily* value), for messages and
 * logs. Never null: a code or family it does not know gets a text saying so. The text is a
 * constant of the library; do not free it. Safe from any thread. */
const char* QemCodeText(int32_t family, int32_t code);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEM_QEM_CODES_H_ */
