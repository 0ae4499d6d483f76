/*
 * Implements the payload commands over the PCF library. Each command creates its own PCF handle,
 * works on payload files in the PCF folder under the maker's program-files folder, and reports
 * through the command context. GetValue is the common read path and also loads a payload's file
 * before keys are listed or changed. LoadAll and Snapshot load every file in name order and
 * flatten the result into bundle data for export and import. Handles and string lists are released
 * by unique_ptr deleters. PCF statuses become exit codes through ReadExit or per command.
 */
#include "qemcfg/payload_commands.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>

#include "pcf/pcf.h"
#include "qem/qem_codes.h"
#include "platform/platform.h"
#include "qemcfg/bundle.h"
#include "qemcfg/qemcfg_run.h"
#include "util/paths.h"

namespace qemcfg {
namespace {

using nlohmann::json;

struct DestroyPcf {
  void operator()(PCF* pcf) const { PCFDestroy(pcf, 0); }  // never saves on the way out
};
using Pcf = std::unique_ptr<PCF, DestroyPcf>;

struct DestroyList {
  void operator()(PCFStringList* list) const { PCFStringListDestroy(list); }
};
using List = std::unique_ptr<PCFStringList, DestroyList>;

Pcf NewPcf() {
  PCF* pcf = nullptr;
  PCFCreate(&pcf);
  return Pcf(pcf);
}

List NewList() {
  PCFStringList* list = nullptr;
  PCFStringListCreate(&list);
  return List(list);
}

std::vector<std::string> Items(const PCFStringList* list) {
  std::vector<std::string> items;
  // Copies each item into a std::string so the list can be refilled or destroyed afterwards.
  for (size_t i = 0; i < PCFStringListCount(list); ++i) items.push_back(PCFStringListItem(list, i));
  return items;
}

std::string PayloadFolder() {
  char buffer[kPathBufferSize + 1] = {};
  // An empty result means the maker folder is unknown, and callers report it as a missing payload
  // folder.
  if (GetMakerFolder(buffer, kKnownFolderProgramFilesX86View) == nullptr) return "";
  return std::string(buffer) + platform::kPathSeparator + "PCF";
}

// The payload files of the folder, in byte order of their names.
std::vector<std::string> PayloadFiles(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  bool startFailed = false;
  platform::ListFolder(folder, &entries, &startFailed);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    // Keeps only files whose names end in ".xml" (case-sensitive) with at least one byte before
    // it, so a file named just ".xml" is skipped.
    if (!entry.is_folder && entry.name.size() > 4 &&
        entry.name.compare(entry.name.size() - 4, 4, ".xml") == 0)
      names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void PcfError(CommandContext& context, const std::string& code, const std::string& what,
              int status) {
  context.Error(code, "", what + " [PCF code " + std::to_string(status) + ": " +
                              PayloadCodeText(status) + "]");
}

// A value of any length: the buffer grows until it fits.
PCFStatus GetValue(PCF* pcf, const std::string& code, const std::string& key, std::string* value) {
  // Tries buffer sizes 512, 2048, 8192 and so on up to 32 MiB and then 128 MiB. The 128 MiB try is
  // the last, and its PCFBufferTooSmall is returned as it is.
  for (size_t size = 512;; size *= 4) {
    std::string buffer(size, '\0');
    const PCFStatus status =
        PCFGetValueForKeyInSubDomain(pcf, &buffer[0], size, key.c_str(), code.c_str());
    if (status == PCFBufferTooSmall && size < (64u << 20)) continue;
    // c_str() cuts the buffer at its first NUL, which drops the unused zero tail.
    if (status == PCFSuccess) *value = buffer.c_str();
    return status;
  }
}

int ReadExit(PCFStatus status) {
  // A missing payload or key means not found; a malformed file or a missing code means damage; any
  // other status means unavailable.
  switch (status) {
    case PCFNotFound:
    case PCFNoKey:
      return kQemcfgNotFound;
    case PCFMalformed:
    case PCFNoCode:
      return kQemcfgDamage;
    default:
      return kQemcfgUnavailable;
  }
}

// Every payload of every file of the folder, loaded in byte order of the file names.
int LoadAll(CommandContext& context, PCF* pcf, std::vector<std::string>* failures = nullptr) {
  const std::string folder = PayloadFolder();
  if (folder.empty() || !platform::PathExists(folder)) {
    context.Error("", folder, "no payload configuration folder");
    return kQemcfgUnavailable;
  }
  for (const std::string& name : PayloadFiles(folder)) {
    const PCFStatus status =
        PCFLoad(pcf, (folder + platform::kPathSeparator + name).c_str(), 0);
    // A file that fails to load is recorded and reported, and loading goes on with the next, so
    // one damaged file does not hide the rest. The exit is still done.
    if (status != PCFSuccess) {
      if (failures) failures->push_back(name);
      PcfError(context, "", name + ": not loaded", status);
    }
  }
  return kQemcfgDone;
}

// The payloads' keys and values, the first holder of each code winning, as reads do.
BundleData Snapshot(PCF* pcf) {
  BundleData data;
  List codes = NewList(), keys = NewList();
  PCFGetSubDomains(pcf, codes.get());
  for (const std::string& code : Items(codes.get())) {
    if (data.count(code)) continue;
    PCFGetKeysInSubDomain(pcf, keys.get(), code.c_str());
    auto& values = data[code];
    for (const std::string& key : Items(keys.get())) {
      std::string value;
      // Failed reads and empty values are dropped, and a code left with no values is erased below,
      // so the data holds no empty sections.
      if (GetValue(pcf, code, key, &value) == PCFSuccess && !value.empty()) values[key] = value;
    }
    if (values.empty()) data.erase(code);
  }
  return data;
}

}  // namespace

const char* PayloadCodeText(int code) { return QemCodeText(kQemCodeFamilyPCF, code); }

int PayloadListCommand(CommandContext& context) {
  const std::string folder = PayloadFolder();
  if (folder.empty() || !platform::PathExists(folder)) {
    context.Error("", folder, "no payload configuration folder");
    return kQemcfgUnavailable;
  }
  for (const std::string& name : PayloadFiles(folder)) {
    Pcf pcf = NewPcf();
    const PCFStatus status = PCFLoad(pcf.get(), (folder + platform::kPathSeparator + name).c_str(), 0);
    List codes = NewList(), keys = NewList();
    // A file that failed to load still gets a record, with its status and an empty payload list.
    if (status == PCFSuccess) PCFGetSubDomains(pcf.get(), codes.get());
    std::vector<std::string> codeNames = Items(codes.get());
    json record = {{"file", name}, {"status", status}, {"payloads", codeNames}};
    std::string text = name;
    // For example, "a.xml\tX (1 key)\tY (3 keys)", with each code escaped.
    if (status != PCFSuccess) text += std::string("\tDAMAGED: ") + PayloadCodeText(status);
    for (const std::string& code : codeNames) {
      PCFGetKeysInSubDomain(pcf.get(), keys.get(), code.c_str());
      const size_t count = PCFStringListCount(keys.get());
      text += "\t" + EscapeText(code, true) + " (" + std::to_string(count) +
              (count == 1 ? " key)" : " keys)");
    }
    // The -z form is the bare file name.
    context.Emit(record, text, name);
  }
  return kQemcfgDone;
}

int PayloadGetCommand(CommandContext& context, const std::string& code, const std::string& key) {
  Pcf pcf = NewPcf();
  std::string value;
  // As in the show command, this read loads the payload's file by its code into the empty handle.
  const PCFStatus status = GetValue(pcf.get(), code, key, &value);
  if (status != PCFSuccess) {
    PcfError(context, code, "no value for key \"" + EscapeText(key, true) + "\"", status);
    return ReadExit(status);
  }
  context.Emit({{"payload", code}, {"key", key}, {"value", value}}, value, value);
  return kQemcfgDone;
}

int PayloadShowCommand(CommandContext& context, const std::string& code) {
  Pcf pcf = NewPcf();
  List keys = NewList();
  std::string probe;
  // Loads the payload's file; a missing payload answers PCFNotFound.
  const PCFStatus loaded = GetValue(pcf.get(), code, "PayloadName", &probe);
  // PCFNoKey still means the payload loaded, only without a PayloadName key, so the listing goes
  // on.
  if (loaded != PCFSuccess && loaded != PCFNoKey) {
    PcfError(context, code, "payload not available", loaded);
    return ReadExit(loaded);
  }
  PCFGetKeysInSubDomain(pcf.get(), keys.get(), code.c_str());
  json values = json::object();
  std::string text = "payload: " + EscapeText(code, true);
  for (const std::string& key : Items(keys.get())) {
    std::string value;
    // A key whose read fails is shown with an empty value.
    GetValue(pcf.get(), code, key, &value);
    values[key] = value;
    text += "\n  " + EscapeText(key, true) + "=" + EscapeText(value, false);
  }
  // The -z form is the payload code alone.
  context.Emit({{"payload", code}, {"values", values}}, text, code);
  return kQemcfgDone;
}

int PayloadSetCommand(CommandContext& context, const std::string& code, const std::string& key,
                      const std::string& value) {
  Pcf pcf = NewPcf();
  std::string old;
  PCFStatus status = GetValue(pcf.get(), code, key, &old);  // loads the payload's file
  // Other read failures, such as a missing key, are let through; the set then decides whether the
  // payload is available.
  if (status == PCFMalformed || status == PCFNoCode) {
    PcfError(context, code, "the payload's file is damaged; nothing written", status);
    return kQemcfgDamage;
  }
  status = PCFSetValueForKeyInSubDomain(pcf.get(), value.c_str(), key.c_str(), code.c_str());
  // An argument the library refuses is a usage error, not damage.
  if (status == PCFInvalidArgument) {
    PcfError(context, code, "refused", status);
    return kQemcfgUsage;
  }
  if (status != PCFSuccess) {
    PcfError(context, code, "payload not available", status);
    return ReadExit(status);
  }
  // The set changed only the handle in memory. PCFSave writes the file, and a failure here is a
  // partial write.
  status = PCFSave(pcf.get());
  if (status != PCFSuccess) {
    PcfError(context, code, "not saved", status);
    return kQemcfgPartialWrite;
  }
  // On success nothing is printed in text form; only the JSON forms get a record.
  context.Record({{"payload", code}, {"key", key}, {"value", value}});
  return kQemcfgDone;
}

int PayloadUnsetCommand(CommandContext& context, const std::string& code, const std::string& key) {
  Pcf pcf = NewPcf();
  std::string old;
  // Only a key that reads back can be removed; a missing key or payload exits through ReadExit.
  PCFStatus status = GetValue(pcf.get(), code, key, &old);
  if (status != PCFSuccess) {
    PcfError(context, code, "no key \"" + EscapeText(key, true) + "\"", status);
    return ReadExit(status);
  }
  status = PCFRemoveKeyInSubDomain(pcf.get(), key.c_str(), code.c_str());
  // The save runs only after a successful removal, and a failure of either step gives the
  // partial-write exit.
  if (status == PCFSuccess) status = PCFSave(pcf.get());
  if (status != PCFSuccess) {
    PcfError(context, code, "the removal was not saved", status);
    return kQemcfgPartialWrite;
  }
  context.Record({{"payload", code}, {"key", key}, {"removed", true}});
  return kQemcfgDone;
}

int PayloadVerifyCommand(CommandContext& context) {
  const std::string folder = PayloadFolder();
  if (folder.empty() || !platform::PathExists(folder)) {
    context.Error("", folder, "no payload configuration folder");
    return kQemcfgUnavailable;
  }
  size_t checked = 0, damaged = 0;
  for (const std::string& name : PayloadFiles(folder)) {
    ++checked;
    Pcf pcf = NewPcf();
    const PCFStatus status = PCFLoad(pcf.get(), (folder + platform::kPathSeparator + name).c_str(), 0);
    // Loading is the whole check: each file gets a fresh handle, and only files that fail to load
    // are emitted.
    if (status == PCFSuccess) continue;
    ++damaged;
    context.Emit({{"file", name}, {"severity", "damage"}, {"status", status},
                  {"problem", PayloadCodeText(status)}},
                 "DAMAGE\t" + name + "\t" + PayloadCodeText(status), name);
  }
  // The summary appears only in text form.
  context.Note(std::to_string(checked) + " payload files checked: " + std::to_string(damaged) +
               " damaged");
  return damaged ? kQemcfgDamage : kQemcfgDone;
}

int PayloadExportCommand(CommandContext& context) {
  Pcf pcf = NewPcf();
  std::vector<std::string> failures;
  if (const int exit = LoadAll(context, pcf.get(), &failures)) return exit;
  // The bundle goes straight to `out` in every output format. Files that failed to load are
  // reported and left out, and the exit becomes damage.
  context.out << WriteBundle(Snapshot(pcf.get()));
  context.out.flush();
  return failures.empty() ? kQemcfgDone : kQemcfgDamage;
}

int PayloadImportCommand(CommandContext& context, bool dryRun) {
  BundleData bundle;
  std::string problem;
  // The whole bundle is read and checked before any payload is touched.
  if (!ReadBundle(context.in, &bundle, &problem)) {
    context.Error("", "", "bundle refused, nothing written: " + problem);
    return kQemcfgDamage;
  }
  Pcf pcf = NewPcf();
  std::vector<std::string> failures;
  if (const int exit = LoadAll(context, pcf.get(), &failures)) return exit;
  // Refuses to start if any file failed to load, since that file's payloads would be absent from
  // the snapshot and their values could not be compared.
  if (!failures.empty()) {
    context.Error("", "", "damaged payload files in the way; nothing written");
    return kQemcfgDamage;
  }
  const BundleData current = Snapshot(pcf.get());
  size_t changes = 0;
  for (const auto& section : bundle) {
    for (const auto& entry : section.second) {
      const auto stored = current.find(section.first);
      const std::string* old = nullptr;
      if (stored != current.end()) {
        const auto found = stored->second.find(entry.first);
        if (found != stored->second.end()) {
          // Unchanged values are skipped. A key that is missing from the snapshot is set and
          // recorded with no old value.
          if (found->second == entry.second) continue;
          old = &found->second;
        }
      }
      if (!dryRun) {
        // Changes go only into the loaded handle in memory. A refused set returns before any save,
        // so nothing reaches disk.
        const PCFStatus status = PCFSetValueForKeyInSubDomain(pcf.get(), entry.second.c_str(),
                                                              entry.first.c_str(),
                                                              section.first.c_str());
        if (status != PCFSuccess) {
          PcfError(context, section.first, "refused, nothing written", status);
          // PCFNoKey maps to not found; every other refusal maps to damage.
          return status == PCFNoKey ? kQemcfgNotFound : kQemcfgDamage;
        }
      }
      ++changes;
      const std::string text = "set [" + EscapeText(section.first, true) + "] " +
                               EscapeText(entry.first, true) + "=" +
                               EscapeText(entry.second, false) +
                               (old ? " (was " + EscapeText(*old, false) + ")" : "");
      json record = {{"change", "set"}, {"payload", section.first}, {"key", entry.first},
                     {"value", entry.second}, {"dry_run", dryRun}};
      if (old) record["old"] = *old;
      // The same line serves as both the text form and the -z form.
      context.Emit(record, text, text);
    }
  }
  if (dryRun) {
    context.Note("dry run: " + std::to_string(changes) + " changes, nothing written");
    return kQemcfgDone;
  }
  // One save covers all changes, and with no changes nothing is saved. For example, a bundle that
  // matches every stored value gives zero changes and exits done without touching any file.
  const PCFStatus saved = changes ? PCFSave(pcf.get()) : PCFSuccess;
  if (saved != PCFSuccess) {
    PcfError(context, "", "not every file was saved", saved);
    return kQemcfgPartialWrite;
  }
  return kQemcfgDone;
}

}  // namespace qemcfg
