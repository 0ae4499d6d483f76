// The operations tool over scratch stores: the commands run in this process through RunQemcfg,
// and the program itself where its streams, its exit status or other processes matter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cache/front/front.h"
#include "cache/store/store_test_support.h"
#include "pcd/session/database_files.h"
#include "pcd/session/pcd_flat.h"
#include "qemcfg/bundle.h"
#include "qemcfg/qemcfg_run.h"
#include "util/paths.h"

namespace {

using slcache_test::OnWindows;
using slcache_test::ReadWhole;
using slcache_test::WriteWhole;

// exit starts at -1, a value RunQemcfg never returns, so an outcome left unfilled stands out.
struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs one command in this process on string streams. The input is what --stdin and import read,
// and it is empty unless given.
Outcome Qemcfg(const std::vector<std::string>& arguments, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome outcome;
  outcome.exit = RunQemcfg(arguments, in, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Runs the program itself with its standard input, output and error on files.
int RunProgram(const std::string& arguments, const std::string& input, const std::string& output,
               const std::string& errors) {
  // On Windows, std::system hands the line to cmd, which strips one pair of outer quotes, so the
  // whole line is wrapped in an extra pair. On POSIX each path is single-quoted, while the
  // arguments are left for the shell to split.
  std::string command;
  if (OnWindows()) {
    command = std::string("\"\"") + QEMCFG_PROGRAM + "\" " + arguments + " <\"" + input +
              "\" >\"" + output + "\" 2>\"" + errors + "\"\"";
  } else {
    command = std::string("'") + QEMCFG_PROGRAM + "' " + arguments + " <'" + input + "' >'" +
              output + "' 2>'" + errors + "'";
  }
  const int status = std::system(command.c_str());
  // On POSIX, std::system returns a wait status whose bits 8 to 15 hold the exit code; on Windows
  // it returns the exit code itself.
  return OnWindows() ? status : (status >> 8) & 0xFF;
}

class QemcfgTest : public ::testing::Test {
 protected:
  // Writes one key through the cache front API, as a client would, rather than through the tool
  // under test.
  void Set(const std::string& subDomain, const std::string& key, const std::string& value) {
    SLCache* cache = nullptr;
    ASSERT_EQ(kSLCacheOk, SLCacheCreate(nullptr, &cache));
    ASSERT_EQ(kSLCacheOk, SLCacheSetKey(cache, subDomain.c_str(), key.c_str(), value.c_str()));
    ASSERT_EQ(kSLCacheOk, SLCacheDestroy(cache, 1));
  }
  // The document path comes from the store's own mapping of sub-domain to file name, inside the
  // scratch folder.
  std::string DocPath(const std::string& subDomain) {
    std::string fileName;
    SLCacheStore::subDomainToFileName(subDomain.c_str(), &fileName);
    return scratch_.DocPath(fileName);
  }
  // Every file of the cache folder with its bytes and modification time.
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> FolderState() {
    // Only the folder's direct entries are read. Keeping the modification time beside the bytes
    // lets a comparison catch a file rewritten with the same content.
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.folder())) {
      state[entry.path().filename().string()] = {ReadWhole(entry.path().string()),
                                                 std::filesystem::last_write_time(entry.path())};
    }
    return state;
  }
  // Changes one stored value's bytes in the file without resealing it.
  void AlterStoredValue(const std::string& subDomain, const std::string& from,
                        const std::string& to) {
    // Finds the value as element text between ">" and "<" and replaces its first occurrence only.
    // The seal is left as it was, so the document no longer matches it; for example, "blue"
    // becomes "gray" in app.
    std::string text = ReadWhole(DocPath(subDomain));
    const size_t at = text.find(">" + from + "<");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, from.size(), to);
    WriteWhole(DocPath(subDomain), text);
  }

  // A fresh scratch store for each test, used both by the commands and by the Set helper.
  slcache_test::ScratchStore scratch_;
};

// Names and values that a line-based format would break.
const std::vector<std::vector<std::string>> kOddEntries = {
    {"Produkt Grüße ✓", "Schlüssel", "Wert mit Ümlaut"},
    {"path/with/slashes", "key=with=equals", "value with = and [brackets]"},
    {"path/with/slashes", "#hash", "line one\nline two\r\n\ttabbed \\ backslash"},
    {"[section-like]", "k", "  leading and trailing blanks  "},
    {"plain", "control", std::string("bell\x07 del\x7F")},
    {"plain", "spaces", "   "},
};

