#include "cache/front/front.h"

#include <tinyxml.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "cache/document/compact_ids.h"
#include "cache/document/report.h"
#include "util/xml_nesting.h"

namespace {

std::atomic<bool> g_fast_paths{true};

// What this object keeps of documents between synchronisations: a few, each small, so that a
// process writing a sub-domain key after key reads and parses its text once.
constexpr size_t kKeptDocuments = 8;
constexpr size_t kKeptTextLimit = 64 * 1024;

// Whether the tree that printed `text` reads back from it as it is, so that it may stand in for
// a parse of the text.
bool ReadsBackAsPrinted(const std::string& text) {
  bool readsBack = false;
  return text.size() <= kKeptTextLimit && SLCacheIsPlainCompact(text, &readsBack) && readsBack;
}

// Whether the tree holds nothing but the meta node: a document with no sub-domain left.
bool OnlyMetaRemains(const SLCacheDoc& document) {
  if (document.rootElement == nullptr) return false;
  for (const TiXmlElement* child = document.rootElement->FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    const char* id = child->Attribute("id");
    if (id == nullptr || std::strcmp(id, kSLCacheMetaId) != 0) return false;
  }
  return true;
}

// The meta node and the seal node share the id space of sub-domains. A sub-domain with either id
// would be the document's own bookkeeping: its keys rewritten at every synchronisation (a value
// written to it would be lost with success answered) and its removal fatal to the document.
bool RefusedAsReserved(const char* subDomain) {
  if (std::strcmp(subDomain, kSLCacheMetaId) != 0 && std::strcmp(subDomain, kSLCacheSealNodeId) != 0)
    return false;
  SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain <%s> is reserved.",
                subDomain);
  return true;
}

}  // namespace

SLCache::SLCache() = default;

void SLCache::SetFastPaths(bool on) { g_fast_paths = on; }

void SLCache::keepDocument(std::unique_ptr<SLCacheDoc> document) {
  SLCacheStore::releaseDocFile(document.get());
  document->forgetChanges();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->fileName == document->fileName) {
      kept.erase(it);
      break;
    }
  }
  if (kept.size() >= kKeptDocuments) kept.erase(kept.begin());
  KeptDocument entry;
  entry.fileName = document->fileName;
  entry.document = std::move(document);
  kept.push_back(std::move(entry));
}

std::unique_ptr<SLCacheDoc> SLCache::takeKeptDocument(const std::string& fileName) {
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->fileName == fileName) {
      std::unique_ptr<SLCacheDoc> document = std::move(it->document);
      kept.erase(it);
      return document;
    }
  }
  return nullptr;
}

SLCache::~SLCache() {
  for (auto& entry : documents) {
    if (entry.second) SLCacheStore::releaseDocFile(entry.second.get());
  }
}

SLCacheStatus SLCache::getDocument(const char* subDomain, SLCacheDoc** document) {
  if (subDomain != nullptr) {
    auto found = documents.find(subDomain);
    if (found != documents.end()) {
      *document = found->second.get();
      return kSLCacheOk;
    }
  }
  return loadDocument(subDomain, document);
}

