/*
 * Implements the process's single configuration database service, which sends each read, write,
 * removal or listing either to the master store (a PCF holding the master configuration file) or
 * to the cache store (an SLCache front). Both stores are opened lazily on first use. A failed
 * opening is retried at the next call, and the master's failure code is kept in masterOpenCode.
 * Every cache call runs under storeLock, and each store's codes are translated into
 * PCDServiceStatus values. The qualified overloads join a base and a qualifier into one composite
 * name, then forward to the plain overload.
 */
#include "pcd/service/pcd_service.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <new>

#include "cache/front/front.h"
#include "pcf/pcf.h"
#include "services/core/errno_service.h"
#include "services/logging/logging_service.h"

namespace {

// Component name that every line this service logs is tagged with.
constexpr char kComponent[] = "PCDService";
// Joins a base name and its qualifier in PCDCompositeName, e.g. "Hive" and "x" give "Hive{|}x".
constexpr char kCompositeSeparator[] = "{|}";
constexpr char kMasterWord[] = "master";
constexpr char kCacheWord[] = "cache";

// Errno values set when the master cannot be opened.
enum PCDMasterErrno : int32_t {
  // Errno set through the errno service by OpenMaster: 3 when PCFLoad or PCFCreate answered
  // PCFNotFound, 4 for any other failure.
  kErrnoMasterMissing = 3,
  kErrnoMasterUnopenable = 4,
};

// The shared instance that GetPCDService hands out. It has no lock, so creation and lookup rely on
// the one-thread-at-a-time rule for the service.
_QemPCDService* g_instance = nullptr;

// Armed by PCDServiceFailNextCallForTesting only.
bool g_failNextCall = false;

// Throws std::bad_alloc at most once per arming and disarms first, so only the next call that
// reaches a check fails.
void FailIfArmed() {
  if (!g_failNextCall) return;
  g_failNextCall = false;
  throw std::bad_alloc();
}

// Only 0 and 1 pass. Every public overload checks this, so any other store value answers
// kPCDBadArgument before a store is opened.
bool IsKnownStore(PCDStore store) { return store == PCDStoreMaster || store == PCDStoreCache; }

// Holds storeLock for the life of a cache path.
class StoreLockHolder {
 public:
  // Locks on construction and unlocks on destruction, so storeLock is released on every return
  // path and when an exception leaves the scope.
  explicit StoreLockHolder(QemLock& lock) : lock_(lock) { lock_.Lock(); }
  ~StoreLockHolder() { lock_.Unlock(); }
  StoreLockHolder(const StoreLockHolder&) = delete;
  StoreLockHolder& operator=(const StoreLockHolder&) = delete;

 private:
  QemLock& lock_;
};

// Lets a unique_ptr destroy a PCF string list on every return. A null pointer is passed on as it
// is, which the header calls harmless.
struct PCFStringListDeleter {
  void operator()(PCFStringList* list) const { PCFStringListDestroy(list); }
};
using PCFStringListPtr = std::unique_ptr<PCFStringList, PCFStringListDeleter>;

}  // namespace

// Maps PCF codes onto service codes, several to one. For example, 9 gives kPCDNoValue, 6 gives
// kPCDMasterUnreadable, and anything above 12 or below 0 gives kPCDFailure.
PCDServiceStatus PCDTranslateMasterCode(int32_t code) {
  switch (code) {
    case 0: return kPCDOk;
    case 1: return kPCDStoreUnavailable;
    case 2: case 3: return kPCDNoMemory;
    case 4: return kPCDBadArgument;
    case 5: case 6: case 7: return kPCDMasterUnreadable;
    case 8: case 9: case 10: return kPCDNoValue;
    case 11: return kPCDNoCode;
    case 12: return kPCDNotWritable;
    default: return kPCDFailure;
  }
}