// Walks the main commands over keys whose names and values would break a line-based format. It
// then checks that export, import and the program's own streams keep every byte.
TEST_F(QemcfgTest, ScriptedSessionRoundTripsAnOddStoreByteForByte) {
  // set, get, list, show, verify on a clean store.
  EXPECT_EQ(Qemcfg({"set", "app", "colour", "blue"}).exit, kQemcfgDone);
  // --stdin stores the input as it stands, newline included, so size holds three bytes.
  EXPECT_EQ(Qemcfg({"set", "app", "size", "--stdin"}, "12\n").exit, kQemcfgDone);
  for (const auto& entry : kOddEntries) Set(entry[0], entry[1], entry[2]);
  EXPECT_EQ(Qemcfg({"get", "app", "colour"}).out, "blue\n");
  // -z writes the bare value followed by a NUL. The expected string is built in two parts because
  // a NUL inside a literal would end it.
  EXPECT_EQ(Qemcfg({"-z", "get", "app", "size"}).out, std::string("12\n", 3) + '\0');
  const Outcome list = Qemcfg({"list"});
  EXPECT_EQ(list.exit, kQemcfgDone);
  // The lines come in byte order of the sub-domain names: "P" (0x50) before "[" (0x5B) before "a"
  // before "path..." before "plain". Brackets in a name are escaped in the listing, and app has 2
  // keys from the two sets above.
  EXPECT_EQ(list.out,
            "Produkt Grüße ✓\tUHJvZHVrdCBHcsO8w59lIOKckw==.slc\t1 key\tseal valid\n"
            "\\[section-like\\]\tW3NlY3Rpb24tbGlrZV0=.slc\t1 key\tseal valid\n"
            "app\tYXBw.slc\t2 keys\tseal valid\n"
            "path/with/slashes\tcGF0aC93aXRoL3NsYXNoZXM=.slc\t2 keys\tseal valid\n"
            "plain\tcGxhaW4=.slc\t2 keys\tseal valid\n");
  const Outcome show = Qemcfg({"show", "app"});
  EXPECT_EQ(show.exit, kQemcfgDone);
  // The size value shows its stored newline escaped as \n.
  EXPECT_NE(show.out.find("seal: valid\nstate: sound\nversion: 2\n"), std::string::npos);
  EXPECT_NE(show.out.find("  colour=blue\n  size=12\\n"), std::string::npos);
  EXPECT_EQ(Qemcfg({"verify"}).exit, kQemcfgDone);

  // A hand-altered value: found by verify, refused by get, resealed by repair.
  AlterStoredValue("app", "blue", "gray");
  // Five documents are checked, one per sub-domain set so far, and only app fails its seal check.
  const Outcome damaged = Qemcfg({"verify"});
  EXPECT_EQ(damaged.exit, kQemcfgDamage);
  EXPECT_EQ(damaged.out,
            "DAMAGE\tYXBw.slc\tapp\tseal does not match the text, or is misplaced\n"
            "5 files checked: 1 damaged, 0 notices\n");
  // A read of a damaged document is refused with exit 4 and prints nothing on standard output.
  const Outcome refused = Qemcfg({"get", "app", "colour"});
  EXPECT_EQ(refused.exit, kQemcfgDamage);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("sub-domain \"app\" (YXBw.slc): damaged document"), std::string::npos);
  // --reseal seals the altered text, so the hand-made change becomes the stored value.
  EXPECT_EQ(Qemcfg({"repair", "app", "--reseal"}).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"verify"}).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"get", "app", "colour"}).out, "gray\n");

  // Export, remove everything, import, export again: the same bytes.
  const Outcome first = Qemcfg({"export"});
  ASSERT_EQ(first.exit, kQemcfgDone) << first.err;
  EXPECT_EQ(first.err, "");
  // In the export, a leading # and every = of a key are escaped. A value keeps its = and brackets,
  // and only its control characters and backslash are escaped.
  EXPECT_NE(first.out.find("[path/with/slashes]\n\\#hash=line one\\nline two\\r\\n\\ttabbed \\\\ "
                           "backslash\nkey\\=with\\=equals=value with = and [brackets]\n"),
            std::string::npos)
      << first.out;
  // All five sub-domains are removed, after which list prints nothing and export prints only the
  // header line.
  for (const char* subDomain :
       {"app", "Produkt Grüße ✓", "path/with/slashes", "[section-like]", "plain"})
    EXPECT_EQ(Qemcfg({"rm", subDomain}).exit, kQemcfgDone) << subDomain;
  EXPECT_EQ(Qemcfg({"list"}).out, "");
  EXPECT_EQ(Qemcfg({"export"}).out, std::string(qemcfg::kBundleHeader) + "\n");
  // Importing the first export into the empty store must give back the same export, byte for byte.
  const Outcome imported = Qemcfg({"import"}, first.out);
  EXPECT_EQ(imported.exit, kQemcfgDone) << imported.err;
  const Outcome second = Qemcfg({"export"});
  EXPECT_EQ(second.exit, kQemcfgDone);
  EXPECT_EQ(second.out, first.out);
  for (const auto& entry : kOddEntries)
    EXPECT_EQ(Qemcfg({"get", entry[0], entry[1]}).out, entry[2] + "\n") << entry[1];

  // The program writes the bundle's bytes unchanged on standard output (no CR added on
  // Windows) and reads them back unchanged.
  const std::string bundle = scratch_.ScratchPath("bundle.txt");
  const std::string empty = scratch_.ScratchPath("empty.txt");
  const std::string errors = scratch_.ScratchPath("errors.txt");
  WriteWhole(empty, "");
  // The real program runs with its streams on files, so any newline translation of standard input
  // or output would show as a difference from the in-process export.
  ASSERT_EQ(RunProgram("export", empty, bundle, errors), kQemcfgDone) << ReadWhole(errors);
  EXPECT_EQ(ReadWhole(bundle), first.out);
  // --prune makes the store hold exactly the bundle, which is already its content, so the export
  // is unchanged.
  EXPECT_EQ(RunProgram("import --prune", bundle, scratch_.ScratchPath("out.txt"), errors),
            kQemcfgDone)
      << ReadWhole(errors);
  EXPECT_EQ(Qemcfg({"export"}).out, first.out);
}

