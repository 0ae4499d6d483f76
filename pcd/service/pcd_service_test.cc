/*
 * Tests the configuration database service through its process-wide instance. The free translation
 * and naming functions are checked directly. The fixture attaches a capturing logger to the
 * default logging service, so each case can assert both the returned status and the lines written.
 * Fixture tests obtain the service through Open, which keeps it for release in TearDown, and they
 * write master configuration files to scratch paths. The cases cover unknown selectors, cache
 * fallback, empty and missing values, commit failures, master-name bookkeeping, partly readable
 * and unloadable masters, the writability checks, composite names and the instance's lifetime.
 */
#include "pcd/service/pcd_service.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/store/store_test_support.h"
#include "services/core/errno_service.h"
#include "services/logging/logging_service.h"

namespace {

using slcache_test::ScratchStore;
using slcache_test::WriteWhole;

// Serves as the hive name of the master's payload section: MasterText writes it into the Payload
// attribute, and a loaded master lists it among its hives.
constexpr char kPayload[] = "{6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}";

// Keeps every line the default logging service writes.
class CapturingLogger : public _QemLogger {
 public:
  // Only needed to satisfy the logger interface; no test compares it.
  uint32_t TypeCode() const override { return 0x54657374; }
  void Write(const char* line_format, va_list args) override {
    // Lines longer than the buffer are truncated by vsnprintf, so Has can only match text within
    // the first 4095 characters of a line.
    char line[4096];
    std::vsnprintf(line, sizeof line, line_format, args);
    lines.emplace_back(line);
  }
  // Matches substrings, so an assertion names only the part of a message it cares about.
  bool Has(const std::string& text) const {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// One payload section holding Version "2.1" and an empty Blank entry; withName false leaves out
// PayloadName, which FailedCommitAfterRemovalIsAnswered uses to make commits fail.
std::string MasterText(bool withName) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConfigurationFile>\n  <Payload kymraCode=\"";
  text += kPayload;
  text += "\">\n";
  if (withName) text += "    <Data key=\"PayloadName\">Viewer</Data>\n";
  text +=
      "    <Data key=\"Version\">2.1</Data>\n    <Data key=\"Blank\"></Data>\n  </Payload>\n"
      "</ConfigurationFile>\n";
  return text;
}

class PCDServiceTest : public ::testing::Test {
 protected:
  // The logger is attached before any service is opened, so messages written while the service is
  // created are captured too.
  void SetUp() override {
    logging_ = GetLoggingService(nullptr);
    ASSERT_NE(logging_, nullptr);
    logger_ = new CapturingLogger;
    logging_->AddLogger(logger_);
  }
  // service_ is null when Open was never called or the test released it itself, which avoids a
  // second release.
  void TearDown() override {
    if (service_ != nullptr) service_->Release();
    logger_->Release();
    logging_->Release();
  }
  _QemPCDService* Open(const std::string& master) {
    // An empty path becomes null, so the call names no master configuration; each call adds a
    // reference, but only the last pointer is kept for TearDown.
    service_ = GetPCDService(master.empty() ? nullptr : master.c_str());
    return service_;
  }
  std::string WriteMaster(const std::string& name, bool withName = true) {
    const std::string path = scratch_.ScratchPath(name);
    WriteWhole(path, MasterText(withName));
    return path;
  }