SLCacheStatus SLCache::loadDocument(const char* subDomain, SLCacheDoc** document) {
  if (subDomain == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "Could not get encrypted cache doc file name <%s>.", "");
    return kSLCacheNullArgument;
  }
  std::string fileName;
  SLCacheStatus result = SLCacheStore::subDomainToFileName(subDomain, &fileName);
  if (result != kSLCacheOk) {
    SLCacheReport(kSLCacheReportInfo, "Could not get encrypted cache doc file name <%s>.",
                  subDomain);
    return result;
  }
  std::string text;
  SLCacheSealOutcome seal = SLCacheSealOutcome::kMatched;
  // A tree kept from this object's last synchronisation of the document stands in for a parse
  // while the file holds the very bytes it was written or read as.
  std::unique_ptr<SLCacheDoc> kept = takeKeptDocument(fileName);
  SLCacheStoredBytes bytes;
  SLCacheStoredPrint keptPrint;
  if (kept) {
    keptPrint = kept->stored();
    bytes.known = &keptPrint;
  }
  result = store.readCacheDocReference(fileName, &text, nullptr, false, &seal, &bytes);
  if (result != kSLCacheOk) return result;
  if (bytes.matched && g_fast_paths) {
    SLCacheDoc* cached = kept.get();
    documents[subDomain] = std::move(kept);
    *document = cached;
    return kSLCacheOk;
  }
  std::unique_ptr<SLCacheDoc> loaded(new (std::nothrow) SLCacheDoc(kSLCacheDocUnchanged));
  if (!loaded) {
    SLCacheReport(kSLCacheReportInfo, "Failed to Allocate Memory");
    return kSLCacheOutOfMemory;
  }
  result = loaded->initWithXMLString(text, subDomain, fileName.c_str());
  // A text that does not parse, or whose seal is wrong, may be a rewrite cut short by a power
  // cut: it is looked at again under the exclusive lock, with its side copy.
  if (result == kSLCacheParseFailed || seal == SLCacheSealOutcome::kMismatched) {
    if (RefusedForDepthOnly(text)) return kSLCacheParseFailed;
    return recoverDocument(subDomain, fileName, document);
  }
  if (result != kSLCacheOk) return result;
  if (g_fast_paths && seal == SLCacheSealOutcome::kMatched) loaded->setStored(bytes.read);
  SLCacheDoc* cached = loaded.get();
  documents[subDomain] = std::move(loaded);
  *document = cached;
  return kSLCacheOk;
}

bool SLCache::RefusedForDepthOnly(const std::string& text) {
  // The parser would recurse too deep for the stack, so the text is never parsed; that alone
  // does not make it damaged, and it stays where it is.
  return XmlNestsDeeperThan(text, kSLCacheMaxNesting, XmlScanEncoding::kUnknown);
}

SLCacheStatus SLCache::recoverDocument(const char* subDomain, const std::string& fileName,
                                       SLCacheDoc** document) {
  SLCacheDoc holder(kSLCacheDocUnchanged);
  holder.name = subDomain;
  std::string text;
  SLCacheSealOutcome seal = SLCacheSealOutcome::kMatched;
  const SLCacheStatus read = store.readCacheDocReference(fileName, &text, &holder, false, &seal);
  if (read != kSLCacheOk) {
    SLCacheStore::releaseDocFile(&holder);
    // Gone or emptied meanwhile: there is no document. Otherwise the file cannot be examined
    // and is left alone.
    if (read == kSLCacheNoDocument || read == kSLCacheFileReadFailed) return read;
    return kSLCacheParseFailed;
  }
  std::unique_ptr<SLCacheDoc> loaded(new (std::nothrow) SLCacheDoc(kSLCacheDocUnchanged));
  if (!loaded) {
    SLCacheStore::releaseDocFile(&holder);
    SLCacheReport(kSLCacheReportInfo, "Failed to Allocate Memory");
    return kSLCacheOutOfMemory;
  }
  SLCacheStatus result = loaded->initWithXMLString(text, subDomain, fileName.c_str());
  const bool damaged = result == kSLCacheParseFailed || seal == SLCacheSealOutcome::kMismatched;
  if (damaged && !(result == kSLCacheParseFailed && RefusedForDepthOnly(text))) {
    std::string sideText;
    std::unique_ptr<SLCacheDoc> fromSide(new (std::nothrow) SLCacheDoc(kSLCacheDocUnchanged));
    if (fromSide && store.readSideCopy(fileName, &sideText) == kSLCacheOk &&
        fromSide->initWithXMLString(sideText, subDomain, fileName.c_str()) == kSLCacheOk) {
      // The document's last rewrite was cut short: its text is the side copy's. A failure to
      // write it back is reported by the store; the side copy then stays for the next reader.
      store.restoreFromSideCopy(&holder, fileName, sideText);
      loaded = std::move(fromSide);
      result = kSLCacheOk;
    } else if (result == kSLCacheParseFailed) {
      // Nothing to recover it from: the text is kept aside as evidence, and the sub-domain
      // starts afresh.
      store.moveAside(&holder, fileName);
      return kSLCacheParseFailed;
    }
    // A wrong seal on a text that parses, with no side copy: used as read, as ever.
  }
  SLCacheStore::releaseDocFile(&holder);
  if (result != kSLCacheOk) return result;
  SLCacheDoc* cached = loaded.get();
  documents[subDomain] = std::move(loaded);
  *document = cached;
  return kSLCacheOk;
}

