#include "pcf/pcf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "util/paths.h"

namespace {

// Payload codes of these tests all begin with "{7E57", so that the files they leave in a
// shared PCF folder (the Windows target has no per-test machine root) can be cleaned away.
const std::string kTestCodePrefix = "{7E57";
const std::string kCodeA = "{7E570000-0000-4000-8000-00000000000A}";
const std::string kCodeB = "{7E570000-0000-4000-8000-00000000000B}";
const std::string kCodeC = "{7E570000-0000-4000-8000-00000000000C}";
const std::string kFixtureCode = "{6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}";

std::string Join(const std::string& folder, const std::string& name) {
  return folder + platform::kPathSeparator + name;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::FILE* stream = OpenFileShared(path.c_str(), "wb");
  if (stream == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  return std::fclose(stream) == 0 && ok;
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::FILE* stream = OpenFileShared(path.c_str(), "rb");
  if (stream == nullptr) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), stream)) > 0) bytes.append(chunk, got);
  std::fclose(stream);
  return bytes;
}

std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  bool startFailed = false;
  platform::ListFolder(folder, &entries, &startFailed);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (!entry.is_folder) names.push_back(entry.name);
  }
  return names;
}

void RemoveTree(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  bool startFailed = false;
  platform::ListFolder(folder, &entries, &startFailed);
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string path = Join(folder, entry.name);
    if (entry.is_folder) {
      RemoveTree(path);
    } else {
      platform::RemoveFile(path);
    }
  }
  platform::RemoveFolder(folder);
}

std::string Entry(const std::string& key, const std::string& value,
                  const char* protection = nullptr) {
  std::string text = "<Data key=\"" + key + "\"";
  if (protection != nullptr) text += std::string(" protected=\"") + protection + "\"";
  return text + ">" + value + "</Data>";
}

std::string Section(const std::string& tag, const std::string& code, const std::string& body) {
  return "<" + tag + " kymraCode=\"" + code + "\">" + body + "</" + tag + ">";
}

std::string Document(const std::string& body, const std::string& root = "Configuration") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<" + root + ">" + body + "</" + root +
         ">";
}

std::vector<std::string> Items(const PCFStringList* list) {
  std::vector<std::string> items;
  for (size_t i = 0; i < PCFStringListCount(list); ++i) {
    items.push_back(PCFStringListItem(list, i));
  }
  return items;
}

// Makes every random byte the system hands out `value` while it lives, so that the names drawn
// from them can be foreseen.
class RandomBytesFixed {
 public:
  explicit RandomBytesFixed(unsigned char value) {
    value_ = value;
    platform::testing::SetRandomSource(&Fill);
  }
  ~RandomBytesFixed() { platform::testing::SetRandomSource(nullptr); }

 private:
  static bool Fill(void* buffer, size_t size) {
    std::memset(buffer, value_, size);
    return true;
  }
  static unsigned char value_;
};
unsigned char RandomBytesFixed::value_ = 0;

class PcfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[kPathBufferSize];
    ASSERT_NE(GetTempFolder(temp), nullptr);
    root_ = Join(temp, "pcf_test_" + std::to_string(platform::ProcessId()));
    RemoveTree(root_);
    ASSERT_EQ(MakeFolder(root_.c_str()), 0);
    // The POSIX port puts the machine's shared folders under this root; Windows ignores it.
    ASSERT_TRUE(platform::SetEnv("QemSystemRoot", root_.c_str()));
    char maker[kPathBufferSize];
    ASSERT_NE(GetMakerFolder(maker, kKnownFolderProgramFilesX86View), nullptr);
    pcfFolder_ = Join(maker, "PCF");
    CleanPcfFolder();
    ASSERT_EQ(PCFCreate(&pcf_), PCFSuccess);
    ASSERT_EQ(PCFStringListCreate(&list_), PCFSuccess);
  }

  void TearDown() override {
    PCFStringListDestroy(list_);
    if (pcf_ != nullptr) PCFDestroy(pcf_, 0);
    CleanPcfFolder();
    RemoveTree(root_);
  }

  // The files of the PCF folder that these tests made.
  std::vector<std::string> TestFiles() {
    std::vector<std::string> names;
    for (const std::string& name : FileNames(pcfFolder_)) {
      if (name.rfind(kTestCodePrefix, 0) == 0 || name.rfind(kFixtureCode, 0) == 0 ||
          name.rfind("~pcf-", 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }

  void CleanPcfFolder() {
    for (const std::string& name : TestFiles()) platform::RemoveFile(Join(pcfFolder_, name));
  }

  // A file in the test's own folder, outside the PCF folder.
  std::string Outside(const std::string& name, const std::string& text) {
    const std::string path = Join(root_, name);
    EXPECT_TRUE(WriteBytes(path, text)) << path;
    return path;
  }

  // A payload's file in the PCF folder.
  std::string InPcfFolder(const std::string& name, const std::string& text) {
    MakeFolder(pcfFolder_.c_str());
    const std::string path = Join(pcfFolder_, name);
    EXPECT_TRUE(WriteBytes(path, text)) << path;
    return path;
  }

  std::string Fixture(const char* name) {
    std::string program;
    EXPECT_TRUE(platform::ProgramFile(&program));
    const size_t cut = program.find_last_of(std::string("/") + platform::kPathSeparator);
    const std::string path =
        Join(Join(program.substr(0, cut), "pcf_testdata"), name);
    const auto bytes = ReadBytes(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or("");
  }

  // The value, or the code when there is none.
  std::string Get(PCF* pcf, const std::string& key, const std::string& code) {
    char buffer[512];
    const PCFStatus status =
        PCFGetValueForKeyInSubDomain(pcf, buffer, sizeof(buffer), key.c_str(), code.c_str());
    return status == PCFSuccess ? std::string(buffer) : "<" + std::to_string(status) + ">";
  }

  // A fresh PCF that loads `path`, for reading back what a save wrote.
  PCF* Reload(const std::string& path) {
    PCF* fresh = nullptr;
    EXPECT_EQ(PCFCreate(&fresh), PCFSuccess);
    EXPECT_EQ(PCFLoad(fresh, path.c_str(), 0), PCFSuccess) << path;
    return fresh;
  }

  std::string root_;
  std::string pcfFolder_;
  PCF* pcf_ = nullptr;
  PCFStringList* list_ = nullptr;
};

const char kMissing[] = "<10>";

TEST_F(PcfTest, LoadsFilesByTheirStructure) {
  const std::string c = kCodeA;
  struct Case {
    const char* name;
    std::string text;
    PCFStatus status;
    std::vector<std::pair<std::string, std::string>> reads;  // key -> value or kMissing
    bool flag;
  } const cases[] = {
      {"plain root", Document(Section("Payload", c, Entry("A", "1"))), PCFSuccess,
       {{"A", "1"}}, false},
      {"longer root name", Document(Section("Payload", c, Entry("A", "1")), "ConfigurationV2"),
       PCFSuccess, {{"A", "1"}}, false},
      {"root name shorter", Document(Section("Payload", c, ""), "Config"), PCFMalformed, {},
       false},
      {"root name in other case", Document(Section("Payload", c, ""), "configuration"),
       PCFMalformed, {}, false},
      {"no Payload", Document(Section("Other", c, Entry("A", "1"))), PCFMalformed, {}, false},
      {"two Payloads",
       Document(Section("Payload", c, Entry("A", "1")) + Section("Payload", kCodeB, "")),
       PCFMalformed, {}, false},
      {"not well-formed", "<Configuration><Payload kymraCode=\"x\">", PCFMalformed, {}, false},
      // A byte that is not UTF-8 spoils one text, not the file; it reads as U+FFFD.
      {"broken UTF-8", Document(Section("Payload", c, Entry("A", "\xC3") + Entry("B", "2"))),
       PCFSuccess, {{"A", "\xEF\xBF\xBD"}, {"B", "2"}}, false},
      {"a legacy code page",
       "<?xml version=\"1.0\" encoding=\"windows-1252\" ?>\n<Configuration>" +
           Section("Payload", c, Entry("A", "caf\xE9</Data><Data key=\"B\">2")) +
           "</Configuration>",
       PCFSuccess, {{"A", "caf\xEF\xBF\xBD"}, {"B", "2"}}, false},
      {"entry without key",
       Document(Section("Payload", c, "<Data>1</Data>")), PCFNoKey, {}, false},
      {"no code at all", Document("<Payload>" + Entry("A", "1") + "</Payload>"), PCFNoCode,
       {}, false},
      {"code by defaultKymraCode attribute",
       Document("<Payload defaultKymraCode=\"" + c + "\">" + Entry("A", "1") + "</Payload>"),
       PCFSuccess, {{"A", "1"}}, false},
      {"code by defaultKymraCode entry",
       Document("<Payload>" + Entry("defaultKymraCode", c) + Entry("A", "1") + "</Payload>"),
       PCFSuccess, {{"A", "1"}, {"defaultKymraCode", c}}, true},
      {"kymraCode wins over defaultKymraCode",
       Document("<Payload kymraCode=\"" + c + "\" defaultKymraCode=\"{other}\">" +
                Entry("A", "1") + "</Payload>"),
       PCFSuccess, {{"A", "1"}}, false},
      {"first live entry for a key wins",
       Document(Section("Payload", c,
                        Entry("A", "hidden", "0") + Entry("A", "first") + Entry("A", "second"))),
       PCFSuccess, {{"A", "first"}}, false},
      {"protected values",
       Document(Section("Payload", c,
                        Entry("p0", "v", "0") + Entry("p1", "v", "1") + Entry("pe", "v", "") +
                            Entry("none", "v") + Entry("p1x", "v", "1x") +
                            Entry("yes", "v", "yes"))),
       PCFSuccess,
       {{"p0", kMissing}, {"p1", "v"}, {"pe", kMissing}, {"none", "v"}, {"p1x", "v"},
        {"yes", kMissing}},
       false},
      {"value that is not text", Document(Section("Payload", c, "<Data key=\"A\"><b/>x</Data>")),
       PCFSuccess, {{"A", ""}}, false},
      // An Other section that cannot be read loses only its own data, unless it is the last
      // one; the save then refuses to write the file without it.
      {"failing Other section before a good one",
       Document(Section("Payload", c, Entry("A", "1")) + Section("Other", kCodeB, "<Data/>") +
                Section("Other", kCodeC, Entry("B", "2"))),
       PCFSuccess, {{"A", "1"}}, false},
      {"failing last Other section",
       Document(Section("Payload", c, Entry("A", "1")) + Section("Other", kCodeC, Entry("B", "2")) +
                Section("Other", kCodeB, "<Data/>")),
       PCFNoKey, {}, false},
      {"failing Payload section before good Other sections",
       Document(Section("Other", kCodeC, Entry("B", "2")) + Section("Payload", c, "<Data/>")),
       PCFNoKey, {}, false},
      // White space reads as the parser reads it by default: layout goes, runs fold.
      {"values on lines of their own",
       Document(Section("Payload", c, "\n    <Data key=\"Indented\">\n      2.1\n    </Data>\n"
                                      "    <Data key=\"Runs\">  a \t\n b  </Data>\n  ")),
       PCFSuccess, {{"Indented", "2.1"}, {"Runs", "a b"}}, false},
  };
  for (const Case& test : cases) {
    PCF* pcf = nullptr;
    ASSERT_EQ(PCFCreate(&pcf), PCFSuccess);
    const std::string path = Outside("case.xml", test.text);
    EXPECT_EQ(PCFLoad(pcf, path.c_str(), 0), test.status) << test.name;
    for (const auto& read : test.reads) {
      EXPECT_EQ(Get(pcf, read.first, c), read.second) << test.name << ": " << read.first;
    }
    EXPECT_EQ(PCFIsFlagSet(pcf), test.flag ? PCFSuccess : PCFFlagNotSet) << test.name;
    PCFDestroy(pcf, 0);
  }
}

TEST_F(PcfTest, LoadRefusesMissingFilesAndBadPaths) {
  EXPECT_EQ(PCFLoad(pcf_, Join(root_, "absent.xml").c_str(), 0), PCFNotFound);
  EXPECT_EQ(PCFLoad(pcf_, "", 0), PCFInvalidArgument);
  EXPECT_EQ(PCFLoad(pcf_, nullptr, 0), PCFInvalidArgument);
  EXPECT_EQ(PCFLoad(pcf_, "bad\xFFpath", 0), PCFInvalidArgument);
  EXPECT_EQ(PCFLoad(nullptr, "x", 0), PCFInvalidArgument);
}

TEST_F(PcfTest, ValuesMustFitTheCallersBuffer) {
  ASSERT_EQ(PCFLoad(pcf_, Outside("a.xml", Document(Section("Payload", kCodeA,
                                                            Entry("A", "1")))).c_str(), 0),
            PCFSuccess);
  char buffer[4] = "old";
  EXPECT_EQ(PCFGetValueForKeyInSubDomain(pcf_, buffer, 2, "A", kCodeA.c_str()), PCFSuccess);
  EXPECT_STREQ(buffer, "1");
  std::strcpy(buffer, "old");
  EXPECT_EQ(PCFGetValueForKeyInSubDomain(pcf_, buffer, 1, "A", kCodeA.c_str()),
            PCFBufferTooSmall);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "old");
  EXPECT_EQ(PCFGetValueForKeyInSubDomain(pcf_, buffer, 4, "Z", kCodeA.c_str()), PCFNoKey);
  EXPECT_STREQ(buffer, "");

  struct Case {
    const char* name;
    char* buffer;
    size_t size;
    const char* key;
    const char* code;
  } const refused[] = {
      {"null buffer", nullptr, 4, "A", kCodeA.c_str()},
      {"size 0", buffer, 0, "A", kCodeA.c_str()},
      {"empty key", buffer, 4, "", kCodeA.c_str()},
      {"null code", buffer, 4, "A", nullptr},
      {"key not UTF-8", buffer, 4, "\xE0\x80\x80", kCodeA.c_str()},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(PCFGetValueForKeyInSubDomain(pcf_, c.buffer, c.size, c.key, c.code),
              PCFInvalidArgument)
        << c.name;
  }
}

TEST_F(PcfTest, EntryPointsRefuseMissingObjectsAndTexts) {
  EXPECT_EQ(PCFCreate(nullptr), PCFInvalidArgument);
  EXPECT_EQ(PCFDestroy(nullptr, 1), PCFInvalidArgument);
  EXPECT_EQ(PCFSave(nullptr), PCFInvalidArgument);
  EXPECT_EQ(PCFIsFlagSet(nullptr), PCFInvalidArgument);
  EXPECT_EQ(PCFGetSubDomains(pcf_, nullptr), PCFInvalidArgument);
  EXPECT_EQ(PCFGetSubDomains(nullptr, list_), PCFInvalidArgument);
  EXPECT_EQ(PCFGetKeysInSubDomain(pcf_, list_, ""), PCFInvalidArgument);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "", "k", kCodeA.c_str()), PCFInvalidArgument);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", "k\xC0", kCodeA.c_str()),
            PCFInvalidArgument);
  EXPECT_EQ(PCFRemoveKeyInSubDomain(pcf_, nullptr, kCodeA.c_str()), PCFInvalidArgument);
  EXPECT_EQ(PCFRemoveAllKeysInSubDomain(pcf_, "\xFF"), PCFInvalidArgument);
  EXPECT_EQ(PCFStringListCreate(nullptr), PCFInvalidArgument);
  EXPECT_EQ(PCFStringListItem(list_, 0), nullptr);
  EXPECT_EQ(PCFIsFlagSet(pcf_), PCFFlagNotSet);
}