  ScratchStore scratch_;
  _QemLoggingService* logging_ = nullptr;
  CapturingLogger* logger_ = nullptr;
  _QemPCDService* service_ = nullptr;
};

// Pins each store code to a service code; codes outside the handled set, negatives included,
// translate to -16, as 13, 255 and -1 show.
TEST(PCDTranslation, MasterCodes) {
  const struct {
    int32_t store;
    int32_t service;
  } cases[] = {{0, 0},  {1, 15}, {2, 14}, {3, 14},  {4, 6},   {5, 3},     {6, 3},  {7, 3},
               {8, 7},  {9, 7},  {10, 7}, {11, 9},  {12, 5},  {13, -16}, {255, -16},
               {-1, -16}};
  for (const auto& c : cases) EXPECT_EQ(c.service, PCDTranslateMasterCode(c.store)) << c.store;
}

// The cache codes between 768 and 796 mostly give 18, but 772, 789, 793 and 796 give -16, so a
// mapping by range alone would fail here.
TEST(PCDTranslation, CacheCodes) {
  const struct {
    int32_t store;
    int32_t service;
  } cases[] = {{0, 0},     {1, 15},    {2, 14},    {3, 14},    {7, 14},   {784, 14},
               {4, 6},     {5, 6},     {6, 6},     {10, 17},   {519, 7},  {768, 18},
               {771, 18},  {772, -16}, {773, 18},  {783, 18},  {785, 18}, {788, 18},
               {789, -16}, {790, 18},  {792, 18},  {793, -16}, {794, 18}, {795, 18},
               {796, -16}, {8, -16},   {9, -16},   {11, -16},  {518, -16}, {520, -16},
               {767, -16}, {1025, -16}, {-1, -16}};
  for (const auto& c : cases) EXPECT_EQ(c.service, PCDTranslateCacheCode(c.store)) << c.store;
}

TEST(PCDTranslation, CompositeNames) {
  EXPECT_EQ("a{|}b", PCDCompositeName("a", "b"));
  EXPECT_EQ("a", PCDCompositeName("a", ""));
}

// Every operation answers 6 before touching a store, so the out value stays "kept" and neither
// store is opened.
TEST_F(PCDServiceTest, UnknownSelectorAnswersSixAndOpensNoStore) {
  _QemPCDService* service = Open("");
  const PCDStore bad = static_cast<PCDStore>(2);
  std::string value = "kept";
  std::vector<std::string> list;
  EXPECT_EQ(6, service->OpenStore(bad));
  EXPECT_EQ(6, service->GetValueForKeyInSubDomain(value, "k", "h", 64, bad));
  EXPECT_EQ(6, service->SetValueForKeyInSubDomain("v", "k", "h", bad));
  EXPECT_EQ(6, service->RemoveKeyInSubDomain("k", "h", bad));
  EXPECT_EQ(6, service->RemoveAllKeysInSubDomain("h", bad));
  EXPECT_EQ(6, service->GetKeysInSubDomain(list, "h", bad));
  EXPECT_EQ(6, service->GetSubDomains(list, bad));
  EXPECT_EQ("kept", value);
  EXPECT_FALSE(service->HasMasterStore());
  EXPECT_FALSE(service->HasCacheStore());
}

// With no master file, set, get and hive listing aimed at the master go to the cache, while
// removal answers 6 and leaves the cached value in place.
TEST_F(PCDServiceTest, MissingMasterFallsBackToCacheExceptForRemoval) {
  _QemPCDService* service = Open(scratch_.ScratchPath("missing.xml"));
  EXPECT_EQ(0, service->SetValueForKeyInSubDomain("v1", "k", "Prod", PCDStoreMaster));
  EXPECT_TRUE(logger_->Has("Master PCD doesn't exist. (Errno = 3)"));
  _QemErrnoService* errnoService = GetErrnoService();
  EXPECT_EQ(3, errnoService->LastError());
  errnoService->Release();

  // The failed load is not recorded, so every later opening tries again and falls back again.
  EXPECT_TRUE(service->LoadedMasterNames().empty());
  EXPECT_FALSE(service->HasMasterStore());

  std::string value;
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "k", "Prod", 64, PCDStoreMaster));
  EXPECT_EQ("v1", value);
  std::vector<std::string> hives;
  EXPECT_EQ(0, service->GetSubDomains(hives, PCDStoreMaster));
  EXPECT_EQ(std::vector<std::string>{"Prod"}, hives);

  EXPECT_EQ(6, service->RemoveKeyInSubDomain("k", "Prod", PCDStoreMaster));
  EXPECT_TRUE(logger_->Has("Failed to remove key [k] in hive [Prod] from master : 4"));
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "k", "Prod", 64, PCDStoreCache));
}

// Unlike a missing cache key, an empty master value clears the out value while still answering 7;
// the log carries the store's own code, 10.
TEST_F(PCDServiceTest, EmptyMasterValueAnswersSevenWithEmptyOutValue) {
  _QemPCDService* service = Open(WriteMaster("master.xml"));
  std::string value = "before";
  EXPECT_EQ(7, service->GetValueForKeyInSubDomain(value, "Blank", kPayload, 64, PCDStoreMaster));
  EXPECT_EQ("", value);
  EXPECT_TRUE(logger_->Has(std::string("No value for key [Blank] in hive [") + kPayload +
                           "] in master : 10"));
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "Version", kPayload, 64,
                                                  PCDStoreMaster));
  EXPECT_EQ("2.1", value);
}

// The cache's code 519 becomes 7, and the out value is left untouched.
TEST_F(PCDServiceTest, MissingCacheKeyAnswersSevenAndKeepsOutValue) {
  _QemPCDService* service = Open("");
  ASSERT_EQ(0, service->SetValueForKeyInSubDomain("v", "other", "Prod", PCDStoreCache));
  std::string value = "kept";
  EXPECT_EQ(7, service->GetValueForKeyInSubDomain(value, "k", "Prod", 64, PCDStoreCache));
  EXPECT_EQ("kept", value);
  EXPECT_TRUE(logger_->Has("No value for key [k] in hive [Prod] in cache : 519"));
}