SLCacheStatus SLCache::createDocument(const char* subDomain,
                                      std::unique_ptr<SLCacheDoc>* document) {
  if (subDomain == nullptr) {
    SLCacheReport(kSLCacheReportError, "ERROR:Could not get mangled cache doc file name <%s>.",
                  "");
    return kSLCacheNullArgument;
  }
  std::string fileName;
  SLCacheStatus result = SLCacheStore::subDomainToFileName(subDomain, &fileName);
  if (result != kSLCacheOk) {
    SLCacheReport(kSLCacheReportError, "ERROR:Could not get mangled cache doc file name <%s>.",
                  subDomain);
    return result;
  }
  std::unique_ptr<SLCacheDoc> created(new (std::nothrow) SLCacheDoc(kSLCacheDocNew));
  if (!created) {
    SLCacheReport(kSLCacheReportError, "ERROR:Failed to Allocate Memory");
    return kSLCacheOutOfMemory;
  }
  result = created->initNewDocument(subDomain, fileName.c_str());
  if (result != kSLCacheOk) {
    SLCacheReport(kSLCacheReportError, "ERROR:Could not initNewDocument SubDomain <%s>.",
                  subDomain);
    return result;
  }
  created->status = kSLCacheDocAdded;
  *document = std::move(created);
  return kSLCacheOk;
}

SLCacheStatus SLCache::setKey(const char* subDomain, const char* key, const char* value) {
  if (subDomain == nullptr || key == nullptr || value == nullptr) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or key or value is null.");
    return kSLCacheNullArgument;
  }
  if (*subDomain == '\0' || *key == '\0') {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or key is empty.");
    return kSLCacheBadArgument;
  }
  if (RefusedAsReserved(subDomain)) return kSLCacheBadArgument;
  SLCacheDoc* document = nullptr;
  std::unique_ptr<SLCacheDoc> created;
  SLCacheStatus result = getDocument(subDomain, &document);
  if (result == kSLCacheNoDocument) {
    result = createDocument(subDomain, &created);
    document = created.get();
  }
  if (result != kSLCacheOk) return result;
  if (document == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "Got NULL slcDocument-[%s]", subDomain);
    return kSLCacheNoElement;
  }
  // The map entry is made before the value is set, so that caching the new document cannot
  // fail after it.
  if (created) documents.emplace(subDomain, nullptr);
  result = document->setValueForKey(subDomain, key, value);
  if (created) {
    if (result == kSLCacheOk)
      documents[subDomain] = std::move(created);
    else
      documents.erase(subDomain);
  }
  return result;
}

SLCacheStatus SLCache::getKey(const char* subDomain, const char* key, const char** outValue) {
  if (subDomain == nullptr || key == nullptr || outValue == nullptr) {
    SLCacheReport(kSLCacheReportWarning,
                  "Warn:Invalid argument subdomain or key or outValue is null.");
    return kSLCacheNullArgument;
  }
  if (*subDomain == '\0' || *key == '\0') {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or key is empty.");
    return kSLCacheBadArgument;
  }
  SLCacheDoc* document = nullptr;
  SLCacheStatus result = getDocument(subDomain, &document);
  if (result != kSLCacheOk) return result;
  if (document == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "Got NULL slcDocument-[%s]", subDomain);
    return kSLCacheNoElement;
  }
  if (document->status == kSLCacheDocRemove) return kSLCacheNotFound;
  return document->getValueForKey(subDomain, key, outValue);
}