TEST_F(PcfTest, UnknownPayloads) {
  // The list is emptied even when the payload cannot be found.
  ASSERT_EQ(PCFLoad(pcf_, Outside("a.xml", Document(Section("Payload", kCodeA,
                                                            Entry("A", "1")))).c_str(), 0),
            PCFSuccess);
  ASSERT_EQ(PCFGetSubDomains(pcf_, list_), PCFSuccess);
  ASSERT_EQ(Items(list_).size(), 1u);
  EXPECT_EQ(PCFGetKeysInSubDomain(pcf_, list_, kCodeB.c_str()), PCFSuccess);
  EXPECT_TRUE(Items(list_).empty());

  EXPECT_EQ(Get(pcf_, "A", kCodeB), "<5>");
  EXPECT_EQ(PCFRemoveKeyInSubDomain(pcf_, "A", kCodeB.c_str()), PCFNoKey);
  EXPECT_EQ(PCFRemoveAllKeysInSubDomain(pcf_, kCodeB.c_str()), PCFNoKey);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", "A", kCodeB.c_str()), PCFNotFound);
  // A known payload and a missing key is not a failure.
  EXPECT_EQ(PCFRemoveKeyInSubDomain(pcf_, "Z", kCodeA.c_str()), PCFSuccess);
}

// A code counts as known when it is part of a loaded file's code, yet no element holds it: a
// write must not be reported as done when the value went nowhere.
TEST_F(PcfTest, SetAnswersNoKeyWhenNoElementCanHoldTheValue) {
  ASSERT_EQ(PCFLoad(pcf_, Outside("a.xml", Document(Section("Payload", kCodeA,
                                                            Entry("A", "1")))).c_str(), 0),
            PCFSuccess);
  const std::string part = kCodeA.substr(1, 8);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", "k", part.c_str()), PCFNoKey);
  EXPECT_EQ(Get(pcf_, "k", part), kMissing);
}