TEST_F(PCDServiceTest, FailedCommitAfterRemovalIsAnswered) {
  // Without a naming entry the payload has no file of its own to be saved to.
  _QemPCDService* service = Open(WriteMaster("unsaveable.xml", false));
  // Removal and set both commit the payload after changing it, so both answer 5 and log the name
  // of the method that failed.
  EXPECT_EQ(5, service->RemoveKeyInSubDomain("Version", kPayload, PCDStoreMaster));
  EXPECT_TRUE(logger_->Has("Failed to commit PCF in RemoveKeyInSubDomain"));
  EXPECT_EQ(5, service->SetValueForKeyInSubDomain("v", "k", kPayload, PCDStoreMaster));
  EXPECT_TRUE(logger_->Has("Failed to commit PCF in SetValueForKeyInSubDomain"));
}

TEST_F(PCDServiceTest, MasterNamesAreComparedAsWholeEntries) {
  const std::string longer = WriteMaster("a.xml.bak");
  const std::string shorter = scratch_.ScratchPath("a.xml");
  _QemPCDService* service = Open(longer);
  EXPECT_EQ(0, service->CheckMasterExists());
  // "a.xml" occurs inside "a.xml.bak," but was never loaded: its opening must try the load.
  ASSERT_EQ(service, GetPCDService(shorter.c_str()));
  service->Release();
  EXPECT_EQ(0, service->CheckMasterExists());
  // The failed load of the not yet written shorter file is not recorded; once the file exists, the
  // next check loads it and appends its name after the longer one.
  EXPECT_EQ(std::vector<std::string>{longer}, service->LoadedMasterNames());
  WriteWhole(shorter, MasterText(true));
  EXPECT_EQ(0, service->CheckMasterExists());
  EXPECT_EQ((std::vector<std::string>{longer, shorter}), service->LoadedMasterNames());
}

// A path may hold a comma ("Foo, Inc"): it is loaded once, not again at every opening.
TEST_F(PCDServiceTest, MasterPathHoldingACommaIsLoadedOnce) {
  _QemPCDService* service = Open(WriteMaster("Foo, Inc master.xml"));
  std::string value;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, service->GetValueForKeyInSubDomain(value, "Version", kPayload, 64,
                                                    PCDStoreMaster));
  }
  std::vector<std::string> hives;
  ASSERT_EQ(0, service->GetSubDomains(hives, PCDStoreMaster));
  // A second load would list kPayload again, so one element shows the comma-holding name was
  // recognised as already loaded on each later opening.
  EXPECT_EQ(std::vector<std::string>{kPayload}, hives) << "one element per load";
  EXPECT_EQ(1u, service->LoadedMasterNames().size());
}

// A master holding one entry the load cannot read whole still loads and answers; writes go to
// the master, never to the cache.
TEST_F(PCDServiceTest, MasterReadInPartAnswersAndKeepsWritesInTheMaster) {
  const std::string path = scratch_.ScratchPath("master.xml");
  std::string text = MasterText(true);
  // Adds an entry whose value byte is not valid UTF-8 to the payload, then two further sections:
  // one with a Data lacking a key, one readable with key c.
  text.insert(text.find("  </Payload>"), "    <Data key=\"Name\">caf\xE9</Data>\n");
  text.insert(text.find("</ConfigurationFile>"),
              "  <Other kymraCode=\"{0B000000-0000-4000-8000-000000000002}\"><Data>x</Data>"
              "</Other>\n  <Other kymraCode=\"{0C000000-0000-4000-8000-000000000003}\">"
              "<Data key=\"c\">1</Data></Other>\n");
  WriteWhole(path, text);
  _QemPCDService* service = Open(path);
  std::string value;
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "Version", kPayload, 64,
                                                  PCDStoreMaster));
  EXPECT_EQ("2.1", value);
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "c", "{0C000000-0000-4000-8000-000000000003}",
                                                  64, PCDStoreMaster));
  EXPECT_EQ("1", value);
  // The save refuses to write the file without the section it could not read: a failure.
  EXPECT_NE(0, service->SetValueForKeyInSubDomain("2.2", "Version", kPayload, PCDStoreMaster));
  // The failed write did not fall back, so no cache store was ever opened.
  EXPECT_FALSE(service->HasCacheStore());
}

// A master that is there but cannot be loaded at all: a write answers the failure and leaves
// the cache alone.
TEST_F(PCDServiceTest, UnloadableMasterTakesNoWritesIntoTheCache) {
  const std::string path = scratch_.ScratchPath("broken.xml");
  WriteWhole(path, "<ConfigurationFile><Payload kymraCode=\"x\">");
  _QemPCDService* service = Open(path);
  // The truncated file exists but cannot be loaded, so the write answers 3 instead of falling back
  // to the cache.
  EXPECT_EQ(3, service->SetValueForKeyInSubDomain("v", "k", "Prod", PCDStoreMaster));
  EXPECT_TRUE(logger_->Has("Failed to open Master PCD. (Errno = 4)"));
  EXPECT_TRUE(logger_->Has("Failed to set value v for key [k] in hive [Prod] in master : 7"));
  std::vector<std::string> hives;
  service->GetSubDomains(hives, PCDStoreCache);  // the cache folder may not even exist
  // No hive in the cache shows the write never reached it.
  EXPECT_TRUE(hives.empty());
}

