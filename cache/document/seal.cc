/*
 * Seals printed cache documents with an HMAC-SHA256 of the text under a compiled-in key, written
 * in the cache's base64 alphabet, and checks that seal when a document is read back.
 * embedSignature computes the seal over the whole text and then inserts a seal node before the
 * last root closing tag. verifyAndStripSignature cuts out the last seal node, recomputes the seal
 * over what remains and compares the two. This works only because stripping leaves exactly the
 * bytes that were sealed. Both go through computeSignature, which needs a key filled in by
 * SLCacheLoadSealingKey.
 */
#include "cache/document/seal.h"

#include <cstdint>

#include "cache/document/internal.h"
#include "cache/document/report.h"
#include "platform/platform.h"

using slcache::internal::NoThrow;

const char kSLCacheSealOpening[] = "<node id=\"__slcps__\"><key id=\"sig\">";
const char kSLCacheSealClosing[] = "</key></node>";
const char kSLCacheRootClosing[] = "</SLCInfo>";
const char kSLCacheBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

namespace {

// Subtracting one leaves the literal's terminating null out of the length.
constexpr size_t kOpeningLength = sizeof kSLCacheSealOpening - 1;  // 35
constexpr size_t kClosingLength = sizeof kSLCacheSealClosing - 1;  // 13

// A fixed key, compiled in. Every account on the machine reads and rewrites these documents and
// can read the program that seals them, so no key could be hidden from a local user: the seal
// catches texts damaged or edited by anything but this library, it does not authenticate a
// writer. A constant does that, cannot go missing or differ between processes, and gives the same
// seal on Windows and POSIX.
const char kSealingKey[] = "KELVANE SLCache document seal v1";  // 32 bytes

}  // namespace

SLCacheStatus SLCacheLoadSealingKey(SLCacheSealingKey* key) {
  if (!key) return kSLCacheNullArgument;
  return NoThrow([&]() -> SLCacheStatus {
    // sizeof counts the terminating null, so the minus one makes the key exactly 32 bytes.
    key->bytes.assign(kSealingKey, sizeof kSealingKey - 1);
    return kSLCacheOk;
  });
}

void SLCacheBase64Encode(const void* data, size_t size, std::string* text) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string encoded;
  // Four characters for each started group of three bytes: 32 bytes give (34 / 3) * 4 = 44
  // characters.
  encoded.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    // `left` decides the padding: with 32 bytes the last group starts at i = 30, so left = 2 and a
    // single "=" ends the text.
    size_t left = size - i;
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    encoded += kSLCacheBase64Alphabet[(group >> 18) & 0x3F];
    encoded += kSLCacheBase64Alphabet[(group >> 12) & 0x3F];
    encoded += left > 1 ? kSLCacheBase64Alphabet[(group >> 6) & 0x3F] : '=';
    encoded += left > 2 ? kSLCacheBase64Alphabet[group & 0x3F] : '=';
  }
  // Encoding into a local string means `text` changes only once the whole encoding is built.
  text->swap(encoded);
}

SLCacheStatus computeSignature(const SLCacheSealingKey* key, const std::string& text,
                               std::string* seal) {
  if (!key || key->bytes.empty()) return kSLCacheFailure;
  if (!seal) return kSLCacheNullArgument;
  // HMAC-SHA256 yields 32 bytes, which encode to 44 characters.
  unsigned char mac[32];
  if (!platform::HmacSha256(key->bytes.data(), key->bytes.size(), text.data(), text.size(),
                            mac)) {
    return kSLCacheSealFailed;
  }
  return NoThrow([&]() -> SLCacheStatus {
    SLCacheBase64Encode(mac, sizeof mac, seal);
    return kSLCacheOk;
  });
}