TEST_F(PcfTest, OverlayUpdatesTheFirstElementHoldingEachCode) {
  ASSERT_EQ(PCFLoad(pcf_, Outside("base.xml", Document(Section(
                                                  "Payload", kCodeA,
                                                  Entry("A", "1") + Entry("B", "2")))).c_str(),
                    0),
            PCFSuccess);
  const std::string overlay = Outside(
      "overlay.xml", Document(Section("Payload", kCodeC, Entry("X", "1")) +
                              Section("Other", kCodeA, Entry("A", "new") + Entry("N", "3"))));
  ASSERT_EQ(PCFLoad(pcf_, overlay.c_str(), 0x100 | 1), PCFSuccess);
  EXPECT_EQ(Get(pcf_, "A", kCodeA), "new");
  EXPECT_EQ(Get(pcf_, "B", kCodeA), "2");
  EXPECT_EQ(Get(pcf_, "N", kCodeA), "3");
  ASSERT_EQ(PCFGetSubDomains(pcf_, list_), PCFSuccess);
  EXPECT_EQ(Items(list_), std::vector<std::string>{kCodeA});  // C had no element to go to
  EXPECT_EQ(Get(pcf_, "X", kCodeC), kMissing);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", "X", kCodeC.c_str()), PCFNoKey);
  // Only the low byte chooses overlay.
  ASSERT_EQ(PCFLoad(pcf_, overlay.c_str(), 0x100), PCFSuccess);
  ASSERT_EQ(PCFGetSubDomains(pcf_, list_), PCFSuccess);
  EXPECT_EQ(Items(list_), (std::vector<std::string>{kCodeA, kCodeA, kCodeC}));
}

TEST_F(PcfTest, TwoFilesHoldingTheSamePayload) {
  const std::string first =
      Outside("1.xml", Document(Section("Payload", kCodeA,
                                        Entry("A", "first") + Entry("PayloadName", "one"))));
  const std::string second = Outside(
      "2.xml", Document(Section("Payload", kCodeA, Entry("A", "second") + Entry("B", "only") +
                                                   Entry("PayloadName", "one"))));
  ASSERT_EQ(PCFLoad(pcf_, first.c_str(), 0), PCFSuccess);
  ASSERT_EQ(PCFLoad(pcf_, second.c_str(), 0), PCFSuccess);
  EXPECT_EQ(Get(pcf_, "A", kCodeA), "first");
  EXPECT_EQ(Get(pcf_, "B", kCodeA), "only");
  ASSERT_EQ(PCFGetKeysInSubDomain(pcf_, list_, kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(Items(list_), (std::vector<std::string>{"A", "PayloadName"}));  // first file's
  ASSERT_EQ(PCFGetSubDomains(pcf_, list_), PCFSuccess);
  EXPECT_EQ(Items(list_), (std::vector<std::string>{kCodeA, kCodeA}));

  // The write goes to the first file's element; the save writes the payload's file once,
  // from that element, never over it from the second (older) one.
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "changed", "A", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  PCF* saved = Reload(Join(pcfFolder_, kCodeA + ".one.xml"));
  EXPECT_EQ(Get(saved, "A", kCodeA), "changed");
  EXPECT_EQ(Get(saved, "B", kCodeA), kMissing);
  PCFDestroy(saved, 0);
}

TEST_F(PcfTest, ChangesStayInMemoryUntilSavedAndThenReadBack) {
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml",
      Document(Section("Payload", kCodeA, Entry("keep", "1") + Entry("drop", "2") +
                                              Entry("hidden", "x", "0"))));
  const std::string before = ReadBytes(path).value();

  // The payload is not loaded: the first operation that names it loads it from the folder.
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "3", "new", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFRemoveKeyInSubDomain(pcf_, "drop", kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(Get(pcf_, "new", kCodeA), "3");
  EXPECT_EQ(ReadBytes(path).value(), before);

  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_EQ(TestFiles(), std::vector<std::string>{kCodeA + ".a.xml"});
  PCF* saved = Reload(path);
  ASSERT_EQ(PCFGetKeysInSubDomain(saved, list_, kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(Items(list_), (std::vector<std::string>{"keep", "new"}));  // "hidden" is gone
  PCFDestroy(saved, 0);

  // Emptied, the payload's file is deleted; the payload stays known, without keys.
  ASSERT_EQ(PCFRemoveAllKeysInSubDomain(pcf_, kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFGetKeysInSubDomain(pcf_, list_, kCodeA.c_str()), PCFSuccess);
  EXPECT_TRUE(Items(list_).empty());
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_FALSE(FileExists(path.c_str()));
}

TEST_F(PcfTest, SavedFixtureMatchesTheExpectedFileByteForByte) {
  const std::string input = Fixture("payload_fixture.xml");
  const std::string expected = Fixture("payload_fixture_saved.xml");
  ASSERT_FALSE(expected.empty());

  // Loaded on demand from the PCF folder, it is written back to the same file once changed.
  const std::string path = InPcfFolder(kFixtureCode + ".Viewer.xml", input);
  EXPECT_EQ(Get(pcf_, "Version", kFixtureCode), "2.1");
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_EQ(ReadBytes(path).value_or(""), input) << "nothing changed, nothing written";
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "red", "apple", kFixtureCode.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_EQ(ReadBytes(path).value_or(""), expected);

  // Loaded from elsewhere, it is written to the PCF folder under "<code>.<PayloadName>.xml".
  platform::RemoveFile(path);
  PCF* pcf = nullptr;
  ASSERT_EQ(PCFCreate(&pcf), PCFSuccess);
  ASSERT_EQ(PCFLoad(pcf, Outside("master.xml", input).c_str(), 0), PCFSuccess);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf, "red", "apple", kFixtureCode.c_str()), PCFSuccess);
  EXPECT_EQ(PCFDestroy(pcf, 1), PCFSuccess);
  EXPECT_EQ(ReadBytes(path).value_or(""), expected);
  EXPECT_EQ(TestFiles(), std::vector<std::string>{kFixtureCode + ".Viewer.xml"});
}

TEST_F(PcfTest, SecondCopyGoesToQemConfigPath) {
  const std::string copy = Join(root_, "copy.xml");
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("QemConfigPath", copy))));
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "1", "k", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  const auto written = ReadBytes(path);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(ReadBytes(copy), written);

  // A copy that cannot be written is a failed save, and the first failure is the answer.
  const std::string unwritable = Join(Join(root_, "no such folder"), "copy.xml");
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, unwritable.c_str(), "QemConfigPath",
                                         kCodeA.c_str()),
            PCFSuccess);
  const std::string later = InPcfFolder(
      kCodeB + ".b.xml", Document(Section("Payload", kCodeB, Entry("k", "1"))));
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "k", kCodeB.c_str()), PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite);
  PCF* saved = Reload(later);
  EXPECT_EQ(Get(saved, "k", kCodeB), "2");  // the save went on after the failure
  PCFDestroy(saved, 0);
  EXPECT_EQ(FileNames(root_), std::vector<std::string>{"copy.xml"});
}