// Both checks' statuses are ignored; what matters is that the probe key is absent afterward from
// the master's probe hive and from the cache.
TEST_F(PCDServiceTest, CheckMasterWritableLeavesNoProbe) {
  _QemPCDService* service = Open(WriteMaster("master.xml"));
  service->CheckMasterWritable();
  std::vector<std::string> keys;
  service->GetKeysInSubDomain(keys, "__PCD_SD", PCDStoreMaster);
  for (const auto& key : keys) EXPECT_NE("__PCD_TK", key);
  std::string value;
  EXPECT_NE(0, service->GetValueForKeyInSubDomain(value, "__PCD_TK", "__PCD_SD", 64,
                                                  PCDStoreCache));
}

TEST_F(PCDServiceTest, CheckCacheWritableFollowsTheStoreFolder) {
  _QemPCDService* service = Open("");
  EXPECT_EQ(5, service->CheckCacheWritable());  // the cache folder does not exist yet
  // The first cache write creates the store folder, after which the check answers 0.
  ASSERT_EQ(0, service->SetValueForKeyInSubDomain("v", "k", "Prod", PCDStoreCache));
  EXPECT_EQ(0, service->CheckCacheWritable());
}

// A hive qualifier b gives hive "a{|}b", an empty qualifier gives plain "a", and key qualifier q
// gives key "k{|}q" in hive a.
TEST_F(PCDServiceTest, ParameterFormsBuildCompositeNames) {
  _QemPCDService* service = Open("");
  EXPECT_EQ(0, service->SetValueForKeyInSubDomain("v", "k", "a", PCDHiveQualifier{"b"},
                                                  PCDStoreCache));
  EXPECT_EQ(0, service->SetValueForKeyInSubDomain("w", "k", "a", PCDHiveQualifier{""},
                                                  PCDStoreCache));
  EXPECT_EQ(0, service->SetValueForKeyInSubDomain("x", "k", PCDKeyQualifier{"q"}, "a",
                                                  PCDStoreCache));
  std::string value;
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "k", "a{|}b", 64, PCDStoreCache));
  EXPECT_EQ("v", value);
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "k", "a", PCDHiveQualifier{""}, 64,
                                                  PCDStoreCache));
  EXPECT_EQ("w", value);
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "k", PCDKeyQualifier{"q"}, "a", 64,
                                                  PCDStoreCache));
  EXPECT_EQ("x", value);

  // The listing appends to the vector without clearing it, so "old" stays first, followed by the
  // keys in the order they were written.
  std::vector<std::string> keys{"old"};
  EXPECT_EQ(0, service->GetKeysInSubDomain(keys, "a", PCDStoreCache));
  EXPECT_EQ((std::vector<std::string>{"old", "k", "k{|}q"}), keys);

  // Removing k from the composite hive "a{|}b" leaves k in the plain hive "a" intact.
  EXPECT_EQ(0, service->RemoveKeyInSubDomain("k", "a", PCDHiveQualifier{"b"}, PCDStoreCache));
  EXPECT_NE(0, service->GetValueForKeyInSubDomain(value, "k", "a{|}b", 64, PCDStoreCache));
  EXPECT_EQ(0, service->GetValueForKeyInSubDomain(value, "k", "a", 64, PCDStoreCache));
}

// While alive, the service holds one reference to the logging service; a second call returns the
// same pointer with another reference.
TEST_F(PCDServiceTest, OneInstancePerProcessUntilTheLastRelease) {
  const int32_t loggingReferences = logging_->RefCount();
  _QemPCDService* first = Open("");
  EXPECT_EQ(loggingReferences + 1, logging_->RefCount());
  _QemPCDService* second = GetPCDService(nullptr);
  EXPECT_EQ(first, second);
  second->Release();
  first->Release();
  // Both references are already released, so TearDown must not release again.
  service_ = nullptr;
  // The logging reference coming back shows the last release destroyed the instance; the next Open
  // creates a new one with a single reference and logs its creation message again.
  EXPECT_EQ(loggingReferences, logging_->RefCount());  // the service gave its reference back
  logger_->lines.clear();
  _QemPCDService* third = Open("");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(1, third->RefCount());
  EXPECT_TRUE(logger_->Has("PCD Service in non-threaded mode"));
}

}  // namespace
