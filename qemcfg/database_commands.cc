/*
 * Implements the database commands by finding the cache database under the common folder, opening
 * it read-only through SQLite and reporting through the command context. OpenReadOnly looks up the
 * path, checks that the file exists and opens it, in that order. Each of those failures writes one
 * error line and returns its exit code. EngineFailure turns a later engine error into a PCD
 * status, an error line and an exit code. Connections and statements are held by unique_ptr
 * deleters so every early return closes them; the statement, declared later, is finalized before
 * its connection is closed.
 */
#include "qemcfg/database_commands.h"

#include <sqlite3.h>

#include <memory>

#include "pcd/schema/pcd_schema.h"
#include "pcd/session/database_files.h"
#include "pcd/session/pcd_session.h"
#include "platform/platform.h"
#include "qemcfg/qemcfg_run.h"

namespace qemcfg {
namespace {

using nlohmann::json;

// Joins common folder, database folder, cache folder and cache file name. If any step fails the
// result is false, and `path` may be left unset.
bool CacheDatabasePath(std::string* path) {
  std::string common, databases, folder;
  return pcd::GetKymraCommonFolder(&common) &&
         pcd::JoinPath(common, kPCDDatabaseFolderName, &databases) &&
         pcd::JoinPath(databases, kPCDCacheFolderName, &folder) &&
         pcd::JoinPath(folder, kPCDCacheFileName, path);
}

struct CloseDatabase {
  void operator()(sqlite3* connection) const { sqlite3_close(connection); }
};
using Connection = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens the cache database read-only, with the suite's busy time-out. 0 with a connection, or
// the exit code after an error line.
int OpenReadOnly(CommandContext& context, std::string* path, Connection* connection) {
  if (!CacheDatabasePath(path)) {
    context.Error("", "", "the database folder cannot be determined");
    return kQemcfgUnavailable;
  }
  if (!platform::PathExists(*path)) {
    context.Error("", *path, "no database file");
    return kQemcfgNotFound;
  }
  sqlite3* opened = nullptr;
  const int code = sqlite3_open_v2(path->c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before checking the code, because sqlite3_open_v2 can return a handle even
  // when it fails, and that handle must still be closed.
  connection->reset(opened);
  if (code != SQLITE_OK) {
    context.Error("", *path,
                  "cannot be opened: " + std::string(sqlite3_errstr(code)) + " [PCD code " +
                      std::to_string(PCDStatusFromEngine(code)) + "]");
    return kQemcfgUnavailable;
  }
  // Waits up to 2000 ms while another connection holds a lock, instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(opened, 2000);
  return kQemcfgDone;
}

int EngineFailure(CommandContext& context, const std::string& path, sqlite3* connection,
                  int code) {
  const int status = PCDStatusFromEngine(code);
  context.Error("", path,
                std::string(sqlite3_errmsg(connection)) + " [PCD code " + std::to_string(status) +
                    "]");
  // Only an I/O error counts as damage; every other engine error, busy included, counts as
  // unavailable.
  return status == PCD_ERR_IO ? kQemcfgDamage : kQemcfgUnavailable;
}

}  // namespace

int DatabasePathCommand(CommandContext& context) {
  std::string path;
  if (!CacheDatabasePath(&path)) {
    context.Error("", "", "the database folder cannot be determined");
    return kQemcfgUnavailable;
  }
  const bool exists = platform::PathExists(path);
  // The text form adds a tab and "(missing)" after the path when the file is absent; the -z form
  // is always the bare path.
  context.Emit({{"database", "cache"}, {"path", path}, {"exists", exists}},
               path + (exists ? "" : "\t(missing)"), path);
  return kQemcfgDone;
}

int DatabaseGetCommand(CommandContext& context, int domain, const std::string& subDomain,
                       const std::string& key) {
  std::string path;
  Connection connection;
  // A non-zero exit from OpenReadOnly has already written its error line; zero means the
  // connection is open.
  if (const int exit = OpenReadOnly(context, &path, &connection)) return exit;
  sqlite3_stmt* prepared = nullptr;
  int code = sqlite3_prepare_v2(
      connection.get(),
      "SELECT value FROM domain_data WHERE domain = ?1 AND subdomain = ?2 AND key = ?3", -1,
      &prepared, nullptr);
  // Wrapped before the check, so whatever prepare left behind is finalized on the failure path
  // too.
  Statement statement(prepared);
  if (code != SQLITE_OK) return EngineFailure(context, path, connection.get(), code);
  sqlite3_bind_int(prepared, 1, domain);
  // Binds with explicit byte lengths so names containing NUL bytes are compared whole;
  // SQLITE_TRANSIENT makes SQLite take its own copy.
  sqlite3_bind_text(prepared, 2, subDomain.data(), static_cast<int>(subDomain.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(prepared, 3, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  code = sqlite3_step(prepared);
  // A query with no matching row ends at once with SQLITE_DONE, which is reported with the PCD
  // not-found code.
  if (code == SQLITE_DONE) {
    context.Error(subDomain, "", "no row for key \"" + key + "\" in domain " +
                                     std::to_string(domain) + " [PCD code " +
                                     std::to_string(PCD_ERR_NOT_FOUND) + "]");
    return kQemcfgNotFound;
  }
  // Only the first row is read; any further matching rows are ignored.
  if (code != SQLITE_ROW) return EngineFailure(context, path, connection.get(), code);
  // A NULL value reads as an empty text.
  const unsigned char* text = sqlite3_column_text(prepared, 0);
  // The value is copied only up to its first NUL byte.
  const std::string value = text ? reinterpret_cast<const char*>(text) : "";
  context.Emit({{"database", path},
                {"domain", domain},
                {"sub_domain", subDomain},
                {"key", key},
                {"value", value}},
               value, value);
  return kQemcfgDone;
}

int DatabaseCheckCommand(CommandContext& context) {
  std::string path;
  Connection connection;
  if (const int exit = OpenReadOnly(context, &path, &connection)) return exit;
  sqlite3_stmt* prepared = nullptr;
  int code = sqlite3_prepare_v2(connection.get(), "PRAGMA integrity_check", -1, &prepared, nullptr);
  Statement statement(prepared);
  if (code != SQLITE_OK) return EngineFailure(context, path, connection.get(), code);
  std::vector<std::string> findings;
  // The integrity check returns one row per finding, or a single row reading "ok".
  while ((code = sqlite3_step(prepared)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(prepared, 0);
    findings.push_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (code != SQLITE_DONE) return EngineFailure(context, path, connection.get(), code);
  // The database is sound only when there is exactly one finding and it reads "ok". Every finding
  // is still emitted, so a sound database shows one "ok" record.
  const bool sound = findings.size() == 1 && findings[0] == "ok";
  for (const std::string& finding : findings)
    context.Emit({{"database", path}, {"finding", finding}}, finding, finding);
  if (!sound) context.Error("", path, "the integrity check found damage");
  return sound ? kQemcfgDone : kQemcfgDamage;
}

}  // namespace qemcfg
