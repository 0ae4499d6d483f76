#include "qemcfg/cache_reading.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

#include "cache/document/document.h"
#include "cache/document/report.h"
#include "cache/document/seal.h"
#include "platform/platform.h"
#include "util/xml_nesting.h"

namespace qemcfg {
namespace {

constexpr char kDocumentExtension[] = ".slc";
constexpr char kSideSuffix[] = ".side";
constexpr char kMovedAsideInfix[] = ".bad-";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The seal check only reports what it finds; these are the reports that tell a text whose seal
// is not valid, collected while one read runs.
struct SealReports {
  bool mismatch = false;
  bool missing = false;
  bool misplaced = false;
};
SealReports* g_collecting = nullptr;

int CollectSealReport(int /*level*/, const char* text) {
  if (g_collecting == nullptr || text == nullptr) return 0;
  if (std::strstr(text, "Signature verification failed") != nullptr) g_collecting->mismatch = true;
  if (std::strstr(text, "Couldn't found signature tag") != nullptr) g_collecting->missing = true;
  if (std::strstr(text, "Improper slc file") != nullptr) g_collecting->misplaced = true;
  return 0;
}

// Installs the collector for the length of one read, and puts the previous hook back.
class SealReportScope {
 public:
  explicit SealReportScope(SealReports* reports) : previous_(SLCacheReportHook) {
    g_collecting = reports;
    SLCacheReportHook = CollectSealReport;
  }
  ~SealReportScope() {
    SLCacheReportHook = previous_;
    g_collecting = nullptr;
  }

 private:
  SLCacheReportFunction previous_;
};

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
    case SealState::kMisplaced: return "misplaced";
    case SealState::kUnknown: return "unknown";
  }
  return "unknown";
}

std::string DocumentReading::Damage() const {
  if (readCode == kSLCacheNoDocument) return size == 0 ? "empty file" : "no document";
  if (readCode != kSLCacheOk) return "unreadable (code " + std::to_string(readCode) + ")";
  if (tooDeep) return "nested too deeply to parse";
  if (parseCode == kSLCacheParseFailed) return "does not parse";
  if (parseCode == kSLCacheNotFound) return "no meta node";
  if (parseCode == kSLCacheBadTimeStamp) return "bad meta time stamp";
  if (parseCode != kSLCacheOk) return "cannot be loaded (code " + std::to_string(parseCode) + ")";
  if (seal == SealState::kMismatch) return "seal does not match the text";
  if (seal == SealState::kMissing) return "seal missing";
  if (seal == SealState::kMisplaced) return "seal misplaced";
  return "";
}

CacheFile ClassifyFileName(const std::string& fileName) {
  CacheFile file;
  file.fileName = fileName;
  std::string document;
  if (EndsWith(fileName, kSideSuffix)) {
    document = fileName.substr(0, fileName.size() - (sizeof kSideSuffix - 1));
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
  if (SLCacheStore::subDomainToFileName(subDomain.c_str(), &fileName) != kSLCacheOk) return "";
  return fileName;
}

void ParseDocumentText(const std::string& text, DocumentReading* reading) {
  if (XmlNestsDeeperThan(text, kXmlMaxNesting, XmlScanEncoding::kUnknown)) {
    reading->tooDeep = true;
    reading->parseCode = kSLCacheParseFailed;
    return;
  }
  SLCacheDoc document(kSLCacheDocUnchanged);
  const std::string& name = reading->subDomain;
  reading->parseCode =
      document.initWithXMLString(text, name.c_str(), reading->fileName.c_str());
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
    if (std::any_of(reading->keys.begin(), reading->keys.end(),
                    [id](const auto& entry) { return entry.first == id; }))
      continue;
    const TiXmlNode* first = key->FirstChild();
    reading->keys.emplace_back(id, first != nullptr && first->ToText() != nullptr
                                       ? std::string(first->Value())
                                       : std::string());
  }
  std::sort(reading->keys.begin(), reading->keys.end());
}

CacheReader::CacheReader() {
  store_.prepare();
  store_.getCacheFolderPath(&folder_);
}

std::string CacheReader::PathOf(const std::string& fileName) const {
  return folder_ + platform::kPathSeparator + fileName;
}

SLCacheStatus CacheReader::ListFiles(std::vector<CacheFile>* files) {
  const SLCacheStatus check = store_.checkCacheStore();
  if (check != kSLCacheOk) return check;
  // Every name of the folder, side copies and moved-aside files included, which the store's
  // own listing may pass over.
  std::vector<platform::FolderEntry> entries;
  bool startFailed = false;
  const int error = platform::ListFolder(folder_, &entries, &startFailed);
  if (error != 0 && (startFailed || error != platform::kErrorNoMoreFiles))
    return kSLCacheStoreNotListed;
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : entries) {
    if (!entry.is_folder && entry.name != "." && entry.name != "..") names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files->push_back(ClassifyFileName(name));
  return kSLCacheOk;
}

SLCacheStatus CacheReader::ReadSealed(const std::string& fileName, std::string* text,
                                      SealState* seal) {
  SealReports reports;
  SLCacheStatus read;
  {
    SealReportScope scope(&reports);
    read = store_.readDocFile(PathOf(fileName), text, nullptr);
  }
  if (read != kSLCacheOk) {
    *seal = SealState::kUnknown;
  } else if (reports.missing) {
    *seal = SealState::kMissing;
  } else if (reports.misplaced) {
    *seal = SealState::kMisplaced;
  } else if (reports.mismatch) {
    *seal = SealState::kMismatch;
  } else {
    *seal = SealState::kValid;
  }
  return read;
}

SLCacheStatus CacheReader::ReadForUpdate(const std::string& fileName, SLCacheDoc* holder,
                                         bool create, std::string* text, SealState* seal) {
  SealReports reports;
  SLCacheStatus read;
  {
    SealReportScope scope(&reports);
    read = store_.readCacheDocReference(fileName, text, holder, create);
  }
  *seal = read != kSLCacheOk  ? SealState::kUnknown
          : reports.missing   ? SealState::kMissing
          : reports.misplaced ? SealState::kMisplaced
          : reports.mismatch  ? SealState::kMismatch
                              : SealState::kValid;
  return read;
}

DocumentReading CacheReader::ReadDocument(const std::string& fileName,
                                          const std::string& subDomain) {
  DocumentReading reading;
  reading.fileName = fileName;
  reading.subDomain = subDomain;
  platform::FileFacts facts;
  if (platform::StatPath(PathOf(fileName), &facts) != 0) {
    reading.readCode = kSLCacheNoDocument;
    return reading;
  }
  reading.size = facts.size;
  if (!facts.is_regular) {
    reading.readCode = kSLCacheFileReadFailed;
    return reading;
  }
  reading.readCode = ReadSealed(fileName, &reading.text, &reading.seal);
  if (reading.readCode != kSLCacheOk) return reading;
  ParseDocumentText(reading.text, &reading);
  return reading;
}

}  // namespace qemcfg
