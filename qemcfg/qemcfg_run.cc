/*
 * Parses one command line with CLI11 into a single Options record, finds the chosen command (one
 * level deeper for pcf and db), and hands the parsed values to the matching command function
 * through a CommandContext that carries the three streams and the chosen output format. Before
 * dispatch, --root points the store at a machine root and checks that its folder followed, and
 * --wait starts the lock-wait watch. RunQemcfg stops that watch once the run ends, whatever
 * happened. ExplainCommand answers the explain command from the code texts of four families, and
 * RunQemcfg turns any escaping exception into exit 3.
 */
#include "qemcfg/qemcfg_run.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "cache/store/store.h"
#include "platform/platform.h"
#include "qemcfg/cache_commands.h"
#include "qemcfg/command_context.h"
#include "qemcfg/database_commands.h"
#include "qemcfg/lock_wait.h"
#include "qemcfg/payload_commands.h"

namespace qemcfg {

// explain: the code's text in the given family, or in every family that has the code.
int ExplainCommand(CommandContext& context, int code, const std::string& familyName) {
  // Set once any family has a text for the code. The error further down is written only when no
  // family had one, so a family without the code is passed over silently.
  bool found = false;
  // This fixed order is the order of the output: explain 7 prints service, then cache, then pcf,
  // each on its own line.
  for (CodeFamily family :
       {CodeFamily::kService, CodeFamily::kCache, CodeFamily::kPayload, CodeFamily::kDatabase}) {
    // An empty family name means every family; otherwise only the family whose name matches is
    // looked at, so explain 1030 --family pcf looks at pcf alone.
    if (!familyName.empty() && familyName != CodeFamilyName(family)) continue;
    const char* text = FamilyCodeText(family, code);
    // A null text means this family has no such code.
    if (text == nullptr) continue;
    found = true;
    // The same result goes out three ways: as fields, as a line naming family and code, and as the
    // bare text, so the context can write whichever suits its output format.
    context.Emit({{"family", CodeFamilyName(family)}, {"code", code}, {"text", text}},
                 std::string(CodeFamilyName(family)) + " " + std::to_string(code) + ": " + text,
                 text);
  }
  if (found) return kQemcfgDone;
  // Example: explain 1030 --family pcf, where pcf has no 1030, writes "no family pcf has the code
  // 1030" to the error stream and exits 1.
  context.Error("", "", "no family" + (familyName.empty() ? "" : " " + familyName) +
                            " has the code " + std::to_string(code));
  return kQemcfgNotFound;
}

}  // namespace qemcfg

namespace {

using qemcfg::CommandContext;

// --root: the machine root under which the suite's folders lie. Where the folders come from the
// system itself (Windows' shell), the root cannot move them; the command is refused rather than
// reading one folder and writing another.
bool UseMachineRoot(const std::string& root, std::ostream& err) {
  // The variable is set before the store is built so that the store's own folder lookup already
  // sees the new root; that lookup is the only test of whether the root took effect.
  platform::SetEnv("QemSystemRoot", root.c_str());
  SLCacheStore store;
  std::string folder;
  store.getCacheFolderPath(&folder);
  // Accepted only when the folder found begins with the root's bytes; an empty lookup result is
  // refused. On Windows, where the shell supplies the folders, this fails and the command exits 2
  // before any store is opened.
  if (!folder.empty() && folder.compare(0, root.size(), root) == 0) return true;
  err << "qemcfg: --root " << root
      << ": this system's folders do not lie under a machine root; the store's own lookup "
         "gives "
      << (folder.empty() ? std::string("no folder") : folder) << " (run without --root)\n";
  return false;
}

// Every option and positional of every command lands in this one record, and commands share
// fields: subDomain also holds the payload code of pcf get, set, unset and show, and globs serves
// list, export and watch. Only the fields of the chosen command are read after parsing.
struct Options {
  std::string root;
  bool json = false;
  bool ndjson = false;
  bool zero = false;
  // -1 stands for no --wait given, since the option itself accepts only non-negative numbers; it
  // is passed on unchanged to WatchLockWaits.
  double waitSeconds = -1;

