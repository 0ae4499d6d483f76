// The platform seam's test: one file for both backends. Where Windows and POSIX legitimately
// differ, the expectation is stated per platform from the seam's own behaviour (its path
// separator), never by conditional compilation.
//
// The program has its own main: run as
//   platform_test --lock-contender <file> shared|exclusive <offset> <length> <marker>
// it is the second process of the lock tests.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform_test_probes.h"

namespace platform_test {
// Left null by this file. The folder access tests read null as a platform without access lists:
// one skips, and the other checks the folder's mode bits instead of reading an access list.
FolderAccessReader g_folder_access_reader = nullptr;
}  // namespace platform_test

namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::FileDisposition;
using platform::FileFacts;
using platform::FileOpenOptions;

// Held as a std::string so the tests can join paths with operator+. Every expectation that differs
// between Windows and POSIX is chosen from this value.
const std::string kSep = platform::kPathSeparator;
// Windows' rules: drive letters, CR LF from text-mode streams, a read-only attribute that binds
// every user.
const bool kWindowsPaths = kSep == "\\";

// ---------------------------------------------------------------------------------------------
// Helpers.

std::string Quoted(const std::string& text);

// Reads in binary mode, so any CR LF the seam's text streams wrote stays visible to the
// comparisons. A missing file reads as the empty string, not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and writes in binary mode, so the byte counts the tests expect (5 for "12345", 4 for
// "keep") are exact on both platforms. It also creates the empty marker files of the lock tests.
void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out << content;
}

// Two lowercase digits per byte, high nibble first: 0xb0 gives "b0". A 32-byte MAC therefore
// becomes 64 characters, matching the form of the expected strings.
std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// The size check comes first, because text.size() - end.size() would wrap around when text is
// shorter.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Sets only the three fields the tests vary. The hidden, write_through and security fields keep
// the defaults of FileOpenOptions.
FileOpenOptions Options(bool write, FileDisposition disposition, bool refuse_links = false) {
  FileOpenOptions options;
  options.write = write;
  options.disposition = disposition;
  options.refuse_links = refuse_links;
  return options;
}