TEST_F(PcfTest, FirstFailureIsTheAnswerEvenWhenALaterWriteSucceeds) {
  // Loaded from outside without a "PayloadName" entry, the first payload has no file name.
  ASSERT_EQ(PCFLoad(pcf_, Outside("a.xml", Document(Section("Payload", kCodeA,
                                                            Entry("A", "1")))).c_str(), 0),
            PCFSuccess);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "A", kCodeA.c_str()), PCFSuccess);
  const std::string good = InPcfFolder(
      kCodeB + ".b.xml", Document(Section("Payload", kCodeB, Entry("B", "1"))));
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "B", kCodeB.c_str()), PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite);
  PCF* saved = Reload(good);
  EXPECT_EQ(Get(saved, "B", kCodeB), "2");
  PCFDestroy(saved, 0);
}

TEST_F(PcfTest, AFailedWriteLeavesTheFileAsItWas) {
  const std::string text = Document(Section("Payload", kCodeA, Entry("A", "1")));
  const std::string path = InPcfFolder(kCodeA + ".a.xml", text);
  // A folder standing at every name the save draws for its temporary file makes it fail.
  const RandomBytesFixed fixed(0x5A);
  const std::string blocker = Join(pcfFolder_, "~pcf-5a5a5a5a5a5a5a5a.tmp");
  ASSERT_EQ(MakeFolder(blocker.c_str()), 0);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "A", kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite);
  EXPECT_EQ(ReadBytes(path).value_or(""), text);
  ASSERT_EQ(platform::RemoveFolder(blocker), 0);
  EXPECT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_NE(ReadBytes(path).value_or(""), text);
}

// A file carrying an Other section for a payload whose file sorts first must not be saved over
// that payload's file, and emptying its own payload must not delete the others' entries.
TEST_F(PcfTest, EachElementIsSavedToItsOwnFile) {
  const std::string fileA = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("A", "own"))));
  const std::string fileB = InPcfFolder(
      kCodeB + ".b.xml", Document(Section("Payload", kCodeB, Entry("B", "own")) +
                                  Section("Other", kCodeA, Entry("A", "carried"))));
  ASSERT_EQ(PCFLoad(pcf_, fileB.c_str(), 0), PCFSuccess);
  ASSERT_EQ(PCFLoad(pcf_, fileA.c_str(), 0), PCFSuccess);
  EXPECT_EQ(Get(pcf_, "A", kCodeA), "carried");  // B's file was loaded first

  ASSERT_EQ(PCFRemoveAllKeysInSubDomain(pcf_, kCodeB.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);

  PCF* savedA = Reload(fileA);
  EXPECT_EQ(Get(savedA, "A", kCodeA), "own");
  ASSERT_EQ(PCFGetSubDomains(savedA, list_), PCFSuccess);
  EXPECT_EQ(Items(list_), std::vector<std::string>{kCodeA});
  PCFDestroy(savedA, 0);

  PCF* savedB = Reload(fileB);
  EXPECT_EQ(Get(savedB, "A", kCodeA), "carried");
  ASSERT_EQ(PCFGetKeysInSubDomain(savedB, list_, kCodeB.c_str()), PCFSuccess);
  EXPECT_TRUE(Items(list_).empty());
  PCFDestroy(savedB, 0);
}

TEST_F(PcfTest, KeysAndCodesTooLongForATagLineAreNeverHalfWritten) {
  const std::string longKey(300, 'k');
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("A", "1"))));
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", longKey.c_str(), kCodeA.c_str()),
            PCFInvalidArgument);
  EXPECT_EQ(Get(pcf_, longKey, kCodeA), kMissing);

  // A file that already holds such a key is read, but a save leaves it as it was.
  const std::string text =
      Document(Section("Payload", kCodeB, Entry("B", "1") + Entry(longKey, "v")));
  const std::string other = InPcfFolder(kCodeB + ".b.xml", text);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "B", kCodeB.c_str()), PCFSuccess);
  EXPECT_EQ(Get(pcf_, longKey, kCodeB), "v");
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite);
  EXPECT_EQ(ReadBytes(other).value_or(""), text);
  PCF* saved = Reload(path);  // the other file was still written
  EXPECT_EQ(Get(saved, "A", kCodeA), "1");
  PCFDestroy(saved, 0);
}

