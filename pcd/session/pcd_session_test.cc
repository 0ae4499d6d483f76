// Sessions over database files, their folders and the flat interface.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pcd/schema/pcd_schema.h"
#include "pcd/session/database_files.h"
#include "pcd/session/pcd_flat.h"
#include "pcd/session/pcd_flat_internal.h"
#include "pcd/session/pcd_session.h"
#include "platform/platform.h"

namespace {

// The platform's path separator as a one-character string; tests compare it with "/" or "\\" to
// choose POSIX or Windows expectations, and Join reads its first character.
const std::string kSep = platform::kPathSeparator;

// Adds a separator only when `a` is non-empty and does not already end in one: Join("a/", "b") and
// Join("a", "b") both give "a/b", Join("", "b") gives "b". Unlike pcd::JoinPath it has no length
// limit and keeps a trailing separator, which lets a test build the over-long folder used further
// down.
std::string Join(const std::string& a, const std::string& b) {
  return a.empty() || a.back() == kSep[0] ? a + b : a + kSep + b;
}

// Removes a file or a whole folder tree depth first; a path that cannot be stat'ed returns at
// once, and every removal failure is ignored, so SetUp and TearDown can call it on paths that may
// not exist.
void RemoveTree(const std::string& path) {
  platform::FileFacts facts;
  if (platform::StatPath(path, &facts) != 0) return;
  if (!facts.is_folder) {
    platform::RemoveFile(path);
    return;
  }
  std::vector<platform::FolderEntry> entries;
  bool start_failed = false;
  // Whether the listing could start is not checked: whatever entries were gathered are removed,
  // and the folder removal after them then simply fails if anything is left.
  platform::ListFolder(path, &entries, &start_failed);
  for (const auto& entry : entries) {
    // "." and ".." are skipped so the recursion never walks back into the folder itself or its
    // parent.
    if (entry.name != "." && entry.name != "..") RemoveTree(Join(path, entry.name));
  }
  // The folder goes last, once its contents have been removed, because a folder removal only
  // succeeds on an empty folder.
  platform::RemoveFolder(path);
}

// The file's bytes as they are on disk; a missing or unreadable file gives an empty string. Tests
// compare a file's bytes before and after an opening to show that nothing was written to it.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// False both for a missing path and for one whose facts cannot be read, so a file standing at the
// path is not reported as a folder.
bool IsFolder(const std::string& path) {
  platform::FileFacts facts;
  return platform::StatPath(path, &facts) == 0 && facts.is_folder;
}

// A connection of the test's own, beside the session's.
class Peer {
 public:
  // The connection's open result is not checked. sqlite3_open creates a missing file, which
  // MakeFile and the link test rely on. A busy time-out of 0 makes a lock conflict return
  // SQLITE_BUSY at once, which the lock probe in the shell test depends on.
  explicit Peer(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 0);
  }
  ~Peer() { sqlite3_close(db_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs one or more semicolon-separated statements and returns the engine's own code, not a
  // PCDStatus, so callers compare it with SQLITE_OK or SQLITE_BUSY.
  int Run(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // Every row of a query as one text: rows joined by ";", columns by ",", NULL written as "NULL".
  // Two rows holding 1 and 2 give "1;2". A failed preparation gives "error: " and the engine's
  // message; a failed step replaces everything gathered with "error " and the code.
  std::string Rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return std::string("error: ") + sqlite3_errmsg(db_);
    std::string rows;
    // Keeps the last step result, so that after the loop a real end (SQLITE_DONE) can be told
    // apart from a failure.
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!rows.empty()) rows += ";";
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) rows += ",";
        // sqlite3_column_text returns null for a NULL value, which is why the next line needs the
        // "NULL" fallback.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        rows += text ? text : "NULL";
      }
    }
    if (rc != SQLITE_DONE) rows = "error " + std::to_string(rc);
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A schema whose versions leave a mark, so a test sees which of them ran.
constexpr const char* kProbeVersion1[] = {
    "CREATE TABLE pcd_meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);",
    "CREATE TABLE steps (version INT);",
    "INSERT INTO steps VALUES (1);",
    "INSERT INTO pcd_meta (key, value) VALUES ('schema_version', 1);",
    "INSERT INTO pcd_meta (key, value) VALUES ('schema_compatibility_version', 1);",
    nullptr,
};
// Adds a step row but does not raise schema_version, so the stored version stays 1 and every later
// opening of a cache-kind file runs this version again.
constexpr const char* kProbeVersion2[] = {"INSERT INTO steps VALUES (2);", nullptr};
// The first statement succeeds and the second names a table that does not exist, so the whole
// version is rolled back. Because it is the second step and not the first, the opening fails
// instead of keeping the file at version 1.
constexpr const char* kProbeVersion2Failing[] = {
    "INSERT INTO steps VALUES (2);",
    "INSERT INTO missing_table VALUES (2);",
    nullptr,
};
// Each list ends with nullptr. ApplyVersion checks entries 0 to version-1, so asking for a version
// beyond the list reaches this null and gives PCD_ERR_NO_SCHEMA_STEP.
constexpr PCDStatementList kProbeVersions[] = {kProbeVersion1, kProbeVersion2, nullptr};
constexpr PCDStatementList kProbeFailingVersions[] = {kProbeVersion1, kProbeVersion2Failing,
                                                      nullptr};
// The schema is built from its versions list alone; a session keeps only a reference to it, so
// these schemas live at namespace scope and outlast every session.
const PCDSchema kProbeSchema = {kProbeVersions};
const PCDSchema kProbeFailingSchema = {kProbeFailingVersions};

class PCDSessionTest : public ::testing::Test {
 protected:
  // Each test gets its own root, named after the process id and a per-process counter, so parallel
  // test processes and successive tests never share files. Leftovers of an earlier run are removed
  // first. The "db" folder itself is not made here: openings have to create it.
  void SetUp() override {
    std::string temp;
    ASSERT_TRUE(platform::TempFolder(&temp));
    // The counter is static, so it keeps counting across the fixture instances of one process and
    // each SetUp gets a new number.
    static int counter = 0;
    root_ = Join(temp, "pcd_session_test_" + std::to_string(platform::ProcessId()) + "_" +
                           std::to_string(++counter));
    RemoveTree(root_);
    ASSERT_EQ(platform::MakeFolder(root_), 0);
    folder_ = Join(root_, "db");
    path_ = Join(folder_, "test.db");
  }
  // Removes the root with everything in it, including any links and databases a test created.
  void TearDown() override { RemoveTree(root_); }