SLCacheStatus SLCache::getKeyList(const char* subDomain, char*** OutKeyList) {
  if (subDomain == nullptr || OutKeyList == nullptr) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or OutKeyList is null.");
    return kSLCacheNullArgument;
  }
  if (*subDomain == '\0') {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain is empty.");
    return kSLCacheBadArgument;
  }
  SLCacheDoc* document = nullptr;
  SLCacheStatus result = getDocument(subDomain, &document);
  if (result != kSLCacheOk) return result;
  if (document == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "Got NULL slcDocument-[%s]", subDomain);
    return kSLCacheNoElement;
  }
  if (document->status == kSLCacheDocRemove) return kSLCacheNotFound;
  return document->getKeysInSubDomain(subDomain, OutKeyList);
}

SLCacheStatus SLCache::removeSubDomain(const char* subDomain) {
  if (subDomain == nullptr) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or key or value is null.");
    return kSLCacheNullArgument;
  }
  if (*subDomain == '\0') {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain is NULL or empty.");
    return kSLCacheBadArgument;
  }
  if (RefusedAsReserved(subDomain)) return kSLCacheBadArgument;
  SLCacheDoc* document = nullptr;
  SLCacheStatus result = getDocument(subDomain, &document);
  if (result != kSLCacheOk) return result;
  if (document == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "Got NULL slcDocument-[%s]", subDomain);
    return kSLCacheNoElement;
  }
  return document->removeSubDomain(subDomain);
}

SLCacheStatus SLCache::removeKey(const char* subDomain, const char* key) {
  if (subDomain == nullptr || key == nullptr) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or key is null.");
    return kSLCacheNullArgument;
  }
  if (*subDomain == '\0' || *key == '\0') {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain is empty.");
    return kSLCacheBadArgument;
  }
  if (RefusedAsReserved(subDomain)) return kSLCacheBadArgument;
  SLCacheDoc* document = nullptr;
  SLCacheStatus result = getDocument(subDomain, &document);
  if (result != kSLCacheOk) {
    SLCacheReport(kSLCacheReportInfo, "Failed to generate cache document <%s>.", subDomain);
    return result;
  }
  if (document == nullptr) {
    SLCacheReport(kSLCacheReportInfo, "Got NULL slcDocument");
    return kSLCacheNoElement;
  }
  if (document->status == kSLCacheDocRemove) return kSLCacheNotFound;
  return document->removeKeyInSubDomain(subDomain, key);
}