// Maps SLCache codes onto service codes. For example, 519 gives kPCDNoValue, 790 gives
// kPCDCacheStoreFailure, and 772 (one of the gaps) and 900 give kPCDFailure.
PCDServiceStatus PCDTranslateCacheCode(int32_t code) {
  switch (code) {
    case 0: return kPCDOk;
    case 1: return kPCDStoreUnavailable;
    case 2: case 3: case 7: case 784: return kPCDNoMemory;
    case 4: case 5: case 6: return kPCDBadArgument;
    case 10: return kPCDSyncFailed;
    case 519: return kPCDNoValue;
    default: break;
  }
  // The store failures, with the gaps at 772, 789 and 793.
  if (code >= 768 && code <= 795 && code != 772 && code != 789 && code != 793) {
    return kPCDCacheStoreFailure;
  }
  return kPCDFailure;
}

// An empty qualifier leaves the base as it is, so ("Hive", "") gives "Hive" and ("Hive", "a")
// gives "Hive{|}a".
std::string PCDCompositeName(const std::string& base, const std::string& qualifier) {
  return qualifier.empty() ? base : base + kCompositeSeparator + qualifier;
}

// A null master configuration becomes an empty name, which OpenMaster treats as nothing to load.
_QemPCDService::_QemPCDService(const char* masterConfiguration)
    : loggingService(GetLoggingService(nullptr)),
      masterName(masterConfiguration ? masterConfiguration : "") {}

// Clears g_instance only when it still points here, so the next GetPCDService builds a fresh
// instance.
_QemPCDService::~_QemPCDService() {
  if (g_instance == this) g_instance = nullptr;
  {
    StoreLockHolder hold(storeLock);
    // The master is destroyed without saving. Writes were already saved by each set or removal, so
    // unsaved changes exist only where a save failed.
    if (masterStore != nullptr) PCFDestroy(masterStore, 0);
    masterStore = nullptr;
    if (cacheStore != nullptr) SLCacheDestroy(cacheStore, 1);
    cacheStore = nullptr;
  }
  // Gives back the reference taken from GetLoggingService in the constructor.
  if (loggingService != nullptr) loggingService->Release();
}

void PCDServiceFailNextCallForTesting() { g_failNextCall = true; }

// When an instance exists, each call retains it and hands out that reference. A non-null name
// replaces masterName, and the next OpenMaster loads it into the open master as a further element.
_QemPCDService* GetPCDService(const char* masterConfiguration) {
  FailIfArmed();
  if (g_instance != nullptr) {
    g_instance->Retain();
    if (masterConfiguration != nullptr) g_instance->masterName = masterConfiguration;
    return g_instance;
  }
  // nothrow: a failed allocation answers null instead of throwing. g_instance is set only once the
  // object exists.
  auto* service = new (std::nothrow) _QemPCDService(masterConfiguration);
  if (service == nullptr) return nullptr;
  g_instance = service;
  service->Log(kQemLogInformational, nullptr, "PCD Service in non-threaded mode");
  return service;
}

// Does nothing when no logging service could be obtained at construction.
void _QemPCDService::Log(int32_t level, const char* publicFormat, const char* format, ...) {
  if (loggingService == nullptr) return;
  va_list args;
  va_start(args, format);
  loggingService->LogV(kComponent, level, publicFormat, format, args);
  va_end(args);
}

// Compares whole names in the list of names already loaded into the master, so the same file is
// never loaded twice into one store.
bool _QemPCDService::IsMasterNameLoaded() const {
  // Whole names only: "a.xml" is not loaded because "data.xml" is.
  return std::find(loadedMasterNames.begin(), loadedMasterNames.end(), masterName) !=
         loadedMasterNames.end();
}

bool _QemPCDService::MasterIsUnreadable() const {
  // A missing master hands its work to the cache; one that is there but cannot be loaded must
  // not: what is written to the cache is never seen by readers of the master.
  return masterStore == nullptr && masterOpenCode != PCFSuccess && masterOpenCode != PCFNotFound;
}