// Exercises each exit code from 1 to 5 and checks that every failure explains itself on the error
// stream.
TEST_F(QemcfgTest, EveryExitCode) {
  // 3: no store yet.
  EXPECT_EQ(Qemcfg({"list"}).exit, kQemcfgUnavailable);
  EXPECT_EQ(Qemcfg({"export"}).exit, kQemcfgUnavailable);
  Set("app", "colour", "blue");
  Set("other", "k", "v");
  struct Case {
    std::vector<std::string> arguments;
    int exit;
  };
  // restore-side finds no side copy here (exit 1). The meta name is reserved, so setting it is a
  // usage error. 1030 is known to some family but not to pcf.
  const Case cases[] = {
      {{"get", "app", "colour"}, kQemcfgDone},
      {{"--json", "list"}, kQemcfgDone},
      {{"get", "app", "shape"}, kQemcfgNotFound},
      {{"get", "nowhere", "colour"}, kQemcfgNotFound},
      {{"keys", "nowhere"}, kQemcfgNotFound},
      {{"unset", "app", "shape"}, kQemcfgNotFound},
      {{"rm", "nowhere"}, kQemcfgNotFound},
      {{"repair", "app", "--restore-side"}, kQemcfgNotFound},
      {{}, kQemcfgUsage},
      {{"frobnicate"}, kQemcfgUsage},
      {{"get", "app"}, kQemcfgUsage},
      {{"--json", "-z", "list"}, kQemcfgUsage},
      {{"repair", "app"}, kQemcfgUsage},
      {{"repair", "app", "--reseal", "--quarantine"}, kQemcfgUsage},
      {{"set", "app", "k"}, kQemcfgUsage},
      {{"set", "app", "k", ""}, kQemcfgUsage},
      {{"set", "__SLCMeta__", "k", "v"}, kQemcfgUsage},
      {{"import", "--merge", "--prune"}, kQemcfgUsage},
      {{"explain", "1030"}, kQemcfgDone},
      {{"explain", "12345"}, kQemcfgNotFound},
      {{"explain", "1030", "--family", "pcf"}, kQemcfgNotFound},
      {{"explain", "7", "--family", "registry"}, kQemcfgUsage},
  };
  // Every non-zero exit must leave a message on the error stream.
  for (const Case& c : cases) {
    const Outcome outcome = Qemcfg(c.arguments);
    std::string line;
    for (const std::string& argument : c.arguments) line += argument + " ";
    EXPECT_EQ(outcome.exit, c.exit) << line << "\n" << outcome.err;
    if (c.exit != kQemcfgDone) {
      EXPECT_NE(outcome.err, "") << line;
    }
  }
  // 4: a bundle refused before anything is written, and damage found.
  EXPECT_EQ(Qemcfg({"import"}, "[app]\ncolour=red\nbroken line\n").exit, kQemcfgDamage);
  // The bundle is checked whole before any write, so its valid first line colour=red was not
  // applied.
  EXPECT_EQ(Qemcfg({"get", "app", "colour"}).out, "blue\n");
  // Damages other's seal by changing its value v to w; verify of other and export then report it,
  // while app stays sound.
  AlterStoredValue("other", "v", "w");
  EXPECT_EQ(Qemcfg({"verify", "other"}).exit, kQemcfgDamage);
  EXPECT_EQ(Qemcfg({"verify", "app"}).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"export"}).exit, kQemcfgDamage);
  // Writes to a damaged document are refused too; quarantine then moves it out of the way.
  EXPECT_EQ(Qemcfg({"set", "other", "k", "x"}).exit, kQemcfgDamage);
  EXPECT_EQ(Qemcfg({"repair", "other", "--quarantine"}).exit, kQemcfgDone);

  // 5: one sub-domain of an import cannot be written (its file has a second hard link, which
  // the store never writes through), the others are.
  std::error_code linked;
  // Adds a second hard link to app's document; where the file system allows none, the rest of the
  // test is skipped.
  std::filesystem::create_hard_link(DocPath("app"), scratch_.ScratchPath("app-link"), linked);
  if (linked) GTEST_SKIP() << "no hard links here: " << linked.message();
  // fresh is written and app is not, so the import reports a partial write (exit 5) and names
  // app's file with its code.
  const Outcome partial = Qemcfg({"import"}, "[app]\ncolour=red\n[fresh]\nk=v\n");
  EXPECT_EQ(partial.exit, kQemcfgPartialWrite) << partial.err;
  EXPECT_NE(partial.err.find("sub-domain \"app\" (YXBw.slc): changes not written [code 10"),
            std::string::npos)
      << partial.err;
  EXPECT_EQ(Qemcfg({"get", "fresh", "k"}).out, "v\n");
  EXPECT_EQ(Qemcfg({"get", "app", "colour"}).out, "blue\n");
}

// Saves the process's own QemSystemRoot, since a run with --root leaves the variable set to the
// given root.
TEST_F(QemcfgTest, RootMovesEveryStoreWhereFoldersLieUnderOne) {
  std::string ownRoot;
  const bool hadRoot = platform::GetEnv("QemSystemRoot", &ownRoot);
  const std::string other = scratch_.ScratchPath("other-root");
  std::filesystem::create_directories(other);
  // With a root given, a set either lands under that root or, on Windows, is refused.
  const Outcome set = Qemcfg({"--root", other, "set", "moved", "k", "v"});
  if (OnWindows()) {
    // The shell's folders cannot move: refused, nothing written anywhere.
    EXPECT_EQ(set.exit, kQemcfgUsage);
    EXPECT_NE(set.err.find("do not lie under a machine root"), std::string::npos) << set.err;
    // Nothing reached the scratch store, which still does not exist.
    EXPECT_EQ(Qemcfg({"get", "moved", "k"}).exit, kQemcfgUnavailable);
  } else {
    EXPECT_EQ(set.exit, kQemcfgDone) << set.err;
    // On POSIX the document lies under the root, at the store's folder path, with the file name
    // the store derives from "moved".
    EXPECT_TRUE(platform::PathExists(other + "/Program Files (x86)/Common Files/Kymra/SLCache/" +
                                     "bW92ZWQ=.slc"));
    EXPECT_EQ(Qemcfg({"--root", other, "get", "moved", "k"}).out, "v\n");
    // The variable is put back before checking that the scratch store saw no write.
    platform::SetEnv("QemSystemRoot", ownRoot.c_str());
    EXPECT_EQ(Qemcfg({"list"}).exit, kQemcfgUnavailable);  // the scratch store saw nothing
  }
  if (hadRoot) platform::SetEnv("QemSystemRoot", ownRoot.c_str());
}

