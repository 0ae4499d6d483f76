#include "util/paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace {

const std::string kSep = platform::kPathSeparator;

// A scratch folder under the temporary folder, and a machine root pointed at it.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[kPathBufferSize];
    ASSERT_NE(GetTempFolder(temp), nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::string(temp) + kSep + "qem-util-" + info->name() + "-" +
            std::to_string(platform::ProcessId());
    RemoveTree(root_);
    ASSERT_EQ(platform::MakeFolder(root_), 0);
    had_root_ = platform::GetEnv("QemSystemRoot", &old_root_);
    platform::SetEnv("QemSystemRoot", root_.c_str());
  }
  void TearDown() override {
    platform::SetEnv("QemSystemRoot", had_root_ ? old_root_.c_str() : "");
    RemoveTree(root_);
  }
  static void RemoveTree(const std::string& path) {
    std::vector<platform::FolderEntry> entries;
    bool start_failed = false;
    platform::ListFolder(path, &entries, &start_failed);
    for (const auto& e : entries) {
      if (e.name == "." || e.name == "..") continue;
      const std::string child = path + kSep + e.name;
      if (e.is_folder) RemoveTree(child); else platform::RemoveFile(child);
    }
    platform::RemoveFolder(path);
  }
  std::string root_;
  std::string old_root_;
  bool had_root_ = false;
};

TEST(ParentFolderTest, DropsTheNameAndOneSeparator) {
  const std::string a = kSep + "a";
  EXPECT_EQ(std::string(GetParentFolder((a + kSep + "b.txt").c_str())), a);
  EXPECT_EQ(std::string(GetParentFolder("")), ".");
  EXPECT_EQ(std::string(GetParentFolder(nullptr)), ".");
  // A folder part longer than the splitter's limit has no answer: "." would name the current
  // folder, which is not where the path leads.
  EXPECT_EQ(GetParentFolder((kSep + std::string(400, 'x') + kSep + "f").c_str()), nullptr);
  EXPECT_EQ(GetParentFolder((kSep + std::string(254, 'x') + kSep + "f").c_str()), nullptr);
  EXPECT_EQ(std::string(GetParentFolder((kSep + std::string(253, 'x') + kSep + "f").c_str())),
            kSep + std::string(253, 'x'));
}

TEST(TempFolderTest, HasNoTrailingSeparator) {
  char buffer[kPathBufferSize];
  ASSERT_NE(GetTempFolder(buffer), nullptr);
  const std::string folder = buffer;
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), kSep[0]);
  EXPECT_TRUE(FileExists(buffer));
}

// Set in a child run of this program: the file that receives its GetProgramFolder answer.
constexpr char kProgramFolderOut[] = "QEM_UTIL_PROGRAM_FOLDER_OUT";

TEST(ProgramFolderTest, HoldsTheTestProgram) {
  std::string out;
  if (platform::GetEnv(kProgramFolderOut, &out) && !out.empty()) {
    char buffer[kPathBufferSize] = "untouched";
    const char* folder = GetProgramFolder(buffer);
    std::ofstream(out) << (folder != nullptr ? folder : "(null)") << "|" << buffer;
    return;
  }
  char buffer[kPathBufferSize];
  ASSERT_NE(GetProgramFolder(buffer), nullptr);
  EXPECT_TRUE(FileExists(buffer));
}