SLCacheStatus embedSignature(const SLCacheSealingKey* key, std::string* text) {
  if (!text) return kSLCacheNullArgument;
  return NoThrow([&]() -> SLCacheStatus {
    std::string seal;
    SLCacheStatus result = computeSignature(key, *text, &seal);
    if (result != kSLCacheOk) {
      SLCacheReport(kSLCacheReportInfo, "Failed to generate signature.");
      return result;
    }
    // Searching from the end puts the node before the document's final root closing, even when the
    // same characters appear earlier.
    size_t rootClosing = text->rfind(kSLCacheRootClosing);
    if (rootClosing == std::string::npos) {
      SLCacheReport(kSLCacheReportInfo,
                    "Improper construction of the slcache document, not ending with the tag %s.",
                    kSLCacheRootClosing);
      return kSLCacheFailure;
    }
    // The seal was computed before this insertion, so it covers the text without the node, which
    // is exactly what the reader recomputes after stripping.
    text->insert(rootClosing, kSLCacheSealOpening + seal + kSLCacheSealClosing);
    return kSLCacheOk;
  });
}

SLCacheStatus verifyAndStripSignature(const SLCacheSealingKey* key, const char* bytes,
                                      size_t length, std::string* text) {
  SLCacheSealOutcome outcome;
  return verifyAndStripSignature(key, bytes, length, text, &outcome);
}

SLCacheStatus verifyAndStripSignature(const SLCacheSealingKey* key, const char* bytes,
                                      size_t length, std::string* text,
                                      SLCacheSealOutcome* outcome) {
  if (!text) return kSLCacheNullArgument;
  // Starts as mismatched, so a node that is misplaced or cannot be checked reports kMismatched;
  // only the missing and matched paths overwrite it.
  SLCacheSealOutcome found = SLCacheSealOutcome::kMismatched;
  NoThrow([&]() -> SLCacheStatus {
    if (bytes) {
      text->assign(bytes, length);
    } else {
      text->clear();
    }
    size_t opening = text->rfind(kSLCacheSealOpening);
    if (opening == std::string::npos) {
      SLCacheReport(kSLCacheReportInfo,
                    "Couldn't found signature tag, could be old version slc file, don't do any "
                    "thing ignore.");
      found = SLCacheSealOutcome::kMissing;
      return kSLCacheOk;
    }
    size_t rootClosing = text->rfind(kSLCacheRootClosing);
    if (rootClosing == std::string::npos) {
      SLCacheReport(kSLCacheReportInfo, "Improper slc file, it is not terminated properly.");
      // Returning here leaves the text as read, with the seal node still in it.
      return kSLCacheOk;
    }
    if (opening >= rootClosing) {
      SLCacheReport(kSLCacheReportInfo, "Improper slc file, it is not having sig tag properly.");
      return kSLCacheOk;
    }
    // The stored seal ends where the node's closing begins; with too little room for the
    // closing, it runs to the end of the text.
    size_t sealStart = opening + kOpeningLength;
    // Example: with the opening at 100, sealStart is 135; a 44-character seal and the 13-character
    // closing end at rootClosing 192, giving substr(135, 44). The test avoids unsigned underflow.
    std::string stored = rootClosing < sealStart + kClosingLength
                             ? text->substr(sealStart)
                             : text->substr(sealStart, rootClosing - sealStart - kClosingLength);
    // Erases from the opening through the node's closing and keeps the root closing, restoring the
    // sealed text.
    text->erase(opening, rootClosing - opening);

    std::string computed;
    // When no seal can be computed, for example with an empty key, the text stays stripped and the
    // outcome stays mismatched.
    if (computeSignature(key, *text, &computed) != kSLCacheOk) {
      SLCacheReport(kSLCacheReportInfo, "Failed to generate signature.");
      return kSLCacheOk;
    }
    if (stored != computed) {
      SLCacheReport(kSLCacheReportInfo, "Signature verification failed.");
    } else {
      found = SLCacheSealOutcome::kMatched;
    }
    return kSLCacheOk;
  });
  // The status is kSLCacheOk whenever `text` is given, so the check's result reaches callers only
  // through `outcome`.
  if (outcome) *outcome = found;
  return kSLCacheOk;
}