// Reuses an open master and loads a newly named configuration into it. A failed load there is
// neither logged nor answered; the old store stays in use and the load is tried again at the next
// call.
PCF* _QemPCDService::OpenMaster() {
  FailIfArmed();
  if (masterStore != nullptr) {
    if (!masterName.empty() && !IsMasterNameLoaded() &&
        PCFLoad(masterStore, masterName.c_str(), 0) == PCFSuccess) {
      loadedMasterNames.push_back(masterName);
    }
    return masterStore;
  }
  PCF* created = nullptr;
  int32_t code = PCFCreate(&created);
  if (code == PCFSuccess) {
    // With no name, or a name loaded before, an empty PCF becomes the master. Reads then find only
    // what PCF loads by payload code from its folder.
    if (masterName.empty() || IsMasterNameLoaded()) {
      masterStore = created;
      masterOpenCode = PCFSuccess;
      return masterStore;
    }
    code = PCFLoad(created, masterName.c_str(), 0);
    if (code == PCFSuccess) {
      loadedMasterNames.push_back(masterName);
      masterStore = created;
      masterOpenCode = PCFSuccess;
      return masterStore;
    }
    // Only a loaded configuration becomes the master store.
    PCFDestroy(created, 0);
  }
  // Reached after any failure of creation or load. masterStore stays null, so every later call
  // tries again, and sets errno and logs again.
  masterOpenCode = code;
  // Only PCFNotFound counts as missing; MasterIsUnreadable relies on the same split to decide
  // whether writes may go to the cache.
  const int32_t errnoValue = code == PCFNotFound ? kErrnoMasterMissing : kErrnoMasterUnopenable;
  if (_QemErrnoService* errnoService = GetErrnoService()) {
    errnoService->SetError(errnoValue);
    errnoService->Release();
  }
  if (code == PCFNotFound) {
    Log(kQemLogError, "%d", "Master PCD doesn't exist. (Errno = %d)", errnoValue);
  } else {
    Log(kQemLogError, "%d", "Failed to open Master PCD. (Errno = %d)", errnoValue);
  }
  return nullptr;
}

// A successful cache is kept for the life of the service; a failure leaves cacheStore null so the
// next call retries.
SLCache* _QemPCDService::OpenCache() {
  FailIfArmed();
  if (cacheStore != nullptr) return cacheStore;
  SLCache* created = nullptr;
  const int32_t code = SLCacheCreate(nullptr, &created);
  if (code == kSLCacheOk) {
    cacheStore = created;
    return cacheStore;
  }
  // A front that could not be prepared is never usable; free it rather than keep it.
  if (created != nullptr) SLCacheDestroy(created, 0);
  Log(kQemLogError, "%d", "Failed to open SLCache PCD: %d", code);
  return nullptr;
}

int32_t _QemPCDService::CheckMasterExists() {
  return OpenMaster() != nullptr ? kPCDOk : kPCDStoreUnavailable;
}

// Answers kPCDOk when the master cannot be opened, so a missing master never counts as unwritable
// here.
int32_t _QemPCDService::CheckMasterWritable() {
  if (OpenMaster() == nullptr) return kPCDOk;
  // Probes with a real set and removal. Both save the master to disk, so the probe entry reaches
  // the file briefly; when the removal fails, its code is the answer.
  const int32_t written =
      SetValueForKeyInSubDomain("__PCD_TV", "__PCD_TK", "__PCD_SD", PCDStoreMaster);
  if (written != kPCDOk) return written;
  return RemoveKeyInSubDomain("__PCD_TK", "__PCD_SD", PCDStoreMaster);
}

// Answers kPCDOk when the cache cannot be opened. Otherwise only the flag filled by
// SLCacheCheckStore counts, and its returned code is ignored.
int32_t _QemPCDService::CheckCacheWritable() {
  SLCache* cache = OpenCache();
  if (cache == nullptr) return kPCDOk;
  StoreLockHolder hold(storeLock);
  bool usable = false;
  // usable starts false, so a check that never sets it answers kPCDNotWritable.
  SLCacheCheckStore(cache, &usable);
  return usable ? kPCDOk : kPCDNotWritable;
}

