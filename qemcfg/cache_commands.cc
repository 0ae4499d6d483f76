/*
 * Carries out the cache-store commands and turns each outcome into an exit code. The read commands
 * (list, get, keys, show, verify, export and watch) go through a CacheReader that parses documents
 * into DocumentReading values. The set, unset, rm and import commands write through a Front around
 * the SLCache calls, while repair calls the store directly while holding the document through
 * ReadForUpdate. Before any write the document is read first, and a damaged or unreadable one
 * stops the command, so the front never sees it. Results go to the context as a JSON record with a
 * text line, and problems go as error lines carrying a status.
 */
#include "qemcfg/cache_commands.h"

#include <chrono>
#include <ctime>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "cache/document/document.h"
#include "cache/front/front.h"
#include "platform/platform.h"
#include "qemcfg/bundle.h"
#include "qemcfg/cache_reading.h"
#include "qemcfg/lock_wait.h"
#include "qemcfg/qemcfg_run.h"

namespace qemcfg {
namespace {

using nlohmann::json;

// Values keep '=', '[', ']' and '#' as they are, while names escape them, as in the bundle format.
std::string Escaped(const std::string& text) { return EscapeText(text, false); }
std::string EscapedName(const std::string& text) { return EscapeText(text, true); }

// A time that gmtime cannot convert leaves `broken` all zero, and that is what gets formatted. 32
// bytes hold the 20 characters of a four-digit year with room to spare.
std::string UtcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm broken{};
  if (const std::tm* utc = std::gmtime(&t)) broken = *utc;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
  return text;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The store must be there before anything is read: 0, or the exit code after an error line.
int CheckStore(CommandContext& context, CacheReader& reader) {
  // An empty folder means the location itself is unknown; it is reported with the store-missing
  // status.
  if (reader.folder().empty()) {
    context.Error("", "", "the cache folder cannot be determined", kSLCacheStoreMissing);
    return kQemcfgUnavailable;
  }
  const SLCacheStatus status = reader.store().checkCacheStore();
  if (status == kSLCacheOk) return kQemcfgDone;
  context.Error("", reader.folder(), "the cache store is not available", status);
  return kQemcfgUnavailable;
}

// The files of the cache folder, once the store is there: 0, or the exit code after an error
// line.
int ListStore(CommandContext& context, CacheReader& reader, std::vector<CacheFile>* files) {
  if (const int exit = CheckStore(context, reader)) return exit;
  // The status is tested as a truth value: any non-zero status counts as a listing failure.
  if (const SLCacheStatus listed = reader.ListFiles(files)) {
    context.Error("", reader.folder(), "the cache folder cannot be listed", listed);
    return kQemcfgUnavailable;
  }
  return kQemcfgDone;
}

// The file name of a sub-domain given on the command line, or the usage exit after an error.
bool FileNameOf(CommandContext& context, const std::string& subDomain, std::string* fileName) {
  *fileName = DocumentFileName(subDomain);
  // An empty file name means DocumentFileName cannot encode the name. The two reserved ids belong
  // to the store's own records, and ParseBundle refuses them too.
  if (!fileName->empty() && subDomain != kSLCacheMetaId && subDomain != kSLCacheSealNodeId)
    return true;
  context.Error(subDomain, "", "not a sub-domain name the store can hold");
  return false;
}

// Reads one sub-domain's document for a command that needs its values. 0 with a sound
// reading; otherwise the exit code, after an error line: 1 no such document, 3 unreadable,
// 4 damaged.
int ReadSound(CommandContext& context, CacheReader& reader, const std::string& subDomain,
              DocumentReading* reading) {
  std::string fileName;
  if (!FileNameOf(context, subDomain, &fileName)) return kQemcfgUsage;
  if (const int exit = CheckStore(context, reader)) return exit;
  *reading = reader.ReadDocument(fileName, subDomain);
  // A sound file holding no node of its own sub-domain is reported just like a missing one;
  // ListCommand hides such files as well.
  if (reading->readCode == kSLCacheNoDocument || (reading->Sound() && !reading->hasOwnNode)) {
    context.Error(subDomain, fileName, "no such sub-domain", kSLCacheNotFound);
    return kQemcfgNotFound;
  }
  if (!reading->Readable()) {
    // When the lock was not granted, Damage() carries the text that explains it.
    context.Error(subDomain, fileName,
                  reading->lockNotGranted ? reading->Damage() : "the document cannot be read",
                  reading->readCode);
    return kQemcfgUnavailable;
  }
  if (!reading->Sound()) {
    context.Error(subDomain, fileName,
                  "damaged document: " + reading->Damage() + " (see verify and repair)",
                  reading->parseCode);
    return kQemcfgDamage;
  }
  return kQemcfgDone;
}

// The key count is given only for a sound document; for a damaged one the state field holds the
// damage text instead.
json DocumentRecord(const DocumentReading& reading) {
  json record = {{"sub_domain", reading.subDomain},
                 {"file", reading.fileName},
                 {"size", reading.size},
                 {"seal", SealStateName(reading.seal)},
                 {"state", reading.Sound() ? "sound" : reading.Damage()}};
  if (reading.Sound()) record["key_count"] = reading.keys.size();
  return record;
}

// Every sound document's values, by sub-domain, and what could not be read.
struct Snapshot {
  BundleData data;
  std::map<std::string, std::string> files;     // sub-domain -> file name
  std::vector<DocumentReading> damaged;         // readable files that are not sound
  std::vector<DocumentReading> unreadable;      // files that could not be read
  std::vector<std::pair<std::string, std::string>> emptyValues;  // (sub-domain, key)
};

// Documents that fail to read or parse are kept aside rather than dropped, so callers can report
// them or refuse to write over them.
void TakeSnapshot(CacheReader& reader, const std::vector<CacheFile>& files,
                  const std::vector<std::string>& globs, Snapshot* snapshot) {
  for (const CacheFile& file : files) {
    if (file.kind != FileKind::kDocument || !MatchesAny(globs, file.subDomain)) continue;
    DocumentReading reading = reader.ReadDocument(file.fileName, file.subDomain);
    if (reading.readCode == kSLCacheNoDocument) continue;  // empty or gone: no document
    if (!reading.Readable()) {
      snapshot->unreadable.push_back(std::move(reading));
      continue;
    }
    if (!reading.Sound()) {
      snapshot->damaged.push_back(std::move(reading));
      continue;
    }
    // A sound document with no node of its own adds nothing, as in ListCommand.
    if (!reading.hasOwnNode) continue;
    snapshot->files[file.subDomain] = file.fileName;
    auto& keys = snapshot->data[file.subDomain];
    for (const auto& entry : reading.keys) {
      // Empty values are listed apart because a bundle cannot carry them: ParseBundle refuses
      // "key=".
      if (entry.second.empty()) {
        snapshot->emptyValues.emplace_back(file.subDomain, entry.first);
        continue;
      }
      keys[entry.first] = entry.second;
    }
    // A sub-domain left with no keys is dropped, so WriteBundle never writes an empty section that
    // ParseBundle would refuse; its entry in `files` stays.
    if (keys.empty()) snapshot->data.erase(file.subDomain);
  }
}

// A cache front for the writes of one command.
class Front {
 public:
  // The creation status is kept for the caller to check; the front is used only when that status
  // is kSLCacheOk.
  Front() { created_ = SLCacheCreate(nullptr, &cache_); }
  ~Front() { SLCacheDestroy(cache_, 0); }
  // Copying is disabled, so SLCacheDestroy runs once for each front.
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  SLCacheStatus created() const { return created_; }
  SLCache* get() { return cache_; }

