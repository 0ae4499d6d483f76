/*
 * Classifies the cache folder's file names and reads each document into a DocumentReading: the
 * store's shared-lock read returns the text and its seal outcome, then the text is parsed here
 * with TinyXML. CacheReader's constructor prepares the store and fixes the folder path that
 * PathOf, ListFiles and every read then rely on. ReadDocument runs the steps in order (stat,
 * sealed read, parse), and any failing step leaves the later fields at their defaults. Damage then
 * turns the first failing step into one short message.
 */
#include "qemcfg/cache_reading.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

#include "cache/document/document.h"
#include "cache/document/seal.h"
#include "platform/platform.h"
#include "qemcfg/lock_wait.h"
#include "util/xml_nesting.h"

namespace qemcfg {
namespace {

constexpr char kDocumentExtension[] = ".slc";
// A moved-aside name is a document name, this infix, then a suffix; ClassifyFileName looks for the
// last occurrence of the infix.
constexpr char kMovedAsideInfix[] = ".bad-";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Any outcome outside the three cases falls through the switch to kUnknown.
SealState FromOutcome(SLCacheSealOutcome outcome) {
  switch (outcome) {
    case SLCacheSealOutcome::kMatched: return SealState::kValid;
    case SLCacheSealOutcome::kMissing: return SealState::kMissing;
    case SLCacheSealOutcome::kMismatched: return SealState::kMismatch;
  }
  return SealState::kUnknown;
}

}  // namespace

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kDocument: return "document";
    case FileKind::kBadName: return "undecodable-name";
    case FileKind::kSideCopy: return "side-copy";
    case FileKind::kMovedAside: return "moved-aside";
    case FileKind::kStray: return "stray";
  }
  return "stray";
}

const char* SealStateName(SealState state) {
  switch (state) {
    case SealState::kValid: return "valid";
    case SealState::kMismatch: return "mismatch";
    case SealState::kMissing: return "missing";
    case SealState::kUnknown: return "unknown";
  }
  return "unknown";
}

// The checks follow the reading steps, so the earliest failure wins. A failed read hides the parse
// and seal fields, which were never set, and a parse failure is reported before a bad seal. For
// example, readCode kSLCacheNoDocument with size 0 gives "empty file".
std::string DocumentReading::Damage() const {
  if (readCode == kSLCacheNoDocument) return size == 0 ? "empty file" : "no document";
  if (lockNotGranted) return "locked by another process for longer than the wait";
  if (readCode != kSLCacheOk) return "unreadable (code " + std::to_string(readCode) + ")";
  if (tooDeep) return "nested too deeply to parse";
  if (parseCode == kSLCacheParseFailed) return "does not parse";
  if (parseCode == kSLCacheNotFound) return "no meta node";
  if (parseCode == kSLCacheBadTimeStamp) return "bad meta time stamp";
  if (parseCode != kSLCacheOk) return "cannot be loaded (code " + std::to_string(parseCode) + ")";
  if (seal == SealState::kMismatch) return "seal does not match the text, or is misplaced";
  if (seal == SealState::kMissing) return "seal missing";
  return "";
}

// The side suffix is whatever the store appends to an empty name, and it is tested first, so a
// side copy of a document never counts as a document. For example, "abc.slc.bad-1" splits at the
// last ".bad-" into document "abc.slc".
CacheFile ClassifyFileName(const std::string& fileName) {
  CacheFile file;
  file.fileName = fileName;
  std::string document;
  const std::string sideSuffix = SLCacheSideCopyName("");
  if (EndsWith(fileName, sideSuffix)) {
    document = fileName.substr(0, fileName.size() - sideSuffix.size());
    file.kind = FileKind::kSideCopy;
  } else if (const size_t bad = fileName.rfind(kMovedAsideInfix);
             bad != std::string::npos && EndsWith(fileName.substr(0, bad), kDocumentExtension)) {
    document = fileName.substr(0, bad);
    file.kind = FileKind::kMovedAside;
  } else if (EndsWith(fileName, kDocumentExtension)) {
    file.kind = SLCacheStore::fileNameToSubDomain(fileName, &file.subDomain) == kSLCacheOk
                    ? FileKind::kDocument
                    : FileKind::kBadName;
    return file;
  } else {
    file.kind = FileKind::kStray;
    return file;
  }
  // A side or moved-aside file whose remaining name is not a decodable document name falls back to
  // stray, with no sub-domain.
  if (!EndsWith(document, kDocumentExtension) ||
      SLCacheStore::fileNameToSubDomain(document, &file.subDomain) != kSLCacheOk) {
    file.kind = FileKind::kStray;
    file.subDomain.clear();
    return file;
  }
  file.document = document;
  return file;
}

std::string DocumentFileName(const std::string& subDomain) {
  std::string fileName;
  // Callers must treat the empty result as a name the store cannot map.
  if (SLCacheStore::subDomainToFileName(subDomain.c_str(), &fileName) != kSLCacheOk) return "";
  return fileName;
}

