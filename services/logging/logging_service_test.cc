#include "services/logging/logging_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include "platform/platform.h"
#include "services/logging/debug_output.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;

// A logger that keeps the lines it is given.
class MemoryLogger : public _QemLogger {
 public:
  uint32_t TypeCode() const override { return 0x4D656D20; }
  void Write(const char* line_format, va_list args) override {
    char line[1024];
    std::vsnprintf(line, sizeof line, line_format, args);
    lines += line;
  }
  std::string lines;
};

// Reads the variables afresh, with a fixed clock (2013-03-05 09:07:02) and process id (4242).
class LoggingTest : public ::testing::Test {
 protected:
  void Configure(const char* level, const char* layout) {
    platform::SetEnv("QemLogLevel", level);
    platform::SetEnv("QemLogFormat", layout);
    qem_logging_testing::ResetConfiguration();
    service_ = GetLoggingService("logging-test");
    ASSERT_NE(service_, nullptr);
    logger_ = new MemoryLogger;
    service_->AddLogger(logger_);
  }
  void SetUp() override {
    std::tm fixed{};
    fixed.tm_year = 113;
    fixed.tm_mon = 2;
    fixed.tm_mday = 5;
    fixed.tm_hour = 9;
    fixed.tm_min = 7;
    fixed.tm_sec = 2;
    platform::testing::SetLocalTime(&fixed);
    const uint32_t pid = 4242;
    platform::testing::SetProcessId(&pid);
  }
  void TearDown() override {
    if (service_) service_->Release();
    if (logger_) logger_->Release();
    platform::testing::SetLocalTime(nullptr);
    platform::testing::SetProcessId(nullptr);
    platform::SetEnv("QemLogLevel", "debug");
    platform::SetEnv("QemLogFormat", "clear");
    qem_logging_testing::ResetConfiguration();
  }
  _QemLoggingService* service_ = nullptr;
  MemoryLogger* logger_ = nullptr;
};

TEST_F(LoggingTest, ClearLineLayout) {
  Configure("debug", "clear");
  service_->Log("KELVANE", kQemLogInformational, QemNoPublicFormat, "KELVANE Start");
  EXPECT_EQ(logger_->lines, "2013-03-05 09:07:02 [4242]  KELVANE: KELVANE Start\n");
}

TEST_F(LoggingTest, LevelWordsFilterLines) {
  struct Case {
    const char* word;
    int written_up_to;  // highest level that is written
  } const cases[] = {
      {"off", 0},     {"critical", 1},      {"error", 2},   {"warning", 3},
      {"informational", 4}, {"debug", 5},   {"Debug", 5},   {"", 5},
      {"nonsense", 5}, {"0123456789012345678901234567890123456789012345678901234567890123", 5},
  };
  for (const Case& c : cases) {
    Configure(c.word, "clear");
    for (int level = 1; level <= 5; ++level) {
      logger_->lines.clear();
      service_->Log("T", level, QemNoPublicFormat, "line");
      EXPECT_EQ(!logger_->lines.empty(), level <= c.written_up_to)
          << "word '" << c.word << "' level " << level;
    }
    service_->Release();
    service_ = nullptr;
    logger_->Release();
    logger_ = nullptr;
  }
}

TEST_F(LoggingTest, ObscuredLayoutHidesTheFormat) {
  Configure("debug", "obscured");
  EXPECT_EQ(qem_logging_testing::ConfiguredLayout(), kQemLogObscured);
  service_->Log("Svc", kQemLogError, "%s", "secret %s", "value");
  EXPECT_EQ(logger_->lines, "2013-03-05 09:07:02 [4242]  /Svc" +
                                std::string([] {
                                  char id[16];
                                  std::snprintf(id, sizeof id, "%010u",
                                                static_cast<unsigned>(QemLogMessageId("secret %s")));
                                  return std::string(id);
                                }()) +
                                "/ value\n");

  logger_->lines.clear();
  service_->Log("Svc", kQemLogError, nullptr, "a");
  EXPECT_EQ(logger_->lines, "2013-03-05 09:07:02 [4242]  /Svc0000000097/ \n");

  logger_->lines.clear();
  service_->Log("Svc", kQemLogError, QemNoPublicFormat, "plain %d", 7);
  EXPECT_EQ(logger_->lines, "2013-03-05 09:07:02 [4242]  Svc: plain 7\n");

  logger_->lines.clear();
  service_->Log(nullptr, kQemLogError, nullptr, "ab");
  EXPECT_EQ(logger_->lines, "2013-03-05 09:07:02 [4242]  /<undefined>0000001650/ \n");
}