// Opens the chosen store without touching the other. A value outside the enum answers
// kPCDBadArgument.
int32_t _QemPCDService::OpenStore(PCDStore store) {
  switch (store) {
    case PCDStoreMaster: return OpenMaster() != nullptr ? kPCDOk : kPCDStoreUnavailable;
    case PCDStoreCache: return OpenCache() != nullptr ? kPCDOk : kPCDStoreUnavailable;
  }
  return kPCDBadArgument;
}

// --- Reads ---

int32_t _QemPCDService::MasterGetValue(PCF* master, std::string& value, const std::string& key,
                                       const std::string& hive, int32_t maxLength) {
  // A maxLength of zero or less becomes a size of 0, so no value fits. A maxLength of 8 lets PCF
  // copy a value of at most 7 bytes.
  const size_t size = maxLength > 0 ? static_cast<size_t>(maxLength) : 0;
  // One byte more than PCF is told about, zero-filled, so buffer.data() is always terminated even
  // when PCF emptied or left the buffer.
  std::vector<char> buffer(size + 1, '\0');
  int32_t code = PCFGetValueForKeyInSubDomain(master, buffer.data(), size, key.c_str(),
                                              hive.c_str());
  if (code == PCFSuccess) {
    value = buffer.data();
    // An empty stored value is treated as a missing key, so callers never see an empty text from
    // the master.
    if (value.empty()) code = PCFNoKey;
  }
  if (code == PCFNoKey) {
    Log(kQemLogDebug, nullptr, "No value for key [%s] in hive [%s] in %s : %d", key.c_str(),
        hive.c_str(), kMasterWord, code);
  } else if (code != PCFSuccess) {
    Log(kQemLogDebug, nullptr, "Failed to read value for key [%s] in hive [%s] from %s : %d",
        key.c_str(), hive.c_str(), kMasterWord, code);
  }
  return PCDTranslateMasterCode(code);
}

// Reads under storeLock; a successful read of a null text yields an empty string rather than
// leaving value unchanged.
int32_t _QemPCDService::CacheGetValue(SLCache* cache, std::string& value, const std::string& key,
                                      const std::string& hive) {
  StoreLockHolder hold(storeLock);
  const char* text = nullptr;
  const int32_t code = SLCacheGetKey(cache, hive.c_str(), key.c_str(), &text);
  if (code == kSLCacheOk) {
    value = text ? text : "";
  } else if (code == kSLCacheNotFound) {
    Log(kQemLogDebug, nullptr, "No value for key [%s] in hive [%s] in %s : %d", key.c_str(),
        hive.c_str(), kCacheWord, code);
  } else {
    Log(kQemLogDebug, nullptr, "Failed to read value for key [%s] in hive [%s] from %s : %d",
        key.c_str(), hive.c_str(), kCacheWord, code);
  }
  return PCDTranslateCacheCode(code);
}

// A master read falls back to the cache whenever the master cannot be opened, whatever the reason;
// writes distinguish missing from unreadable.
int32_t _QemPCDService::GetValueForKeyInSubDomain(std::string& value, const std::string& key,
                                                  const std::string& hive, int32_t maxLength,
                                                  PCDStore store) {
  if (!IsKnownStore(store)) return kPCDBadArgument;
  // store is known to be 0 or 1 here, so anything that is not the master goes to the cache.
  if (store == PCDStoreMaster) {
    if (PCF* master = OpenMaster()) return MasterGetValue(master, value, key, hive, maxLength);
  }
  return CacheGetValue(OpenCache(), value, key, hive);
}

// Forwards with the key "keyBase{|}qualifier", or keyBase alone when the qualifier text is empty.
int32_t _QemPCDService::GetValueForKeyInSubDomain(std::string& value, const std::string& keyBase,
                                                  const PCDKeyQualifier& keyQualifier,
                                                  const std::string& hive, int32_t maxLength,
                                                  PCDStore store) {
  return GetValueForKeyInSubDomain(value, PCDCompositeName(keyBase, keyQualifier.text), hive,
                                   maxLength, store);
}