// Damaged and foreign files must come through every read and a refused repair unchanged, down to
// the byte and the modification time.
TEST_F(QemcfgTest, ReadsLeaveDamagedFilesAsTheyAre) {
  Set("broken", "k", "v");
  Set("fine", "k", "v");
  // A document cut off in the middle, which does not parse.
  WriteWhole(DocPath("broken"), "<SLCInfo><node id=\"broken\"><key id=\"k\">v</ke");
  // An empty .slc file, which verify notes under the sub-domain xx rather than calling it damage.
  WriteWhole(scratch_.DocPath("eHg=.slc"), "");  // left empty by a stopped writer
  WriteWhole(scratch_.DocPath("junk.txt"), "x");
  const auto before = FolderState();
  EXPECT_EQ(Qemcfg({"list"}).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"get", "broken", "k"}).exit, kQemcfgDamage);
  EXPECT_EQ(Qemcfg({"show", "broken"}).exit, kQemcfgDamage);
  EXPECT_EQ(Qemcfg({"show", "broken", "--xml"}).out,
            "<SLCInfo><node id=\"broken\"><key id=\"k\">v</ke\n");
  const Outcome verify = Qemcfg({"verify"});
  EXPECT_EQ(verify.exit, kQemcfgDamage);
  // Four files are checked (broken, fine, the empty file and junk.txt), giving one damaged and two
  // notices.
  EXPECT_EQ(verify.out,
            "DAMAGE\tYnJva2Vu.slc\tbroken\tdoes not parse\n"
            "notice\teHg=.slc\txx\tempty file, left by a writer that was stopped; readers take it "
            "as no document and the next write fills it\n"
            "notice\tjunk.txt\t-\tnot a file of the cache store\n"
            "4 files checked: 1 damaged, 2 notices\n");
  const Outcome exported = Qemcfg({"export"});
  EXPECT_EQ(exported.exit, kQemcfgDamage);
  // Export still writes the sound documents but exits 4 for the one it skipped.
  EXPECT_EQ(exported.out, std::string(qemcfg::kBundleHeader) + "\n[fine]\nk=v\n");
  EXPECT_NE(exported.err.find("sub-domain \"broken\" (YnJva2Vu.slc): skipped: does not parse"),
            std::string::npos);
  // Resealing text that does not parse is refused with exit 4. The folder is compared afterward to
  // prove that nothing changed.
  EXPECT_EQ(Qemcfg({"repair", "broken", "--reseal"}).exit, kQemcfgDamage);  // would hide it
  EXPECT_EQ(FolderState(), before);

  // Quarantine moves it aside under the agreed name; the sub-domain then reads as absent.
  EXPECT_EQ(Qemcfg({"repair", "broken", "--quarantine"}).exit, kQemcfgDone);
  // The document is gone from its place, so reading broken finds nothing (exit 1).
  EXPECT_FALSE(platform::PathExists(DocPath("broken")));
  const Outcome after = Qemcfg({"--ndjson", "verify", "broken"});
  EXPECT_EQ(after.exit, kQemcfgDone);
  // Verify of the sub-domain now lists the moved file, whose name carries a ".bad-" suffix, as
  // moved aside, without counting it as damage.
  EXPECT_NE(after.out.find("\"file\":\"YnJva2Vu.slc.bad-"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\"kind\":\"moved-aside\""), std::string::npos);
  EXPECT_EQ(Qemcfg({"get", "broken", "k"}).exit, kQemcfgNotFound);
}

// Plants a node of b in a's document and reseals it, so the seal is valid and only the double
// holding is left for verify to find.
TEST_F(QemcfgTest, VerifyFindsANodeHeldByTwoFiles) {
  Set("a", "k", "1");
  Set("b", "k", "2");
  // A node of "b" planted in the document of "a", and sealed: only the second holder shows.
  std::string text = ReadWhole(DocPath("a"));
  text.insert(text.find("<node id=\"a\">"), "<node id=\"b\"><key id=\"k\">9</key></node>");
  WriteWhole(DocPath("a"), text);
  EXPECT_EQ(Qemcfg({"repair", "a", "--reseal"}).exit, kQemcfgDone);
  const Outcome verify = Qemcfg({"verify"});
  EXPECT_EQ(verify.exit, kQemcfgDamage);
  EXPECT_EQ(verify.out,
            "DAMAGE\tYQ==.slc\ta\tholds the node \"b\", which has a document of its own\n"
            "2 files checked: 1 damaged, 0 notices\n");
  // b's own document still decides what a read of b returns.
  EXPECT_EQ(Qemcfg({"get", "b", "k"}).out, "2\n");  // what every reader of "b" sees
}

// Holds an exclusive lock on the first byte of held's document from this process, so every command
// that needs the document waits.
TEST_F(QemcfgTest, LockNotGrantedWithinTheWait) {
  Set("held", "k", "v");
  platform::FileOpenOptions options;
  options.write = true;
  std::unique_ptr<platform::File> holder;
  ASSERT_EQ(platform::OpenFile(DocPath("held"), options, &holder), 0);
  ASSERT_EQ(holder->LockExclusive(0, 1), 0);
  struct Case {
    std::vector<std::string> arguments;
    int exit;
  };
  // Each case gives up after 0.2 s with exit 3 and names the file in its waiting notice;
  // arguments[2] is the command word after --wait 0.2.
  const Case cases[] = {
      {{"--wait", "0.2", "get", "held", "k"}, kQemcfgUnavailable},
      {{"--wait", "0.2", "verify"}, kQemcfgUnavailable},
      {{"--wait", "0.2", "export"}, kQemcfgUnavailable},
      {{"--wait", "0.2", "set", "held", "k", "w"}, kQemcfgUnavailable},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Qemcfg(c.arguments);
    EXPECT_EQ(outcome.exit, c.exit) << c.arguments[2] << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find("qemcfg: waiting for the lock of aGVsZA==.slc"), std::string::npos)
        << outcome.err;
  }
  // Once the lock is released, the same wait is enough for a read.
  ASSERT_EQ(holder->Unlock(0, 1), 0);
  holder.reset();
  EXPECT_EQ(Qemcfg({"--wait", "0.2", "get", "held", "k"}).out, "v\n");
}