TEST(MessageIdTest, KnownValues) {
  EXPECT_EQ(QemLogMessageId("a"), 97u);
  EXPECT_EQ(QemLogMessageId("ab"), 1650u);
  EXPECT_EQ(QemLogMessageId(""), 0u);
  // Long texts fold the high bits back in and stay within 31 bits.
  EXPECT_LE(QemLogMessageId("a fairly long format string with \xE9 high bytes %s %d"),
            0x7FFFFFFFu);
}

TEST_F(LoggingTest, ComponentPercentSignsPrintAsThemselves) {
  Configure("debug", "clear");
  service_->Log("100%s", kQemLogInformational, QemNoPublicFormat, "done %d", 5);
  EXPECT_EQ(logger_->lines, "2013-03-05 09:07:02 [4242]  100%s: done 5\n");
}

TEST_F(LoggingTest, EveryLoggerGetsTheArgumentsWhole) {
  Configure("debug", "clear");
  service_->AddLogger(logger_);  // the same logger twice gets each line twice
  service_->Log("C", kQemLogInformational, QemNoPublicFormat, "%s-%d", "x", 42);
  const std::string line = "2013-03-05 09:07:02 [4242]  C: x-42\n";
  EXPECT_EQ(logger_->lines, line + line);
}

TEST(LoggingRegistryTest, SameNameSameServiceUntilTheLastRelease) {
  _QemLoggingService* first = GetLoggingService("registry-test");
  _QemLoggingService* second = GetLoggingService("registry-test");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  second->Release();
  auto* logger = new MemoryLogger;
  first->AddLogger(logger);
  first->Release();  // the last reference: the service and its hold on the logger go
  EXPECT_EQ(logger->RefCount(), 1);
  _QemLoggingService* fresh = GetLoggingService("registry-test");
  fresh->Log("C", kQemLogCritical, QemNoPublicFormat, "unheard");
  EXPECT_TRUE(logger->lines.empty());  // the new service has no loggers
  fresh->Release();
  logger->Release();
}