int32_t _QemPCDService::GetValueForKeyInSubDomain(std::string& value, const std::string& key,
                                                  const std::string& hiveBase,
                                                  const PCDHiveQualifier& hiveQualifier,
                                                  int32_t maxLength, PCDStore store) {
  return GetValueForKeyInSubDomain(value, key, PCDCompositeName(hiveBase, hiveQualifier.text),
                                   maxLength, store);
}

int32_t _QemPCDService::GetValueForKeyInSubDomain(std::string& value, const std::string& keyBase,
                                                  const PCDKeyQualifier& keyQualifier,
                                                  const std::string& hiveBase,
                                                  const PCDHiveQualifier& hiveQualifier,
                                                  int32_t maxLength, PCDStore store) {
  return GetValueForKeyInSubDomain(value, PCDCompositeName(keyBase, keyQualifier.text),
                                   PCDCompositeName(hiveBase, hiveQualifier.text), maxLength,
                                   store);
}

// --- Writes ---

int32_t _QemPCDService::MasterSetValue(PCF* master, const std::string& value,
                                       const std::string& key, const std::string& hive) {
  // A successful set is saved to disk at once. A failed save leaves the value changed in memory,
  // and the save's code is answered.
  int32_t code =
      PCFSetValueForKeyInSubDomain(master, value.c_str(), key.c_str(), hive.c_str());
  if (code == PCFSuccess) {
    code = PCFSave(master);
    if (code != PCFSuccess) {
      Log(kQemLogDebug, nullptr, "Failed to commit PCF in SetValueForKeyInSubDomain");
    }
  } else if (code == 1) {
    Log(kQemLogDebug, nullptr, "Failed to set value %s for key [%s] in hive [%s]: %d",
        value.c_str(), key.c_str(), hive.c_str(), code);
  } else {
    Log(kQemLogDebug, nullptr, "Failed to set value %s for key [%s] in hive [%s] in %s : %d",
        value.c_str(), key.c_str(), hive.c_str(), kMasterWord, code);
  }
  return PCDTranslateMasterCode(code);
}

// The set and the sync both run under storeLock, so no other cache call of this service falls
// between them.
int32_t _QemPCDService::CacheSetValue(SLCache* cache, const std::string& value,
                                      const std::string& key, const std::string& hive) {
  StoreLockHolder hold(storeLock);
  int32_t code = SLCacheSetKey(cache, hive.c_str(), key.c_str(), value.c_str());
  if (code == kSLCacheOk) {
    // Only kSLCacheSyncFailed is logged, but every sync code, not just that one, becomes the
    // answer.
    code = SLCacheSync(cache);
    if (code == kSLCacheSyncFailed) {
      Log(kQemLogDebug, nullptr, "Failed to set value %s for key [%s] in hive [%s]: %d",
          value.c_str(), key.c_str(), hive.c_str(), code);
    }
  } else if (code == kSLCacheNoElement) {
    Log(kQemLogDebug, nullptr, "Failed to set value %s for key [%s] in hive [%s]: %d",
        value.c_str(), key.c_str(), hive.c_str(), code);
  } else {
    Log(kQemLogDebug, nullptr, "Failed to set value %s for key [%s] in hive [%s] in %s : %d",
        value.c_str(), key.c_str(), hive.c_str(), kCacheWord, code);
  }
  return PCDTranslateCacheCode(code);
}