// Builds a torn document with a complete side copy beside it, then checks the dry run, the
// restore, a refused partial side copy and the empty side copy a write leaves.
TEST_F(QemcfgTest, RestoreSidePutsACompleteSideCopyInPlace) {
  Set("doc", "k", "old");
  const std::string sealedOld = ReadWhole(DocPath("doc"));
  Set("doc", "k", "new");
  // The side copy lies next to the document, with ".side" appended to its name.
  const std::string side = DocPath("doc") + ".side";
  WriteWhole(side, sealedOld);
  // Only the first half of the sealed text remains, which verify reports as damage.
  WriteWhole(DocPath("doc"), sealedOld.substr(0, sealedOld.size() / 2));  // torn
  EXPECT_EQ(Qemcfg({"verify"}).exit, kQemcfgDamage);
  const auto before = FolderState();
  // A dry run exits 0 and leaves every file's bytes and modification time as they were.
  EXPECT_EQ(Qemcfg({"repair", "doc", "--restore-side", "--dry-run"}).exit, kQemcfgDone);
  EXPECT_EQ(FolderState(), before);
  EXPECT_EQ(Qemcfg({"repair", "doc", "--restore-side"}).exit, kQemcfgDone);
  // The side copy's text takes the document's place, and the side file is removed.
  EXPECT_EQ(ReadWhole(DocPath("doc")), sealedOld);
  EXPECT_FALSE(platform::PathExists(side));
  EXPECT_EQ(Qemcfg({"verify"}).exit, kQemcfgDone);

  // An incomplete side copy is never put in place.
  WriteWhole(side, sealedOld.substr(0, 40));
  // A side copy of only 40 bytes is refused with exit 4, and the document keeps its restored text.
  EXPECT_EQ(Qemcfg({"repair", "doc", "--restore-side"}).exit, kQemcfgDamage);
  EXPECT_EQ(ReadWhole(DocPath("doc")), sealedOld);

  // A write leaves its side copy empty: verify passes over it, and there is nothing to restore.
  Set("doc", "k", "newer");
  // After a normal write the side file exists but is empty. Verify says nothing of it, and restore
  // finds nothing to put in place (exit 1).
  ASSERT_TRUE(platform::PathExists(side));
  EXPECT_EQ(ReadWhole(side), "");
  const Outcome verified = Qemcfg({"verify"});
  EXPECT_EQ(verified.exit, kQemcfgDone);
  EXPECT_EQ(verified.out.find(".side"), std::string::npos) << verified.out;
  EXPECT_EQ(Qemcfg({"repair", "doc", "--restore-side"}).exit, kQemcfgNotFound);
  EXPECT_EQ(Qemcfg({"get", "doc", "k"}).out, "newer\n");
}

// Runs the same bundle under each import mode. Merge only sets; replace also removes keys of a
// that the bundle lacks; prune also removes the sub-domain b, which the bundle lacks.
TEST_F(QemcfgTest, ImportModesAndDryRunsThatWriteNothing) {
  Set("a", "keep", "1");
  Set("a", "change", "old");
  Set("b", "k", "v");
  const std::string bundle = "# qemcfg bundle 1\n[a]\nchange=new\nadded=x\n[c]\nk=v\n";
  struct Case {
    const char* mode;
    const char* dryRunOutput;
    const char* exportAfter;
  };
  const Case cases[] = {
      {"--merge",
       "set [a] added=x\nset [a] change=new (was old)\nset [c] k=v\n",
       "[a]\nadded=x\nchange=new\nkeep=1\n[b]\nk=v\n[c]\nk=v\n"},
      {"--replace",
       "set [a] added=x\nset [a] change=new (was old)\nunset [a] keep\nset [c] k=v\n",
       "[a]\nadded=x\nchange=new\n[b]\nk=v\n[c]\nk=v\n"},
      {"--prune",
       "set [a] added=x\nset [a] change=new (was old)\nunset [a] keep\nset [c] k=v\nrm [b]\n",
       "[a]\nadded=x\nchange=new\n[c]\nk=v\n"},
  };
  // Each case starts by restoring this export with --prune, so all three modes run on the same
  // store.
  const std::string original = Qemcfg({"export"}).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(Qemcfg({"import", "--prune"}, original).exit, kQemcfgDone);
    const auto before = FolderState();
    const Outcome dry = Qemcfg({"import", c.mode, "--dry-run"}, bundle);
    EXPECT_EQ(dry.exit, kQemcfgDone);
    // The dry run lists the changes key by key, in byte order (added before change), and ends with
    // a summary line starting "dry run:", which is cut off before comparing.
    EXPECT_EQ(dry.out.substr(0, dry.out.rfind("dry run:")), c.dryRunOutput);
    EXPECT_EQ(FolderState(), before);
    const Outcome real = Qemcfg({"import", c.mode}, bundle);
    EXPECT_EQ(real.exit, kQemcfgDone) << real.err;
    EXPECT_EQ(Qemcfg({"export"}).out, std::string(qemcfg::kBundleHeader) + "\n" + c.exportAfter);
  }
  // Repairs in dry-run mode write nothing either.
  AlterStoredValue("a", "x", "y");
  // After the prune case, a holds added=x, so changing x to y breaks a's seal; the repair dry runs
  // below must leave it as it is.
  const auto before = FolderState();
  EXPECT_EQ(Qemcfg({"repair", "a", "--reseal", "--dry-run"}).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"repair", "a", "--quarantine", "--dry-run"}).exit, kQemcfgDone);
  EXPECT_EQ(FolderState(), before);
}