// A file may hold keys and codes that no caller can pass as a usable text: an empty key or
// code, or one that is not valid UTF-8 once a character reference is decoded. What loading
// accepted and the listings hand out must be readable and removable all the same; writes keep
// refusing such texts.
TEST_F(PcfTest, KeysAndCodesOnlyAFileCanHoldAreReadAndRemoved) {
  const std::string surrogate = "s\xED\xA0\x80";  // what "s&#xD800;" decodes to
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml",
      Document(Section("Payload", kCodeA,
                       Entry("", "empty") + Entry("Payl\x17oadName", "control") +
                           Entry("s&#xD800;", "lone surrogate") + Entry("A", "1")) +
               Section("Other", "", Entry("B", "no code"))));
  ASSERT_EQ(PCFLoad(pcf_, path.c_str(), 0), PCFSuccess);

  ASSERT_EQ(PCFGetSubDomains(pcf_, list_), PCFSuccess);
  EXPECT_EQ(Items(list_), (std::vector<std::string>{"", kCodeA}));
  ASSERT_EQ(PCFGetKeysInSubDomain(pcf_, list_, kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(Items(list_),
            (std::vector<std::string>{"", "A", "Payl\x17oadName", surrogate}));
  ASSERT_EQ(PCFGetKeysInSubDomain(pcf_, list_, ""), PCFSuccess);
  EXPECT_EQ(Items(list_), std::vector<std::string>{"B"});

  EXPECT_EQ(Get(pcf_, "", kCodeA), "empty");
  EXPECT_EQ(Get(pcf_, "Payl\x17oadName", kCodeA), "control");
  EXPECT_EQ(Get(pcf_, surrogate, kCodeA), "lone surrogate");
  EXPECT_EQ(Get(pcf_, "B", ""), "no code");

  // Texts that nothing loaded holds are still refused as arguments.
  EXPECT_EQ(Get(pcf_, "", kCodeB), "<4>");
  EXPECT_EQ(Get(pcf_, "B", "\xFF"), "<4>");
  EXPECT_EQ(Get(pcf_, "\xED\xA0\x80", kCodeA), "<4>");
  EXPECT_EQ(PCFRemoveKeyInSubDomain(pcf_, "", kCodeB.c_str()), PCFInvalidArgument);
  EXPECT_EQ(PCFRemoveAllKeysInSubDomain(pcf_, "\xFF"), PCFInvalidArgument);
  // Writes never take them.
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", "", kCodeA.c_str()), PCFInvalidArgument);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", surrogate.c_str(), kCodeA.c_str()),
            PCFInvalidArgument);
  EXPECT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "v", "B", ""), PCFInvalidArgument);
  EXPECT_EQ(Get(pcf_, "", kCodeA), "empty");

  // A save writes what it can write back exactly; a key that is not valid UTF-8 cannot be, so
  // the file stays as it was until that key is removed.
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "1", "A", kCodeA.c_str()), PCFSuccess);
  const std::string before = ReadBytes(path).value_or("");
  EXPECT_EQ(PCFSave(pcf_), PCFCannotRead);
  EXPECT_EQ(ReadBytes(path).value_or(""), before);
  ASSERT_EQ(PCFRemoveKeyInSubDomain(pcf_, surrogate.c_str(), kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(Get(pcf_, surrogate, kCodeA), "<4>");
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);

  PCF* saved = Reload(path);
  EXPECT_EQ(Get(saved, "", kCodeA), "empty");
  EXPECT_EQ(Get(saved, "Payl\x17oadName", kCodeA), "control");
  EXPECT_EQ(Get(saved, "A", kCodeA), "1");
  EXPECT_EQ(Get(saved, "B", ""), "no code");
  ASSERT_EQ(PCFRemoveKeyInSubDomain(saved, "", kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(Get(saved, "", kCodeA), "<4>");
  ASSERT_EQ(PCFRemoveAllKeysInSubDomain(saved, ""), PCFSuccess);
  ASSERT_EQ(PCFGetKeysInSubDomain(saved, list_, ""), PCFSuccess);
  EXPECT_TRUE(Items(list_).empty());
  EXPECT_EQ(Get(saved, "Payl\x17oadName", kCodeA), "control");
  PCFDestroy(saved, 0);
}

// "&#;" is a character reference that the parser reads as a NUL. A value holding one loads
// (callers see it up to the NUL), but no file can hold it: written out, the NUL would leave a
// file that never loads again. A save leaves the file as it was until the value is replaced.
TEST_F(PcfTest, ValuesHoldingANulAreNeverWrittenBack) {
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml",
      Document(Section("Payload", kCodeA, Entry("A", "x&#;y") + Entry("B", "2"))));
  ASSERT_EQ(PCFLoad(pcf_, path.c_str(), 0), PCFSuccess);
  EXPECT_EQ(Get(pcf_, "A", kCodeA), "x");
  const std::string before = ReadBytes(path).value_or("");
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "3", "B", kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotRead);
  EXPECT_EQ(ReadBytes(path).value_or(""), before);

  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "x", "A", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  PCF* saved = Reload(path);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(Get(saved, "A", kCodeA), "x");
  EXPECT_EQ(Get(saved, "B", kCodeA), "3");
  PCFDestroy(saved, 0);
}

TEST_F(PcfTest, SpecialCharactersAndNonAsciiSurviveSaveAndReload) {
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("A", "1"))));
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"quote\"key", "say \"hi\""},
      {"<angle>", "a < b > c"},
      {"amp&key", "R&D &amp; &#x41;"},
      {"cdata", "]]><![CDATA[x"},
      {"blank", "   "},
      {"tab and lines", "\tline1\r\nline2\n"},
      {"padded", "  both ends  "},
      {"caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xC3\xA9t\xC3\xA9"},
      {"key with\r\nbreak", "v"},
  };
  for (const auto& entry : entries) {
    ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, entry.second.c_str(), entry.first.c_str(),
                                           kCodeA.c_str()),
              PCFSuccess)
        << entry.first;
  }
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  PCF* saved = Reload(path);
  for (const auto& entry : entries) {
    EXPECT_EQ(Get(saved, entry.first, kCodeA), entry.second) << entry.first;
  }
  PCFDestroy(saved, 0);
}

// Other processes save the same files: a save writes only what this object changed, so it
// never puts back what another object saved meanwhile.
TEST_F(PcfTest, SaveWritesOnlyWhatChangedSinceLoad) {
  const std::string fileA = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("k", "old"))));
  const std::string fileB = InPcfFolder(
      kCodeB + ".b.xml", Document(Section("Payload", kCodeB, Entry("j", "1"))));
  EXPECT_EQ(Get(pcf_, "k", kCodeA), "old");  // both payloads read by the first object
  EXPECT_EQ(Get(pcf_, "j", kCodeB), "1");

  PCF* other = nullptr;
  ASSERT_EQ(PCFCreate(&other), PCFSuccess);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(other, "new", "k", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(other), PCFSuccess);
  PCFDestroy(other, 0);

  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "j", kCodeB.c_str()), PCFSuccess);
  const std::string savedA = ReadBytes(fileA).value_or("");
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_EQ(ReadBytes(fileA).value_or(""), savedA);
  PCF* check = Reload(fileA);
  EXPECT_EQ(Get(check, "k", kCodeA), "new");
  PCFDestroy(check, 0);
  check = Reload(fileB);
  EXPECT_EQ(Get(check, "j", kCodeB), "2");
  PCFDestroy(check, 0);

  // Saved once, a file is not written again until it changes again.
  const std::string savedB = ReadBytes(fileB).value_or("");
  ASSERT_TRUE(WriteBytes(fileB, Document(Section("Payload", kCodeB, Entry("j", "3")))));
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_NE(ReadBytes(fileB).value_or(""), savedB);
  // A removal is a change too.
  ASSERT_EQ(PCFRemoveKeyInSubDomain(pcf_, "j", kCodeB.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_FALSE(FileExists(fileB.c_str()));
}

// The run-time's streams deny nothing but deletion, so on Windows the replacing move is refused
// while one is open; the save then rewrites the file in place.
TEST_F(PcfTest, SaveSucceedsWhileAReaderHoldsTheFile) {
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("k", "old"))));
  ASSERT_EQ(Get(pcf_, "k", kCodeA), "old");
  std::FILE* reader = OpenFileShared(path.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "new", "k", kCodeA.c_str()), PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFSuccess);
  std::fclose(reader);
  PCF* saved = Reload(path);
  EXPECT_EQ(Get(saved, "k", kCodeA), "new");
  PCFDestroy(saved, 0);
  EXPECT_EQ(TestFiles(), std::vector<std::string>{kCodeA + ".a.xml"});  // no temporary left
}