 private:
  SLCache* cache_ = nullptr;
  SLCacheStatus created_ = kSLCacheFailure;
};

// The exit code of a failed write: the store could not be reached, or the write failed.
int WriteFailureExit(SLCacheStatus code) {
  // A lock wait that ran out means the store could not be reached, whatever status the write
  // returned.
  if (LockWaitRanOut()) return kQemcfgUnavailable;
  switch (code) {
    case kSLCacheStoreMissing:
    case kSLCacheStoreNotWritable:
    case kSLCacheFolderNotCreated:
    case kSLCacheFileReadFailed:
    case kSLCacheFileUnreadable:
      return kQemcfgUnavailable;
    // Any other status means the write itself went wrong after the store was reached.
    default:
      return kQemcfgPartialWrite;
  }
}

// Before a write through the front: a damaged document is refused rather than handed to the
// front, which would discard it. 0 to go on, else the exit code after an error line; `exists`
// tells whether the sub-domain has a sound document, `reading` holds it.
int LookBeforeWrite(CommandContext& context, CacheReader& reader, const std::string& subDomain,
                    const std::string& fileName, DocumentReading* reading) {
  // With no store yet there is nothing that could be damaged, and `reading` is left as it was
  // given.
  if (reader.folder().empty() || reader.store().checkCacheStore() == kSLCacheStoreMissing)
    return kQemcfgDone;  // the first write creates the folder
  *reading = reader.ReadDocument(fileName, subDomain);
  if (reading->readCode == kSLCacheNoDocument) return kQemcfgDone;
  if (!reading->Readable()) {
    context.Error(subDomain, fileName, "the document cannot be read", reading->readCode);
    return kQemcfgUnavailable;
  }
  if (!reading->Sound()) {
    context.Error(subDomain, fileName,
                  "damaged document: " + reading->Damage() +
                      "; nothing written (repair it first, see verify)",
                  reading->parseCode);
    return kQemcfgDamage;
  }
  return kQemcfgDone;
}

}  // namespace

int ListCommand(CommandContext& context, bool withKeys, const std::vector<std::string>& globs) {
  CacheReader reader;
  std::vector<CacheFile> files;
  if (const int exit = ListStore(context, reader, &files)) return exit;
  // Collecting first and printing afterwards orders the output by sub-domain name, whatever order
  // ListFiles gave.
  std::map<std::string, DocumentReading> readings;  // byte order of the sub-domain names
  for (const CacheFile& file : files) {
    if (file.kind != FileKind::kDocument || !MatchesAny(globs, file.subDomain)) continue;
    DocumentReading reading = reader.ReadDocument(file.fileName, file.subDomain);
    if (reading.readCode == kSLCacheNoDocument) continue;
    if (reading.Sound() && !reading.hasOwnNode) continue;
    readings[file.subDomain] = std::move(reading);
  }
  for (const auto& entry : readings) {
    const DocumentReading& reading = entry.second;
    json record = DocumentRecord(reading);
    // Fields are tab-separated: name, file, key count ("-" for a damaged document, which is still
    // listed), seal, then the damage text if there is any. With keys, each key follows on its own
    // indented line.
    std::string text = EscapedName(reading.subDomain) + "\t" + reading.fileName + "\t";
    const size_t count = reading.keys.size();
    text += reading.Sound() ? std::to_string(count) + (count == 1 ? " key" : " keys") : "-";
    text += "\tseal " + std::string(SealStateName(reading.seal));
    if (!reading.Sound()) text += "\tDAMAGED: " + reading.Damage();
    if (withKeys && reading.Sound()) {
      json keys = json::array();
      for (const auto& key : reading.keys) {
        keys.push_back(key.first);
        text += "\n\t" + EscapedName(key.first);
      }
      record["keys"] = keys;
    }
    context.Emit(record, text, reading.subDomain);
  }
  return kQemcfgDone;
}

int GetCommand(CommandContext& context, const std::string& subDomain, const std::string& key) {
  CacheReader reader;
  DocumentReading reading;
  if (const int exit = ReadSound(context, reader, subDomain, &reading)) return exit;
  // The text line carries the raw value, unescaped, so a value holding a newline spans several
  // lines.
  for (const auto& entry : reading.keys) {
    if (entry.first != key) continue;
    json record = {{"sub_domain", subDomain},
                   {"file", reading.fileName},
                   {"key", key},
                   {"value", entry.second}};
    context.Emit(record, entry.second, entry.second);
    return kQemcfgDone;
  }
  context.Error(subDomain, reading.fileName, "no key \"" + EscapedName(key) + "\"",
                kSLCacheNotFound);
  return kQemcfgNotFound;
}

int KeysCommand(CommandContext& context, const std::string& subDomain) {
  CacheReader reader;
  DocumentReading reading;
  if (const int exit = ReadSound(context, reader, subDomain, &reading)) return exit;
  for (const auto& entry : reading.keys) {
    json record = {{"sub_domain", subDomain}, {"file", reading.fileName}, {"key", entry.first}};
    context.Emit(record, EscapedName(entry.first), entry.first);
  }
  return kQemcfgDone;
}

int ShowCommand(CommandContext& context, const std::string& subDomain, bool asXml) {
  CacheReader reader;
  std::string fileName;
  if (!FileNameOf(context, subDomain, &fileName)) return kQemcfgUsage;
  if (const int exit = CheckStore(context, reader)) return exit;
  // Shown even when damaged: seeing what is wrong is the point.
  DocumentReading reading = reader.ReadDocument(fileName, subDomain);
  if (reading.readCode == kSLCacheNoDocument) {
    context.Error(subDomain, fileName, "no such sub-domain", kSLCacheNotFound);
    return kQemcfgNotFound;
  }
  if (!reading.Readable()) {
    context.Error(subDomain, fileName, "the document cannot be read", reading.readCode);
    return kQemcfgUnavailable;
  }
  json record = DocumentRecord(reading);
  record["version"] = reading.version;
  record["time_stamp"] = reading.timeStamp;
  json values = json::object();
  for (const auto& entry : reading.keys) values[entry.first] = entry.second;
  record["values"] = values;
  if (asXml) record["text"] = reading.text;
  std::string text;
  if (asXml) {
    text = reading.text;
  } else {
    text = "sub-domain: " + EscapedName(subDomain) + "\nfile: " + fileName +
           "\nsize: " + std::to_string(reading.size) + " bytes\nseal: " +
           SealStateName(reading.seal) + "\nstate: " + (reading.Sound() ? "sound" : reading.Damage());
    // These fields are shown whenever parseCode is kSLCacheOk, whether or not the document is
    // sound.
    if (reading.parseCode == kSLCacheOk) {
      text += "\nversion: " + Escaped(reading.version) + "\ntime stamp: " +
              std::to_string(reading.timeStamp) + " (" + UtcTime(reading.timeStamp) + ")";
      text += "\nkeys: " + std::to_string(reading.keys.size());
      for (const auto& entry : reading.keys)
        text += "\n  " + EscapedName(entry.first) + "=" + Escaped(entry.second);
    }
  }
  context.Emit(record, text, asXml ? reading.text : subDomain);
  // The document is shown either way, but a damaged one still gives the damage exit.
  return reading.Sound() ? kQemcfgDone : kQemcfgDamage;
}

int SetCommand(CommandContext& context, const std::string& subDomain, const std::string& key,
               const std::string& value) {
  std::string fileName;
  if (!FileNameOf(context, subDomain, &fileName)) return kQemcfgUsage;
  // These are the same rules ParseBundle applies, so no value can be stored that a bundle cannot
  // carry.
  if (key.empty() || value.empty() || key.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    context.Error(subDomain, fileName, "keys and values are non-empty and hold no NUL byte");
    return kQemcfgUsage;
  }
  CacheReader reader;
  DocumentReading reading;
  // A damaged document is refused before any front is created; with no store yet the command goes
  // straight on.
  if (const int exit = LookBeforeWrite(context, reader, subDomain, fileName, &reading)) return exit;
  Front front;
  if (front.created() != kSLCacheOk) {
    context.Error(subDomain, fileName, "the cache cannot be opened", front.created());
    return kQemcfgUnavailable;
  }
  SLCacheStatus status = SLCacheSetKey(front.get(), subDomain.c_str(), key.c_str(), value.c_str());
  // The sync runs only when the set succeeded. Either failure gives one error line and the exit
  // that WriteFailureExit picks.
  if (status == kSLCacheOk) status = SLCacheSync(front.get());
  if (status != kSLCacheOk) {
    context.Error(subDomain, fileName, "the value was not written", status);
    return WriteFailureExit(status);
  }
  context.Record({{"sub_domain", subDomain}, {"file", fileName}, {"key", key}, {"value", value}});
  return kQemcfgDone;
}

namespace {

// unset and rm: the sub-domain (and key) must exist in a sound document first.
int RemoveThroughFront(CommandContext& context, const std::string& subDomain,
                       const std::string* key) {
  CacheReader reader;
  DocumentReading reading;
  if (const int exit = ReadSound(context, reader, subDomain, &reading)) return exit;
  // A null key means rm of the whole sub-domain; otherwise the key must already be in the sound
  // reading.
  if (key != nullptr) {
    bool found = false;
    for (const auto& entry : reading.keys) found = found || entry.first == *key;
    if (!found) {
      context.Error(subDomain, reading.fileName, "no key \"" + EscapedName(*key) + "\"",
                    kSLCacheNotFound);
      return kQemcfgNotFound;
    }
  }
  Front front;
  if (front.created() != kSLCacheOk) {
    context.Error(subDomain, reading.fileName, "the cache cannot be opened", front.created());
    return kQemcfgUnavailable;
  }
  SLCacheStatus status = key != nullptr
                             ? SLCacheRemoveKey(front.get(), subDomain.c_str(), key->c_str())
                             : SLCacheRemoveSubDomain(front.get(), subDomain.c_str());
  // These statuses are checked before the sync, so a race with another remover gives the not-found
  // exit rather than a write failure.
  if (status == kSLCacheNotFound || status == kSLCacheNoDocument) {
    // Removed by another process since the look.
    context.Error(subDomain, reading.fileName, "no longer there", status);
    return kQemcfgNotFound;
  }
  if (status == kSLCacheOk) status = SLCacheSync(front.get());
  if (status != kSLCacheOk) {
    context.Error(subDomain, reading.fileName, "the removal was not written", status);
    return WriteFailureExit(status);
  }
  json record = {{"sub_domain", subDomain}, {"file", reading.fileName}, {"removed", true}};
  if (key != nullptr) record["key"] = *key;
  context.Record(record);
  return kQemcfgDone;
}

}  // namespace

int UnsetCommand(CommandContext& context, const std::string& subDomain, const std::string& key) {
  return RemoveThroughFront(context, subDomain, &key);
}

int RemoveCommand(CommandContext& context, const std::string& subDomain) {
  return RemoveThroughFront(context, subDomain, nullptr);
}

int VerifyCommand(CommandContext& context, const std::vector<std::string>& subDomains) {
  CacheReader reader;
  std::vector<CacheFile> files;
  if (const int exit = ListStore(context, reader, &files)) return exit;
  const std::set<std::string> wanted(subDomains.begin(), subDomains.end());
  auto selected = [&](const CacheFile& file) {
    // With no names given, every file is checked, strays included. With names given, a file that
    // has no sub-domain is never selected.
    return wanted.empty() || (!file.subDomain.empty() && wanted.count(file.subDomain) != 0);
  };
  size_t checked = 0, damaged = 0, notices = 0, locked = 0;
  auto report = [&](const CacheFile& file, bool damage, const std::string& problem) {
    json record = {{"file", file.fileName},
                   {"kind", FileKindName(file.kind)},
                   {"severity", damage ? "damage" : "notice"},
                   {"problem", problem}};
    if (!file.subDomain.empty()) record["sub_domain"] = file.subDomain;
    std::string text = std::string(damage ? "DAMAGE" : "notice") + "\t" + file.fileName + "\t" +
                       (file.subDomain.empty() ? "-" : EscapedName(file.subDomain)) + "\t" +
                       problem;
    context.Emit(record, text, file.fileName);
    (damage ? damaged : notices) += 1;
  };

  // Which files hold each node id: a sub-domain held twice is read from one file and merged
  // into another.
  std::map<std::string, std::vector<std::string>> holders;
  // This set is built from every document in the folder, not just the selected ones, so a node of
  // another sub-domain is judged against the whole store.
  std::set<std::string> present;
  for (const CacheFile& file : files) {
    if (file.kind == FileKind::kDocument) present.insert(file.subDomain);
  }
  for (const CacheFile& file : files) {
    if (!selected(file)) continue;
    ++checked;
    switch (file.kind) {
      // Odd files are only notices and never lead to the damage exit.
      case FileKind::kBadName:
        report(file, false, "a .slc file whose name does not decode to a sub-domain; the cache "
                            "ignores it");
        break;
      case FileKind::kStray:
        report(file, false, "not a file of the cache store");
        break;
      case FileKind::kMovedAside:
        report(file, false, "a damaged document moved aside and kept as evidence");
        break;
      case FileKind::kSideCopy: {
        std::string text;
        SealState seal = SealState::kUnknown;
        const SLCacheStatus read = reader.ReadSealed(file.fileName, &text, &seal);
        DocumentReading parsed;
        parsed.subDomain = file.subDomain;
        parsed.fileName = file.document;
        if (read == kSLCacheNoDocument) {
          // Empty: the side copy that stays between writes, holding nothing.
          --checked;
          break;
        }
        if (read == kSLCacheOk) ParseDocumentText(text, &parsed);
        // A complete copy needs all three: a clean read, a valid seal and text that parses. Either
        // way, a side copy is only a notice.
        const bool complete =
            read == kSLCacheOk && seal == SealState::kValid && parsed.parseCode == kSLCacheOk;
        report(file, false,
               std::string("side copy of ") + file.document +
                   (complete ? " (complete: a rewrite was interrupted or is under way; "
                               "repair --restore-side puts it in place)"
                             : " (incomplete: the rewrite did not finish writing it)"));
        break;
      }
      case FileKind::kDocument: {
        DocumentReading reading = reader.ReadDocument(file.fileName, file.subDomain);
        // Both conditions must hold. A NoDocument reading that still has bytes falls through to
        // the checks below.
        if (reading.readCode == kSLCacheNoDocument && reading.size == 0) {
          report(file, false, "empty file, left by a writer that was stopped; readers take it "
                              "as no document and the next write fills it");
          break;
        }
        // Files that could not be locked are counted apart; when no damage is found they make the
        // exit unavailable rather than done.
        if (reading.lockNotGranted) {
          ++locked;
          report(file, false, "not checked: " + reading.Damage());
          break;
        }
        // This check comes before soundness, so an oversized file gets its size in the report.
        if (reading.size > kSLCacheMaxDocumentSize) {
          report(file, true, "larger than the store reads (" + std::to_string(reading.size) +
                                 " bytes)");
          break;
        }
        if (!reading.Sound()) {
          report(file, true, reading.Damage());
          break;
        }
        // This is only a notice, and checking goes on: the file's node ids are still examined.
        if (!reading.hasOwnNode)
          report(file, false, "holds no node of its own sub-domain");
        std::set<std::string> seen;
        for (const std::string& id : reading.nodeIds) {
          holders[id].push_back(file.fileName);
          // A node id held twice in one file is damage. A foreign node whose sub-domain also has
          // its own document is damage too, since two files then hold it. A foreign node with no
          // document elsewhere is only a notice.
          if (!seen.insert(id).second)
            report(file, true, "holds the node \"" + EscapedName(id) + "\" twice");
          else if (id != file.subDomain && present.count(id) != 0)
            report(file, true, "holds the node \"" + EscapedName(id) +
                                   "\", which has a document of its own");
          else if (id != file.subDomain)
            report(file, false, "holds the node \"" + EscapedName(id) + "\" of another sub-domain");
        }
        // Empty values are notices here; export skips them.
        for (const auto& entry : reading.keys) {
          if (entry.second.empty())
            report(file, false, "key \"" + EscapedName(entry.first) + "\" has no value");
        }
        break;
      }
    }
  }
  context.Note(std::to_string(checked) + " files checked: " + std::to_string(damaged) +
               " damaged, " + std::to_string(notices) + " notices");
  // Damage outranks files left unchecked for a lock, and those outrank a clean result.
  if (damaged != 0) return kQemcfgDamage;
  return locked != 0 ? kQemcfgUnavailable : kQemcfgDone;
}

namespace {

// The names of the files a document has been moved aside to.
std::set<std::string> MovedAsideFiles(CacheReader& reader, const std::string& fileName) {
  // Used around a move in RepairCommand: a name in the second set that is not in the first is the
  // file the move created.
  std::vector<CacheFile> files;
  std::set<std::string> names;
  reader.ListFiles(&files);
  for (const CacheFile& file : files) {
    if (file.kind == FileKind::kMovedAside && file.document == fileName) names.insert(file.fileName);
  }
  return names;
}

}  // namespace

int RepairCommand(CommandContext& context, const std::string& subDomain, RepairAction action,
                  bool dryRun) {
  CacheReader reader;
  std::string fileName;
  if (!FileNameOf(context, subDomain, &fileName)) return kQemcfgUsage;
  if (const int exit = CheckStore(context, reader)) return exit;
  // A dry run reports the same lines with "would " in front and changes nothing.
  const std::string prefix = dryRun ? "would " : "";
  auto done = [&](const std::string& what, const std::string& text) {
    context.Emit({{"sub_domain", subDomain},
                  {"file", fileName},
                  {"action", what},
                  {"dry_run", dryRun}},
                 prefix + text, fileName);
  };

  const std::string sideName = SLCacheSideCopyName(fileName);
  std::string sideText;
  // A restore needs a side copy that exists, is not empty, carries a valid seal and parses. All of
  // this is checked before the document is held.
  if (action == RepairAction::kRestoreSide) {
    if (!platform::PathExists(reader.PathOf(sideName))) {
      context.Error(subDomain, fileName, "no side copy " + sideName);
      return kQemcfgNotFound;
    }
    SealState seal = SealState::kUnknown;
    const SLCacheStatus read = reader.ReadSealed(sideName, &sideText, &seal);
    if (read == kSLCacheNoDocument) {
      // An empty side copy is the one kept between writes: it holds nothing to restore.
      context.Error(subDomain, fileName, "no side copy " + sideName + " (it is empty)");
      return kQemcfgNotFound;
    }
    DocumentReading parsed;
    parsed.subDomain = subDomain;
    parsed.fileName = fileName;
    if (read == kSLCacheOk) ParseDocumentText(sideText, &parsed);
    if (read != kSLCacheOk || seal != SealState::kValid || parsed.parseCode != kSLCacheOk) {
      context.Error(subDomain, sideName,
                    "the side copy is incomplete (seal " + std::string(SealStateName(seal)) +
                        "); nothing changed",
                    read != kSLCacheOk ? read : parsed.parseCode);
      return kQemcfgDamage;
    }
  } else if (!platform::PathExists(reader.PathOf(fileName))) {
    context.Error(subDomain, fileName, "no such document", kSLCacheNoDocument);
    return kQemcfgNotFound;
  }

  // The Release guard hands `holder` to releaseDocFile on every return below, whichever action
  // runs.
  SLCacheDoc holder(kSLCacheDocUnchanged);
  holder.name = subDomain;
  struct Release {
    SLCacheDoc* held;
    ~Release() { SLCacheStore::releaseDocFile(held); }
  } release{&holder};
  std::string text;
  SealState seal = SealState::kUnknown;
  // The flag is true only for a restore that will really write. An empty document (NoDocument) is
  // accepted here and left to each action to handle.
  const SLCacheStatus read = reader.ReadForUpdate(
      fileName, &holder, action == RepairAction::kRestoreSide && !dryRun, &text, &seal);
  if (read != kSLCacheOk && read != kSLCacheNoDocument) {
    context.Error(subDomain, fileName, "the document cannot be locked and read", read);
    return kQemcfgUnavailable;
  }

  switch (action) {
    case RepairAction::kReseal: {
      if (read == kSLCacheNoDocument) {
        context.Error(subDomain, fileName, "the file is empty: nothing to seal", read);
        return kQemcfgNotFound;
      }
      DocumentReading parsed;
      parsed.subDomain = subDomain;
      parsed.fileName = fileName;
      ParseDocumentText(text, &parsed);
      // Text that does not parse is refused: a fresh seal over it would make the damage read as
      // sound.
      if (parsed.parseCode != kSLCacheOk) {
        context.Error(subDomain, fileName,
                      "the text does not load as a document (" + parsed.Damage() +
                          "); sealing it would hide the damage: use --restore-side or "
                          "--quarantine",
                      parsed.parseCode);
        return kQemcfgDamage;
      }
      if (seal == SealState::kValid) {
        context.Emit({{"sub_domain", subDomain}, {"file", fileName}, {"action", "none"}},
                     "seal already valid: nothing to do", fileName);
        return kQemcfgDone;
      }
      // The same text is handed back to the store to be written. A dry run skips the write but
      // still reports the reseal.
      if (!dryRun) {
        const SLCacheStatus written = reader.store().createCacheDocReference(&holder, fileName, text);
        if (written != kSLCacheOk) {
          context.Error(subDomain, fileName, "the resealed text was not written", written);
          return WriteFailureExit(written);
        }
      }
      done("reseal", "reseal " + fileName + " (seal was " + SealStateName(seal) +
                         "); its values are now trusted as they stand");
      return kQemcfgDone;
    }
    case RepairAction::kQuarantine: {
      // The name is predicted first, and a dry run reports this guess. After a real move, the name
      // actually created is found by comparing the moved-aside files before and after.
      std::string aside = SLCacheMovedAsideName(fileName, SLCacheCurrentTime(), 1);
      if (!dryRun) {
        const std::set<std::string> before = MovedAsideFiles(reader, fileName);
        if (!reader.store().moveAside(&holder, fileName)) {
          context.Error(subDomain, fileName, "the document could not be moved aside");
          return kQemcfgPartialWrite;
        }
        for (const std::string& name : MovedAsideFiles(reader, fileName))
          if (before.count(name) == 0) aside = name;
      }
      done("quarantine", "move " + fileName + " to " + aside +
                             "; the sub-domain reads as absent until it is written again");
      return kQemcfgDone;
    }
    case RepairAction::kRestoreSide: {
      if (!dryRun) {
        // Read again under the document's lock: the side copy is only touched under it.
        std::string underLock;
        // The side copy is read again now that the document is held, so what gets restored is what
        // the lock protects, not the earlier read.
        SLCacheStatus result = reader.store().readSideCopy(fileName, &underLock);
        if (result == kSLCacheOk)
          result = reader.store().restoreFromSideCopy(&holder, fileName, underLock);
        // NoDocument from either call means another process already put the side copy in place.
        if (result == kSLCacheNoDocument) {
          context.Error(subDomain, fileName, "the side copy is gone: another process put it in place");
          return kQemcfgNotFound;
        }
        if (result != kSLCacheOk) {
          context.Error(subDomain, fileName, "the side copy was not put in place", result);
          return WriteFailureExit(result);
        }
      }
      done("restore-side", "restore " + fileName + " from " + sideName);
      return kQemcfgDone;
    }
  }
  // Reached only for an action value outside the three cases.
  return kQemcfgUsage;
}

int ExportCommand(CommandContext& context, const std::vector<std::string>& globs) {
  CacheReader reader;
  std::vector<CacheFile> files;
  if (const int exit = ListStore(context, reader, &files)) return exit;
  Snapshot snapshot;
  TakeSnapshot(reader, files, globs, &snapshot);
  // The bundle is written and flushed first, so it is complete even when error lines follow;
  // skipped documents are never part of it.
  context.out << WriteBundle(snapshot.data);
  context.out.flush();
  for (const DocumentReading& reading : snapshot.unreadable)
    context.Error(reading.subDomain, reading.fileName,
                  "skipped: " + (reading.lockNotGranted ? reading.Damage()
                                                        : std::string("the document cannot be read")),
                  reading.readCode);
  for (const DocumentReading& reading : snapshot.damaged)
    context.Error(reading.subDomain, reading.fileName, "skipped: " + reading.Damage(),
                  reading.parseCode);
  for (const auto& entry : snapshot.emptyValues)
    context.Error(entry.first, DocumentFileName(entry.first),
                  "skipped key \"" + EscapedName(entry.second) +
                      "\": it has no value, which a bundle cannot carry");
  // An unreadable document counts as damage unless the lock was simply not granted. Damage decides
  // the exit before locks do.
  bool skippedDamage = !snapshot.damaged.empty() || !snapshot.emptyValues.empty();
  bool skippedLocked = false;
  for (const DocumentReading& reading : snapshot.unreadable)
    (reading.lockNotGranted ? skippedLocked : skippedDamage) = true;
  if (skippedDamage) return kQemcfgDamage;
  return skippedLocked ? kQemcfgUnavailable : kQemcfgDone;
}

namespace {

struct Change {
  // kNames in ChangeRecord is indexed by kind, so its order must match this enum.
  enum Kind { kSet, kUnset, kRemove } kind;
  std::string subDomain;
  std::string key;
  std::string value;
  // Points into the import's `current` snapshot, which outlives every change.
  const std::string* old = nullptr;  // the value replaced, when there was one
};

std::string ChangeText(const Change& change) {
  switch (change.kind) {
    case Change::kSet:
      return "set [" + EscapedName(change.subDomain) + "] " + EscapedName(change.key) + "=" +
             Escaped(change.value) + (change.old ? " (was " + Escaped(*change.old) + ")" : "");
    case Change::kUnset:
      return "unset [" + EscapedName(change.subDomain) + "] " + EscapedName(change.key);
    case Change::kRemove:
      return "rm [" + EscapedName(change.subDomain) + "]";
  }
  return "";
}

json ChangeRecord(const Change& change, bool dryRun) {
  static const char* const kNames[] = {"set", "unset", "rm"};
  json record = {{"change", kNames[change.kind]},
                 {"sub_domain", change.subDomain},
                 {"file", DocumentFileName(change.subDomain)},
                 {"dry_run", dryRun}};
  if (change.kind != Change::kRemove) record["key"] = change.key;
  if (change.kind == Change::kSet) record["value"] = change.value;
  if (change.old != nullptr) record["old"] = *change.old;
  return record;
}

}  // namespace

int ImportCommand(CommandContext& context, ImportMode mode, bool dryRun) {
  BundleData bundle;
  std::string problem;
  // The whole bundle is parsed and checked before the store is looked at, so a bad line anywhere
  // means nothing is written.
  if (!ReadBundle(context.in, &bundle, &problem)) {
    context.Error("", "", "bundle refused, nothing written: " + problem);
    return kQemcfgDamage;
  }
  CacheReader reader;
  Snapshot current;
  // Without a store the snapshot stays empty, and every bundle entry becomes a set.
  const bool storeExists =
      !reader.folder().empty() && reader.store().checkCacheStore() != kSLCacheStoreMissing;
  if (storeExists) {
    std::vector<CacheFile> files;
    if (const SLCacheStatus listed = reader.ListFiles(&files)) {
      context.Error("", reader.folder(), "the cache folder cannot be listed", listed);
      return kQemcfgUnavailable;
    }
    TakeSnapshot(reader, files, {}, &current);
  }
  // A document that this import would change but that cannot be read soundly is not handed to
  // the front (which would discard it): the whole bundle is refused first.
  bool refused = false;
  for (const auto* list : {&current.damaged, &current.unreadable}) {
    for (const DocumentReading& reading : *list) {
      // Prune may remove any sub-domain, so every bad document blocks it; the other modes only
      // care about sub-domains the bundle names.
      if (mode != ImportMode::kPrune && bundle.count(reading.subDomain) == 0) continue;
      context.Error(reading.subDomain, reading.fileName,
                    "damaged document in the way: " + reading.Damage() +
                        "; nothing written (repair it first)",
                    reading.Readable() ? reading.parseCode : reading.readCode);
      refused = true;
    }
  }
  if (refused) return kQemcfgDamage;

  std::vector<Change> changes;
  for (const auto& section : bundle) {
    const auto stored = current.data.find(section.first);
    for (const auto& entry : section.second) {
      const std::string* old = nullptr;
      if (stored != current.data.end()) {
        const auto found = stored->second.find(entry.first);
        if (found != stored->second.end()) {
          // An equal value makes no change, so importing an unchanged export plans no sets.
          if (found->second == entry.second) continue;
          old = &found->second;
        }
      }
      changes.push_back({Change::kSet, section.first, entry.first, entry.second, old});
    }
    // Merge only adds and overwrites. The other modes also unset stored keys that the bundle's
    // section lacks, and only for sub-domains already stored.
    if (mode == ImportMode::kMerge || stored == current.data.end()) continue;
    for (const auto& entry : stored->second) {
      if (section.second.count(entry.first) == 0)
        changes.push_back({Change::kUnset, section.first, entry.first, "", &entry.second});
    }
  }
  // Prune also removes stored sub-domains the bundle does not name at all. These come after every
  // bundle section, and none of them shares a sub-domain with an earlier change.
  if (mode == ImportMode::kPrune) {
    for (const auto& section : current.data) {
      if (bundle.count(section.first) == 0)
        changes.push_back({Change::kRemove, section.first, "", "", nullptr});
    }
  }

  if (dryRun) {
    // Every planned change is listed with dry_run set to true, and nothing is written.
    for (const Change& change : changes) context.Emit(ChangeRecord(change, true), ChangeText(change), ChangeText(change));
    context.Note("dry run: " + std::to_string(changes.size()) + " changes, nothing written");
    return kQemcfgDone;
  }

  // One front and one synchronisation per sub-domain: each document is merged and written
  // once, and a sub-domain whose changes fail is dropped with its front, unwritten.
  size_t failed = 0, written = 0;
  for (size_t i = 0; i < changes.size();) {
    // A group is the run of consecutive changes for one sub-domain. Each sub-domain's changes are
    // contiguous because every bundle section adds its changes together.
    size_t end = i;
    Front front;
    SLCacheStatus status = front.created();
    for (; end < changes.size() && changes[end].subDomain == changes[i].subDomain; ++end) {
      const Change& change = changes[end];
      // After the first failure the rest of the group is skipped while `end` still moves past it;
      // a front that failed to open skips the whole group.
      if (status != kSLCacheOk) continue;
      const char* sub = change.subDomain.c_str();
      switch (change.kind) {
        case Change::kSet:
          status = SLCacheSetKey(front.get(), sub, change.key.c_str(), change.value.c_str());
          break;
        case Change::kUnset:
          status = SLCacheRemoveKey(front.get(), sub, change.key.c_str());
          break;
        case Change::kRemove:
          status = SLCacheRemoveSubDomain(front.get(), sub);
          break;
      }
      // Removed meanwhile by another process: what the import wanted already holds.
      if (change.kind != Change::kSet &&
          (status == kSLCacheNotFound || status == kSLCacheNoDocument))
        status = kSLCacheOk;
    }
    // Only a group with no errors is synced; a failed group is dropped with its front when the
    // iteration ends.
    if (status == kSLCacheOk) status = SLCacheSync(front.get());
    if (status != kSLCacheOk) {
      context.Error(changes[i].subDomain, DocumentFileName(changes[i].subDomain),
                    "changes not written", status);
      ++failed;
    } else {
      for (size_t k = i; k < end; ++k)
        context.Emit(ChangeRecord(changes[k], false), ChangeText(changes[k]), ChangeText(changes[k]));
      ++written;
    }
    i = end;
  }
  // The count covers all planned changes, those in failed groups included.
  context.Note("imported: " + std::to_string(changes.size()) + " changes in " +
               std::to_string(written) + " sub-domains" +
               (failed ? ", " + std::to_string(failed) + " sub-domains failed" : ""));
  if (failed == 0) return kQemcfgDone;
  // When nothing was written, WriteFailureExit with the sync-failed status gives unavailable if a
  // lock wait ran out, and partial write otherwise.
  return written == 0 ? WriteFailureExit(kSLCacheSyncFailed) : kQemcfgPartialWrite;
}

int WatchCommand(CommandContext& context, const std::vector<std::string>& globs, int intervalMs,
                 int polls) {
  CacheReader reader;
  if (const int exit = CheckStore(context, reader)) return exit;
  auto take = [&](Snapshot* snapshot) {
    std::vector<CacheFile> files;
    // A failed listing leaves the snapshot empty.
    if (reader.ListFiles(&files) == kSLCacheOk) TakeSnapshot(reader, files, globs, snapshot);
  };
  Snapshot before;
  take(&before);
  // A polls value of 0 means polling goes on until the process is stopped.
  for (int poll = 0; polls == 0 || poll < polls; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    Snapshot after;
    take(&after);
    const std::string now = UtcTime(NowSeconds());
    std::set<std::string> names;
    for (const auto& entry : before.data) names.insert(entry.first);
    for (const auto& entry : after.data) names.insert(entry.first);
    static const std::map<std::string, std::string> kNone;
    for (const std::string& name : names) {
      const auto b = before.data.find(name);
      const auto a = after.data.find(name);
      // A sub-domain missing on one side is compared against an empty map, so all its keys show as
      // added or removed.
      const auto& oldKeys = b == before.data.end() ? kNone : b->second;
      const auto& newKeys = a == after.data.end() ? kNone : a->second;
      std::set<std::string> keys;
      for (const auto& entry : oldKeys) keys.insert(entry.first);
      for (const auto& entry : newKeys) keys.insert(entry.first);
      for (const std::string& key : keys) {
        const auto o = oldKeys.find(key);
        const auto n = newKeys.find(key);
        const bool hadOld = o != oldKeys.end(), hasNew = n != newKeys.end();
        // Only keys whose value changed, appeared or went away are reported; an absent side is
        // null in the record and "-" in the text.
        if (hadOld && hasNew && o->second == n->second) continue;
        json record = {{"time", now},
                       {"sub_domain", name},
                       {"file", DocumentFileName(name)},
                       {"key", key},
                       {"old", hadOld ? json(o->second) : json(nullptr)},
                       {"new", hasNew ? json(n->second) : json(nullptr)}};
        const std::string text = now + "\t" + EscapedName(name) + "\t" + EscapedName(key) + "\t" +
                                 (hadOld ? Escaped(o->second) : "-") + "\t" +
                                 (hasNew ? Escaped(n->second) : "-");
        context.Emit(record, text, text);
      }
    }
    // Each poll is compared with the one just before it, not with the first.
    before = std::move(after);
  }
  return kQemcfgDone;
}

}  // namespace qemcfg