SLCacheStatus SLCache::getSubDomains(char*** outSubDomainStrList) {
  if (outSubDomainStrList == nullptr) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Invalid argument subdomain or key or value is null.");
    return kSLCacheNullArgument;
  }
  std::vector<std::string> fileNames;
  SLCacheStatus result = store.listCacheFiles(&fileNames);
  if (result != kSLCacheOk) {
    SLCacheReport(kSLCacheReportInfo, "Failed to get cache documents from slstore.");
    return result;
  }
  std::set<std::string> names;
  for (const std::string& fileName : fileNames) {
    if (fileName.size() <= 4 || fileName.compare(fileName.size() - 4, 4, ".slc") != 0) continue;
    std::string subDomain;
    if (SLCacheStore::fileNameToSubDomain(fileName, &subDomain) != kSLCacheOk) {
      SLCacheReport(kSLCacheReportWarning, "Warn:Found a document which is not created by slcache :%s",
                    fileName.c_str());
      continue;
    }
    auto cached = documents.find(subDomain);
    if (cached != documents.end() && cached->second &&
        cached->second->status == kSLCacheDocRemove)
      continue;
    if (subDomain == kSLCacheFeaturesName) continue;
    std::string text;
    const SLCacheStatus read = store.readCacheDocReference(fileName, &text, nullptr);
    if (read != kSLCacheOk) {
      SLCacheReport(kSLCacheReportWarning,
                    "Warn:Found a document which couldn't be decoded by slcache :%s - "
                    "SLCacheStatus code:%d",
                    fileName.c_str(), read);
      continue;
    }
    // A text in the compact form that this cache prints needs no tree; any other goes to the
    // parser.
    if (SLCacheReadCompactIds(text, &names)) continue;
    if (XmlNestsDeeperThan(text, kSLCacheMaxNesting, XmlScanEncoding::kUnknown)) {
      SLCacheReport(kSLCacheReportWarning, "Warn:Failed to parse the slc document content:%s",
                    fileName.c_str());
      continue;
    }
    TiXmlDocument parsed;
    try {
      parsed.Parse(XmlParserInput(text).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    } catch (...) {
      SLCacheReport(kSLCacheReportWarning,
                    "Warn:Got exception file parsing the file content- ignoring:%s",
                    fileName.c_str());
      continue;
    }
    if (parsed.Error()) {
      SLCacheReport(kSLCacheReportWarning, "Warn:Failed to parse the slc document content:%s",
                    fileName.c_str());
      continue;
    }
    if (getSubDomainIds(parsed.RootElement(), &names) != kSLCacheOk)
      SLCacheReport(kSLCacheReportWarning, "Warn:Failed to get sub domains from document:%s",
                    fileName.c_str());
  }
  SLCacheDoc* features = nullptr;
  if (getDocument(kSLCacheFeaturesName, &features) == kSLCacheOk && features != nullptr) {
    if (features->rootElement == nullptr)
      SLCacheReport(kSLCacheReportInfo, "Invalid document rootElement is null.");
    else
      getSubDomainIds(features->rootElement, &names);
  }
  for (const auto& entry : documents) {
    const SLCacheDoc* document = entry.second.get();
    if (document == nullptr ||
        (document->status != kSLCacheDocNew && document->status != kSLCacheDocAdded))
      continue;
    if (document->rootElement == nullptr)
      SLCacheReport(kSLCacheReportInfo, "Invalid document rootElement is null.");
    else
      getSubDomainIds(document->rootElement, &names);
  }
  names.erase(kSLCacheMetaId);
  names.erase(kSLCacheSealNodeId);

  char** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
  if (list == nullptr) {
    SLCacheReport(kSLCacheReportWarning, "Warn:Failed to allocate memory for outSubDomainStrList");
    return kSLCacheOutOfMemory;
  }
  size_t index = 0;
  for (const std::string& name : names) {
    char* copy = SLCacheCopyString(name.c_str());
    if (copy == nullptr) {
      SLCacheFreeStringList(list);  // zero-filled past the copies made
      SLCacheReport(kSLCacheReportInfo, "Failed to allocate memory for outSubDomainStr");
      return kSLCacheOutOfMemory;
    }
    list[index++] = copy;
  }
  *outSubDomainStrList = list;
  return kSLCacheOk;
}

