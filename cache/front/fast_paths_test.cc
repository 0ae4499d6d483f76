// The fast paths of the load and the write against the full ones. A kept tree that stands in
// for a parse, and a write that skips the merge because the stored bytes are the ones its tree
// was read from, must change nothing anyone can see: every answer, every value read and every
// byte of every file must be what the full paths (parse on every load, merge on every write)
// give for the same calls. Generated sessions mix writes, removals, reads, a second writer,
// texts planted on disk in forms that the fast paths must decline, and changes of the parser's
// process-wide white-space setting.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache/document/seal.h"
#include "cache/front/front.h"
#include "cache/store/store_test_support.h"

namespace {

using slcache_test::ReadWhole;
using slcache_test::WriteWhole;
namespace fs = std::filesystem;

const char* const kSubDomains[] = {"a", "b", "c&d", "\xC3\xA9t\xC3\xA9"};
const char* const kKeys[] = {"k1", "k2", "k3", "x y", "<q>", "\xE6\x97\xA5"};
const char* const kValues[] = {
    "plain", "two  spaces", " leading", "trailing ", "tab\there", "line\nfeed", "cr\r\n",
    "&<>\"'", "]]>", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",  // well-formed UTF-8
    "\xC3\x08", "\xFF\xFE", "\xC3", "ctl\x01\x7F", "&#x41;", "   ", "x"};

// Texts planted by hand, as another program may have left them: white space between tags, a
// comment, a declaration, duplicated ids, a key with an element inside, and the compact form.
std::string Planted(std::mt19937* random, const std::string& subDomain) {
  const std::string meta =
      "<node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key><key id=\"IsValid\">1</key>"
      "<key id=\"TimeStamp\">100</key></node>";
  const std::string id = subDomain == "c&d" ? "c&amp;d" : subDomain;
  const std::string forms[] = {
      "<SLCInfo>" + meta + "<node id=\"" + id + "\"><key id=\"k1\">v</key></node></SLCInfo>",
      "<SLCInfo>\n  " + meta + "\n  <node id=\"" + id + "\"><key id=\"k1\">v</key></node>\n</SLCInfo>",
      "<?xml version=\"1.0\"?><SLCInfo>" + meta + "<node id=\"" + id +
          "\"><!-- c --><key id=\"k1\">v</key></node></SLCInfo>",
      "<SLCInfo>" + meta + "<node id=\"" + id + "\"><key id=\"k1\">v</key></node><node id=\"" +
          id + "\"><key id=\"k2\">w</key></node></SLCInfo>",
      "<SLCInfo>" + meta + "<node id=\"" + id +
          "\"><key id=\"k1\">v</key><key id=\"k1\">v2</key></node></SLCInfo>",
      "<SLCInfo>" + meta + "<node id=\"" + id +
          "\"><key id=\"k1\">v<sub>s</sub></key><key id=\"k2\">w</key></node></SLCInfo>",
      "<SLCInfo>" + meta + "<node id=\"" + id + "\"><key id=\"k2\">w</key></node><node id=\"zz\">"
          "<key id=\"o\">other</key></node></SLCInfo>",
  };
  return forms[std::uniform_int_distribution<size_t>(0, std::size(forms) - 1)(*random)];
}

// One session, run against a fresh store; answers a transcript of everything observable.
std::vector<std::string> RunSession(unsigned seed, bool fastPaths) {
  slcache_test::ScratchStore scratch;
  const int64_t fixedTime = 1700000000;
  slcache::testing::SetCurrentTime(&fixedTime);
  SLCache::SetFastPaths(fastPaths);
  std::mt19937 random(seed);
  auto pick = [&random](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(random);
  };
  SLCache mine, theirs;
  EXPECT_EQ(kSLCacheOk, mine.store.prepare());
  EXPECT_EQ(kSLCacheOk, theirs.store.prepare());
  std::vector<std::string> transcript;
  auto note = [&transcript](const std::string& what, int code) {
    transcript.push_back(what + " -> " + std::to_string(code));
  };
  auto files = [&scratch, &transcript] {
    std::map<std::string, std::string> bytes;
    if (fs::exists(scratch.folder())) {
      for (const auto& entry : fs::directory_iterator(scratch.folder()))
        bytes[entry.path().filename().string()] = ReadWhole(entry.path().string());
    }
    for (const auto& file : bytes) transcript.push_back("file " + file.first + ": " + file.second);
  };

  for (int step = 0; step < 40; ++step) {
    const std::string subDomain = kSubDomains[pick(std::size(kSubDomains))];
    const std::string key = kKeys[pick(std::size(kKeys))];
    const std::string value = kValues[pick(std::size(kValues))];
    SLCache& cache = pick(6) == 0 ? theirs : mine;
    const std::string who = &cache == &mine ? "mine " : "theirs ";
    auto set = [&](const std::string& k, const std::string& v) {
      note(who + "set " + subDomain + "/" + k + "=" + v,
           cache.setKey(subDomain.c_str(), k.c_str(), v.c_str()));
    };
    auto sync = [&](bool withFiles) {
      note(who + "sync", cache.syncToFile());
      if (withFiles) files();
    };
    switch (pick(11)) {
      case 0:
      case 1:
      case 2: {  // a write of one or more keys, then the synchronisation
        for (size_t n = 1 + pick(3); n > 0; --n) {
          const std::string k = kKeys[pick(std::size(kKeys))];
          set(k, kValues[pick(std::size(kValues))]);
        }
        sync(true);
        break;
      }
      case 3:
        set(key, value);
        sync(false);
        break;
      case 4:
        note(who + "remove key " + subDomain + "/" + key,
             cache.removeKey(subDomain.c_str(), key.c_str()));
        if (pick(2)) set(key, value);
        sync(true);
        break;
      case 5:
        note(who + "remove " + subDomain, cache.removeSubDomain(subDomain.c_str()));
        if (pick(2)) set(key, value);
        sync(true);
        break;
      case 6: {  // a planted text
        std::string fileName;
        EXPECT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName(subDomain.c_str(), &fileName));
        fs::create_directories(scratch.folder());
        WriteWhole(scratch.DocPath(fileName), Planted(&random, subDomain));
        transcript.push_back("planted " + subDomain);
        break;
      }
      case 10:  // another user of the parser in the process flips its white-space setting
        TiXmlBase::SetCondenseWhiteSpace(!TiXmlBase::IsWhiteSpaceCondensed());
        transcript.push_back("condense " + std::to_string(TiXmlBase::IsWhiteSpaceCondensed()));
        break;
      default: {  // reads: a value, the key list, the listing
        const char* read = nullptr;
        const SLCacheStatus got = cache.getKey(subDomain.c_str(), key.c_str(), &read);
        note(who + "get " + subDomain + "/" + key + "=" + (got == kSLCacheOk ? read : ""), got);
        char** keys = nullptr;
        std::string list;
        const SLCacheStatus listed = cache.getKeyList(subDomain.c_str(), &keys);
        for (char** k = keys; listed == kSLCacheOk && k && *k; ++k) list += std::string(*k) + ",";
        if (listed == kSLCacheOk) SLCacheFreeStringList(keys);
        note(who + "keys " + subDomain + ": " + list, listed);
        sync(false);
        break;
      }
    }
  }
  files();
  TiXmlBase::SetCondenseWhiteSpace(true);
  SLCache::SetFastPaths(true);
  slcache::testing::SetCurrentTime(nullptr);
  return transcript;
}