// 7 has a text in three families; the database family has none, so it is left out.
TEST(QemcfgExplainTest, ACodeInEveryFamilyThatHasIt) {
  EXPECT_EQ(Qemcfg({"explain", "7"}).out,
            "service 7: no such value\n"
            "cache 7: out of memory\n"
            "pcf 7: malformed payload configuration file\n");
  // A negative code works as the positional argument when one family is named.
  EXPECT_EQ(Qemcfg({"explain", "-16", "--family", "service"}).out,
            "service -16: unexpected failure\n");
}

// Every byte from 1 to 255, plus valid UTF-8, must come back whole, both as a name and as a value,
// and no line break may remain after escaping. NUL is left out, since the store holds none.
TEST(QemcfgBundleTest, EveryByteSurvivesEscaping) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  all += "Grüße ✓";
  for (bool isName : {false, true}) {
    const std::string escaped = qemcfg::EscapeText(all, isName);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(escaped.find('\r'), std::string::npos);
    EXPECT_NE(escaped.find("Grüße ✓"), std::string::npos);  // valid UTF-8 stays readable
    std::string back;
    ASSERT_TRUE(qemcfg::UnescapeText(escaped, isName, &back));
    EXPECT_EQ(back, all);
  }
}

// Each malformed bundle is refused with a message naming its line. The message names no line when
// the fault shows only at the end, as with a sub-domain that has no keys.
TEST(QemcfgBundleTest, MalformedBundlesAreRefusedWithTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"k=v\n", "line 1: a key before the first [sub-domain] line"},
      {"[a]\nno equals\n", "line 2: a key line is \"key=value\""},
      {"[a]\nk=\n", "line 2: empty value (the store holds no empty values)"},
      {"[a]\n=v\n", "line 2: empty key"},
      {"[a]\nk=\\q\n", "line 2: malformed escape in the value"},
      {"[a]\nk=\\x4\n", "line 2: malformed escape in the value"},
      {"[a]\nk=\\x00\n", "line 2: a key or value cannot hold a NUL byte"},
      {"[a]\nk=1\nk=2\n", "line 3: key \"k\" appears twice"},
      {"[a]\nk=1\n[a]\n", "line 3: sub-domain \"a\" appears twice"},
      {"[__SLCMeta__]\nk=v\n", "line 1: \"__SLCMeta__\" is reserved for the document's own records"},
      {"[a]\n", "sub-domain \"a\" has no keys"},
      {"[a=b]\nk=v\n", "line 1: malformed escape in the sub-domain name"},
  };
  for (const auto& c : cases) {
    qemcfg::BundleData data;
    std::string error;
    EXPECT_FALSE(qemcfg::ParseBundle(c.first, &data, &error)) << c.first;
    EXPECT_EQ(error, c.second) << c.first;
  }
  qemcfg::BundleData data;
  std::string error;
  // Comment lines, blank lines and CRLF endings are accepted. The first unescaped = splits the
  // line, so "k\=1=v=w" gives the key k=1 and the value v=w.
  ASSERT_TRUE(qemcfg::ParseBundle("# c\r\n\r\n[a\\=b]\r\nk\\=1=v=w\r\n", &data, &error)) << error;
  EXPECT_EQ(data, (qemcfg::BundleData{{"a=b", {{"k=1", "v=w"}}}}));
}

// --- With other processes ---

// Helper mode "write|SUB,SUB,...|PREFIX|COUNT|FOLDER": announces itself, waits for FOLDER/go,
// then sets and synchronises COUNT keys through the cache front, round-robin over the
// sub-domains.
TEST(QemcfgChildProcess, Write) {
  // Expects five |-separated parameters from the parent: the command word, the sub-domains, the
  // key prefix, the count and the shared folder. Anything else means the test is running on its
  // own, so it is skipped.
  const std::vector<std::string> p = slcache_test::ChildParameters();
  if (p.size() != 5 || p[0] != "write") GTEST_SKIP() << "runs only as a child process";
  std::vector<std::string> subDomains;
  std::stringstream names(p[1]);
  for (std::string name; std::getline(names, name, ',');) subDomains.push_back(name);
  const std::string folder = p[4] + platform::kPathSeparator;
  // The ready file tells the parent that this writer is up; the go file starts all writers at
  // once.
  WriteWhole(folder + "ready-" + p[2], "");
  ASSERT_TRUE(slcache_test::WaitForFile(folder + "go", 60));
  SLCache* cache = nullptr;
  ASSERT_EQ(kSLCacheOk, SLCacheCreate(nullptr, &cache));
  // Key i goes to sub-domain i mod 3, and its value equals its name. Each set is synchronised
  // before the next one is made.
  for (int i = 0; i < std::stoi(p[3]); ++i) {
    const std::string key = p[2] + "-" + std::to_string(i);
    ASSERT_EQ(kSLCacheOk, SLCacheSetKey(cache, subDomains[i % subDomains.size()].c_str(),
                                        key.c_str(), key.c_str()));
    ASSERT_EQ(kSLCacheOk, SLCacheSync(cache)) << key;
  }
  ASSERT_EQ(kSLCacheOk, SLCacheDestroy(cache, 0));
}