// Log files in a scratch folder of the temporary folder.
class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[kPathBufferSize];
    ASSERT_NE(GetTempFolder(temp), nullptr);
    folder_ = fs::path(temp) / ("qem-log-" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
        std::to_string(platform::ProcessId()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    qem_logging_testing::CaptureDebugOutput(&debug_);
  }
  void TearDown() override {
    qem_logging_testing::CaptureDebugOutput(nullptr);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string PathOf(const char* name) { return (folder_ / name).string(); }
  static void WriteBytes(const std::string& path, size_t count) {
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
  }
  fs::path folder_;
  std::string debug_;
};

TEST_F(FileLoggerTest, SizeRuleEmptiesOnlyWhatIsOverTheLimit) {
  struct Case {
    int64_t limit;
    size_t existing;
    bool emptied;
  } const cases[] = {
      {100, 5000, true},    // a limit under 4096 counts as 4096
      {100, 4000, false},
      {-1, 200000, false},  // no limit: always appended to
      {102400000, 5000, false},
  };
  for (const Case& c : cases) {
    const std::string path = PathOf("size.log");
    WriteBytes(path, c.existing);
    _QemFileLogger* logger = CreateFileLogger(path.c_str(), c.limit);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(fs::file_size(path), c.emptied ? 0u : c.existing)
        << "limit " << c.limit << " existing " << c.existing;
    logger->Release();
  }
}

TEST_F(FileLoggerTest, WritesFlushedLinesWithThePlatformLineEnd) {
  const std::string path = PathOf("lines.log");
  _QemFileLogger* logger = CreateFileLogger(path.c_str(), -1);
  ASSERT_NE(logger, nullptr);
  _QemLoggingService* service = GetLoggingService("file-logger-test");
  service->AddLogger(logger);
  service->Log("K", kQemLogCritical, QemNoPublicFormat, "value %d", 1);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();  // read while the logger is still open: the line was flushed
  const std::string text = content.str();
  const std::string line_end = std::string(platform::kPathSeparator) == "\\" ? "\r\n" : "\n";
  ASSERT_GE(text.size(), line_end.size());
  EXPECT_EQ(text.substr(text.size() - line_end.size()), line_end);
  EXPECT_NE(text.find("  K: value 1"), std::string::npos);
  service->Release();
  logger->Release();
}

TEST_F(FileLoggerTest, RefusesFoldersAndFilesWithSeveralLinks) {
  const std::string folder = PathOf("a-folder");
  fs::create_directory(folder);
  EXPECT_EQ(CreateFileLogger(folder.c_str(), -1), nullptr);
  // Both checks run: a POSIX folder has several links and is reported for that too.
  EXPECT_EQ(debug_.rfind(": " + folder + ": not a regular file\r\n", 0), 0u) << debug_;

  debug_.clear();
  const std::string target = PathOf("target.log");
  const std::string second = PathOf("second-link.log");
  WriteBytes(target, 5000);
  fs::create_hard_link(target, second);
  platform::FileFacts facts;
  ASSERT_EQ(StatPath(second.c_str(), &facts), 0);
  if (facts.link_count < 2)
    GTEST_SKIP() << "this run-time's file status reports one link for every file";
  EXPECT_EQ(CreateFileLogger(second.c_str(), 100), nullptr);
  EXPECT_EQ(debug_, ": " + second + ": too many links\r\n");
  EXPECT_EQ(fs::file_size(target), 5000u);  // nothing was emptied through the second name
}

TEST_F(FileLoggerTest, NeverWritesThroughASymbolicLink) {
  const std::string target = PathOf("victim.dat");
  const std::string planted = PathOf("planted.log");
  WriteBytes(target, 5000);
  std::error_code error;
  fs::create_symlink(target, planted, error);
  if (error) GTEST_SKIP() << "this system cannot make symbolic links here: " << error.message();
  EXPECT_EQ(CreateFileLogger(planted.c_str(), 100), nullptr);
  EXPECT_EQ(fs::file_size(target), 5000u);
}

// Several processes may append to one log file; no line is lost and each stays whole. The test
// re-runs its own program as two writers, which open the log, say they are ready, and write only
// once both are, so that their appends really overlap (a Wine process takes longer to start
// than a writer takes to finish).
//
// Wine cannot append for two processes at once: a write to the end of a file, even through a
// handle that may only append, is its size looked up and then a write at that offset, so a
// line written by the other process in between is overwritten in part or whole. Measured with
// 2 x 5,000 lines: 9,992 to 9,998 lines read back while each program starts its own wineserver,
// and as few as 8,480 while the suite keeps one running; a few of them are one writer's line cut
// short by the other's. Under Wine the test reports what was lost and requires only that each
// writer's lines mostly arrived (a writer that emptied the file, or wrote nothing, fails it); on
// POSIX (O_APPEND) and on Windows (an append-only handle) nothing may be lost.
constexpr int kLinesPerWriter = 5000;
constexpr char kWriterVariable[] = "QEM_LOG_WRITER";  // "<log>|<marker prefix>|<writer>"
const char kPayload[] = "0123456789abcdefghijklmnopqrstuvwxyz";

bool WaitForMarker(const std::string& path, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!platform::PathExists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void WriteMarker(const std::string& path) { std::ofstream(path) << "x"; }

TEST(LogFileSharingTest, TwoProcessesAppendEveryLineWhole) {
  std::string writer;
  if (platform::GetEnv(kWriterVariable, &writer) && !writer.empty()) {
    std::vector<std::string> fields;
    std::stringstream in(writer);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 3u);
    _QemFileLogger* logger = CreateFileLogger(fields[0].c_str(), -1);
    ASSERT_NE(logger, nullptr);
    _QemLoggingService* service = GetLoggingService("writer");
    service->AddLogger(logger);
    WriteMarker(fields[1] + ".ready" + fields[2]);
    ASSERT_TRUE(WaitForMarker(fields[1] + ".go", 120));
    for (int i = 0; i < kLinesPerWriter; ++i)
      service->Log("W", kQemLogCritical, QemNoPublicFormat, "writer %s line %05d %s",
                   fields[2].c_str(), i, kPayload);
    service->Release();
    logger->Release();
    return;
  }
  std::string program;
  ASSERT_TRUE(platform::ProgramFile(&program));
  char temp[kPathBufferSize];
  ASSERT_NE(GetTempFolder(temp), nullptr);
  const std::string base = std::string(temp) + platform::kPathSeparator + "qem-shared-" +
                           std::to_string(platform::ProcessId());
  const std::string path = base + ".log";
  std::remove(path.c_str());
  const bool windows = std::string(platform::kPathSeparator) == "\\";
  std::vector<std::thread> writers;
  std::vector<int> statuses(2, -1);
  for (int n = 0; n < 2; ++n) {
    const std::string parameters = path + "|" + base + "|" + std::to_string(n);
    const std::string filter = " --gtest_filter=LogFileSharingTest.* ";
    const std::string command =
        windows ? "set \"" + std::string(kWriterVariable) + "=" + parameters + "\" && \"" +
                      program + "\"" + filter + ">NUL 2>&1"
                : std::string(kWriterVariable) + "='" + parameters + "' '" + program + "'" +
                      filter + ">/dev/null 2>&1";
    writers.emplace_back([&statuses, n, command] { statuses[n] = std::system(command.c_str()); });
  }
  const bool ready = WaitForMarker(base + ".ready0", 120) && WaitForMarker(base + ".ready1", 120);
  WriteMarker(base + ".go");
  for (std::thread& thread : writers) thread.join();
  for (const char* marker : {".ready0", ".ready1", ".go"}) std::remove((base + marker).c_str());
  ASSERT_TRUE(ready) << "the writers did not start";
  EXPECT_EQ(statuses, std::vector<int>({0, 0}));

  // Each writer's lines must arrive whole and in its own order; a line overwritten by the other
  // writer shows as a gap in its numbers, a line cut or mixed as one that does not read back.
  std::vector<int> next(2, 0);
  std::vector<int> whole(2, 0);
  int lines = 0;
  int broken = 0;
  const bool wine = platform::testing::RunningUnderWine();
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line); ++lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find("  W: writer ");
    int n = -1;
    int i = -1;
    char tail[64] = {};
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at, "  W: writer %d line %d %63s", &n, &i, tail) != 3 ||
        n < 0 || n > 1 || i < next[n] || std::string(tail) != kPayload) {
      if (++broken <= 5 && !wine) ADD_FAILURE() << "line " << lines << ": " << line;
      continue;
    }
    next[n] = i + 1;
    ++whole[n];
  }
  in.close();
  std::remove(path.c_str());
  std::printf("lines written %d, read %d, whole and in order %d, cut or mixed %d\n",
              2 * kLinesPerWriter, lines, whole[0] + whole[1], broken);
  if (wine) {
    ::testing::Test::RecordProperty("whole_lines", whole[0] + whole[1]);
    EXPECT_GE(whole[0], kLinesPerWriter / 2);
    EXPECT_GE(whole[1], kLinesPerWriter / 2);
    return;
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(whole, std::vector<int>({kLinesPerWriter, kLinesPerWriter}));
}

}  // namespace