constexpr char kChildVariable[] = "QEM_PCF_CHILD";

bool WaitForFile(const std::string& path, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (platform::PathExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Helper mode: holds a file open for reading, as another process of the suite reading it would,
// from the moment it writes `marker` until `release` exists. Parameters: "path|marker|release".
TEST(PcfChildProcess, HoldOpen) {
  std::string parameters;
  if (!platform::GetEnv(kChildVariable, &parameters) || parameters.empty()) {
    GTEST_SKIP() << "runs only as a child process";
  }
  const size_t first = parameters.find('|');
  const size_t second = parameters.find('|', first + 1);
  ASSERT_NE(second, std::string::npos);
  std::FILE* held = OpenFileShared(parameters.substr(0, first).c_str(), "rb");
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(WriteBytes(parameters.substr(first + 1, second - first - 1), "open"));
  const bool released = WaitForFile(parameters.substr(second + 1), 60);
  std::fclose(held);
  EXPECT_TRUE(released);
}

// Runs this test program in the helper mode of `filter` and answers its exit status.
int RunChild(const std::string& filter, const std::string& parameters) {
  std::string program;
  EXPECT_TRUE(platform::ProgramFile(&program));
  const bool windows = std::string(platform::kPathSeparator) == "\\";
  const std::string command =
      windows ? std::string("set \"") + kChildVariable + "=" + parameters + "\" && \"" + program +
                    "\" --gtest_filter=" + filter + " >NUL 2>&1"
              : std::string(kChildVariable) + "='" + parameters + "' '" + program +
                    "' --gtest_filter=" + filter + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST_F(PcfTest, SaveSucceedsWhileAnotherProcessReadsTheFile) {
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("k", "old"))));
  ASSERT_EQ(Get(pcf_, "k", kCodeA), "old");
  const std::string marker = Join(root_, "held");
  const std::string release = Join(root_, "release");
  int status = -1;
  std::thread child(
      [&] { status = RunChild("PcfChildProcess.HoldOpen", path + "|" + marker + "|" + release); });
  const bool held = WaitForFile(marker, 60);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "new", "k", kCodeA.c_str()), PCFSuccess);
  const PCFStatus saved = PCFSave(pcf_);
  WriteBytes(release, "done");
  child.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(saved, PCFSuccess);
  PCF* reread = Reload(path);
  EXPECT_EQ(Get(reread, "k", kCodeA), "new");
  PCFDestroy(reread, 0);
}

// The payload's own file is "<code>.<naming code>.xml"; other files may name the code too
// ("backup-<code>.xml"), and the system lists them in any order.
TEST_F(PcfTest, PayloadsOwnFileIsFoundWhereverItIsListed) {
  const std::string own = kCodeA + ".a.xml";
  for (const std::string prefix : {"0-", "9-", "a-", "backup-", "m-", "z-", "~", "_"}) {
    SCOPED_TRACE(prefix);
    CleanPcfFolder();
    const std::string ownPath = InPcfFolder(
        own, Document(Section("Payload", kCodeA, Entry("k", "own") + Entry("PayloadName", "a"))));
    const std::string backupText =
        Document(Section("Payload", kCodeA, Entry("k", "backup") + Entry("PayloadName", "a")));
    const std::string backup = InPcfFolder(prefix + kCodeA + ".xml", backupText);

    // Loaded on first use, from its own file.
    PCF* pcf = nullptr;
    ASSERT_EQ(PCFCreate(&pcf), PCFSuccess);
    EXPECT_EQ(Get(pcf, "k", kCodeA), "own");
    PCFDestroy(pcf, 0);

    // Emptied after a load from elsewhere, its own file is deleted, and only that one.
    ASSERT_EQ(PCFCreate(&pcf), PCFSuccess);
    ASSERT_EQ(PCFLoad(pcf, Outside("master.xml", backupText).c_str(), 0), PCFSuccess);
    ASSERT_EQ(PCFRemoveAllKeysInSubDomain(pcf, kCodeA.c_str()), PCFSuccess);
    EXPECT_EQ(PCFSave(pcf), PCFSuccess);
    PCFDestroy(pcf, 0);
    EXPECT_FALSE(FileExists(ownPath.c_str()));
    EXPECT_EQ(ReadBytes(backup).value_or(""), backupText);
  }
}