// Carries one changed document to the store. The stored file is opened (and created, unless
// the document is being removed) and exclusively locked before its content is read; the lock
// is held through the merge until the merged text is written or the file deleted.
SLCacheStatus SLCache::syncDocument(SLCacheDoc* document, std::unique_ptr<SLCacheDoc>* written,
                                     bool* keptCached) {
  const char* name = document->name.c_str();
  const bool removing = document->status == kSLCacheDocRemove;
  if (removing)
    SLCacheReport(kSLCacheReportInfo, "SLC DOCUMENT WITH STATUS 'Remove'-(%s).", name);
  else
    SLCacheReport(kSLCacheReportInfo, "slc document found with status Added/Updated - [%s].",
                  name);
  // A second pass follows only when a damaged text was moved aside: the file is then made
  // afresh and, when still nobody else has written it, takes the cached document itself.
  for (int pass = 0; pass < 2; ++pass) {
    const bool afterMoveAside = pass == 1;
    std::string stored;
    SLCacheSealOutcome seal = SLCacheSealOutcome::kMatched;
    // When the changes replay in place, a file still holding the text this tree was read from
    // needs no merge: the merge would build this very tree.
    SLCacheStoredBytes bytes;
    const SLCacheStoredPrint print = document->stored();
    if (g_fast_paths && !afterMoveAside && document->changesReplayInPlace()) {
      bytes.known = &print;
      bytes.requireCompact = true;
    }
    SLCacheStatus result = store.readCacheDocReference(document->fileName, &stored, document,
                                                       !removing || afterMoveAside, &seal, &bytes);
    if (result == kSLCacheOk && bytes.matched) {
      // The merge would stamp the tree it rebuilds; the cached tree is stamped in its place.
      result = document->setTimeStamp(SLCacheCurrentTime());
      if (result != kSLCacheOk) {
        SLCacheReport(kSLCacheReportError,
                      "ERROR:Failed to reset the slc document time for the modified document %s.",
                      name);
        return result;
      }
      return writeChosen(document, removing, document, nullptr, written, keptCached);
    }
    const bool empty = result == kSLCacheNoDocument && document->lockedFile.file;
    if (empty) {
      if (removing && OnlyMetaRemains(*document)) {
        // Nothing left to write, and the damaged text is aside: the removal is done.
        SLCacheReport(kSLCacheReportInfo, "Remove status:%d.", kSLCacheOk);
        return store.deleteHeldDocFile(document, document->fileName);
      }
      stored = kSLCacheEmptyTemplate;  // an empty file, now locked: start from the template
    } else if (result != kSLCacheOk) {
      if (removing) {
        SLCacheReport(kSLCacheReportInfo, "Remove status:%d.", result);
      } else {
        SLCacheReport(kSLCacheReportWarning,
                      "Warn:Could not load and get data from SLCDocument with SubDomain <%s>.",
                      name);
      }
      return result;
    }
    std::unique_ptr<SLCacheDoc> working(new (std::nothrow) SLCacheDoc(kSLCacheDocUnchanged));
    if (!working) {
      SLCacheReport(kSLCacheReportWarning, "Warn:Failed to Allocate Memory in syncToFile.");
      return kSLCacheNoMemoryForObject;
    }
    working->name = document->name;  // the file attributes of a write follow the name
    result = working->initWithXMLStringAndMergeCachedDoc(stored, name, document->fileName.c_str(),
                                                         document);
    if (result == kSLCacheParseFailed || seal == SLCacheSealOutcome::kMismatched) {
      // The stored text is damaged, perhaps by a rewrite that a power cut stopped: its side
      // copy holds the text that rewrite was writing, and the changes are merged into that.
      std::string sideText;
      if (!(result == kSLCacheParseFailed && RefusedForDepthOnly(stored)) &&
          store.readSideCopy(document->fileName, &sideText) == kSLCacheOk) {
        std::unique_ptr<SLCacheDoc> recovered(new (std::nothrow)
                                                  SLCacheDoc(kSLCacheDocUnchanged));
        if (!recovered) return kSLCacheNoMemoryForObject;
        recovered->name = document->name;
        if (recovered->initWithXMLStringAndMergeCachedDoc(
                sideText, name, document->fileName.c_str(), document) == kSLCacheOk) {
          // The side copy's text goes back first: the write below makes a new side copy, and
          // until then the old one must stay whole.
          const SLCacheStatus restored =
              store.restoreFromSideCopy(document, document->fileName, sideText);
          if (restored != kSLCacheOk) return restored;
          working = std::move(recovered);
          result = kSLCacheOk;
        }
      }
    }
    SLCacheDoc* chosen = working.get();
    if (result == kSLCacheParseFailed) {
      SLCacheReport(kSLCacheReportWarning,
                    "Warn:Document in the store is corrupted <%s>. Writing the cached doc into "
                    "the store.",
                    name);
      if (RefusedForDepthOnly(stored) || afterMoveAside ||
          !store.moveAside(document, document->fileName)) {
        // Too deep to parse is not damage, and what could not be moved aside stays: the
        // change is not written.
        return kSLCacheParseFailed;
      }
      continue;
    } else if (result != kSLCacheOk) {
      SLCacheReport(kSLCacheReportWarning,
                    "Warn:Could not initWithXMLStringAndMergeCachedDoc SubDomain <%s>.", name);
      return result;
    }
    if (afterMoveAside && empty) chosen = document;  // nobody wrote since: the cached document
    return writeChosen(document, removing, chosen, &working, written, keptCached);
  }
  return kSLCacheParseFailed;
}