// A program whose folder is longer than the path splitter takes has no program folder; it
// must not be told that "." (the current folder) is where it lies.
TEST_F(PathsTest, ProgramInAFolderTooLongToSplitHasNoProgramFolder) {
  if (kSep == "\\")
    GTEST_SKIP() << "the Windows shell does not start a program whose path is past MAX_PATH";
  std::string program;
  ASSERT_TRUE(platform::ProgramFile(&program));
  std::string deep = root_;
  for (int i = 0; i < 3; ++i) {
    deep += kSep + std::string(100, 'd');
    ASSERT_EQ(platform::MakeFolder(deep), 0);
  }
  const std::string copy = deep + kSep + "util_test_copy";
  std::error_code error;
  std::filesystem::copy_file(program, copy, error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::permissions(copy, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::string out = root_ + kSep + "program-folder.txt";
  ASSERT_TRUE(platform::SetEnv(kProgramFolderOut, out.c_str()));
  const std::string command =
      "\"" + copy + "\" --gtest_filter=ProgramFolderTest.HoldsTheTestProgram >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  platform::SetEnv(kProgramFolderOut, "");
  ASSERT_EQ(status, 0);
  std::ifstream in(out);
  std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(answer, "(null)|untouched");
}

// Under Wine the shell folders are the prefix's own, not under QemSystemRoot: the 32-bit view
// is moved aside for the test and put back.
TEST_F(PathsTest, KnownFolderKindsAndTheX86Fallback) {
  char buffer[kPathBufferSize];
  ASSERT_NE(GetKnownFolder(buffer, kKnownFolderProgramFiles), nullptr);
  const std::string common = buffer;
  ASSERT_NE(GetKnownFolder(buffer, kKnownFolderProgramFilesAlias), nullptr);
  EXPECT_EQ(std::string(buffer), common);
  ASSERT_NE(GetKnownFolder(buffer, kKnownFolderAppData), nullptr);
  EXPECT_NE(std::string(buffer), common);
  ASSERT_NE(GetKnownFolder(buffer, kKnownFolderProgramFilesX86View), nullptr);
  EXPECT_NE(std::string(buffer), common);

  // A machine whose 32-bit view cannot exist, a file standing in its place: the program files
  // folder stands in for it, on both targets (Wine's shell answers the 32-bit path anyway).
  struct Restore {
    std::string x86, aside, made;
    ~Restore() {
      platform::RemoveFile(x86);
      if (!made.empty()) platform::RemoveFolder(made);
      std::error_code ignored;
      std::filesystem::rename(aside, x86, ignored);
    }
  } restore{buffer, std::string(buffer) + ".aside-" + std::to_string(platform::ProcessId()), ""};
  const std::string maker = common + kSep + "Kymra";
  if (!FileExists(maker.c_str())) restore.made = maker;
  std::error_code error;
  std::filesystem::rename(restore.x86, restore.aside, error);
  ASSERT_FALSE(error) << error.message();
  FILE* blocker = std::fopen(restore.x86.c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  EXPECT_EQ(GetKnownFolder(buffer, kKnownFolderProgramFilesX86View), buffer);
  EXPECT_EQ(std::string(buffer), common);
  ASSERT_NE(GetMakerFolder(buffer, kKnownFolderProgramFilesX86View), nullptr);
  EXPECT_EQ(std::string(buffer), maker);
  EXPECT_TRUE(FileExists(buffer));
}

// The machine folders and maker folders are shared by every account, so the first process to
// make them must not pass on its umask: under 077 they used to be made 0700, and every other
// account then failed to find them.
TEST_F(PathsTest, SharedFoldersIgnoreTheCreatorsUmask) {
  if (kSep == "\\") GTEST_SKIP() << "Windows folders take their parent's access list";
  const unsigned previous = platform::testing::SetCreationMask(077);
  char buffer[kPathBufferSize];
  const bool made = GetMakerFolder(buffer, kKnownFolderProgramFilesX86View) != nullptr &&
                    GetMakerFolder(buffer, kKnownFolderAppData) != nullptr;
  platform::testing::SetCreationMask(previous);
  ASSERT_TRUE(made);
  for (const char* level : {"Program Files (x86)", "Program Files (x86)/Common Files",
                            "Program Files (x86)/Common Files/Kymra", "ProgramData",
                            "ProgramData/Kymra"}) {
    const auto mode = std::filesystem::status(root_ + kSep + level).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms(0755))
        << level << " is " << std::oct << static_cast<unsigned>(mode);
  }
}

TEST_F(PathsTest, AccessTestsOnFilesAndFolders) {
  const std::string file = root_ + kSep + "f.txt";
  EXPECT_FALSE(FileExists(file.c_str()));
  FILE* f = OpenFileShared(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fclose(f);
  EXPECT_TRUE(FileExists(file.c_str()));
  EXPECT_TRUE(FileIsReadable(file.c_str()));
  EXPECT_TRUE(FileIsWritable(file.c_str()));
  EXPECT_TRUE(FileIsWritable(root_.c_str()));  // a folder counts as writable

  platform::FileFacts facts;
  ASSERT_EQ(StatPath(file.c_str(), &facts), 0);
  EXPECT_TRUE(facts.is_regular);
  EXPECT_EQ(facts.size, 1u);
  EXPECT_EQ(facts.link_count, 1u);
  EXPECT_EQ(StatPath((root_ + kSep + "missing").c_str(), &facts), -1);

  EXPECT_EQ(RemoveFile(file.c_str()), 0);
  EXPECT_EQ(RemoveFile(file.c_str()), -1);
  EXPECT_EQ(MakeFolder((root_ + kSep + "sub").c_str()), 0);
  EXPECT_EQ(MakeFolder((root_ + kSep + "sub").c_str()), -1);
}

}  // namespace