// Eight child processes write into three sub-domains while this process exports repeatedly and
// merges one bundle. Every write and every imported key must be found at the end.
TEST_F(QemcfgTest, ExportAndImportWhileEightProcessesWrite) {
  const std::vector<std::string> subDomains = {"busy-0", "busy-1", "busy-2"};
  for (const std::string& subDomain : subDomains) Set(subDomain, "seed", "s");
  const int writers = 8;
  // Each writer writes fewer keys on Windows.
  const int count = OnWindows() ? 15 : 100;
  std::vector<std::string> parameters;
  for (int w = 0; w < writers; ++w)
    parameters.push_back("write|busy-0,busy-1,busy-2|w" + std::to_string(w) + "|" +
                         std::to_string(count) + "|" + scratch_.scratch());
  std::vector<int> statuses;
  std::atomic<bool> finished{false};
  // The children run on a separate thread so that this thread can export while they write;
  // finished tells the loop below when they are done.
  std::thread runner([&] {
    statuses = slcache_test::RunChildren("QemcfgChildProcess.Write", parameters);
    finished = true;
  });
  // The go file is written only once every writer has announced itself, so the writes all start
  // together.
  for (int w = 0; w < writers; ++w)
    EXPECT_TRUE(slcache_test::WaitForFile(scratch_.ScratchPath("ready-w" + std::to_string(w)), 120));
  WriteWhole(scratch_.ScratchPath("go"), "");

  // While they write: every export reads whole documents, and one import merges its keys.
  std::string imported = "# qemcfg bundle 1\n";
  // The bundle holds five imported keys, each with the value x, in each of the three sub-domains.
  for (const std::string& subDomain : subDomains) {
    imported += "[" + subDomain + "]\n";
    for (int i = 0; i < 5; ++i) imported += "imported-" + std::to_string(i) + "=x\n";
  }
  int exports = 0;
  bool importDone = false;
  // Takes at least three exports, and as many more as fit before the writers finish. The import
  // runs after the second export, while writes may still be under way.
  while (!finished || exports < 3) {
    const Outcome exported = Qemcfg({"export"});
    EXPECT_EQ(exported.exit, kQemcfgDone) << exported.err;
    // Only the notices of short waits for the writers' locks: nothing skipped.
    std::stringstream lines(exported.err);
    // Any error line must be a notice of a short lock wait, meaning nothing was skipped.
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.rfind("qemcfg: waiting for the lock of ", 0), 0u) << line;
    qemcfg::BundleData data;
    std::string error;
    EXPECT_TRUE(qemcfg::ParseBundle(exported.out, &data, &error)) << error;
    // Every export must parse and must hold the seed key of each sub-domain.
    for (const std::string& subDomain : subDomains)
      EXPECT_EQ(data[subDomain]["seed"], "s") << subDomain;
    ++exports;
    if (exports == 2) {
      const Outcome merged = Qemcfg({"import", "--merge"}, imported);
      EXPECT_EQ(merged.exit, kQemcfgDone) << merged.err;
      importDone = true;
    }
  }
  runner.join();
  // Every child must exit 0.
  EXPECT_EQ(statuses, std::vector<int>(writers, 0));

  const Outcome final = Qemcfg({"export"});
  ASSERT_EQ(final.exit, kQemcfgDone) << final.err;
  qemcfg::BundleData data;
  std::string error;
  ASSERT_TRUE(qemcfg::ParseBundle(final.out, &data, &error)) << error;
  // Each writer's keys must all be present where the round-robin put them; key w3-4 lies in
  // busy-1, since 4 mod 3 is 1.
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < count; ++i) {
      const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(data[subDomains[i % subDomains.size()]][key], key);
    }
  }
  // The merged keys must survive every concurrent write.
  for (const std::string& subDomain : subDomains) {
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(data[subDomain]["imported-" + std::to_string(i)], "x") << subDomain;
  }
  EXPECT_EQ(Qemcfg({"verify"}).exit, kQemcfgDone);
  EXPECT_TRUE(importDone);
  std::printf("%d exports taken while %d processes wrote\n", exports, writers);
}

// The program itself watches from another process, with a 200 ms interval for 15 polls. Meanwhile
// this thread changes keys after a pause long enough for the watch to start.
TEST_F(QemcfgTest, WatchPrintsEachChangeOfAnotherProcess) {
  Set("watched", "k", "1");
  const std::string empty = scratch_.ScratchPath("empty.txt");
  const std::string output = scratch_.ScratchPath("watch.txt");
  const std::string errors = scratch_.ScratchPath("errors.txt");
  WriteWhole(empty, "");
  int exit = -1;
  std::thread watcher([&] {
    // watch* matches watched but not ignored.
    exit = RunProgram("watch --interval 200 --count 15 watch*", empty, output, errors);
  });
  // The pause is longer on Windows.
  std::this_thread::sleep_for(std::chrono::milliseconds(OnWindows() ? 1500 : 600));
  Set("watched", "k", "2");
  Set("watched", "new", "n");
  Set("ignored", "k", "x");
  watcher.join();
  EXPECT_EQ(exit, kQemcfgDone) << ReadWhole(errors);
  const std::string lines = ReadWhole(output);
  // A changed key shows its old and new values; a new key shows - as its old value.
  EXPECT_NE(lines.find("\twatched\tk\t1\t2\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\twatched\tnew\t-\tn\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ignored"), std::string::npos) << lines;
}

}  // namespace