// With the master missing (PCFNotFound) the write goes to the cache. With the master there but
// unreadable, the open code is answered and the cache is left alone.
int32_t _QemPCDService::SetValueForKeyInSubDomain(const std::string& value,
                                                  const std::string& key,
                                                  const std::string& hive, PCDStore store) {
  if (!IsKnownStore(store)) return kPCDBadArgument;
  if (store == PCDStoreMaster) {
    if (PCF* master = OpenMaster()) return MasterSetValue(master, value, key, hive);
    if (MasterIsUnreadable()) {
      Log(kQemLogDebug, nullptr, "Failed to set value %s for key [%s] in hive [%s] in %s : %d",
          value.c_str(), key.c_str(), hive.c_str(), kMasterWord, masterOpenCode);
      return PCDTranslateMasterCode(masterOpenCode);
    }
  }
  return CacheSetValue(OpenCache(), value, key, hive);
}

int32_t _QemPCDService::SetValueForKeyInSubDomain(const std::string& value,
                                                  const std::string& key,
                                                  const std::string& hiveBase,
                                                  const PCDHiveQualifier& hiveQualifier,
                                                  PCDStore store) {
  return SetValueForKeyInSubDomain(value, key, PCDCompositeName(hiveBase, hiveQualifier.text),
                                   store);
}

int32_t _QemPCDService::SetValueForKeyInSubDomain(const std::string& value,
                                                  const std::string& keyBase,
                                                  const PCDKeyQualifier& keyQualifier,
                                                  const std::string& hive, PCDStore store) {
  return SetValueForKeyInSubDomain(value, PCDCompositeName(keyBase, keyQualifier.text), hive,
                                   store);
}

int32_t _QemPCDService::SetValueForKeyInSubDomain(const std::string& value,
                                                  const std::string& keyBase,
                                                  const PCDKeyQualifier& keyQualifier,
                                                  const std::string& hiveBase,
                                                  const PCDHiveQualifier& hiveQualifier,
                                                  PCDStore store) {
  return SetValueForKeyInSubDomain(value, PCDCompositeName(keyBase, keyQualifier.text),
                                   PCDCompositeName(hiveBase, hiveQualifier.text), store);
}

// --- Removals ---

int32_t _QemPCDService::RemoveKeyInSubDomain(const std::string& key, const std::string& hive,
                                             PCDStore store) {
  // Unlike reads and writes, a master removal never falls back to the cache.
  if (!IsKnownStore(store)) return kPCDBadArgument;
  if (store == PCDStoreMaster) {
    // No fall-back: without a master the entry point answers 4 for the missing object.
    PCF* master = OpenMaster();
    int32_t code = PCFRemoveKeyInSubDomain(master, key.c_str(), hive.c_str());
    if (code == PCFSuccess) {
      // The key is gone from memory only; a failed commit is answered, not hidden.
      code = PCFSave(master);
      if (code != PCFSuccess) {
        Log(kQemLogWarning, nullptr, "Failed to commit PCF in RemoveKeyInSubDomain");
      }
    } else if (code == 1) {
      Log(kQemLogWarning, nullptr, "Failed to remove key [%s] in hive [%s]: %d", key.c_str(),
          hive.c_str(), code);
    } else {
      Log(kQemLogWarning, nullptr, "Failed to remove key [%s] in hive [%s] from %s : %d",
          key.c_str(), hive.c_str(), kMasterWord, code);
    }
    return PCDTranslateMasterCode(code);
  }
  // Unlike the master path, a cache removal takes storeLock and keeps it through the removal and
  // the sync.
  SLCache* cache = OpenCache();
  StoreLockHolder hold(storeLock);
  int32_t code = SLCacheRemoveKey(cache, hive.c_str(), key.c_str());
  if (code == kSLCacheOk) {
    code = SLCacheSync(cache);
    if (code == kSLCacheSyncFailed) {
      Log(kQemLogWarning, nullptr, "Failed to remove key [%s] in hive [%s]: %d", key.c_str(),
          hive.c_str(), code);
    }
  } else if (code == kSLCacheNoElement) {
    Log(kQemLogWarning, nullptr, "Failed to remove key [%s] in hive [%s]: %d", key.c_str(),
        hive.c_str(), code);
  } else {
    Log(kQemLogWarning, nullptr, "Failed to remove key [%s] in hive [%s]from %s : %d",
        key.c_str(), hive.c_str(), kCacheWord, code);
  }
  return PCDTranslateCacheCode(code);
}

