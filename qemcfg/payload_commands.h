// The commands on the payload configuration files (the master store), through the payload
// configuration's flat entry points. Reads load the files and never save; writes save only the
// payload's own file, each file replaced in one step.
#ifndef QEM_QEMCFG_PAYLOAD_COMMANDS_H_
#define QEM_QEMCFG_PAYLOAD_COMMANDS_H_

#include <string>
#include <vector>

#include "qemcfg/command_context.h"

namespace qemcfg {

int PayloadListCommand(CommandContext& context);
int PayloadGetCommand(CommandContext& context, const std::string& code, const std::string& key);
int PayloadShowCommand(CommandContext& context, const std::string& code);
int PayloadSetCommand(CommandContext& context, const std::string& code, const std::string& key,
                      const std::string& value);
int PayloadUnsetCommand(CommandContext& context, const std::string& code, const std::string& key);
int PayloadVerifyCommand(CommandContext& context);
int PayloadExportCommand(CommandContext& context);
// Sets every key of the bundle (sections are payload codes); --dry-run prints the changes.
int PayloadImportCommand(CommandContext& context, bool dryRun);

// What a code of the payload configuration files means.
const char* PayloadCodeText(int code);

}  // namespace qemcfg

#endif  // QEM_QEMCFG_PAYLOAD_COMMANDS_H_
