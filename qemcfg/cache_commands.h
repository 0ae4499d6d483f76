// The commands on the cache store. Each answers a QemcfgExitCode.
//
// Reads (list, get, keys, show, verify, export, watch, and the look before every write) go
// through CacheReader: under the store's shared lock, never deleting or moving a file. Writes
// (set, unset, rm, import) go through the cache front: merged into the stored document under
// its exclusive lock and on disk when the command answers. Repairs work on one document under
// its exclusive lock.
#ifndef QEM_QEMCFG_CACHE_COMMANDS_H_
#define QEM_QEMCFG_CACHE_COMMANDS_H_

#include <string>
#include <vector>

#include "qemcfg/command_context.h"

namespace qemcfg {

int ListCommand(CommandContext& context, bool withKeys, const std::vector<std::string>& globs);
int GetCommand(CommandContext& context, const std::string& subDomain, const std::string& key);
int KeysCommand(CommandContext& context, const std::string& subDomain);
int ShowCommand(CommandContext& context, const std::string& subDomain, bool asXml);
int SetCommand(CommandContext& context, const std::string& subDomain, const std::string& key,
               const std::string& value);
int UnsetCommand(CommandContext& context, const std::string& subDomain, const std::string& key);
int RemoveCommand(CommandContext& context, const std::string& subDomain);
int VerifyCommand(CommandContext& context, const std::vector<std::string>& subDomains);

enum class RepairAction { kReseal, kRestoreSide, kQuarantine };
int RepairCommand(CommandContext& context, const std::string& subDomain, RepairAction action,
                  bool dryRun);

int ExportCommand(CommandContext& context, const std::vector<std::string>& globs);

enum class ImportMode {
  kMerge,    // set the bundle's keys; everything else stays
  kReplace,  // each sub-domain of the bundle holds exactly its keys afterwards
  kPrune,    // the store holds exactly the bundle afterwards
};
int ImportCommand(CommandContext& context, ImportMode mode, bool dryRun);

// Polls every `intervalMs` milliseconds and prints each change; stops after `polls` polls
// (0: never).
int WatchCommand(CommandContext& context, const std::vector<std::string>& globs, int intervalMs,
                 int polls);

}  // namespace qemcfg

#endif  // QEM_QEMCFG_CACHE_COMMANDS_H_