TEST(FastPathsTest, SessionsSeeTheSameAnswersAndBytesAsTheFullPaths) {
  int sessions = 0, differing = 0;
  for (unsigned seed = 1; seed <= 100; ++seed) {
    const std::vector<std::string> full = RunSession(seed, false);
    const std::vector<std::string> fast = RunSession(seed, true);
    ++sessions;
    if (fast == full) continue;
    if (++differing > 3) continue;  // a few transcripts are enough to see the fault
    const auto where = std::mismatch(full.begin(), full.end(), fast.begin(), fast.end());
    ADD_FAILURE() << "seed " << seed << ", step " << (where.first - full.begin()) << ":\n  full: "
                  << (where.first != full.end() ? *where.first : "(end)")
                  << "\n  fast: " << (where.second != fast.end() ? *where.second : "(end)");
  }
  EXPECT_EQ(differing, 0) << "of " << sessions << " sessions";
}

// A sealed text holding raw doubled spaces, as older builds wrote them, reads differently under
// the parser's two white-space settings: a tree kept from a read under one setting must not
// stand in for a parse under the other.
TEST(FastPathsTest, AKeptTreeIsNotUsedAcrossTheParsersWhiteSpaceSetting) {
  slcache_test::ScratchStore scratch;
  SLCacheSealingKey key;
  ASSERT_EQ(kSLCacheOk, SLCacheLoadSealingKey(&key));
  std::string text =
      "<SLCInfo><node id=\"__SLCMeta__\"><key id=\"VERSION\">2</key><key id=\"IsValid\">1"
      "</key><key id=\"TimeStamp\">100</key></node><node id=\"s\"><key id=\"k\">a  b</key>"
      "</node></SLCInfo>";
  ASSERT_EQ(kSLCacheOk, embedSignature(&key, &text));
  std::string fileName;
  ASSERT_EQ(kSLCacheOk, SLCacheStore::subDomainToFileName("s", &fileName));
  fs::create_directories(scratch.folder());
  WriteWhole(scratch.DocPath(fileName), text);

  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "condensed first" : "preserved first");
    SLCache cache;
    ASSERT_EQ(kSLCacheOk, cache.store.prepare());
    TiXmlBase::SetCondenseWhiteSpace(first);
    const char* value = nullptr;
    ASSERT_EQ(kSLCacheOk, cache.getKey("s", "k", &value));
    ASSERT_EQ(kSLCacheOk, cache.syncToFile());  // the read tree is kept
    TiXmlBase::SetCondenseWhiteSpace(!first);
    SLCache fresh;
    ASSERT_EQ(kSLCacheOk, fresh.store.prepare());
    const char* expected = nullptr;
    ASSERT_EQ(kSLCacheOk, fresh.getKey("s", "k", &expected));
    ASSERT_EQ(kSLCacheOk, cache.getKey("s", "k", &value));
    EXPECT_STREQ(expected, value);
  }
  TiXmlBase::SetCondenseWhiteSpace(true);
}

}  // namespace