// A file that loads although part of it could not be read answers reads; only a save that
// would have to change what it could not read refuses, leaving the file as it is.
TEST_F(PcfTest, FilesReadInPartAreNeverSavedWithoutWhatWasLeftOut) {
  const std::string dropped =
      Document(Section("Payload", kCodeA, Entry("k", "1")) +
               Section("Other", kCodeB, Entry("b", "1") + "<Data>no key</Data>") +
               Section("Other", kCodeC, Entry("c", "1")));
  const std::string legacy =
      "<?xml version=\"1.0\" encoding=\"windows-1252\" ?>\n<Configuration>" +
      Section("Payload", kCodeB, Entry("name", "caf\xE9") + Entry("j", "1")) + "</Configuration>";
  const std::string pathA = InPcfFolder(kCodeA + ".a.xml", dropped);
  const std::string pathB = InPcfFolder(kCodeB + ".b.xml", legacy);

  EXPECT_EQ(Get(pcf_, "k", kCodeA), "1");
  EXPECT_EQ(Get(pcf_, "c", kCodeC), "1");
  EXPECT_EQ(Get(pcf_, "j", kCodeB), "1");
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "k", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "2", "j", kCodeB.c_str()), PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite);
  EXPECT_EQ(ReadBytes(pathA).value_or(""), dropped);
  EXPECT_EQ(ReadBytes(pathB).value_or(""), legacy);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite) << "still changed, still refused";
  EXPECT_EQ(Get(pcf_, "k", kCodeA), "2");

  // Once the text that stood for the stray byte is replaced, the file can be written back.
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "caf\xC3\xA9", "name", kCodeB.c_str()),
            PCFSuccess);
  EXPECT_EQ(PCFSave(pcf_), PCFCannotWrite);  // the first file still cannot be
  PCF* saved = Reload(pathB);
  EXPECT_EQ(Get(saved, "name", kCodeB), "caf\xC3\xA9");
  EXPECT_EQ(Get(saved, "j", kCodeB), "2");
  PCFDestroy(saved, 0);
  EXPECT_EQ(ReadBytes(pathA).value_or(""), dropped);
}

// The temporary file is created exclusively under a name no other account can foresee: a file
// planted at a name the save may draw (or at the name older builds used) is never written into
// nor moved into place, and the saved file keeps its permissions.
TEST_F(PcfTest, TemporaryFilesAreNeverTakenOver) {
  const std::string path = InPcfFolder(
      kCodeA + ".a.xml", Document(Section("Payload", kCodeA, Entry("k", "old"))));
  namespace fs = std::filesystem;
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(path, mode);
  const fs::perms before = fs::status(path).permissions();

  const std::string planted = "planted by another account";
  const std::string byPid =
      InPcfFolder("~pcf-" + std::to_string(platform::ProcessId()) + ".tmp", planted);
  const std::string byDraw = InPcfFolder("~pcf-5a5a5a5a5a5a5a5a.tmp", planted);
  bool drewAgain = false;
  {
    static bool* drew = nullptr;
    drew = &drewAgain;
    // The first name drawn is the planted one; the next is free.
    platform::testing::SetRandomSource([](void* buffer, size_t size) {
      static int calls = 0;
      std::memset(buffer, calls++ == 0 ? 0x5A : 0x6B, size);
      if (calls > 1) *drew = true;
      return true;
    });
    ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "new", "k", kCodeA.c_str()), PCFSuccess);
    EXPECT_EQ(PCFSave(pcf_), PCFSuccess);
    platform::testing::SetRandomSource(nullptr);
  }
  EXPECT_TRUE(drewAgain);
  EXPECT_EQ(ReadBytes(byPid).value_or(""), planted);
  EXPECT_EQ(ReadBytes(byDraw).value_or(""), planted);
  PCF* saved = Reload(path);
  EXPECT_EQ(Get(saved, "k", kCodeA), "new");
  PCFDestroy(saved, 0);
  EXPECT_EQ(fs::status(path).permissions(), before);
}

std::vector<std::string>* g_flushedFolders = nullptr;

// Removals and the creation of the PCF folder are made durable: the folder that holds the
// changed name is flushed.
TEST_F(PcfTest, RemovalsAndNewFoldersAreFlushed) {
  std::vector<std::string> flushed;
  g_flushedFolders = &flushed;
  platform::testing::SetFolderFlushObserver(
      [](const std::string& folder) { g_flushedFolders->push_back(folder); });
  const auto flushedFolder = [&flushed](const std::string& folder) {
    for (std::string name : flushed) {
      while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
      if (name == folder) return true;
    }
    return false;
  };
  char maker[kPathBufferSize];
  ASSERT_NE(GetMakerFolder(maker, kKnownFolderProgramFilesX86View), nullptr);

  // The first save creates the PCF folder.
  RemoveTree(pcfFolder_);
  ASSERT_FALSE(FileExists(pcfFolder_.c_str()));
  ASSERT_EQ(PCFLoad(pcf_, Outside("master.xml", Document(Section(
                                      "Payload", kCodeA, Entry("PayloadName", "a")))).c_str(),
                    0),
            PCFSuccess);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "1", "k", kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_TRUE(flushedFolder(maker));

  // An emptied payload's file is removed.
  flushed.clear();
  ASSERT_EQ(PCFRemoveAllKeysInSubDomain(pcf_, kCodeA.c_str()), PCFSuccess);
  ASSERT_EQ(PCFSave(pcf_), PCFSuccess);
  EXPECT_FALSE(FileExists(Join(pcfFolder_, kCodeA + ".a.xml").c_str()));
  EXPECT_TRUE(flushedFolder(pcfFolder_));
  platform::testing::SetFolderFlushObserver(nullptr);
}

// The first save makes the PCF folder, which every account's processes read: the saving
// process's umask must not make it private (under 077 it used to be made 0700).
TEST_F(PcfTest, TheFirstSaveMakesAFolderEveryAccountCanRead) {
  if (std::string(platform::kPathSeparator) == "\\") {
    GTEST_SKIP() << "Windows folders take their parent's access list";
  }
  RemoveTree(pcfFolder_);
  ASSERT_EQ(PCFLoad(pcf_, Outside("master.xml", Document(Section(
                                      "Payload", kCodeA, Entry("PayloadName", "a")))).c_str(),
                    0),
            PCFSuccess);
  ASSERT_EQ(PCFSetValueForKeyInSubDomain(pcf_, "1", "k", kCodeA.c_str()), PCFSuccess);
  const unsigned previous = platform::testing::SetCreationMask(077);
  const PCFStatus saved = PCFSave(pcf_);
  platform::testing::SetCreationMask(previous);
  ASSERT_EQ(saved, PCFSuccess);
  const auto mode = std::filesystem::status(pcfFolder_).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms(0755))
      << std::oct << static_cast<unsigned>(mode);
}

}  // namespace