  // A database file prepared by the test itself.
  void MakeFile(const std::string& sql) {
    // Creates the folder, lets the Peer create the file, and fills it with `sql`, so a test can
    // hand a session a file in a state that the session's own steps would never produce.
    ASSERT_EQ(pcd::CreateFolderTree(folder_), PCD_OK);
    Peer peer(path_);
    ASSERT_EQ(peer.Run(sql), SQLITE_OK) << sql;
  }

  std::unique_ptr<PCDSession> Open(const PCDSchema& schema,
                                   PCDDatabaseKind kind = PCDDatabaseKindCache) {
    // grant_write is true and skip_access_control is true, so these openings leave the folder's
    // access list alone; only tests that ask for it change it.
    return std::make_unique<PCDSession>(folder_, "test.db", schema, true, true, kind);
  }

  std::string root_;
  std::string folder_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// Codes and paths.

TEST(PCDStatusTest, EngineCodesMapToStatus) {
  // The expected numbers pin both the mapping and the numeric values of the status codes. Extended
  // codes are listed too: SQLITE_IOERR_READ is SQLITE_IOERR with extra bits above the low byte,
  // and the mask with 0xFF turns it into SQLITE_IOERR, giving 4; SQLITE_BUSY_SNAPSHOT reduces to
  // SQLITE_BUSY in the same way, giving 14.
  const struct {
    int engine;
    int status;
  } cases[] = {
      {SQLITE_OK, 0},         {SQLITE_ROW, 0},       {SQLITE_DONE, 0},     {SQLITE_PERM, 11},
      {SQLITE_READONLY, 11},  {SQLITE_CANTOPEN, 11}, {SQLITE_AUTH, 11},    {SQLITE_BUSY, 14},
      {SQLITE_NOMEM, 3},      {SQLITE_IOERR, 4},     {SQLITE_CORRUPT, 4},  {SQLITE_FULL, 4},
      {SQLITE_NOTADB, 4},     {SQLITE_NOTFOUND, 8},  {SQLITE_EMPTY, 8},    {SQLITE_CONSTRAINT, 6},
      {SQLITE_ERROR, 12},     {SQLITE_INTERNAL, 12}, {SQLITE_LOCKED, 12},  {SQLITE_SCHEMA, 12},
      {SQLITE_MISUSE, 12},    {SQLITE_RANGE, 12},    {SQLITE_TOOBIG, 12},  {SQLITE_MISMATCH, 12},
      {SQLITE_IOERR_READ, 4}, {SQLITE_BUSY_SNAPSHOT, 14},
  };
  // The engine code is printed with a failure so the table row that failed can be found.
  for (const auto& c : cases) EXPECT_EQ(PCDStatusFromEngine(c.engine), c.status) << c.engine;
}

// A separator that is already there, at the end of the folder or of the name, is neither doubled
// nor kept: each of the first three joins gives "base" + separator + "name".
TEST(PCDPathTest, JoinPath) {
  std::string joined;
  ASSERT_TRUE(pcd::JoinPath("base", "name", &joined));
  EXPECT_EQ(joined, "base" + kSep + "name");
  ASSERT_TRUE(pcd::JoinPath("base" + kSep, "name", &joined));
  EXPECT_EQ(joined, "base" + kSep + "name");
  ASSERT_TRUE(pcd::JoinPath("base", "name" + kSep, &joined));
  EXPECT_EQ(joined, "base" + kSep + "name");
  ASSERT_TRUE(pcd::JoinPath("base" + kSep, "", &joined));
  EXPECT_EQ(joined, "base" + kSep);  // an empty name leaves the folder as it is

  // The limit counts UTF-16 units, not bytes: 120 two-byte letters are 120 units.
  std::string wide_folder;
  // 120 two-byte sequences are 240 bytes but 120 units; with one separator and 100 letters that
  // makes 221 units, which is within 260, whereas 341 bytes would have been refused.
  for (int i = 0; i < 120; ++i) wide_folder += "\xC3\xA9";
  EXPECT_TRUE(pcd::JoinPath(wide_folder, std::string(100, 'n'), &joined));
  // 200 + 61 = 261 units, one over the limit even before a separator is counted. The next line
  // shows that the limit is still checked when the name is empty and the folder comes back
  // unchanged.
  EXPECT_FALSE(pcd::JoinPath(std::string(200, 'f'), std::string(61, 'n'), &joined));
  EXPECT_FALSE(pcd::JoinPath(std::string(261, 'f'), "", &joined));
  // A character outside the basic plane is two units.
  std::string astral;
  // 65 four-byte sequences are 130 units, and 130 + 131 = 261, so the join is refused; counted at
  // one unit per character it would have been only 196.
  for (int i = 0; i < 65; ++i) astral += "\xF0\x9D\x84\x9E";
  EXPECT_FALSE(pcd::JoinPath(astral, std::string(131, 'n'), &joined));
}

// The parent of "a/b/" is "a": the trailing separator belongs to the last component "b/". The
// parent of "/a" is "/": only one character remains, so the separator stays.
TEST(PCDPathTest, ParentFolder) {
  const struct {
    std::string path;
    std::string parent;
  } cases[] = {
      {"name", "."},
      {"a" + kSep + "b", "a"},
      {"a" + kSep + "b" + kSep + "c.db", "a" + kSep + "b"},
      {"a" + kSep + "b" + kSep, "a"},  // the last component keeps its separator
      {kSep + "a", kSep},              // a one-character parent keeps its separator
  };
  for (const auto& c : cases) EXPECT_EQ(pcd::ParentFolder(c.path), c.parent) << c.path;
}

// Three new levels under an existing root are made one after another, and a second call on the
// tree it has just made is a success. A file standing at the path itself, or at a level above it,
// gives PCD_ERR_IO.
TEST_F(PCDSessionTest, CreateFolderTreeMakesEveryLevel) {
  const std::string deep = Join(Join(Join(root_, "one"), "two"), "three");
  EXPECT_EQ(pcd::CreateFolderTree(deep), PCD_OK);
  EXPECT_TRUE(IsFolder(deep));
  EXPECT_EQ(pcd::CreateFolderTree(deep), PCD_OK);  // exists: nothing to do

  const std::string file = Join(root_, "file");
  // The temporary stream writes "x" and closes at the end of the statement, so the file exists
  // before the next call.
  std::ofstream(file) << "x";
  EXPECT_EQ(pcd::CreateFolderTree(file), PCD_ERR_IO);
  EXPECT_EQ(pcd::CreateFolderTree(Join(Join(file, "below"), "deeper")), PCD_ERR_IO);
}

// Every round uses a new path, so all four threads find the same levels missing and race to make
// them, twenty times over.
TEST_F(PCDSessionTest, CreateFolderTreeTakesAnotherCreatorsFolderAsSuccess) {
  // Several creators race for the same levels; whoever comes second finds the folder made.
  for (int round = 0; round < 20; ++round) {
    const std::string deep =
        Join(Join(Join(Join(root_, "r" + std::to_string(round)), "a"), "b"), "c");
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> creators;
    for (int i = 0; i < 4; ++i) {
      creators.emplace_back([&] {
        ready.fetch_add(1);
        // A spin barrier: no thread starts until all four have started, so the creations overlap
        // as much as possible.
        while (ready.load() < 4) {
        }
        if (pcd::CreateFolderTree(deep) != PCD_OK) failures.fetch_add(1);
      });
    }
    for (auto& creator : creators) creator.join();
    // A creator that lost a race for a level must still report success, so any nonzero result
    // counts as a failure here.
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_TRUE(IsFolder(deep));
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and versions.

TEST_F(PCDSessionTest, FreshFileGetsEveryVersionAndSecondOpeningRunsOnlyTheMissingOnes) {
  {
    // SetUp did not create the "db" folder, so this opening has to make it before the engine can
    // create the file.
    auto session = Open(kProbeSchema);
    ASSERT_EQ(session->state(), PCD_OK);
    EXPECT_TRUE(IsFolder(folder_));
  }
  Peer peer(path_);
  // Version 1 stores schema_version 1 and version 2 leaves it, so version 2 runs again.
  EXPECT_EQ(peer.Rows("SELECT version FROM steps"), "1;2");
  { EXPECT_EQ(Open(kProbeSchema)->state(), PCD_OK); }
  // The second opening reads schema_version 1 and compatibility 1; with a cache target of 2 it
  // runs only version 2, adding one more row. The caps opening below has target 1, and 1 + 1 > 1
  // means no step runs at all.
  EXPECT_EQ(peer.Rows("SELECT version FROM steps"), "1;2;2");
  EXPECT_EQ(peer.Rows("SELECT key, value FROM pcd_meta ORDER BY key"),
            "schema_compatibility_version,1;schema_version,1");
  // Kinds 1 and 2 stop at version 1.
  { EXPECT_EQ(Open(kProbeSchema, PCDDatabaseKindCaps)->state(), PCD_OK); }
  EXPECT_EQ(peer.Rows("SELECT version FROM steps"), "1;2;2");
}

// A file stored at version 3 with compatibility 3 is refused for every kind, since every kind's
// target is below 3.
TEST_F(PCDSessionTest, NewerCompatibilityVersionIsRefusedAndFileLeftAlone) {
  MakeFile(
      "CREATE TABLE pcd_meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE steps (version INT);"
      "INSERT INTO pcd_meta VALUES ('schema_version', 3);"
      "INSERT INTO pcd_meta VALUES ('schema_compatibility_version', 3);");
  const std::string before = ReadBytes(path_);
  ASSERT_FALSE(before.empty());
  for (PCDDatabaseKind kind : {PCDDatabaseKindCache, PCDDatabaseKindBackup,
                               PCDDatabaseKindCaps, PCDDatabaseKindMain}) {
    auto session = Open(kProbeSchema, kind);
    EXPECT_EQ(session->state(), PCD_ERR_TOO_NEW) << kind;
    // The refused opening left state_ at PCD_ERR_TOO_NEW, and Prepare returns that state for any
    // text that does not start with SELECT, so the write never reaches the file and no transaction
    // is begun.
    EXPECT_EQ(session->Exec("INSERT INTO steps VALUES (9)"), PCD_ERR_TOO_NEW);
  }
  // Equal bytes show that the refused openings and the refused writes left the file exactly as it
  // was.
  EXPECT_EQ(ReadBytes(path_), before);
}

// With schema_version 5 and a cache target of 2, 5 + 1 > 2 and the read succeeded, so the opening
// succeeds at once without running any step: the steps table stays empty.
TEST_F(PCDSessionTest, StoredVersionAtOrAboveTargetRunsNoStep) {
  MakeFile(
      "CREATE TABLE pcd_meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE steps (version INT);"
      "INSERT INTO pcd_meta VALUES ('schema_version', 5);"
      "INSERT INTO pcd_meta VALUES ('schema_compatibility_version', 1);");
  auto session = Open(kProbeSchema);
  EXPECT_EQ(session->state(), PCD_OK);
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT count(*) FROM steps"), "0");
}

// schema_version reads as 2 but the compatibility row is missing, so the second read gives
// PCD_ERR_NOT_FOUND. Because 2 + 1 > 2 no step runs, and that failed read becomes the opening's
// result after the session is closed.
TEST_F(PCDSessionTest, MissingCompatibilityRowFailsWhenNoStepRuns) {
  MakeFile(
      "CREATE TABLE pcd_meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE domain_data (domain TEXT NOT NULL, subDomain TEXT NOT NULL, "
      "key TEXT NOT NULL, value TEXT, PRIMARY KEY (domain, subDomain, key));"
      "INSERT INTO pcd_meta VALUES ('schema_version', 2);");
  auto session = Open(kPCDCacheSchema);
  EXPECT_EQ(session->state(), PCD_ERR_NOT_FOUND);
  const char* value = "untouched";
  // A read on a session that is not open: not found, and the empty text stays.
  EXPECT_EQ(session->QueryValue(&value, "SELECT value FROM pcd_meta"), PCD_ERR_NOT_FOUND);
  // QueryValueV sets `*out` to an empty text before Prepare refuses the closed session, so the
  // caller's "untouched" is replaced by "".
  EXPECT_STREQ(value, "");
}

// pcd_meta exists but has no rows, so both reads give not found and the stored version is 0.
// Version 1 is then tried as the first step; its failure is rolled back and not reported, and the
// data already in the file stays.
TEST_F(PCDSessionTest, TablesWithoutVersionRowsOpenAndStayAsTheyWere) {
  MakeFile(
      "CREATE TABLE pcd_meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE domain_data (domain TEXT NOT NULL, subDomain TEXT NOT NULL, "
      "key TEXT NOT NULL, value TEXT, PRIMARY KEY (domain, subDomain, key));"
      "INSERT INTO domain_data VALUES ('1', 's', 'k', 'v');");
  auto session = Open(kPCDCacheSchema);
  // Version 1 fails on its first statement and is rolled back; that is not reported.
  EXPECT_EQ(session->state(), PCD_OK);
  const char* value = nullptr;
  EXPECT_EQ(session->QueryValue(&value, "SELECT value FROM domain_data"), PCD_OK);
  EXPECT_STREQ(value, "v");
  EXPECT_EQ(session->QueryValue(&value, "SELECT count(*) FROM pcd_meta"), PCD_OK);
  EXPECT_STREQ(value, "0");
}

TEST_F(PCDSessionTest, FailingLaterVersionFailsTheOpeningAndLeavesNoTrace) {
  {
    auto session = Open(kProbeFailingSchema);
    EXPECT_EQ(session->state(), PCD_ERR_NOT_OPEN);  // a statement of a version failed
  }
  Peer peer(path_);
  // Version 1 had committed its own transaction before version 2 was rolled back, so only its row
  // remains in the steps table.
  EXPECT_EQ(peer.Rows("SELECT version FROM steps"), "1");
}

TEST_F(PCDSessionTest, MissingStatementListOfALaterVersion) {
  // Version 1 runs. For version 2 the check finds a null list at index 1, and since that is not
  // the first step the session is closed and the code is reported.
  auto session = Open(kPCDBackupSchema, PCDDatabaseKindCache);  // target 2, one version
  EXPECT_EQ(session->state(), PCD_ERR_NO_SCHEMA_STEP);
}

// The caps schema stores no version rows, so every opening starts again at version 1. Its failure
// as the first step is not reported, so the row inserted in the first round survives the later
// openings. In rounds 1 and 2 no transaction is open, and CommitAndFlush only flushes.
TEST_F(PCDSessionTest, CapsFileOpensAgainAndAgainWithoutVersionRows) {
  for (int i = 0; i < 3; ++i) {
    auto session = Open(kPCDCapsSchema, PCDDatabaseKindCaps);
    ASSERT_EQ(session->state(), PCD_OK) << i;
    if (i == 0) {
      EXPECT_EQ(session->Exec("INSERT INTO Payloads VALUES ('P', 'f', 'n', '1', 't')"), PCD_OK);
    }
    EXPECT_EQ(session->CommitAndFlush(), PCD_OK);
  }
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT PayloadID FROM Payloads"), "P");
}

// The main kind's openings end with schema_version 2 stored and an object named
// insert_upgraded_payloads in the file's schema.
TEST_F(PCDSessionTest, SecondFormMainDatabaseRecordsVersionTwo) {
  { ASSERT_EQ(Open(kPCDMainSchema, PCDDatabaseKindMain)->state(), PCD_OK); }
  Peer peer(path_);
  EXPECT_EQ(peer.Rows("SELECT value FROM pcd_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(peer.Rows("SELECT count(*) FROM sqlite_master WHERE name = 'insert_upgraded_payloads'"),
            "1");
}

TEST_F(PCDSessionTest, WrongThingsInThePlaceOfFolderOrFile) {
  {
    // A folder made under the database file's name: Open sees that the path is a folder and
    // refuses it before any link check or engine opening.
    ASSERT_EQ(pcd::CreateFolderTree(Join(folder_, "test.db")), PCD_OK);
    EXPECT_EQ(Open(kPCDCacheSchema)->state(), PCD_ERR_NOT_OPEN);  // a folder named as the file
  }
  // Removes the folder together with the folder named like the file, so that a plain file can take
  // the folder's place.
  RemoveTree(folder_);
  std::ofstream(folder_) << "not a folder";
  // The path does not exist and the link check fails to open it, which does not count as a planted
  // link, so CreateFolderTree is asked for the folder, finds a file there and reports PCD_ERR_IO.
  EXPECT_EQ(Open(kPCDCacheSchema)->state(), PCD_ERR_IO);  // a file where the folder should be

  // The root plus a 250-letter folder plus "test.db" is longer than 260 units, so JoinPath fails,
  // path_ is cleared and nothing is created.
  PCDSession too_long(Join(root_, std::string(250, 'x')), "test.db", kPCDCacheSchema, true, true,
                      PCDDatabaseKindCache);
  EXPECT_EQ(too_long.state(), PCD_ERR_BAD_ARGUMENT);
}

// The database folder is writable by everyone: a link planted under the database's name must
// not lead the opening, the flush or the folder's modes to a file elsewhere.
TEST_F(PCDSessionTest, LinksAtTheDatabasePathAreRefused) {
  // Only POSIX file modes can be read back through std::filesystem, so the mode check further down
  // runs only where the separator is "/".
  const bool posix_modes = kSep == "/";
  const std::string elsewhere = Join(root_, "elsewhere");
  ASSERT_EQ(pcd::CreateFolderTree(elsewhere), PCD_OK);
  ASSERT_EQ(pcd::CreateFolderTree(folder_), PCD_OK);
  const struct {
    const char* name;
    bool hard;            // a hard link, else a symbolic one
    bool target_exists;   // the link names an existing database
  } cases[] = {
      {"symbolic_link_to_nothing", false, false},
      {"symbolic_link_to_a_database", false, true},
      {"hard_link_to_a_database", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Join(elsewhere, std::string(c.name) + ".db");
    // The target is a real database with a private row and mode 0600, so that any write to it, or
    // any change of its mode, would show.
    if (c.target_exists) {
      Peer(target).Run("CREATE TABLE private (x); INSERT INTO private VALUES ('kept');");
      std::filesystem::permissions(target, std::filesystem::perms(0600));
    }
    // For the case with no target this is empty, and the check after the opening then also shows
    // that no file appeared there.
    const std::string before = ReadBytes(target);
    std::error_code error;
    if (c.hard) {
      std::filesystem::create_hard_link(target, path_, error);
    } else {
      std::filesystem::create_symlink(target, path_, error);
    }
    // Where the file system or the account does not allow the link, the case is printed and
    // skipped rather than failed.
    if (error) {
      std::printf("skipped %s: %s\n", c.name, error.message().c_str());
      continue;
    }
    {
      // Access control is not skipped here, so a successful opening would have reset the folder's
      // access list. PlantedLinkAt refuses a symbolic link through refuse_links, and a hard link
      // because its link count is 2, so the opening stops with PCD_ERR_ACCESS before the engine
      // ever opens the path.
      PCDSession session(folder_, "test.db", kPCDCacheSchema, true, false, PCDDatabaseKindCache);
      EXPECT_EQ(session.state(), PCD_ERR_ACCESS);
    }
    // For the dangling link this proves that no database was created at the place the link names.
    EXPECT_EQ(platform::PathExists(target), c.target_exists);
    EXPECT_TRUE(ReadBytes(target) == before) << "the file the link names was changed";
    // The flush neither follows the link nor makes its target.
    pcd::FlushFileToDisk(path_);
    EXPECT_EQ(platform::PathExists(target), c.target_exists);
    // Opening the folder to everyone leaves a file with another name as it was.
    EXPECT_EQ(pcd::SetFolderAccess(folder_, true), PCD_OK);
    if (c.target_exists && posix_modes) {
      EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
    }
    // Only the link is removed; the target under "elsewhere" stays, and the next case makes its
    // own.
    platform::RemoveFile(path_);
  }
}

TEST_F(PCDSessionTest, FlushNeverCreatesTheFile) {
  ASSERT_EQ(pcd::CreateFolderTree(folder_), PCD_OK);
  // A nonzero result for a missing file, and the file must still be missing afterwards.
  EXPECT_NE(platform::ForceFileToDisk(path_), 0);
  EXPECT_FALSE(platform::PathExists(path_));
}

// ---------------------------------------------------------------------------------------------
// Statements.

TEST_F(PCDSessionTest, QueriesAndQuotes) {
  auto session = Open(kPCDCacheSchema);
  ASSERT_EQ(session->state(), PCD_OK);
  // %d puts 7 into the literal, and %q doubles each single quote, so "it's" is stored exactly as
  // written. This first write opens the session's implicit transaction.
  ASSERT_EQ(session->Exec("INSERT INTO domain_data VALUES ('%d', '%q', '%q', '%q')", 7, "it's",
                          "o'k", "v'1"),
            PCD_OK);
  // A row whose value is NULL, read back later as an empty text.
  ASSERT_EQ(session->Exec("INSERT INTO domain_data VALUES ('7', 's', 'null', NULL)"), PCD_OK);

  const char* first = nullptr;
  ASSERT_EQ(session->QueryValue(&first, "SELECT value FROM domain_data WHERE subDomain = '%q' "
                                        "AND key = '%q'", "it's", "o'k"),
            PCD_OK);
  EXPECT_STREQ(first, "v'1");
  // Each value is a text of its own that lives as long as the session.
  const char* second = nullptr;
  ASSERT_EQ(session->QueryValue(&second, "SELECT subDomain FROM domain_data WHERE key = '%q'",
                                "o'k"),
            PCD_OK);
  EXPECT_STREQ(second, "it's");
  EXPECT_STREQ(first, "v'1");

  const char* none = "untouched";
  EXPECT_EQ(session->QueryValue(&none, "SELECT value FROM domain_data WHERE key = 'x'"),
            PCD_ERR_NOT_FOUND);
  // With no row, `*out` becomes null and the code is not found, unlike the empty text of a NULL
  // value.
  EXPECT_EQ(none, nullptr);
  const char* empty = nullptr;
  EXPECT_EQ(session->QueryValue(&empty, "SELECT value FROM domain_data WHERE key = 'null'"),
            PCD_OK);
  EXPECT_STREQ(empty, "");
  // A null `out` is refused before anything is formatted or prepared.
  EXPECT_EQ(session->QueryValue(nullptr, "SELECT 1"), PCD_ERR_BAD_ARGUMENT);

  const char* failed = nullptr;
  // Preparing a query on an unknown table fails with the engine's generic error, which maps to
  // PCD_ERR_ENGINE.
  EXPECT_EQ(session->QueryValue(&failed, "SELECT nothing FROM nowhere"), PCD_ERR_ENGINE);
  EXPECT_STREQ(failed, "");  // a failed preparation leaves the empty text
  // Domain '7', subDomain 's' and key 'null' are already taken by the row inserted above; the
  // finalisation reports the constraint, giving 6 and not the generic error.
  EXPECT_EQ(session->Exec("INSERT INTO domain_data VALUES ('7', 's', 'null', 'again')"),
            PCD_ERR_CONSTRAINT);  // primary key

  // Closing discards the still uncommitted inserts, sets the state to 1, and a second Close does
  // nothing and returns 0.
  EXPECT_EQ(session->Close(), PCD_OK);
  EXPECT_EQ(session->state(), PCD_ERR_NOT_OPEN);
  EXPECT_EQ(session->Close(), PCD_OK);
  const char* closed = nullptr;
  // On a closed session a SELECT gives not found, a write gives the state (PCD_ERR_NOT_OPEN),
  // ApplyVersion sees no connection, and CommitAndFlush does nothing and returns 0.
  EXPECT_EQ(session->QueryValue(&closed, "SELECT 1"), PCD_ERR_NOT_FOUND);
  EXPECT_EQ(session->Exec("DELETE FROM domain_data"), PCD_ERR_NOT_OPEN);
  EXPECT_EQ(session->ApplyVersion(1), PCD_ERR_NOT_OPEN);
  EXPECT_EQ(session->CommitAndFlush(), PCD_OK);
  // The value texts are kept until the session is destroyed, so a text read before the close is
  // still valid.
  EXPECT_STREQ(first, "v'1");
}

TEST_F(PCDSessionTest, TriggerAbortReportsConstraint) {
  auto session = Open(kPCDMainSchema, PCDDatabaseKindMain);
  ASSERT_EQ(session->state(), PCD_OK);
  // A trigger of the main schema aborts this insert; the finalisation turns the step's plain error
  // into the constraint code.
  EXPECT_EQ(session->Exec("INSERT INTO payload_data VALUES ('P9', 'd', 'k', 'v')"),
            PCD_ERR_CONSTRAINT);
  EXPECT_EQ(session->ApplyVersion(0), PCD_ERR_BAD_ARGUMENT);
  // Version 0 is refused as an argument. For version 3 the check reaches the null after the main
  // schema's two lists.
  EXPECT_EQ(session->ApplyVersion(3), PCD_ERR_NO_SCHEMA_STEP);
}

TEST_F(PCDSessionTest, WritesWaitForCommitAndFlushOrAreDiscarded) {
  auto session = Open(kPCDCacheSchema);
  ASSERT_EQ(session->state(), PCD_OK);
  Peer peer(path_);
  ASSERT_EQ(session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'a', 'x')"), PCD_OK);
  ASSERT_EQ(session->Exec("UPDATE domain_data SET value = 'y' WHERE key = 'a'"), PCD_OK);
  // The session's implicit transaction is still open, so the other connection sees none of its
  // rows yet.
  EXPECT_EQ(peer.Rows("SELECT count(*) FROM domain_data"), "0");
  ASSERT_EQ(session->CommitAndFlush(), PCD_OK);
  EXPECT_EQ(peer.Rows("SELECT value FROM domain_data"), "y");

  // Destroying the session without a commit discards its open transaction.
  ASSERT_EQ(session->Exec("DELETE FROM domain_data"), PCD_OK);
  // Destroying the session closes its connection while the DELETE is uncommitted, so the row
  // stays.
  session.reset();
  EXPECT_EQ(peer.Rows("SELECT value FROM domain_data"), "y");
}

// The holder takes the write lock. The session's BEGIN is deferred and succeeds, but the INSERT's
// step needs the lock, waits out the busy time-out of 2000 ms and reports PCD_ERR_BUSY. The 1800
// ms lower bound leaves room for timer granularity.
TEST_F(PCDSessionTest, WriteWaitsForAnotherWriterThenReportsBusy) {
  auto session = Open(kPCDCacheSchema);
  ASSERT_EQ(session->state(), PCD_OK);
  Peer holder(path_);
  ASSERT_EQ(holder.Run("BEGIN IMMEDIATE"), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'k', 'v')"), PCD_ERR_BUSY);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1800));
  EXPECT_LT(waited, std::chrono::seconds(10));
  ASSERT_EQ(holder.Run("ROLLBACK"), SQLITE_OK);
  // Once the holder has rolled back, the same insert succeeds and can be committed.
  EXPECT_EQ(session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'k', 'v')"), PCD_OK);
  EXPECT_EQ(session->CommitAndFlush(), PCD_OK);
}

TEST_F(PCDSessionTest, WriteWaitsForTheSqliteShellHoldingTheLock) {
  if (platform::testing::RunningUnderWine())
    GTEST_SKIP() << "Debian's sqlite3 shell is a Linux program that a Windows process cannot run";
  auto session = Open(kPCDCacheSchema);
  ASSERT_EQ(session->state(), PCD_OK);
  // A separate shell process holds the lock, so the wait is shown across processes and not only
  // across connections of one process. The path is quoted for the shell.
  std::FILE* shell = popen(("sqlite3 '" + path_ + "'").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  std::fputs("BEGIN IMMEDIATE;\nINSERT INTO domain_data VALUES ('2', 'shell', 'k', 'v');\n", shell);
  std::fflush(shell);
  // Wait until the shell holds the write lock.
  bool held = false;
  Peer probe(path_);
  // The probe's busy time-out of 0 makes its BEGIN IMMEDIATE return SQLITE_BUSY at once while the
  // shell holds the lock. Otherwise the probe releases its own lock and waits 50 ms, for at most
  // 100 tries, about five seconds in all.
  for (int i = 0; i < 100 && !held; ++i) {
    held = probe.Run("BEGIN IMMEDIATE") == SQLITE_BUSY;
    if (!held) {
      probe.Run("ROLLBACK");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!held) {
    pclose(shell);
    GTEST_SKIP() << "the sqlite3 shell did not take the lock (is the sqlite3 package installed?)";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'k', 'v')"), PCD_ERR_BUSY);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
  std::fputs("COMMIT;\n.quit\n", shell);
  // Sending COMMIT and .quit lets the shell end normally, so pclose reports an exit status of 0.
  EXPECT_EQ(pclose(shell), 0);
  EXPECT_EQ(session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'k', 'v')"), PCD_OK);
  EXPECT_EQ(session->CommitAndFlush(), PCD_OK);
  // Ordered by domain, the session's row ('1') comes before the shell's ('2').
  EXPECT_EQ(probe.Rows("SELECT subDomain FROM domain_data ORDER BY domain"), "s;shell");
}

TEST_F(PCDSessionTest, FlushReachesTheFileWhileTheConnectionHoldsIt) {
  auto session = Open(kPCDCacheSchema);
  ASSERT_EQ(session->state(), PCD_OK);
  // The flush can open the file while the session's connection holds it, and succeeds.
  EXPECT_EQ(platform::ForceFileToDisk(path_), 0);
}

// ---------------------------------------------------------------------------------------------
// Folder access.

TEST(PCDFolderAccessTest, AccessListIsBuiltWithItsTwoEntries) {
  std::string difference;
  // Checks the list the builder makes for both values of grant_write; `difference` receives a
  // description of any mismatch.
  EXPECT_TRUE(platform::testing::DatabaseFolderAccessBuiltAsDocumented(true, &difference))
      << difference;
  EXPECT_TRUE(platform::testing::DatabaseFolderAccessBuiltAsDocumented(false, &difference))
      << difference;
}

TEST_F(PCDSessionTest, FolderAccessReadsBack) {
  if (platform::testing::RunningUnderWine())
    GTEST_SKIP() << "Wine accepts access lists but neither stores nor reports them";
  ASSERT_EQ(Open(kPCDCacheSchema)->state(), PCD_OK);
  std::string difference;
  // After setting the list without write, it reads back as the read-only form and not as the
  // writable one; setting it again with write changes it.
  EXPECT_EQ(pcd::SetFolderAccess(folder_, false), PCD_OK);
  EXPECT_TRUE(platform::testing::DatabaseFolderAccessReadsAsDocumented(folder_, false,
                                                                       &difference))
      << difference;
  EXPECT_FALSE(platform::testing::DatabaseFolderAccessReadsAsDocumented(folder_, true, nullptr));
  EXPECT_EQ(pcd::SetFolderAccess(folder_, true), PCD_OK);
  EXPECT_TRUE(platform::testing::DatabaseFolderAccessReadsAsDocumented(folder_, true,
                                                                       &difference))
      << difference;
  // A missing folder is ignored, and the result is still 0.
  EXPECT_EQ(pcd::SetFolderAccess(Join(root_, "missing"), true), PCD_OK);  // ignored
}

// ---------------------------------------------------------------------------------------------
// The flat interface on the machine's cache database.

class PCDFlatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX: a machine root of our own. Windows: the prefix's own folders under Wine only, so
    // that no real installation's database is touched.
    std::string temp;
    ASSERT_TRUE(platform::TempFolder(&temp));
    // Under Wine every test process shares the prefix's one database folder: one at a time.
    platform::FileOpenOptions options;
    options.write = true;
    options.disposition = platform::FileDisposition::kOpenAlways;
    // A lock file shared by all test processes. The exclusive lock on its first byte is held by
    // lock_ until the fixture is destroyed, so only one process at a time uses a shared database
    // folder.
    ASSERT_EQ(platform::OpenFile(Join(temp, "pcd_flat_test.lock"), options, &lock_), 0);
    ASSERT_EQ(lock_->LockExclusive(0, 1), 0);
    sandbox_ = Join(temp, "pcd_flat_test_" + std::to_string(platform::ProcessId()));
    RemoveTree(sandbox_);
    ASSERT_EQ(platform::MakeFolder(sandbox_), 0);
    // The machine root is set to the sandbox, and the check below confirms whether the common
    // folder obtained afterwards lies inside it.
    ASSERT_TRUE(platform::SetEnv("QemSystemRoot", sandbox_.c_str()));
    std::string kymra;
    ASSERT_TRUE(pcd::GetKymraCommonFolder(&kymra));
    // A folder outside the sandbox is skipped unless RunningUnderWine() is true, so the removals
    // in SetUp and TearDown never reach a real installation's folder.
    if (kymra.compare(0, sandbox_.size(), sandbox_) != 0 &&
        !platform::testing::RunningUnderWine())
      GTEST_SKIP() << "the machine's own database folder is not a test sandbox: " << kymra;
    kymra_ = kymra;  // only a sandboxed folder is ever removed
    RemoveTree(kymra_);
    cache_folder_ = Join(Join(kymra_, "Kymra PCD"), "cache");
    // The cache database's path, built from the same names the header gives for it: "<common
    // folder>/Kymra PCD/cache/cache.db".
    cache_file_ = Join(cache_folder_, "cache.db");
  }
  void TearDown() override {
    if (!kymra_.empty()) RemoveTree(kymra_);
    if (!sandbox_.empty()) RemoveTree(sandbox_);
  }

  std::unique_ptr<platform::File> lock_;  // released when the test ends
  std::string sandbox_;
  std::string kymra_;
  std::string cache_folder_;
  std::string cache_file_;
};

TEST_F(PCDFlatTest, NullArgumentsAreRefused) {
  PCDSessionHandle handle = nullptr;
  const char* value = nullptr;
  // A null handle pointer, a null handle, a null subDomain, a null key and a null output pointer
  // are each refused with PCD_ERR_BAD_ARGUMENT. The handle that was opened must still be closed.
  EXPECT_EQ(PCDOpenCacheSession(nullptr), PCD_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PCDGetDomainValue(nullptr, 1, "s", "k", &value), PCD_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PCDFlushSession(nullptr), PCD_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PCDCloseSession(nullptr), PCD_ERR_BAD_ARGUMENT);
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  EXPECT_EQ(PCDGetDomainValue(handle, 1, nullptr, "k", &value), PCD_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PCDGetDomainValue(handle, 1, "s", nullptr, &value), PCD_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PCDGetDomainValue(handle, 1, "s", "k", nullptr), PCD_ERR_BAD_ARGUMENT);
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);
}

TEST_F(PCDFlatTest, OpenCreatesTheCacheDatabaseAndReadsValues) {
  // SetUp removed the whole common folder, so this opening has to create every level, the file and
  // its version rows.
  EXPECT_FALSE(platform::PathExists(kymra_));
  PCDSessionHandle handle = nullptr;
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(IsFolder(cache_folder_));
  EXPECT_TRUE(platform::PathExists(cache_file_));
  {
    Peer peer(cache_file_);
    EXPECT_EQ(peer.Rows("SELECT key, value FROM pcd_meta ORDER BY key"),
              "schema_compatibility_version,1;schema_version,1");
    // The peer runs in autocommit, so these rows are committed before the session reads them;
    // doubled quotes store it's and k'ey.
    ASSERT_EQ(peer.Run("INSERT INTO domain_data VALUES ('1', 'it''s', 'k''ey', 'one');"
                       "INSERT INTO domain_data VALUES ('2', 'it''s', 'k''ey', 'two');"
                       "INSERT INTO domain_data VALUES ('1', 'sub', 'nothing', NULL);"),
              SQLITE_OK);
  }
  const char* one = nullptr;
  const char* two = nullptr;
  // Domain 1 finds the row stored with the text '1', and the raw quotes in "it's" and "k'ey" match
  // the stored values.
  EXPECT_EQ(PCDGetDomainValue(handle, 1, "it's", "k'ey", &one), PCD_OK);
  EXPECT_STREQ(one, "one");
  EXPECT_EQ(PCDGetDomainValue(handle, 2, "it's", "k'ey", &two), PCD_OK);
  EXPECT_STREQ(two, "two");
  const char* missing = "untouched";
  // Another domain, and below a different subDomain, gives not found and a null value.
  EXPECT_EQ(PCDGetDomainValue(handle, 3, "it's", "k'ey", &missing), PCD_ERR_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(PCDGetDomainValue(handle, 1, "its", "k'ey", &missing), PCD_ERR_NOT_FOUND);
  const char* empty = nullptr;
  EXPECT_EQ(PCDGetDomainValue(handle, 1, "sub", "nothing", &empty), PCD_OK);
  EXPECT_STREQ(empty, "");
  // Texts handed out earlier stay readable as long as the handle is open, even after later reads.
  EXPECT_STREQ(one, "one");  // still readable while the handle lives
  EXPECT_EQ(PCDFlushSession(handle), PCD_OK);
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);

  // The second opening finds the file and changes nothing.
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  EXPECT_EQ(PCDGetDomainValue(handle, 1, "it's", "k'ey", &one), PCD_OK);
  EXPECT_STREQ(one, "one");
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);
}

// The flat opening sets the list in its writable form. The test then narrows it and reopens: each
// opening sets the list again, whatever it was before.
TEST_F(PCDFlatTest, OpenSetsTheFolderAccess) {
  if (platform::testing::RunningUnderWine())
    GTEST_SKIP() << "Wine accepts access lists but neither stores nor reports them";
  PCDSessionHandle handle = nullptr;
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  std::string difference;
  EXPECT_TRUE(platform::testing::DatabaseFolderAccessReadsAsDocumented(cache_folder_, true,
                                                                       &difference))
      << difference;
  // A second opening sets it again.
  pcd::SetFolderAccess(cache_folder_, false);
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  EXPECT_TRUE(platform::testing::DatabaseFolderAccessReadsAsDocumented(cache_folder_, true,
                                                                       &difference))
      << difference;
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);
}

// The first opening on a machine makes the whole tree; under the umask 077 of that process
// every level used to be 0700, and every other account's opening then failed.
TEST_F(PCDFlatTest, FoldersMadeByTheFirstOpeningIgnoreItsUmask) {
  if (kSep == "\\") GTEST_SKIP() << "Windows folders take their parent's access list";
  // The mask is put back right after the opening, before any assertion can return, so the umask of
  // 077 does not reach other tests. The expected modes are 0755 for the two upper levels, 0777 for
  // the cache folder and 0666 for the file.
  const unsigned previous = platform::testing::SetCreationMask(077);
  PCDSessionHandle handle = nullptr;
  const int opened = PCDOpenCacheSession(&handle);
  platform::testing::SetCreationMask(previous);
  ASSERT_EQ(opened, PCD_OK);
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);
  const struct {
    std::string path;
    unsigned mode;
  } cases[] = {
      {kymra_, 0755},
      {Join(kymra_, "Kymra PCD"), 0755},
      {cache_folder_, 0777},
      {cache_file_, 0666},
  };
  for (const auto& c : cases) {
    const unsigned mode =
        static_cast<unsigned>(std::filesystem::status(c.path).permissions() &
                              std::filesystem::perms::all);
    EXPECT_EQ(mode, c.mode) << c.path << " is " << std::oct << mode;
  }
}

TEST_F(PCDFlatTest, CacheDatabasePassesTheShellsIntegrityCheck) {
  if (platform::testing::RunningUnderWine())
    GTEST_SKIP() << "Debian's sqlite3 shell is a Linux program that a Windows process cannot run";
  PCDSessionHandle handle = nullptr;
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  ASSERT_EQ(PCDCloseSession(handle), PCD_OK);
  // With 2>&1 any error text from the shell lands in the output and fails the comparison; the
  // shell prints "ok" for a sound file and separates columns with "|".
  std::FILE* shell = popen(("sqlite3 '" + cache_file_ +
                            "' 'PRAGMA integrity_check;' "
                            "'SELECT key, value FROM pcd_meta ORDER BY key;' 2>&1")
                               .c_str(),
                           "r");
  ASSERT_NE(shell, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, shell)) output += buffer;
  ASSERT_EQ(pclose(shell), 0) << output;
  EXPECT_EQ(output, "ok\nschema_compatibility_version|1\nschema_version|1\n");
}