namespace {

// --- The payload files and the cache database ---

constexpr char kViewerCode[] = "{6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}";

// Exercises every pcf command on one payload file written by hand into the PCF folder. The folder
// is removed first, so that list starts with exit 3.
TEST_F(QemcfgTest, PayloadFilesThroughTheirOwnEntryPoints) {
  char maker[kPathBufferSize + 1] = {};
  ASSERT_NE(GetMakerFolder(maker, kKnownFolderProgramFilesX86View), nullptr);
  const std::string folder = std::string(maker) + platform::kPathSeparator + "PCF";
  std::filesystem::remove_all(folder);
  EXPECT_EQ(Qemcfg({"pcf", "list"}).exit, kQemcfgUnavailable);
  std::filesystem::create_directories(folder);
  // The file name joins the payload code and the payload name.
  const std::string file = folder + platform::kPathSeparator + kViewerCode + ".Viewer.xml";
  WriteWhole(file,
             std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConfigurationFile>\n"
                         "  <Payload kymraCode=\"") +
                 kViewerCode +
                 "\">\n    <Data key=\"PayloadName\">Viewer</Data>\n"
                 "    <Data key=\"apple\">red</Data>\n  </Payload>\n</ConfigurationFile>\n");
  const Outcome list = Qemcfg({"pcf", "list"});
  EXPECT_EQ(list.exit, kQemcfgDone) << list.err;
  // List names the file, its payload code and its 2 keys.
  EXPECT_EQ(list.out, std::string(kViewerCode) + ".Viewer.xml\t" + kViewerCode + " (2 keys)\n");
  EXPECT_EQ(Qemcfg({"pcf", "get", kViewerCode, "apple"}).out, "red\n");
  EXPECT_EQ(Qemcfg({"pcf", "get", kViewerCode, "pear"}).exit, kQemcfgNotFound);
  EXPECT_EQ(Qemcfg({"pcf", "set", kViewerCode, "pear", "green"}).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"pcf", "get", kViewerCode, "pear"}).out, "green\n");
  EXPECT_EQ(Qemcfg({"pcf", "unset", kViewerCode, "apple"}).exit, kQemcfgDone);
  // A second unset of the same key finds nothing (exit 1).
  EXPECT_EQ(Qemcfg({"pcf", "unset", kViewerCode, "apple"}).exit, kQemcfgNotFound);
  const std::string exported = Qemcfg({"pcf", "export"}).out;
  // Export lists keys in byte order, so PayloadName (uppercase P) comes before pear.
  EXPECT_EQ(exported, std::string(qemcfg::kBundleHeader) + "\n[" + kViewerCode +
                          "]\nPayloadName=Viewer\npear=green\n");
  const std::string bundle = std::string("[") + kViewerCode + "]\npear=yellow\nplum=blue\n";
  const std::string before = ReadWhole(file);
  // The dry run prints each change, with the old value where there was one, then a summary, and
  // leaves the file's bytes as they were.
  const Outcome dry = Qemcfg({"pcf", "import", "--dry-run"}, bundle);
  EXPECT_EQ(dry.out, "set [" + std::string(kViewerCode) + "] pear=yellow (was green)\nset [" +
                         kViewerCode + "] plum=blue\ndry run: 2 changes, nothing written\n");
  EXPECT_EQ(ReadWhole(file), before);
  EXPECT_EQ(Qemcfg({"pcf", "import"}, bundle).exit, kQemcfgDone);
  EXPECT_EQ(Qemcfg({"pcf", "get", kViewerCode, "plum"}).out, "blue\n");
  EXPECT_EQ(Qemcfg({"pcf", "verify"}).exit, kQemcfgDone);
  // A cut-off XML file placed beside the sound one is reported as damage.
  WriteWhole(folder + platform::kPathSeparator + "broken.xml", "<ConfigurationFile><Payload");
  const Outcome verify = Qemcfg({"pcf", "verify"});
  EXPECT_EQ(verify.exit, kQemcfgDamage);
  EXPECT_NE(verify.out.find("DAMAGE\tbroken.xml\t"), std::string::npos) << verify.out;
  std::filesystem::remove_all(folder);
}

// Exercises the read-only db commands three ways: before the database exists, on rows added
// directly with SQLite, and on a file overwritten with junk.
TEST_F(QemcfgTest, CacheDatabaseReadOnly) {
  std::string common;
  ASSERT_TRUE(pcd::GetKymraCommonFolder(&common));
  const std::string folder = common + platform::kPathSeparator + "Kymra PCD" +
                             platform::kPathSeparator + "cache";
  const std::string path = folder + platform::kPathSeparator + "cache.db";
  std::filesystem::remove_all(folder);
  // With the folder removed, path marks the database missing, check exits 1, and no file is
  // created.
  const Outcome where = Qemcfg({"db", "path"});
  EXPECT_EQ(where.out, path + "\t(missing)\n");
  EXPECT_EQ(Qemcfg({"db", "check"}).exit, kQemcfgNotFound);
  EXPECT_FALSE(platform::PathExists(path));  // an inspection creates nothing

  PCDSessionHandle handle = nullptr;
  // Opening and closing a cache session creates the database with its domain_data table; two rows
  // are then added to it directly.
  ASSERT_EQ(PCDOpenCacheSession(&handle), 0);
  ASSERT_EQ(PCDCloseSession(handle), 0);
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &connection), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(connection,
                         "INSERT INTO domain_data VALUES ('1', 'Viewer', 'Mode', 'fast'), "
                         "('1', 'Viewer', 'Empty', NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(connection);
  EXPECT_EQ(Qemcfg({"db", "get", "1", "Viewer", "Mode"}).out, "fast\n");
  // A NULL value prints as an empty line; a domain with no row exits 1.
  EXPECT_EQ(Qemcfg({"db", "get", "1", "Viewer", "Empty"}).out, "\n");
  EXPECT_EQ(Qemcfg({"db", "get", "2", "Viewer", "Mode"}).exit, kQemcfgNotFound);
  EXPECT_EQ(Qemcfg({"db", "check"}).out, "ok\n");

  // The database is replaced by 4096 bytes of x, and check reports damage with exit 4.
  WriteWhole(path, std::string(4096, 'x'));
  const Outcome damaged = Qemcfg({"db", "check"});
  EXPECT_EQ(damaged.exit, kQemcfgDamage) << damaged.err;
  std::filesystem::remove_all(folder);
}

}  // namespace
