// The commands on the product configuration database files. They open the cache database
// read-only: an inspection neither creates the file nor brings its schema forward.
#ifndef QEM_QEMCFG_DATABASE_COMMANDS_H_
#define QEM_QEMCFG_DATABASE_COMMANDS_H_

#include <string>

#include "qemcfg/command_context.h"

namespace qemcfg {

// The cache database's path, and whether it exists.
int DatabasePathCommand(CommandContext& context);
// The value of (domain, sub-domain, key) in the cache database; exit 1 when there is no row.
int DatabaseGetCommand(CommandContext& context, int domain, const std::string& subDomain,
                       const std::string& key);
// The engine's integrity check of the cache database: exit 0 when it answers "ok", 4 with
// its findings otherwise, 1 when there is no database file.
int DatabaseCheckCommand(CommandContext& context);

}  // namespace qemcfg

#endif  // QEM_QEMCFG_DATABASE_COMMANDS_H_