  std::vector<std::string> globs;
  std::vector<std::string> names;
  std::string subDomain;
  std::string key;
  std::string value;
  bool withKeys = false;
  bool asXml = false;
  bool fromStdin = false;
  bool reseal = false;
  bool restoreSide = false;
  bool quarantine = false;
  bool dryRun = false;
  bool merge = false;
  bool replace = false;
  bool prune = false;
  // The watch defaults: one poll a second, and 0 polls, meaning watch runs until stopped.
  int intervalMs = 1000;
  int polls = 0;
  int domain = 0;
  int code = 0;
  std::string family;
};

// Builds the whole command tree, parses, applies the global options, then runs exactly one
// command. Usage errors found after parsing return 2 at once and skip Finish.
int Run(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Options o;
  CLI::App app{"qemcfg: inspect, verify, repair, export, import and watch the configuration "
               "cache store",
               "qemcfg"};
  // Exactly one top-level command is allowed: an empty command line or an unknown word is a parse
  // error and exits 2.
  app.require_subcommand(1);
  // Lets top-level options be given after the command name, so "list --json" works as well as
  // "--json list".
  app.fallthrough();
  app.add_option("--root", o.root, "machine root (POSIX): the folder the suite's folders lie under");
  auto* json = app.add_flag("--json", o.json, "one JSON object holding every record");
  auto* ndjson = app.add_flag("--ndjson", o.ndjson, "one JSON object a line");
  auto* zero = app.add_flag("-z", o.zero, "bare names or values, each ended by a NUL byte");
  // The three output formats exclude one another pairwise, so "--json -z list" is refused at parse
  // time with exit 2.
  json->excludes(ndjson)->excludes(zero);
  ndjson->excludes(zero);
  app.add_option("--wait", o.waitSeconds, "give up a lock not granted within SECONDS (exit 3)")
      ->check(CLI::NonNegativeNumber);

  auto* list = app.add_subcommand("list", "sub-domains in byte order, with file, key count and seal");
  list->add_flag("--keys", o.withKeys, "the key names of each sub-domain too");
  list->add_option("glob", o.globs, "only sub-domains matching a pattern");

  auto* get = app.add_subcommand("get", "the value of a key; exit 1 when absent");
  get->add_option("sub-domain", o.subDomain)->required();
  get->add_option("key", o.key)->required();

  auto* keys = app.add_subcommand("keys", "the keys of a sub-domain");
  keys->add_option("sub-domain", o.subDomain)->required();

  auto* show = app.add_subcommand("show", "a whole document with its meta and seal state");
  show->add_option("sub-domain", o.subDomain)->required();
  show->add_flag("--xml", o.asXml, "the stored text (without its seal node)");

  auto* set = app.add_subcommand("set", "write a value through the cache front");
  set->add_option("sub-domain", o.subDomain)->required();
  set->add_option("key", o.key)->required();
  // The value positional is optional so that --stdin can stand in for it. Giving both is refused
  // by the exclusion below; giving neither is caught after parsing.
  auto* value = set->add_option("value", o.value);
  set->add_flag("--stdin", o.fromStdin, "the value is the whole of standard input, as it stands")
      ->excludes(value);

  auto* unset = app.add_subcommand("unset", "remove a key; exit 1 when absent");
  unset->add_option("sub-domain", o.subDomain)->required();
  unset->add_option("key", o.key)->required();

  auto* rm = app.add_subcommand("rm", "remove a sub-domain; exit 1 when absent");
  rm->add_option("sub-domain", o.subDomain)->required();

  auto* verify = app.add_subcommand("verify", "check every file of the cache folder; exit 4 on damage");
  verify->add_option("sub-domain", o.names, "only these sub-domains' files");

  auto* repair = app.add_subcommand("repair", "repair one damaged document");
  repair->add_option("sub-domain", o.subDomain)->required();
  auto* reseal = repair->add_flag("--reseal", o.reseal, "seal the text as it stands");
  auto* restore = repair->add_flag("--restore-side", o.restoreSide, "put the complete side copy in place");
  auto* quarantine = repair->add_flag("--quarantine", o.quarantine, "move the document aside");
  // The three repair actions exclude one another pairwise; repair with none of them is caught
  // after parsing.
  reseal->excludes(restore)->excludes(quarantine);
  restore->excludes(quarantine);
  repair->add_flag("--dry-run", o.dryRun, "say what would be done, change nothing");

  auto* exportCommand = app.add_subcommand("export", "the store as a text bundle on standard output");
  exportCommand->add_option("glob", o.globs, "only sub-domains matching a pattern");

  auto* import = app.add_subcommand("import", "a text bundle from standard input");
  auto* merge = import->add_flag("--merge", o.merge, "set the bundle's keys (the default)");
  auto* replace = import->add_flag("--replace", o.replace, "each sub-domain of the bundle holds exactly its keys");
  auto* prune = import->add_flag("--prune", o.prune, "the store holds exactly the bundle");
  // Only one import mode may be named. The --merge flag itself is never read: merge is what
  // remains when neither --replace nor --prune is set.
  merge->excludes(replace)->excludes(prune);
  replace->excludes(prune);
  import->add_flag("--dry-run", o.dryRun, "print the changes key by key, write nothing");

  auto* watch = app.add_subcommand("watch", "one line per change: time, sub-domain, key, old, new");
  watch->add_option("glob", o.globs, "only sub-domains matching a pattern");
  // The interval is held between 10 ms and one hour.
  watch->add_option("--interval", o.intervalMs, "milliseconds between polls (default 1000)")
      ->check(CLI::Range(10, 3600000));
  watch->add_option("--count", o.polls, "stop after this many polls (default: never)")
      ->check(CLI::NonNegativeNumber);

  auto* explain = app.add_subcommand("explain", "what a result code means, in every family or in one");
  explain->add_option("code", o.code)->required();
  // Any other family name is a parse error, so "explain 7 --family registry" exits 2 rather than
  // 1.
  explain->add_option("--family", o.family, "service, cache, pcf or pcd")
      ->check(CLI::IsMember({"service", "cache", "pcf", "pcd"}));

  auto* pcf = app.add_subcommand("pcf", "the payload configuration files (the master store)");
  // pcf and db each need one of their own subcommands, which is why the chosen command is looked
  // up one level deeper for them.
  pcf->require_subcommand(1);
  auto* pcfList = pcf->add_subcommand("list", "payload files with their payload codes");
  auto* pcfGet = pcf->add_subcommand("get", "the value of a payload's key; exit 1 when absent");
  // The payload code reuses subDomain. The pcf value is required here because pcf set has no
  // --stdin.
  pcfGet->add_option("payload-code", o.subDomain)->required();
  pcfGet->add_option("key", o.key)->required();
  auto* pcfSet = pcf->add_subcommand("set", "write a payload's value and save its file");
  pcfSet->add_option("payload-code", o.subDomain)->required();
  pcfSet->add_option("key", o.key)->required();
  pcfSet->add_option("value", o.value)->required();
  auto* pcfUnset = pcf->add_subcommand("unset", "remove a payload's key; exit 1 when absent");
  pcfUnset->add_option("payload-code", o.subDomain)->required();
  pcfUnset->add_option("key", o.key)->required();
  auto* pcfShow = pcf->add_subcommand("show", "a payload's keys and values");
  pcfShow->add_option("payload-code", o.subDomain)->required();
  auto* pcfVerify = pcf->add_subcommand("verify", "load every payload file; exit 4 on damage");
  auto* pcfExport = pcf->add_subcommand("export", "every payload as a text bundle");
  auto* pcfImport = pcf->add_subcommand("import", "set every key of a bundle (merge)");
  pcfImport->add_flag("--dry-run", o.dryRun, "print the changes, write nothing");

  auto* db = app.add_subcommand("db", "the cache database (read-only)");
  db->require_subcommand(1);
  auto* dbPath = db->add_subcommand("path", "where the cache database lies");
  auto* dbGet = db->add_subcommand("get", "a domain value; exit 1 when there is no row");
  dbGet->add_option("domain", o.domain)->required();
  dbGet->add_option("sub-domain", o.subDomain)->required();
  dbGet->add_option("key", o.key)->required();
  auto* dbCheck = db->add_subcommand("check", "the engine's integrity check; exit 4 on damage");

  try {
    // CLI11's vector form of parse takes the arguments last first, so the list is reversed before
    // it is handed over.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    return kQemcfgDone;
  } catch (const CLI::ParseError& e) {
    // app.exit writes the error message to err and returns CLI11's exit code. A zero code sends
    // what it wrote into help to standard output; every other parse error ends with exit 2.
    std::ostringstream help;
    const int code = app.exit(e, help, err);
    if (code == 0) {
      out << help.str();
      return kQemcfgDone;
    }
    return kQemcfgUsage;
  }

  // The root is applied only when given. A refused root stops the run before lock waits are
  // watched or any store is opened.
  if (!o.root.empty() && !UseMachineRoot(o.root, err)) return kQemcfgUsage;
  // Started after parsing, so a usage error never leaves a watch running; -1 means no --wait was
  // given. Lock-wait notices go to err.
  qemcfg::WatchLockWaits(o.waitSeconds, &err);

  // The exclusions leave at most one of these flags set; with none set, the output is plain text.
  const qemcfg::OutputFormat format = o.json     ? qemcfg::OutputFormat::kJson
                                      : o.ndjson ? qemcfg::OutputFormat::kNdjson
                                      : o.zero   ? qemcfg::OutputFormat::kZero
                                                 : qemcfg::OutputFormat::kText;
  CommandContext context(in, out, err, format);
  // require_subcommand(1) guarantees exactly one entry here. The name built from it, such as "pcf
  // set", is what Finish receives.
  const CLI::App* chosen = app.get_subcommands().front();
  context.command = chosen->get_name();
  // Only pcf and db have nested commands, and their nesting is one level deep.
  if (!chosen->get_subcommands().empty()) {
    chosen = chosen->get_subcommands().front();
    context.command += " " + chosen->get_name();
  }
  // Stays 2 if no branch matches. The branches compare App pointers, so "list" and "pcf list" are
  // told apart even though they share a name.
  int exit = kQemcfgUsage;
  if (chosen == list) {
    exit = qemcfg::ListCommand(context, o.withKeys, o.globs);
  } else if (chosen == get) {
    exit = qemcfg::GetCommand(context, o.subDomain, o.key);
  } else if (chosen == keys) {
    exit = qemcfg::KeysCommand(context, o.subDomain);
  } else if (chosen == show) {
    exit = qemcfg::ShowCommand(context, o.subDomain, o.asXml);
  } else if (chosen == set) {
    if (o.fromStdin) {
      // Takes the whole of standard input, bytes as they stand, trailing newline included: --stdin
      // with "12\n" stores a value of three bytes.
      o.value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (value->count() == 0) {
      err << "qemcfg set: give a value or --stdin\n";
      return kQemcfgUsage;
    }
    exit = qemcfg::SetCommand(context, o.subDomain, o.key, o.value);
  } else if (chosen == unset) {
    exit = qemcfg::UnsetCommand(context, o.subDomain, o.key);
  } else if (chosen == rm) {
    exit = qemcfg::RemoveCommand(context, o.subDomain);
  } else if (chosen == verify) {
    exit = qemcfg::VerifyCommand(context, o.names);
  } else if (chosen == repair) {
    // Returned before Finish, like the other usage errors found after parsing.
    if (!o.reseal && !o.restoreSide && !o.quarantine) {
      err << "qemcfg repair: give one of --reseal, --restore-side, --quarantine\n";
      return kQemcfgUsage;
    }
    // The exclusions leave at most one flag set, so the order of the tests here decides nothing.
    const qemcfg::RepairAction action = o.reseal        ? qemcfg::RepairAction::kReseal
                                        : o.restoreSide ? qemcfg::RepairAction::kRestoreSide
                                                        : qemcfg::RepairAction::kQuarantine;
    exit = qemcfg::RepairCommand(context, o.subDomain, action, o.dryRun);
  } else if (chosen == exportCommand) {
    exit = qemcfg::ExportCommand(context, o.globs);
  } else if (chosen == import) {
    const qemcfg::ImportMode mode = o.replace ? qemcfg::ImportMode::kReplace
                                    : o.prune ? qemcfg::ImportMode::kPrune
                                              : qemcfg::ImportMode::kMerge;
    exit = qemcfg::ImportCommand(context, mode, o.dryRun);
  } else if (chosen == watch) {
    exit = qemcfg::WatchCommand(context, o.globs, o.intervalMs, o.polls);
  } else if (chosen == explain) {
    exit = qemcfg::ExplainCommand(context, o.code, o.family);
  } else if (chosen == pcfList) {
    exit = qemcfg::PayloadListCommand(context);
  } else if (chosen == pcfGet) {
    exit = qemcfg::PayloadGetCommand(context, o.subDomain, o.key);
  } else if (chosen == pcfSet) {
    exit = qemcfg::PayloadSetCommand(context, o.subDomain, o.key, o.value);
  } else if (chosen == pcfUnset) {
    exit = qemcfg::PayloadUnsetCommand(context, o.subDomain, o.key);
  } else if (chosen == pcfShow) {
    exit = qemcfg::PayloadShowCommand(context, o.subDomain);
  } else if (chosen == pcfVerify) {
    exit = qemcfg::PayloadVerifyCommand(context);
  } else if (chosen == pcfExport) {
    exit = qemcfg::PayloadExportCommand(context);
  } else if (chosen == pcfImport) {
    exit = qemcfg::PayloadImportCommand(context, o.dryRun);
  } else if (chosen == dbPath) {
    exit = qemcfg::DatabasePathCommand(context);
  } else if (chosen == dbGet) {
    exit = qemcfg::DatabaseGetCommand(context, o.domain, o.subDomain, o.key);
  } else if (chosen == dbCheck) {
    exit = qemcfg::DatabaseCheckCommand(context);
  }
  // Called for every dispatched command, with the name built above and the command's exit code,
  // whether the command succeeded or not.
  context.Finish(context.command, exit);
  return exit;
}

}  // namespace

int RunQemcfg(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
              std::ostream& err) {
  // Stays 3 when Run throws, since only Run's return assigns it.
  int exit = kQemcfgUnavailable;
  try {
    exit = Run(arguments, in, out, err);
  } catch (const std::exception& e) {
    // Both standard exceptions and any other thrown value are caught, so nothing escapes
    // RunQemcfg; the what() text is kept when there is one.
    err << "qemcfg: stopped by an unexpected failure: " << e.what() << '\n';
  } catch (...) {
    err << "qemcfg: stopped by an unexpected failure\n";
  }
  // Runs after every outcome, including a throw and a usage error returned before the watch was
  // started.
  qemcfg::StopWatchingLockWaits();
  return exit;
}