int32_t _QemPCDService::RemoveKeyInSubDomain(const std::string& keyBase,
                                             const PCDKeyQualifier& keyQualifier,
                                             const std::string& hive, PCDStore store) {
  return RemoveKeyInSubDomain(PCDCompositeName(keyBase, keyQualifier.text), hive, store);
}

int32_t _QemPCDService::RemoveKeyInSubDomain(const std::string& key,
                                             const std::string& hiveBase,
                                             const PCDHiveQualifier& hiveQualifier,
                                             PCDStore store) {
  return RemoveKeyInSubDomain(key, PCDCompositeName(hiveBase, hiveQualifier.text), store);
}

int32_t _QemPCDService::RemoveKeyInSubDomain(const std::string& keyBase,
                                             const PCDKeyQualifier& keyQualifier,
                                             const std::string& hiveBase,
                                             const PCDHiveQualifier& hiveQualifier,
                                             PCDStore store) {
  return RemoveKeyInSubDomain(PCDCompositeName(keyBase, keyQualifier.text),
                              PCDCompositeName(hiveBase, hiveQualifier.text), store);
}

// Empties a hive in the chosen store and then saves the master or syncs the cache; the master path
// has no fall-back either.
int32_t _QemPCDService::RemoveAllKeysInSubDomain(const std::string& hive, PCDStore store) {
  if (!IsKnownStore(store)) return kPCDBadArgument;
  if (store == PCDStoreMaster) {
    PCF* master = OpenMaster();
    int32_t code = PCFRemoveAllKeysInSubDomain(master, hive.c_str());
    if (code == PCFSuccess) {
      // As for a single key: the hive is gone from memory only, so the commit's code counts.
      code = PCFSave(master);
      if (code != PCFSuccess) {
        Log(kQemLogWarning, nullptr, "Failed to commit PCF during RemoveAllKeysInSubDomain");
      }
    } else {
      Log(kQemLogWarning, nullptr, "Failed to remove all keys in hive [%s] : %d", hive.c_str(),
          code);
    }
    return PCDTranslateMasterCode(code);
  }
  SLCache* cache = OpenCache();
  StoreLockHolder hold(storeLock);
  // Removes the whole sub-domain. The sync runs only after a successful removal, and its code
  // becomes the answer.
  int32_t code = SLCacheRemoveSubDomain(cache, hive.c_str());
  if (code != kSLCacheOk) {
    Log(kQemLogWarning, nullptr, "Failed to remove all keys in hive [%s] : %d", hive.c_str(),
        code);
  } else {
    code = SLCacheSync(cache);
    if (code == kSLCacheSyncFailed) {
      Log(kQemLogWarning, nullptr, "Failed to remove all keys in hive [%s]: %d", hive.c_str(),
          code);
    }
  }
  return PCDTranslateCacheCode(code);
}

// --- Listings ---

namespace {

// Replaces out with the PCF list's texts in their order, a null item becoming an empty string. On
// a failed listing, out is left untouched and the translated code is answered.
int32_t CopyMasterList(int32_t code, PCFStringList* list, std::vector<std::string>& out) {
  if (code != PCFSuccess) return PCDTranslateMasterCode(code);
  std::vector<std::string> names;
  const size_t count = PCFStringListCount(list);
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char* item = PCFStringListItem(list, i);
    names.emplace_back(item ? item : "");
  }
  out.swap(names);
  return kPCDOk;
}

}  // namespace