// Polls every 5 ms and tests the path before the deadline, so a path that already exists returns
// true even with a zero limit. It returns false only once the deadline has passed with the path
// still absent.
bool WaitForPath(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!platform::PathExists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each test works in its own folder under the system's temporary folder, which Wine shares
// between all the tests of a prefix: the name carries the process id and the test name.
class PlatformTest : public ::testing::Test {
 protected:
  // Builds a per-test folder under the temporary folder. The name joins the process id and the
  // test name, so parallel test processes and parallel tests never share a folder.
  void SetUp() override {
    std::string temp;
    ASSERT_TRUE(platform::TempFolder(&temp));
    if (!EndsWith(temp, kSep)) temp += kSep;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised names such as "Cases/LockTest.SecondTakerWaitsOnlyForAConflict/3" contain '/'.
    // Replacing every character that is not a letter or digit with '_' keeps the name one path
    // component on both platforms.
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    folder_ = temp + "qem_platform_test_" + std::to_string(platform::ProcessId()) + "_" + name;
    std::error_code ignored;
    // Clears anything a crashed earlier run left under the same name. Otherwise MakeFolder below
    // would fail on an existing folder and the test would stop in SetUp.
    fs::remove_all(fs::u8path(folder_), ignored);
    ASSERT_EQ(0, platform::MakeFolder(folder_)) << folder_;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(fs::u8path(folder_), ignored);
  }

  // Joins with exactly one separator, because folder_ never ends in one.
  std::string PathOf(const std::string& name) const { return folder_ + kSep + name; }

  std::string folder_;
};

// ---------------------------------------------------------------------------------------------
// Text conversion.

struct TextCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(TextTest, RoundTripsValidText) {
  // The embedded_nul strings are built with explicit lengths, so the NUL is a real character in
  // the middle and not a terminator. Both converters must carry all three units through.
  const TextCase cases[] = {
      {"empty", "", u""},
      {"ascii", "plain text", u"plain text"},
      {"two_byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"three_byte", "\xE2\x82\xAC 5", u"\u20AC 5"},
      {"surrogate_pair", "\xF0\x9D\x84\x9E", u"\U0001D11E"},
      {"embedded_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf16, platform::Utf8ToUtf16(c.utf8));
    EXPECT_EQ(c.utf8, platform::Utf16ToUtf8(c.utf16));
  }
}

TEST(TextTest, ReplacesInvalidUtf8) {
  // Each bad UTF-8 unit becomes one U+FFFD, and the following valid byte is kept. In cut_sequence
  // the lead byte 0xC3 expects a continuation, gets 'z', and yields one replacement followed by
  // 'z'.
  const TextCase cases[] = {
      {"stray_continuation", "a\x80z", u"a\uFFFDz"},
      {"invalid_byte", "\xFF", u"\uFFFD"},
      {"cut_sequence", "\xC3z", u"\uFFFDz"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf16, platform::Utf8ToUtf16(c.utf8));
  }
}

TEST(TextTest, ReplacesLoneSurrogates) {
  const char16_t high = 0xD800;
  const char16_t low = 0xDC00;
  // Going the other way, a surrogate without its partner becomes the three-byte UTF-8 form of the
  // replacement character. This holds both mid-string and when a lone low surrogate is the last
  // unit.
  const TextCase cases[] = {
      {"lone_high", "a\xEF\xBF\xBDz", std::u16string{u'a', high, u'z'}},
      {"lone_low_at_end", "\xEF\xBF\xBD", std::u16string{low}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf8, platform::Utf16ToUtf8(c.utf16));
  }
}

// ---------------------------------------------------------------------------------------------
// Paths.

TEST(PathTest, SplitPath) {
  struct SplitCase {
    const char* name;
    std::string path;
    bool splits;
    std::string drive;
    std::string folder;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes, one UTF-16 unit
  std::string wide_folder;
  // 253 copies of a two-byte character: 506 bytes but only 253 UTF-16 units. The limit is counted
  // in UTF-16 units, so this folder must still fit.
  for (int i = 0; i < 253; ++i) wide_folder += e_acute;
  // Worked sizes: a separator, 253 units and a separator make 255 units, which fits. 254 units
  // make 256 and the split is refused. The same holds for wide_folder with one more e_acute. On
  // POSIX "C:" is just part of the folder.
  const SplitCase cases[] = {
      {"file_in_folders", kSep + "a" + kSep + "b" + kSep + "c.txt", true, "",
       kSep + "a" + kSep + "b" + kSep},
      {"bare_name", "c.txt", true, "", ""},
      {"folder_only", kSep + "a" + kSep, true, "", kSep + "a" + kSep},
      // Only Windows paths have a drive part.
      {"drive", "C:" + kSep + "x" + kSep + "y.txt", true, kWindowsPaths ? "C:" : "",
       kWindowsPaths ? kSep + "x" + kSep : "C:" + kSep + "x" + kSep},
      // The folder part has room for 255 UTF-16 units and its terminator.
      {"longest_folder", kSep + std::string(253, 'f') + kSep + "x.txt", true, "",
       kSep + std::string(253, 'f') + kSep},
      {"folder_too_long", kSep + std::string(254, 'f') + kSep + "x.txt", false, "", ""},
      {"limit_counts_utf16_units", kSep + wide_folder + kSep + "x.txt", true, "",
       kSep + wide_folder + kSep},
      {"utf16_units_too_many", kSep + wide_folder + e_acute + kSep + "x.txt", false, "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with a sentinel so the test can tell whether SplitPath wrote its outputs. On a
    // refused split both must come back unchanged.
    std::string drive = "untouched";
    std::string folder = "untouched";
    ASSERT_EQ(c.splits, platform::SplitPath(c.path, &drive, &folder));
    EXPECT_EQ(c.splits ? c.drive : "untouched", drive);
    EXPECT_EQ(c.splits ? c.folder : "untouched", folder);
  }
}

TEST_F(PlatformTest, FullPath) {
  std::string current;
  ASSERT_TRUE(platform::CurrentFolder(&current));
  if (!EndsWith(current, kSep)) current += kSep;
  // Relative paths resolve against the current folder. ".." cancels the folder before it, and "."
  // is dropped. So a/../x.txt becomes <current>x.txt, and folder_/a/./../b becomes folder_/b.
  const struct {
    const char* name;
    std::string path;
    std::string absolute;
  } cases[] = {
      {"relative", "x.txt", current + "x.txt"},
      {"relative_up", "a" + kSep + ".." + kSep + "x.txt", current + "x.txt"},
      {"absolute_with_dots", folder_ + kSep + "a" + kSep + "." + kSep + ".." + kSep + "b",
       folder_ + kSep + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string absolute;
    ASSERT_TRUE(platform::FullPath(c.path, &absolute));
    EXPECT_EQ(c.absolute, absolute);
  }
}

// ---------------------------------------------------------------------------------------------
// Process facts and environment.

TEST(ProcessTest, ReportsTheProgramAndItsFolders) {
  std::string program;
  // The lock tests launch this same file as their child process, so ProgramFile must name a
  // regular file that exists.
  ASSERT_TRUE(platform::ProgramFile(&program));
  FileFacts facts;
  ASSERT_EQ(0, platform::StatPath(program, &facts)) << program;
  EXPECT_TRUE(facts.is_regular);

  std::string current;
  ASSERT_TRUE(platform::CurrentFolder(&current));
  ASSERT_EQ(0, platform::StatPath(current, &facts)) << current;
  EXPECT_TRUE(facts.is_folder);

  std::string temp;
  ASSERT_TRUE(platform::TempFolder(&temp));
  ASSERT_EQ(0, platform::StatPath(temp, &facts)) << temp;
  EXPECT_TRUE(facts.is_folder);
  EXPECT_TRUE(platform::PathIsWritable(temp));

  platform::DebugOutput("platform_test: a line for the debugger channel\n");
}

TEST(ProcessTest, EnvironmentVariables) {
  // The process id keeps the variable's name distinct between test processes that run at once, so
  // the first GetEnv must find it unset and leave value alone.
  const std::string name = "QEM_PLATFORM_TEST_" + std::to_string(platform::ProcessId());
  std::string value = "untouched";
  EXPECT_FALSE(platform::GetEnv(name.c_str(), &value));
  EXPECT_EQ("untouched", value);

  // The empty value must read back as set and empty, not as absent. "short" after the 1000-byte
  // value checks that no part of the longer value is left behind.
  const std::string values[] = {"first value", "", std::string(1000, 'v'), "short"};
  for (const std::string& set : values) {
    SCOPED_TRACE("value of " + std::to_string(set.size()) + " bytes");
    ASSERT_TRUE(platform::SetEnv(name.c_str(), set.c_str()));
    ASSERT_TRUE(platform::GetEnv(name.c_str(), &value));
    EXPECT_EQ(set, value);
  }
}

TEST(ProcessTest, TestHooksFixTheClockAndTheProcessId) {
  const uint32_t real_id = platform::ProcessId();
  // A value that differs from the real id, so the check after SetProcessId proves the override is
  // used. Passing nullptr then restores the system's answer.
  const uint32_t fixed_id = real_id + 1;
  platform::testing::SetProcessId(&fixed_id);
  EXPECT_EQ(fixed_id, platform::ProcessId());
  platform::testing::SetProcessId(nullptr);
  EXPECT_EQ(real_id, platform::ProcessId());

  // Fields of std::tm: tm_year 99 is 1999 and tm_mon 11 is December. The real clock gives a
  // tm_year of at least 124, so the check after SetLocalTime(nullptr) cannot pass with the fixed
  // value still in place.
  std::tm fixed{};
  fixed.tm_year = 99;
  fixed.tm_mon = 11;
  fixed.tm_mday = 31;
  fixed.tm_hour = 23;
  fixed.tm_min = 59;
  fixed.tm_sec = 58;
  platform::testing::SetLocalTime(&fixed);
  const std::tm now = platform::LocalTimeNow();
  EXPECT_EQ(99, now.tm_year);
  EXPECT_EQ(11, now.tm_mon);
  EXPECT_EQ(31, now.tm_mday);
  EXPECT_EQ(58, now.tm_sec);
  platform::testing::SetLocalTime(nullptr);
  const std::tm real = platform::LocalTimeNow();
  EXPECT_GE(real.tm_year, 124);  // 2024 or later
  EXPECT_GE(real.tm_mday, 1);
}

TEST(ProcessTest, RecursiveMutexIsReentrantAndExcludesOthers) {
  platform::RecursiveMutex mutex;
  // Locked twice by this thread: a recursive mutex must not deadlock against itself and must count
  // the two holds.
  mutex.Lock();
  mutex.Lock();
  auto other = std::async(std::launch::async, [&mutex] {
    mutex.Lock();
    mutex.Unlock();
  });
  // One Unlock leaves one hold. The other thread must still be blocked after 100 ms, which is what
  // the timeout status shows.
  mutex.Unlock();
  EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(100)));
  // The second Unlock releases the last hold, so the other thread can lock, unlock and finish
  // within the generous 30-second limit.
  mutex.Unlock();
  EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30)));
}

// ---------------------------------------------------------------------------------------------
// Shell folders.

TEST_F(PlatformTest, ShellFolders) {
  // POSIX keeps its shell folders under this root; Windows asks the shell and ignores it.
  ASSERT_TRUE(platform::SetEnv("QemSystemRoot", folder_.c_str()));
  // Each folder must end with its fixed suffix, exist as a folder after the call, and agree
  // between the two lookups ShellFolderPath and ShellFolderPathByLocation.
  const struct {
    const char* name;
    platform::ShellFolder folder;
    std::string ends_with;
  } cases[] = {
      {"common_app_data", platform::kCommonAppData, kSep + "ProgramData"},
      {"common_program_files", platform::kCommonProgramFiles,
       kSep + "Program Files" + kSep + "Common Files"},
      {"common_program_files_x86", platform::kCommonProgramFilesX86,
       kSep + "Program Files (x86)" + kSep + "Common Files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(platform::ShellFolderPath(c.folder, &path));
    EXPECT_TRUE(EndsWith(path, c.ends_with)) << path;
    FileFacts facts;
    ASSERT_EQ(0, platform::StatPath(path, &facts)) << path;
    EXPECT_TRUE(facts.is_folder);
    std::string by_location;
    ASSERT_TRUE(platform::ShellFolderPathByLocation(c.folder, &by_location));
    EXPECT_EQ(path, by_location);
  }
}

// ---------------------------------------------------------------------------------------------
// Run-time file operations.

TEST_F(PlatformTest, StatusAndAccess) {
  const std::string file = PathOf("file.txt");
  WriteAll(file, "12345");
  const struct {
    const char* name;
    std::string path;
    bool is_folder;
    uint64_t size;  // files only
  } cases[] = {
      {"file", file, false, 5},
      {"folder", folder_, true, 0},
      {"folder_with_separator", folder_ + kSep, true, 0},
  };
  // Modification times are compared within an hour of now, which tolerates coarse timestamps and
  // clock skew between the file system and this process.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileFacts facts;
    // A folder given with a trailing separator must stat the same as without one. Size is compared
    // only for the file, since a folder's size is not fixed.
    ASSERT_EQ(0, platform::StatPath(c.path, &facts));
    EXPECT_EQ(c.is_folder, facts.is_folder);
    EXPECT_EQ(!c.is_folder, facts.is_regular);
    EXPECT_FALSE(facts.is_link);
    EXPECT_GE(facts.link_count, 1u);
    if (!c.is_folder) {
      EXPECT_EQ(c.size, facts.size);
    }
    EXPECT_LT(std::llabs(facts.modified - now), 3600);
    EXPECT_TRUE(platform::PathExists(c.path));
    EXPECT_TRUE(platform::PathIsReadable(c.path));
    EXPECT_TRUE(platform::PathIsWritable(c.path));
  }

  const std::string missing = PathOf("missing");
  FileFacts facts;
  EXPECT_FALSE(platform::PathExists(missing));
  EXPECT_FALSE(platform::PathIsReadable(missing));
  // A missing path gives ENOENT from StatPath, in the errno style the run-time helpers use.
  EXPECT_EQ(ENOENT, platform::StatPath(missing, &facts));
}

TEST_F(PlatformTest, ReadOnlyFile) {
  const std::string file = PathOf("read-only.txt");
  WriteAll(file, "fixed");
  const fs::path native = fs::u8path(file);
  // Replaces every permission with read-only for owner, group and others. On Windows this sets the
  // read-only attribute.
  fs::permissions(native, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  EXPECT_TRUE(platform::PathExists(file));
  EXPECT_TRUE(platform::PathIsReadable(file));
  // Windows' run-time judges by the read-only attribute alone. POSIX asks whether this user
  // may write, and its super-user may: there the access test agrees with a write open.
  std::unique_ptr<File> opened;
  const int write_open = platform::OpenFile(file, Options(true, FileDisposition::kOpenExisting),
                                            &opened);
  opened.reset();
  // The expected answer is chosen per platform. On Windows it is always false. On POSIX it is
  // whatever the real write open just showed, so a super-user run, where the open succeeds, still
  // agrees.
  EXPECT_EQ(kWindowsPaths ? false : write_open == 0, platform::PathIsWritable(file))
      << "a write open gave " << write_open;
  EXPECT_EQ(0, platform::OpenFile(file, Options(false, FileDisposition::kOpenExisting), &opened));
  opened.reset();
  // Gives the owner write permission back. PathIsWritable must follow the change, and the folder
  // can then be removed in TearDown.
  fs::permissions(native, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(platform::PathIsWritable(file));
}

TEST_F(PlatformTest, MakeAndRemove) {
  const std::string folder = PathOf("made");
  const std::string file = PathOf("file.txt");
  // A path with an embedded NUL cannot be handed to system calls that take NUL-terminated strings
  // without being cut to "a". Each helper must reject it with EINVAL.
  const std::string nul_path = folder_ + kSep + std::string("a\0b", 3);
  WriteAll(file, "x");
  EXPECT_EQ(0, platform::MakeFolder(folder));
  // The duplicate and missing cases use errno values: EEXIST for a second make, and ENOENT for
  // removing a folder or file that is already gone.
  EXPECT_EQ(EEXIST, platform::MakeFolder(folder));
  EXPECT_EQ(0, platform::RemoveFolder(folder));
  EXPECT_EQ(ENOENT, platform::RemoveFolder(folder));
  EXPECT_EQ(0, platform::RemoveFile(file));
  EXPECT_FALSE(platform::PathExists(file));
  EXPECT_EQ(ENOENT, platform::RemoveFile(file));
  // A path the system cannot be given.
  EXPECT_EQ(EINVAL, platform::MakeFolder(nul_path));
  EXPECT_EQ(EINVAL, platform::RemoveFolder(nul_path));
  EXPECT_EQ(EINVAL, platform::RemoveFile(nul_path));
  FileFacts facts;
  EXPECT_EQ(EINVAL, platform::StatPath(nul_path, &facts));
}

// ---------------------------------------------------------------------------------------------
// Shared streams.

struct CheckLog {
  // accept is what the check answers. calls and seen record how many times OpenSharedStream ran
  // the check and what FileFacts it passed in.
  bool accept = true;
  int calls = 0;
  FileFacts seen;
};

// The check callback. Its context pointer is the CheckLog the test passes beside it, so each case
// gets fresh counts.
bool LoggingCheck(const FileFacts& opened, void* context) {
  CheckLog* log = static_cast<CheckLog*>(context);
  ++log->calls;
  log->seen = opened;
  return log->accept;
}

TEST_F(PlatformTest, OpenSharedStreamRunsTheCheckBeforeEmptying) {
  const struct {
    const char* name;
    const char* mode;
    bool existing;  // the file holds "keep" beforehand
    bool accept;
    bool opens;
    bool file_after;
    std::string content_after;
  } cases[] = {
      {"w_refused_leaves_file", "wb", true, false, false, true, "keep"},
      {"w_accepted_empties", "wb", true, true, true, true, ""},
      {"w_plus_accepted_empties", "w+b", true, true, true, true, ""},
      {"w_creates", "wb", false, true, true, true, ""},
      {"r_refused", "rb", true, false, false, true, "keep"},
      {"r_accepted", "rb", true, true, true, true, "keep"},
      {"a_accepted_keeps", "ab", true, true, true, true, "keep"},
      {"r_missing", "rb", false, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = PathOf(std::string(c.name) + ".txt");
    if (c.existing) WriteAll(file, "keep");
    CheckLog log;
    log.accept = c.accept;
    // Each case runs on its own file name, so one case's leftovers cannot change another's. In
    // w_refused_leaves_file the refusal must come before "wb" empties the file, so "keep"
    // survives.
    std::FILE* stream = platform::OpenSharedStream(file, c.mode, &LoggingCheck, &log);
    EXPECT_EQ(c.opens, stream != nullptr);
    if (stream) std::fclose(stream);
    if (c.existing) {
      // The check saw the file as it was, not emptied.
      EXPECT_EQ(1, log.calls);
      EXPECT_TRUE(log.seen.is_regular);
      EXPECT_EQ(4u, log.seen.size);
      EXPECT_GE(log.seen.link_count, 1u);
    }
    EXPECT_EQ(c.file_after, platform::PathExists(file));
    if (c.file_after) {
      EXPECT_EQ(c.content_after, ReadAll(file));
    }
  }
}

TEST_F(PlatformTest, OpenSharedStreamWritesAndShares) {
  const std::string file = PathOf("stream.txt");
  WriteAll(file, "old content");
  // Opened in text mode "w", which on Windows turns each '\n' into CR LF.
  std::FILE* stream = platform::OpenSharedStream(file, "w");
  ASSERT_NE(nullptr, stream);
  // Others may open the file for reading and writing meanwhile.
  std::unique_ptr<File> other;
  // While the stream is open, a second handle for writing and a second stream for reading must
  // both open, showing the stream does not lock others out.
  EXPECT_EQ(0, platform::OpenFile(file, Options(true, FileDisposition::kOpenExisting), &other));
  std::FILE* reader = platform::OpenSharedStream(file, "rb");
  EXPECT_NE(nullptr, reader);
  if (reader) std::fclose(reader);
  other.reset();
  std::fputs("line\n", stream);
  std::fclose(stream);
  // Text mode writes CR LF on Windows.
  EXPECT_EQ(kWindowsPaths ? "line\r\n" : "line\n", ReadAll(file));

  // Appended in binary mode "ab", so "more\n" stays a bare LF even on Windows, after the CR LF of
  // the text-mode line.
  stream = platform::OpenSharedStream(file, "ab");
  ASSERT_NE(nullptr, stream);
  std::fputs("more\n", stream);
  std::fclose(stream);
  EXPECT_EQ(kWindowsPaths ? "line\r\nmore\n" : "line\nmore\n", ReadAll(file));

  const std::string nul_path = folder_ + kSep + std::string("a\0b", 3);
  EXPECT_EQ(nullptr, platform::OpenSharedStream(nul_path, "wb"));
}

// ---------------------------------------------------------------------------------------------
// Files held open by handle.

TEST_F(PlatformTest, FileReadWriteSeekSize) {
  const std::string path = PathOf("file.bin");
  std::unique_ptr<File> file;
  // Opening a file that does not exist with kOpenExisting fails with the seam's own code and
  // leaves the out pointer null.
  EXPECT_EQ(platform::kErrorFileNotFound,
            platform::OpenFile(path, Options(true, FileDisposition::kOpenExisting), &file));
  EXPECT_EQ(nullptr, file);

  ASSERT_EQ(0, platform::OpenFile(path, Options(true, FileDisposition::kCreateAlways), &file));
  uint32_t moved = 0;
  ASSERT_EQ(0, file->Write("hello world", 11, &moved));
  EXPECT_EQ(11u, moved);
  uint64_t size = 0;
  ASSERT_EQ(0, file->Size(&size));
  EXPECT_EQ(11u, size);
  uint64_t position = 0;
  // Traced: 11 bytes were written, seeking to 6 and reading 16 returns 5 bytes, "world". A second
  // read at the end returns 0 bytes and success. Seeking to 5 and then SetEndOfFile leaves
  // "hello".
  ASSERT_EQ(0, file->Seek(6, &position));
  EXPECT_EQ(6u, position);
  char buffer[16] = {};
  ASSERT_EQ(0, file->Read(buffer, sizeof buffer, &moved));
  EXPECT_EQ(5u, moved);
  EXPECT_EQ("world", std::string(buffer, moved));
  ASSERT_EQ(0, file->Read(buffer, sizeof buffer, &moved));
  EXPECT_EQ(0u, moved);  // the end
  ASSERT_EQ(0, file->Seek(5, &position));
  ASSERT_EQ(0, file->SetEndOfFile());
  ASSERT_EQ(0, file->Size(&size));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, file->Flush());
  FileFacts facts;
  ASSERT_EQ(0, file->Facts(&facts));
  EXPECT_TRUE(facts.is_regular);
  EXPECT_FALSE(facts.is_folder);
  EXPECT_EQ(5u, facts.size);
  EXPECT_EQ(1u, facts.link_count);
  EXPECT_EQ(0, file->Close());
  EXPECT_EQ(0, file->Close());  // harmless twice
  EXPECT_EQ("hello", ReadAll(path));

  // A handle opened for reading only cannot write.
  ASSERT_EQ(0, platform::OpenFile(path, Options(false, FileDisposition::kOpenExisting), &file));
  EXPECT_NE(0, file->Write("x", 1, &moved));
  file.reset();
}

// Cutting a file at its pointer, wherever the last read, write or seek left it.
TEST_F(PlatformTest, SetEndOfFileCutsAtThePointer) {
  const std::string path = PathOf("cut.bin");
  const struct {
    const char* name;
    uint64_t seek;        // where the pointer is moved first
    const char* write;    // then written, when not null
    uint32_t read;        // then read, this many bytes
    const char* content;  // what is left after the cut
  } cases[] = {
      {"after_a_write", 0, "abc", 0, "abc"},
      {"after_a_read", 0, nullptr, 4, "hell"},
      {"after_a_seek_and_a_write", 6, "W", 0, "hello W"},
      {"after_a_seek_and_a_read", 2, nullptr, 3, "hello"},
      {"at_the_start", 0, nullptr, 0, ""},
  };
  // Every case starts from a fresh "hello world" and a new handle. A zero seek is skipped, leaving
  // the pointer at the start where the open left it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, "hello world");
    std::unique_ptr<File> file;
    ASSERT_EQ(0, platform::OpenFile(path, Options(true, FileDisposition::kOpenExisting), &file));
    uint64_t position = 0;
    if (c.seek != 0) {
      ASSERT_EQ(0, file->Seek(c.seek, &position));
    }
    uint32_t moved = 0;
    if (c.write) {
      ASSERT_EQ(0, file->Write(c.write, std::strlen(c.write), &moved));
    }
    char buffer[16];
    if (c.read) {
      ASSERT_EQ(0, file->Read(buffer, c.read, &moved));
    }
    ASSERT_EQ(0, file->SetEndOfFile());
    file.reset();
    // Traces: "after_a_seek_and_a_write" seeks to 6 and writes "W", so the pointer is at 7 and the
    // file becomes "hello W". "after_a_seek_and_a_read" seeks to 2 and reads 3, so the cut at 5
    // leaves "hello".
    EXPECT_EQ(c.content, ReadAll(path));
  }
}

// What another handle wrote shows in the size once this handle has done anything since its
// open: a lock above all, since a reader sizes its read by it.
TEST_F(PlatformTest, SizeShowsOtherWritesOnceTheHandleWasUsed) {
  const std::string path = PathOf("sized.bin");
  const struct {
    const char* name;
    // Each step runs on the read-only handle before the writer opens. The lock at offset 100 lies
    // past the 10 bytes the writer writes, so on Windows the write is not barred.
    std::function<void(File*)> step;
  } cases[] = {
      // Past the written bytes: Windows locks also bar other handles from writing.
      {"lock", [](File* file) { ASSERT_EQ(0, file->LockShared(100, 1)); }},
      {"facts", [](File* file) { FileFacts facts; ASSERT_EQ(0, file->Facts(&facts)); }},
      {"seek", [](File* file) { uint64_t at = 0; ASSERT_EQ(0, file->Seek(0, &at)); }},
      {"size", [](File* file) { uint64_t size = 0; ASSERT_EQ(0, file->Size(&size)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, "four");
    std::unique_ptr<File> reader;
    ASSERT_EQ(0, platform::OpenFile(path, Options(false, FileDisposition::kOpenExisting), &reader));
    c.step(reader.get());
    std::unique_ptr<File> writer;
    ASSERT_EQ(0, platform::OpenFile(path, Options(true, FileDisposition::kOpenExisting), &writer));
    uint32_t moved = 0;
    ASSERT_EQ(0, writer->Write("ten bytes!", 10, &moved));
    writer.reset();
    uint64_t size = 0;
    // The reader's Size must report the writer's 10 bytes, not the 4 it saw at open, whichever
    // step it took first.
    ASSERT_EQ(0, reader->Size(&size));
    EXPECT_EQ(10u, size);
  }
}

TEST_F(PlatformTest, IsAtFollowsTheRemovalOfAnOpenFile) {
  const std::string path = PathOf("held.bin");
  WriteAll(path, "held");
  std::unique_ptr<File> file;
  ASSERT_EQ(0, platform::OpenFile(path, Options(true, FileDisposition::kOpenExisting), &file));
  // IsAt is true for the path this handle was opened at and false for another path. After
  // RemoveFile it must also be false for its own former path.
  EXPECT_TRUE(file->IsAt(path));
  EXPECT_FALSE(file->IsAt(PathOf("missing.bin")));
  ASSERT_EQ(0, platform::RemoveFile(path));
  if (platform::testing::RunningUnderWine())
    GTEST_SKIP() << "Wine keeps a removed file that is still open reachable by its name";
  EXPECT_FALSE(file->IsAt(path));
}

TEST_F(PlatformTest, FileDispositionsAndOptions) {
  const std::string path = PathOf("disposition.bin");
  const struct {
    const char* name;
    FileOpenOptions options;
    bool existing;  // holds "kept" beforehand
    std::string content_after;
  } cases[] = {
      {"open_always_creates", Options(true, FileDisposition::kOpenAlways), false, ""},
      {"open_always_keeps", Options(true, FileDisposition::kOpenAlways), true, "kept"},
      {"create_always_creates", Options(true, FileDisposition::kCreateAlways), false, ""},
      {"create_always_empties", Options(true, FileDisposition::kCreateAlways), true, ""},
      {"create_always_refusing_links_empties",
       Options(true, FileDisposition::kCreateAlways, true), true, ""},
      {"open_existing_read_only", Options(false, FileDisposition::kOpenExisting), true, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is ignored: a missing file is the expected start of the creating cases.
    platform::RemoveFile(path);
    if (c.existing) WriteAll(path, "kept");
    std::unique_ptr<File> file;
    ASSERT_EQ(0, platform::OpenFile(path, c.options, &file));
    // Seeded with 99, which no case expects, so a Size that returns 0 without writing its output
    // would fail the comparison.
    uint64_t size = 99;
    EXPECT_EQ(0, file->Size(&size));
    EXPECT_EQ(c.content_after.size(), size);
    file.reset();
    EXPECT_EQ(c.content_after, ReadAll(path));
  }

  // The remaining options change how a file is made, not what it holds.
  FileOpenOptions options = Options(true, FileDisposition::kCreateAlways);
  // hidden, write_through and open-to-all security change how the file is made. The test checks
  // only that such a file opens, takes writes and reads back.
  options.hidden = true;
  options.write_through = true;
  options.security = platform::FileSecurity::kOpenToAll;
  const std::string special = PathOf("special.bin");
  std::unique_ptr<File> file;
  ASSERT_EQ(0, platform::OpenFile(special, options, &file));
  uint32_t moved = 0;
  EXPECT_EQ(0, file->Write("abc", 3, &moved));
  EXPECT_EQ(0, file->Close());
  EXPECT_EQ("abc", ReadAll(special));
}

TEST_F(PlatformTest, ReplaceFile) {
  const std::string source = PathOf("source.txt");
  const std::string target = PathOf("target.txt");
  WriteAll(source, "new");
  WriteAll(target, "old");
  // The source takes the target's name and is gone afterwards. A second replace with no source
  // fails and leaves the target's "new" as it was.
  ASSERT_EQ(0, platform::ReplaceFile(source, target));
  EXPECT_FALSE(platform::PathExists(source));
  EXPECT_EQ("new", ReadAll(target));
  EXPECT_NE(0, platform::ReplaceFile(source, target));
  EXPECT_EQ("new", ReadAll(target));
}

// A rename that would replace a file is refused, whichever way the file system does it, and
// a folder flush succeeds on an existing folder only.
TEST_F(PlatformTest, RenameFileNeverReplaces) {
  const std::string source = PathOf("source.txt");
  const std::string target = PathOf("target.txt");
  WriteAll(source, "moved");
  WriteAll(target, "kept");
  // The refusal must leave both files as they were: the target still "kept" and the source still
  // "moved".
  EXPECT_EQ(platform::kErrorAlreadyExists, platform::RenameFile(source, target));
  EXPECT_EQ("kept", ReadAll(target));
  EXPECT_EQ("moved", ReadAll(source));
  ASSERT_EQ(0, platform::RenameFile(source, PathOf("aside.txt")));
  EXPECT_FALSE(platform::PathExists(source));
  EXPECT_EQ("moved", ReadAll(PathOf("aside.txt")));
  // FlushFolder first tells the test observer, when one is set, then asks the system to flush this
  // existing folder.
  EXPECT_EQ(0, platform::FlushFolder(folder_));
}

// A reservation changes neither the size nor the bytes; a lock that may not wait answers "busy"
// while another handle holds a conflicting one, and takes a free one at once.
TEST_F(PlatformTest, ReserveAndLocksThatDoNotWait) {
  const std::string path = PathOf("file.bin");
  WriteAll(path, "text");
  platform::FileOpenOptions options;
  // Only write is set, so the disposition stays at its default. Both handles open the same
  // existing file.
  options.write = true;
  std::unique_ptr<platform::File> first, second;
  ASSERT_EQ(0, platform::OpenFile(path, options, &first));
  ASSERT_EQ(0, platform::OpenFile(path, options, &second));
  // Reserves 1 << 20 = 1048576 bytes. The reported size must stay 4, and the bytes must stay
  // "text".
  EXPECT_EQ(0, first->Reserve(1 << 20));
  uint64_t size = 0;
  ASSERT_EQ(0, first->Size(&size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ("text", ReadAll(path));

  // first holds bytes 0 to 3 exclusively. A shared lock on byte 0 conflicts, and so does (3, 10),
  // which covers bytes 3 to 12 and overlaps byte 3.
  ASSERT_EQ(0, first->TryLockExclusive(0, 4));
  EXPECT_EQ(platform::kErrorLockBusy, second->TryLockShared(0, 1));
  EXPECT_EQ(platform::kErrorLockBusy, second->TryLockExclusive(3, 10));
  // (4, 10) covers bytes 4 to 13, starting just past the held range, so it is granted at once.
  // second keeps it for the rest of the test.
  EXPECT_EQ(0, second->TryLockExclusive(4, 10));  // beyond the held range
  ASSERT_EQ(0, first->Unlock(0, 4));
  EXPECT_EQ(0, second->TryLockShared(0, 4));
  EXPECT_EQ(0, first->TryLockShared(0, 4));  // shared beside shared
  // second still holds bytes 0 to 3 shared, so an exclusive lock on byte 2 by first conflicts. A
  // shared lock beside it did not.
  EXPECT_EQ(platform::kErrorLockBusy, first->TryLockExclusive(2, 1));
}

TEST_F(PlatformTest, RefusesHardLinksForWriting) {
  const std::string target = PathOf("target.txt");
  const std::string link = PathOf("hard-link.txt");
  WriteAll(target, "linked");
  std::error_code error;
  // Made through the standard library, which fails on file systems without hard links. Such a
  // failure skips the test rather than failing it.
  fs::create_hard_link(fs::u8path(target), fs::u8path(link), error);
  if (error) GTEST_SKIP() << "hard links cannot be made here: " << error.message();
  FileFacts facts;
  ASSERT_EQ(0, platform::StatPath(link, &facts));
  EXPECT_EQ(2u, facts.link_count);

  std::unique_ptr<File> file;
  // With refuse_links, a write open of a file with two links is refused for both dispositions. The
  // out pointer stays null, and kCreateAlways must not have emptied the target.
  EXPECT_EQ(platform::kErrorRefused,
            platform::OpenFile(link, Options(true, FileDisposition::kOpenExisting, true), &file));
  EXPECT_EQ(platform::kErrorRefused,
            platform::OpenFile(link, Options(true, FileDisposition::kCreateAlways, true), &file));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ("linked", ReadAll(target));  // refused before anything was emptied
  // Hard links are refused for writing only: a read open with refuse_links succeeds, and its facts
  // show both links. Without refuse_links a write open is allowed.
  EXPECT_EQ(0, platform::OpenFile(link, Options(false, FileDisposition::kOpenExisting, true),
                                  &file));
  ASSERT_EQ(0, file->Facts(&facts));
  EXPECT_EQ(2u, facts.link_count);
  file.reset();
  EXPECT_EQ(0, platform::OpenFile(link, Options(true, FileDisposition::kOpenExisting), &file));
  file.reset();

  // A stream's check sees the link count of the file it opened.
  CheckLog log;
  log.accept = false;
  // The check refuses, so the stream is null. The log shows the check was given the open file's
  // link count of 2, and the target keeps its bytes.
  EXPECT_EQ(nullptr, platform::OpenSharedStream(link, "wb", &LoggingCheck, &log));
  EXPECT_EQ(2u, log.seen.link_count);
  EXPECT_EQ("linked", ReadAll(target));
}

TEST_F(PlatformTest, RefusesSymbolicLinks) {
  const std::string target = PathOf("target.txt");
  const std::string link = PathOf("symbolic-link.txt");
  WriteAll(target, "pointed at");
  std::error_code error;
  fs::create_symlink(fs::u8path(target), fs::u8path(link), error);
  if (error) GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();

  std::unique_ptr<File> file;
  // Unlike hard links, a symbolic link is refused with refuse_links even for reading. Without the
  // flag a read open follows it.
  EXPECT_EQ(platform::kErrorRefused,
            platform::OpenFile(link, Options(false, FileDisposition::kOpenExisting, true), &file));
  EXPECT_EQ(platform::kErrorRefused,
            platform::OpenFile(link, Options(true, FileDisposition::kCreateAlways, true), &file));
  EXPECT_EQ(0, platform::OpenFile(link, Options(false, FileDisposition::kOpenExisting), &file));
  file.reset();
  // A stream never follows a link in the final component.
  EXPECT_EQ(nullptr, platform::OpenSharedStream(link, "wb"));
  EXPECT_EQ(nullptr, platform::OpenSharedStream(link, "rb"));
  EXPECT_EQ("pointed at", ReadAll(target));
}

// A FIFO planted under a file's name would block an ordinary open until a writer came; the seam
// refuses it at once instead.
TEST_F(PlatformTest, RefusesAFifoWithoutWaiting) {
  const std::string fifo = PathOf("planted.fifo");
  // Made through the shell, with its errors sent to a file in the test folder. A nonzero result,
  // as on a system without mkfifo, skips the test.
  if (std::system(("mkfifo " + Quoted(fifo) + " 2>" + Quoted(PathOf("mkfifo.err"))).c_str()) != 0)
    GTEST_SKIP() << "this system cannot make a FIFO";
  std::unique_ptr<File> file;
  EXPECT_EQ(platform::kErrorRefused,
            platform::OpenFile(fifo, Options(false, FileDisposition::kOpenExisting), &file));
  // Both the plain read open and the write open with refuse_links and kOpenAlways come back
  // refused at once instead of blocking.
  EXPECT_EQ(platform::kErrorRefused,
            platform::OpenFile(fifo, Options(true, FileDisposition::kOpenAlways, true), &file));
  EXPECT_EQ(nullptr, platform::OpenSharedStream(fifo, "rb"));
}

// ---------------------------------------------------------------------------------------------
// Byte-range locks, between two handles of this process and between two processes.

enum class LockKind { kShared, kExclusive };
enum class Contender { kThread, kProcess };

// Maps the LockKind to the blocking LockShared or LockExclusive. A blocking call returns only once
// the lock is granted or refused.
int TakeLock(File* file, LockKind kind, uint64_t offset, uint64_t length) {
  return kind == LockKind::kShared ? file->LockShared(offset, length)
                                   : file->LockExclusive(offset, length);
}

// The second taker: opens the file, leaves "<marker>.started", waits for its lock, leaves
// "<marker>.acquired", and lets go. Returns 0 when all of it worked.
int ContendForLock(const std::string& path, LockKind kind, uint64_t offset, uint64_t length,
                   const std::string& marker) {
  // Each return code names the step that failed: 10 open, 11 lock, 12 unlock, 13 close. The parent
  // sees the code through std::system or the future.
  std::unique_ptr<File> file;
  if (platform::OpenFile(path, Options(true, FileDisposition::kOpenExisting), &file) != 0) {
    return 10;
  }
  // ".started" is written before the lock call, so it means the contender is about to ask, not
  // that it is already blocked. The test therefore sleeps before judging ".acquired".
  WriteAll(marker + ".started", "");
  if (TakeLock(file.get(), kind, offset, length) != 0) return 11;
  WriteAll(marker + ".acquired", "");
  if (file->Unlock(offset, length) != 0) return 12;
  return file->Close() == 0 ? 0 : 13;
}

// Wraps text in double quotes so a path with spaces stays one shell argument. It is declared near
// the top because the FIFO test uses it first.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs ContendForLock in a child process: this program, started through the shell.
int ContendInChildProcess(const std::string& path, LockKind kind, uint64_t offset,
                          uint64_t length, const std::string& marker) {
  std::string program;
  if (!platform::ProgramFile(&program)) return 20;
  // Builds exactly the seven arguments main expects: program, flag, file, kind, offset, length and
  // marker. 20 means the program's own path could not be found.
  std::string command = Quoted(program) + " --lock-contender " + Quoted(path) + " " +
                        (kind == LockKind::kShared ? "shared" : "exclusive") + " " +
                        std::to_string(offset) + " " + std::to_string(length) + " " +
                        Quoted(marker);
  // Windows' cmd /c drops the first and the last quote of a command that holds more.
  if (kWindowsPaths) command = Quoted(command);
  // Flushes every C stream so this process's buffered output is written before the child's output
  // reaches the same console.
  std::fflush(nullptr);
  return std::system(command.c_str());
}

struct LockCase {
  const char* name;
  LockKind held;
  uint64_t held_offset;
  uint64_t held_length;  // 0: the holder's lock is refused, so nothing is held
  LockKind wanted;
  uint64_t offset;
  uint64_t length;
  // waits is true when the wanted range overlaps the held one and at least one of the two locks is
  // exclusive.
  bool waits;
};

// Traces: ExclusiveThenShared holds bytes 0 to 9 and wants byte 9, so it conflicts. DisjointRanges
// wants 10 to 19 and does not. BeyondTheEnd locks at 1 << 40, far past the 100-byte file, where
// locks still conflict.
const LockCase kLockCases[] = {
    {"SharedThenShared", LockKind::kShared, 0, 10, LockKind::kShared, 0, 10, false},
    {"SharedThenExclusive", LockKind::kShared, 0, 10, LockKind::kExclusive, 5, 10, true},
    {"ExclusiveThenShared", LockKind::kExclusive, 0, 10, LockKind::kShared, 9, 1, true},
    {"ExclusiveThenExclusive", LockKind::kExclusive, 0, 10, LockKind::kExclusive, 0, 10, true},
    {"DisjointRanges", LockKind::kExclusive, 0, 10, LockKind::kExclusive, 10, 10, false},
    {"BeyondTheEnd", LockKind::kExclusive, uint64_t(1) << 40, 1, LockKind::kExclusive,
     uint64_t(1) << 40, 1, true},
    // Some systems take a zero-length range as the whole file: the seam refuses it.
    {"ZeroLengthRefused", LockKind::kExclusive, 0, 0, LockKind::kExclusive, 0, 100, false},
};

// One case with one kind of second taker. Printed as its name, which CTest uses for the test.
struct LockRun {
  LockCase lock;
  Contender contender;
};

// Gives gtest a readable value for each parameter, for example "SharedThenExclusive_OtherProcess".
void PrintTo(const LockRun& run, std::ostream* out) {
  *out << run.lock.name
       << (run.contender == Contender::kThread ? "_OtherHandle" : "_OtherProcess");
}

// Seven cases, each with a thread and then a process as second taker: 14 runs in all.
std::vector<LockRun> AllLockRuns() {
  std::vector<LockRun> runs;
  for (const LockCase& lock : kLockCases) {
    runs.push_back({lock, Contender::kThread});
    runs.push_back({lock, Contender::kProcess});
  }
  return runs;
}

class LockTest : public PlatformTest, public ::testing::WithParamInterface<LockRun> {};

TEST_P(LockTest, SecondTakerWaitsOnlyForAConflict) {
  const LockCase& c = GetParam().lock;
  const Contender contender = GetParam().contender;
  const std::string path = PathOf("locked.bin");
  const std::string marker = PathOf("contender");
  WriteAll(path, std::string(100, 'x'));

  // Declared before the holder, so that on an early return the holder lets go first and the
  // contender can finish.
  std::future<int> taker;
  std::unique_ptr<File> holder;
  ASSERT_EQ(0, platform::OpenFile(path, Options(true, FileDisposition::kOpenExisting), &holder));
  // For a zero length, the shared, exclusive and unlock calls must all fail. The holder then holds
  // nothing, and the contender's 0-to-99 lock is granted without waiting.
  if (c.held_length == 0) {
    EXPECT_NE(0, holder->LockShared(c.held_offset, 0));
    EXPECT_NE(0, holder->LockExclusive(c.held_offset, 0));
    EXPECT_NE(0, holder->Unlock(c.held_offset, 0));
  } else {
    ASSERT_EQ(0, TakeLock(holder.get(), c.held, c.held_offset, c.held_length));
  }

  // The lambda captures path, marker and c by reference. They stay alive because the future is
  // waited on, or destroyed and so joined, before the test body returns.
  taker = std::async(std::launch::async, [&] {
    return contender == Contender::kThread
               ? ContendForLock(path, c.wanted, c.offset, c.length, marker)
               : ContendInChildProcess(path, c.wanted, c.offset, c.length, marker);
  });
  // Up to 60 seconds for the contender to open the file, which covers starting a child process
  // through the shell.
  ASSERT_TRUE(WaitForPath(marker + ".started", std::chrono::seconds(60)));
  if (c.waits) {
    // Only for conflicting cases: after 300 ms the contender must not have its lock. Unlocking the
    // holder's range then lets it proceed. Compatible cases keep the holder's lock throughout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(platform::PathExists(marker + ".acquired")) << "granted despite the conflict";
    EXPECT_EQ(0, holder->Unlock(c.held_offset, c.held_length));
  }
  const bool finished =
      taker.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "still waiting for its lock";
  // Closing the holder releases its lock, so a contender still blocked can finish and taker.get()
  // below does not wait forever.
  if (!finished) holder->Close();
  EXPECT_EQ(0, taker.get());
  EXPECT_TRUE(platform::PathExists(marker + ".acquired"));
  // Close must succeed even if it already ran above, since a second Close is harmless.
  EXPECT_EQ(0, holder->Close());
}

INSTANTIATE_TEST_SUITE_P(Cases, LockTest, ::testing::ValuesIn(AllLockRuns()));

// ---------------------------------------------------------------------------------------------
// Folders.

TEST_F(PlatformTest, ListFolder) {
  const std::string e_acute = "\xC3\xA9";
  WriteAll(PathOf("a.txt"), "a");
  WriteAll(PathOf(e_acute + ".txt"), "e");
  ASSERT_EQ(0, platform::MakeFolder(PathOf("sub")));
  // The folder is listed once without and once with a trailing separator, and both must give the
  // same entries.
  const std::string listed[] = {folder_, folder_ + kSep};
  for (const std::string& folder : listed) {
    SCOPED_TRACE(folder);
    std::vector<platform::FolderEntry> entries;
    // Preset to the opposite of what each call must report, so the test proves ListFolder wrote
    // it.
    bool start_failed = true;
    ASSERT_EQ(0, platform::ListFolder(folder, &entries, &start_failed));
    EXPECT_FALSE(start_failed);
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries) {
      // "." and "..", when listed, must be marked as folders. They are skipped so the names
      // compare the same on systems that do or do not list them.
      if (entry.name == "." || entry.name == "..") {
        EXPECT_TRUE(entry.is_folder);
        continue;
      }
      names.push_back(entry.name + (entry.is_folder ? "/" : ""));
    }
    // std::string compares bytes as unsigned, so the UTF-8 name starting with byte 0xC3 sorts
    // after "sub/". Folders carry a '/' suffix to check is_folder.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.txt", "sub/", e_acute + ".txt"}), names);
  }

  std::vector<platform::FolderEntry> entries;
  bool start_failed = false;
  // A missing folder fails at the start, reports start_failed, and adds no entries.
  EXPECT_NE(0, platform::ListFolder(PathOf("missing"), &entries, &start_failed));
  EXPECT_TRUE(start_failed);
  EXPECT_TRUE(entries.empty());
}

TEST_F(PlatformTest, CreateFolderOpenToAll) {
  const std::string folder = PathOf("open");
  ASSERT_EQ(0, platform::CreateFolderOpenToAll(folder));
  FileFacts facts;
  ASSERT_EQ(0, platform::StatPath(folder, &facts));
  EXPECT_TRUE(facts.is_folder);
  // A second create on the same name gives the seam's already-exists code, not success.
  EXPECT_EQ(platform::kErrorAlreadyExists, platform::CreateFolderOpenToAll(folder));
  WriteAll(folder + kSep + "inside.txt", "x");
  EXPECT_EQ("x", ReadAll(folder + kSep + "inside.txt"));
}

TEST(FolderAccessTest, OpenToAllListIsBuiltWithItsOneEntry) {
  // Compares the access list the seam builds against its documented one entry. difference explains
  // any mismatch.
  if (platform_test::g_folder_access_reader == nullptr)
    GTEST_SKIP() << "no access lists here: the folder's mode is read back from disk instead";
  std::string difference;
  EXPECT_TRUE(platform::testing::OpenToAllFolderAccessBuiltAsDocumented(&difference))
      << difference;
}

TEST_F(PlatformTest, CreateFolderOpenToAllReadsBack) {
  const std::string folder = PathOf("open");
  ASSERT_EQ(0, platform::CreateFolderOpenToAll(folder));
  if (platform_test::g_folder_access_reader == nullptr) {
    // No access lists: the mode bits say it, set past the umask, without the sticky bit.
    const fs::perms perms = fs::status(fs::u8path(folder)).permissions();
    // fs::perms::all is read, write and search for owner, group and others, so every one of those
    // bits must be set.
    EXPECT_EQ(fs::perms::all, perms & fs::perms::all);
    EXPECT_EQ(fs::perms::none, perms & fs::perms::sticky_bit);
    return;
  }
  if (platform::testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine accepts access lists but does not store them";
  }
  platform_test::FolderAccess access;
  // Reads the stored list back: it must exist, inherit from its parent (not protected), hold
  // explicit entries only for everyone, grant full control, and pass down to subfolders and files.
  ASSERT_EQ(0, platform_test::g_folder_access_reader(folder, &access));
  EXPECT_TRUE(access.has_list);
  EXPECT_FALSE(access.is_protected);
  EXPECT_GE(access.explicit_everyone, 1);
  EXPECT_EQ(access.explicit_entries, access.explicit_everyone);
  EXPECT_TRUE(access.everyone_full_control);
  EXPECT_TRUE(access.passed_to_folders_and_files);
}

// ---------------------------------------------------------------------------------------------
// Keyed hashing.

TEST(HmacTest, MatchesRfc4231) {
  const struct {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {"case_1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case_2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the hash's block is hashed first.
      {"case_6", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty_key_and_data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 32 bytes, the size of a SHA-256 digest. Hex turns it into the 64 lowercase digits compared
    // below.
    unsigned char mac[32] = {};
    ASSERT_TRUE(platform::HmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(),
                                     mac));
    // The third case's 131-byte key is longer than SHA-256's 64-byte block, so the key is hashed
    // before use. The last case checks an empty key with empty data.
    EXPECT_EQ(c.mac, Hex(mac, sizeof mac));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly seven arguments starting with --lock-contender run as the second process of a lock
  // test. Any other command line runs the tests.
  if (argc == 7 && std::strcmp(argv[1], "--lock-contender") == 0) {
    // Any kind other than "shared" is taken as exclusive.
    const LockKind kind =
        std::strcmp(argv[3], "shared") == 0 ? LockKind::kShared : LockKind::kExclusive;
    // ContendForLock's code becomes the exit status, which std::system in the parent returns.
    // Offsets are parsed in base 10, as ContendInChildProcess wrote them.
    return ContendForLock(argv[2], kind, std::strtoull(argv[4], nullptr, 10),
                          std::strtoull(argv[5], nullptr, 10), argv[6]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