SLCacheStatus SLCache::writeChosen(SLCacheDoc* document, bool removing, SLCacheDoc* chosen,
                                    std::unique_ptr<SLCacheDoc>* merged,
                                    std::unique_ptr<SLCacheDoc>* written, bool* keptCached) {
  if (removing && OnlyMetaRemains(*chosen)) {
    // Nothing but the meta node is left, even after what other processes stored: the file
    // goes.
    const SLCacheStatus result = store.deleteHeldDocFile(document, document->fileName);
    SLCacheReport(kSLCacheReportInfo, "Remove status:%d.", result);
    return result;
  }
  std::string text;
  SLCacheStatus result = SLCachePrintCompact(chosen->xmlDocument.get(), &text);
  if (result != kSLCacheOk) return result;
  std::string sealed;
  result = store.createCacheDocReference(document, document->fileName, text, &sealed);
  if (removing) SLCacheReport(kSLCacheReportInfo, "Remove status:%d.", result);
  if (result != kSLCacheOk || !g_fast_paths || !ReadsBackAsPrinted(text)) return result;
  // The tree reads as the text now stored: it is kept for the next load.
  SLCacheStoredPrint print = SLCachePrintOf(sealed.data(), sealed.size());
  print.compact = true;  // ReadsBackAsPrinted checked the form
  chosen->setStored(print);
  if (merged && chosen == merged->get()) {
    chosen->fileName = document->fileName;
    *written = std::move(*merged);
  } else {
    *keptCached = true;
  }
  return result;
}

SLCacheStatus SLCache::syncToFile() {
  SLCacheStatus overall = kSLCacheOk;
  for (auto& entry : documents) {
    SLCacheDoc* document = entry.second.get();
    if (document == nullptr) continue;
    SLCacheStatus result = kSLCacheOk;
    std::unique_ptr<SLCacheDoc> written;
    bool keptCached = false;
    switch (document->status) {
      case kSLCacheDocUnchanged:
        // Read and not changed: the tree is still what its stored text parses to.
        keptCached = g_fast_paths && document->stored().length != 0 &&
                     document->stored().length <= kKeptTextLimit;
        break;
      case kSLCacheDocNew:
        break;
      case kSLCacheDocAdded:
      case kSLCacheDocUpdated:
      case kSLCacheDocRemove:
        try {
          result = syncDocument(document, &written, &keptCached);
        } catch (const std::bad_alloc&) {
          result = kSLCacheOutOfMemory;
        }
        break;
      default:
        SLCacheReport(kSLCacheReportWarning, "Warn:Ignoring slc document (%s) with Invalid STATUS:%d.",
                      entry.first.c_str(), document->status);
        break;
    }
    SLCacheStore::releaseDocFile(document);
    if (result != kSLCacheOk) {
      overall = kSLCacheSyncFailed;
    } else {
      try {
        if (written)
          keepDocument(std::move(written));
        else if (keptCached)
          keepDocument(std::move(entry.second));
      } catch (const std::bad_alloc&) {
        // Kept only to save a parse: nothing is lost without it.
      }
    }
  }
  documents.clear();
  return overall;
}