// Appends a zero-terminated array from the cache and releases it; runs under storeLock.
int32_t _QemPCDService::CacheList(int32_t status, char** array, std::vector<std::string>& out) {
  // Appends, unlike CopyMasterList, which replaces. Items are copied only on success, and the
  // array must end with a null entry.
  if (status == kSLCacheOk && array != nullptr) {
    for (char** item = array; *item != nullptr; ++item) out.emplace_back(*item);
  }
  // Frees the array whatever the status, through cacheStore rather than a passed-in cache.
  if (array != nullptr) SLCacheFreeStringArray(cacheStore, &array);
  return PCDTranslateCacheCode(status);
}

// A master listing replaces keys, while a cache listing (also used when the master cannot be
// opened) appends to what keys holds.
int32_t _QemPCDService::GetKeysInSubDomain(std::vector<std::string>& keys,
                                           const std::string& hive, PCDStore store) {
  if (!IsKnownStore(store)) return kPCDBadArgument;
  if (store == PCDStoreMaster) {
    if (PCF* master = OpenMaster()) {
      PCFStringList* raw = nullptr;
      const int32_t created = PCFStringListCreate(&raw);
      // Takes ownership before checking the creation code, so the list is destroyed on every
      // return, including a failed creation.
      PCFStringListPtr list(raw);
      if (created != PCFSuccess) return PCDTranslateMasterCode(created);
      return CopyMasterList(PCFGetKeysInSubDomain(master, list.get(), hive.c_str()), list.get(),
                            keys);
    }
  }
  // Reached for the cache store and when the master cannot be opened; the listing and the freeing
  // both happen under storeLock.
  SLCache* cache = OpenCache();
  StoreLockHolder hold(storeLock);
  char** array = nullptr;
  const int32_t code = SLCacheGetKeyList(cache, hive.c_str(), &array);
  return CacheList(code, array, keys);
}

int32_t _QemPCDService::GetKeysInSubDomain(std::vector<std::string>& keys,
                                           const std::string& hiveBase,
                                           const PCDHiveQualifier& hiveQualifier,
                                           PCDStore store) {
  return GetKeysInSubDomain(keys, PCDCompositeName(hiveBase, hiveQualifier.text), store);
}

// Same routing as GetKeysInSubDomain: the master replaces hives, the cache appends to it.
int32_t _QemPCDService::GetSubDomains(std::vector<std::string>& hives, PCDStore store) {
  if (!IsKnownStore(store)) return kPCDBadArgument;
  if (store == PCDStoreMaster) {
    if (PCF* master = OpenMaster()) {
      PCFStringList* raw = nullptr;
      const int32_t created = PCFStringListCreate(&raw);
      PCFStringListPtr list(raw);
      if (created != PCFSuccess) return PCDTranslateMasterCode(created);
      return CopyMasterList(PCFGetSubDomains(master, list.get()), list.get(), hives);
    }
  }
  SLCache* cache = OpenCache();
  StoreLockHolder hold(storeLock);
  char** array = nullptr;
  const int32_t code = SLCacheGetSubDomains(cache, &array);
  return CacheList(code, array, hives);
}

// Answers kPCDMasterMissing without a master, then the code of a failed key listing. The key
// listing answers 0 with an empty list for a payload PCF cannot load, so an absent hive can still
// reach the flag check.
int32_t _QemPCDService::CheckSubDomainInMaster(const std::string& hive) {
  if (OpenMaster() == nullptr) return kPCDMasterMissing;
  std::vector<std::string> keys;
  const int32_t listed = GetKeysInSubDomain(keys, hive, PCDStoreMaster);
  if (listed != kPCDOk) {
    Log(kQemLogDebug, nullptr, "No hive [%s] in master", hive.c_str());
    return listed;
  }
  // Opens the already open store again, which may also load a newly set master name.
  PCF* master = OpenMaster();
  // PCFIsFlagSet answers 0 when some loaded section took its code from its default entry. Such a
  // master reports kPCDNoValue for every hive asked about.
  if (master != nullptr && PCFIsFlagSet(master) == PCFSuccess) {
    Log(kQemLogDebug, nullptr, "No hive [%s] in master", hive.c_str());
    return kPCDNoValue;
  }
  return kPCDOk;
}