TEST_F(PCDFlatTest, RefusedFileLeavesNoHandle) {
  PCDSessionHandle handle = nullptr;
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  ASSERT_EQ(PCDCloseSession(handle), PCD_OK);
  {
    Peer peer(cache_file_);
    // Raising the compatibility version to 3 puts it above the cache target, so the next opening
    // is refused as too new.
    ASSERT_EQ(peer.Run("UPDATE pcd_meta SET value = 3 WHERE key = 'schema_compatibility_version'"),
              SQLITE_OK);
  }
  handle = reinterpret_cast<PCDSessionHandle>(&handle);  // anything but null
  EXPECT_EQ(PCDOpenCacheSession(&handle), PCD_ERR_TOO_NEW);
  // The refused opening writes null into the handle, even though it held a non-null value before.
  EXPECT_EQ(handle, nullptr);

  RemoveTree(cache_folder_);
  ASSERT_EQ(pcd::CreateFolderTree(cache_file_), PCD_OK);  // a folder named "cache.db"
  // A folder named "cache.db" in the file's place gives PCD_ERR_NOT_OPEN and again leaves the
  // handle null.
  EXPECT_EQ(PCDOpenCacheSession(&handle), PCD_ERR_NOT_OPEN);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(PCDFlatTest, CloseCommitsPendingWritesAndReportsAFailedCommit) {
  PCDSessionHandle handle = nullptr;
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  ASSERT_EQ(handle->session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'a', 'kept')"),
            PCD_OK);
  // The close commits the write made directly through the session.
  EXPECT_EQ(PCDCloseSession(handle), PCD_OK);
  Peer peer(cache_file_);
  EXPECT_EQ(peer.Rows("SELECT value FROM domain_data"), "kept");

  // A reader keeps the commit from finishing: the flush reports it, the transaction stays
  // open, and closing loses those writes, which the close must not hide.
  ASSERT_EQ(PCDOpenCacheSession(&handle), PCD_OK);
  ASSERT_EQ(handle->session->Exec("INSERT INTO domain_data VALUES ('1', 's', 'b', 'lost')"),
            PCD_OK);
  ASSERT_EQ(peer.Run("BEGIN"), SQLITE_OK);
  ASSERT_EQ(peer.Rows("SELECT count(*) FROM domain_data"), "1");  // holds a read lock
  // The reader's open transaction keeps the commit from completing, so the flush reports
  // PCD_ERR_BUSY and the session's transaction stays open.
  EXPECT_EQ(PCDFlushSession(handle), PCD_ERR_BUSY);
  EXPECT_EQ(PCDCloseSession(handle), PCD_ERR_BUSY);
  ASSERT_EQ(peer.Run("COMMIT"), SQLITE_OK);
  // The close returned BUSY and the uncommitted "lost" row is gone, so only the first close's row
  // remains.
  EXPECT_EQ(peer.Rows("SELECT value FROM domain_data ORDER BY key"), "kept");
}

}  // namespace