void ParseDocumentText(const std::string& text, DocumentReading* reading) {
  // The depth scan runs before TinyXML sees the text, and a text that is too deep is recorded as a
  // parse failure.
  if (XmlNestsDeeperThan(text, kXmlMaxNesting, XmlScanEncoding::kUnknown)) {
    reading->tooDeep = true;
    reading->parseCode = kSLCacheParseFailed;
    return;
  }
  SLCacheDoc document(kSLCacheDocUnchanged);
  const std::string& name = reading->subDomain;
  reading->parseCode =
      document.initWithXMLString(text, name.c_str(), reading->fileName.c_str());
  // On a parse failure the time stamp, version, node ids and keys keep their defaults.
  if (reading->parseCode != kSLCacheOk) return;
  reading->timeStamp = document.timeStamp;
  // The version as stored: the parse upgrades a version 1 text in memory.
  if (TiXmlElement* meta = findElementById(document.rootElement, kSLCacheMetaId)) {
    if (TiXmlElement* version = findElementById(meta, kSLCacheVersionKey)) {
      const TiXmlNode* first = version->FirstChild();
      if (first != nullptr && first->ToText() != nullptr) reading->version = first->Value();
    }
  }
  for (const TiXmlElement* node = document.rootElement->FirstChildElement(); node;
       node = node->NextSiblingElement()) {
    const char* id = node->Attribute("id");
    // Nodes without an id are skipped, and repeated ids are kept in document order.
    if (id == nullptr || std::strcmp(id, kSLCacheMetaId) == 0 ||
        std::strcmp(id, kSLCacheSealNodeId) == 0)
      continue;
    reading->nodeIds.push_back(id);
  }
  // The values a reader of this sub-domain sees: the first node with its id, and in it the
  // first key element with each id.
  TiXmlElement* own = findElementById(document.rootElement, name.c_str());
  if (own == nullptr) return;
  reading->hasOwnNode = true;
  for (const TiXmlElement* key = own->FirstChildElement(); key; key = key->NextSiblingElement()) {
    const char* id = key->Attribute("id");
    if (id == nullptr) continue;
    // Only the first key element with a given id is kept, matching what a reader sees. A key with
    // no text as its first child gets an empty value.
    if (std::any_of(reading->keys.begin(), reading->keys.end(),
                    [id](const auto& entry) { return entry.first == id; }))
      continue;
    const TiXmlNode* first = key->FirstChild();
    reading->keys.emplace_back(id, first != nullptr && first->ToText() != nullptr
                                       ? std::string(first->Value())
                                       : std::string());
  }
  // Ids are already unique, so the pairs sort by id in std::string byte order.
  std::sort(reading->keys.begin(), reading->keys.end());
}

CacheReader::CacheReader() {
  // prepare runs before the folder path is taken, and PathOf depends on that path.
  store_.prepare();
  store_.getCacheFolderPath(&folder_);
}

std::string CacheReader::PathOf(const std::string& fileName) const {
  return folder_ + platform::kPathSeparator + fileName;
}

SLCacheStatus CacheReader::ListFiles(std::vector<CacheFile>* files) {
  // A missing folder comes back as the store's own code before any listing is tried.
  const SLCacheStatus check = store_.checkCacheStore();
  if (check != kSLCacheOk) return check;
  // Every name of the folder, side copies and moved-aside files included, which the store's
  // own listing may pass over.
  std::vector<platform::FolderEntry> entries;
  bool startFailed = false;
  const int error = platform::ListFolder(folder_, &entries, &startFailed);
  // A listing that starts and then reports no more files counts as complete. Only a failed start
  // or any other error fails.
  if (error != 0 && (startFailed || error != platform::kErrorNoMoreFiles))
    return kSLCacheStoreNotListed;
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : entries) {
    // Subfolders and the dot entries are dropped, and the names are then sorted so the order of
    // the files is stable.
    if (!entry.is_folder && entry.name != "." && entry.name != "..") names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files->push_back(ClassifyFileName(name));
  return kSLCacheOk;
}

SLCacheStatus CacheReader::ReadSealed(const std::string& fileName, std::string* text,
                                      SealState* seal) {
  // The outcome is used only when the read succeeds; a failed read reports the seal as kUnknown.
  SLCacheSealOutcome outcome = SLCacheSealOutcome::kMismatched;
  const SLCacheStatus read = store_.readDocFile(PathOf(fileName), text, nullptr, true, &outcome);
  *seal = read == kSLCacheOk ? FromOutcome(outcome) : SealState::kUnknown;
  return read;
}

SLCacheStatus CacheReader::ReadForUpdate(const std::string& fileName, SLCacheDoc* holder,
                                         bool create, std::string* text, SealState* seal) {
  SLCacheSealOutcome outcome = SLCacheSealOutcome::kMismatched;
  const SLCacheStatus read =
      store_.readCacheDocReference(fileName, text, holder, create, &outcome);
  *seal = read == kSLCacheOk ? FromOutcome(outcome) : SealState::kUnknown;
  return read;
}

DocumentReading CacheReader::ReadDocument(const std::string& fileName,
                                          const std::string& subDomain) {
  DocumentReading reading;
  reading.fileName = fileName;
  reading.subDomain = subDomain;
  platform::FileFacts facts;
  // A path that cannot be stat'ed is reported as kSLCacheNoDocument with size 0, without any read.
  if (platform::StatPath(PathOf(fileName), &facts) != 0) {
    reading.readCode = kSLCacheNoDocument;
    return reading;
  }
  reading.size = facts.size;
  // A non-regular entry, such as a folder, is reported as a read failure without being opened.
  if (!facts.is_regular) {
    reading.readCode = kSLCacheFileReadFailed;
    return reading;
  }
  reading.readCode = ReadSealed(fileName, &reading.text, &reading.seal);
  reading.lockNotGranted =
      reading.readCode == kSLCacheFileReadFailed && LockWaitRanOut(fileName);
  if (reading.readCode != kSLCacheOk) return reading;
  ParseDocumentText(reading.text, &reading);
  return reading;
}

}  // namespace qemcfg
