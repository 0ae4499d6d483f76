// A stored document text, as read from a file: the seal check and strip, the document's
// initialisation and lookups, the listing's fast reading of ids against the parser, and the
// listing's extraction of sub-domain ids (through a cache front reading the text from a file in
// the scratch cache folder). Whatever the nesting scan lets through must nest no deeper than
// its limit once parsed, and a loaded document that is printed, sealed and loaded again holds
// the same records.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "cache/document/compact_ids.h"
#include "cache/document/document.h"
#include "cache/document/seal.h"
#include "cache/front/front.h"
#include "cache/store/store.h"
#include "fuzz/fuzz_support.h"
#include "util/text.h"
#include "util/xml_nesting.h"

namespace {

struct Fixture {
  SLCacheSealingKey key;
  SLCache* cache = nullptr;
  std::string documentPath;
};

Fixture* g_fixture = nullptr;

// The deepest element nesting of a parsed tree, walked without recursion.
int TreeDepth(const TiXmlNode* root) {
  int deepest = 0;
  int depth = 0;
  const TiXmlNode* node = root->FirstChild();
  while (node) {
    if (node->ToElement() && depth + 1 > deepest) deepest = depth + 1;
    if (node->FirstChild()) {
      if (node->ToElement()) ++depth;
      node = node->FirstChild();
      continue;
    }
    while (node && !node->NextSibling()) {
      node = node->Parent();
      if (node == root) return deepest;
      if (node && node->ToElement()) --depth;
    }
    if (node) node = node->NextSibling();
  }
  return deepest;
}

// The scan must never let through a text the parser nests deeper than the limit.
void CheckNestingScan(const std::string& text, XmlScanEncoding encoding) {
  constexpr int kLimit = 8;  // small, so that short inputs reach it
  if (XmlNestsDeeperThan(text, kLimit, encoding)) return;
  TiXmlDocument parsed;
  parsed.Parse(XmlParserInput(text).c_str(), nullptr,
               encoding == XmlScanEncoding::kUtf8 ? TIXML_ENCODING_UTF8 : TIXML_DEFAULT_ENCODING);
  const int depth = TreeDepth(&parsed);
  QEM_FUZZ_EXPECT(depth <= kLimit, "depth " + std::to_string(depth) + " in: " + text);
}

// Whenever the listing's fast reading of ids takes a text, the parser must succeed on it and
// find the same ids.
void CheckCompactIds(const std::string& text) {
  std::set<std::string> fast;
  if (!SLCacheReadCompactIds(text, &fast)) {
    QEM_FUZZ_EXPECT(fast.empty(), "declined but added ids: " + text);
    return;
  }
  QEM_FUZZ_EXPECT(!XmlNestsDeeperThan(text, kXmlMaxNesting, XmlScanEncoding::kUnknown), text);
  TiXmlDocument parsed;
  parsed.Parse(XmlParserInput(text).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  QEM_FUZZ_EXPECT(!parsed.Error(), "accepted, but the parser fails: " + text);
  std::set<std::string> ids;
  if (parsed.RootElement() != nullptr) getSubDomainIds(parsed.RootElement(), &ids);
  QEM_FUZZ_EXPECT(ids == fast, "accepted with other ids than the parser's: " + text);
}

// A text with its length in front, so that no two different records describe alike.
std::string Quoted(const std::string& text) {
  return std::to_string(text.size()) + "'" + text + "'";
}

// Every sub-domain's keys (in document order) and each key's value, with the codes the lookups
// answer, as the document's own accessors report them.
std::string DescribeRecords(SLCacheDoc& document) {
  std::set<std::string> ids;
  if (document.rootElement != nullptr) getSubDomainIds(document.rootElement, &ids);
  std::string records;
  for (const std::string& id : ids) {
    records += "node " + Quoted(id);
    char** keys = nullptr;
    const SLCacheStatus listed = document.getKeysInSubDomain(id.c_str(), &keys);
    records += " keys " + std::to_string(listed) + ":";
    if (listed != kSLCacheOk) {
      records += "\n";
      continue;
    }
    for (char** key = keys; *key != nullptr; ++key) {
      const char* value = nullptr;
      const SLCacheStatus found = document.getValueForKey(id.c_str(), *key, &value);
      records += " " + Quoted(*key) + " " + std::to_string(found);
      if (found == kSLCacheOk) records += value ? "=" + Quoted(value) : "=null";
    }
    SLCacheFreeStringList(keys);
    records += "\n";
  }
  return records;
}

bool HasDeclaration(const SLCacheDoc& document) {
  const TiXmlNode* first = document.xmlDocument->FirstChild();
  return first != nullptr && first->ToDeclaration() != nullptr;
}

// Whether every id of the document's nodes and keys is well-formed UTF-8.
bool NamesAreUtf8(const SLCacheDoc& document) {
  auto utf8 = [](const TiXmlElement* element) {
    const char* id = element->Attribute("id");
    return id == nullptr || IsWellFormedUtf8(id, std::strlen(id));
  };
  for (const TiXmlElement* node = document.rootElement ? document.rootElement->FirstChildElement()
                                                       : nullptr;
       node; node = node->NextSiblingElement()) {
    if (!utf8(node)) return false;
    for (const TiXmlElement* key = node->FirstChildElement(); key; key = key->NextSiblingElement())
      if (!utf8(key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qemfuzz::EnterScratch();
  g_fixture = new Fixture;
  if (SLCacheLoadSealingKey(&g_fixture->key) != kSLCacheOk) qemfuzz::Fail("no sealing key");
  if (SLCacheCreate(nullptr, &g_fixture->cache) != kSLCacheOk) qemfuzz::Fail("no cache front");
  SLCacheStore store;
  std::string folder;
  store.getCacheFolderPath(&folder);
  if (folder.empty() || store.createCacheFolder(folder) != kSLCacheOk)
    qemfuzz::Fail("no cache folder", folder);
  std::string fileName;
  SLCacheStore::subDomainToFileName("fuzzed", &fileName);
  g_fixture->documentPath = store.documentPath(fileName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);

  std::string text;
  QEM_FUZZ_EXPECT(verifyAndStripSignature(&g_fixture->key, bytes, size, &text) == kSLCacheOk, "");
  // Stripping only ever removes the seal node.
  QEM_FUZZ_EXPECT(text.size() <= size, "");

  CheckCompactIds(text);
  CheckNestingScan(text, XmlScanEncoding::kUnknown);
  CheckNestingScan(text, XmlScanEncoding::kUtf8);

  {
    SLCacheDoc document(kSLCacheDocUnchanged);
    if (document.initWithXMLString(text, "fuzzed", "f") == kSLCacheOk) {
      const char* value = nullptr;
      document.getValueForKey(kSLCacheMetaId, kSLCacheVersionKey, &value);
      char** keys = nullptr;
      if (document.getKeysInSubDomain(kSLCacheMetaId, &keys) == kSLCacheOk)
        SLCacheFreeStringList(keys);
      // A loaded document prints, seals, and loads again from what it printed.
      std::string printed;
      QEM_FUZZ_EXPECT(SLCachePrintCompact(document.xmlDocument.get(), &printed) == kSLCacheOk, "");
      // Not for a name that is not UTF-8 in a document with a declaration: attributes cannot
      // be CDATA, and a parser reading UTF-8 takes the bytes after a lead byte (a quote, an
      // entity) into its character. The cache refuses to write such a name there; only a
      // hand-made text holds one.
      const bool namesReadBack = !HasDeclaration(document) || NamesAreUtf8(document);
      if (namesReadBack && embedSignature(&g_fixture->key, &printed) == kSLCacheOk) {
        std::string again;
        verifyAndStripSignature(&g_fixture->key, printed.data(), printed.size(), &again);
        SLCacheDoc reloaded(kSLCacheDocUnchanged);
        const SLCacheStatus status = reloaded.initWithXMLString(again, "fuzzed", "f");
        QEM_FUZZ_EXPECT(status == kSLCacheOk, std::to_string(status) + ": " + again);
        // ... and holds the same records.
        const std::string before = DescribeRecords(document);
        const std::string after = DescribeRecords(reloaded);
        QEM_FUZZ_EXPECT(before == after, "loaded:\n" + before + "reloaded:\n" + after +
                                             "from: " + text + "\nprinted: " + again);
      }
    }
  }

  // The listing reads the file itself.
  {
    std::ofstream out(g_fixture->documentPath, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(size));
  }
  char** names = nullptr;
  if (SLCacheGetSubDomains(g_fixture->cache, &names) == kSLCacheOk)
    SLCacheFreeStringArray(g_fixture->cache, &names);
  return 0;
}
