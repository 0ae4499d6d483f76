/*
 * Turns the store's sub-domain, key and value map into bundle text and back again. EscapeText and
 * UnescapeText carry any byte across as part of one line, and Utf8SequenceLength decides which
 * high bytes may stay raw. WriteBundle walks the sorted maps, so equal data always gives equal
 * text. ParseBundle reads the text line by line, unescaping and checking each name and value, and
 * empties the whole result on the first problem; ReadBundle only gathers a stream into one string
 * for it.
 */
#include "qemcfg/bundle.h"

#include <cstdint>
#include <iterator>

#include "cache/document/document.h"

namespace qemcfg {
namespace {

// The length of the valid UTF-8 sequence starting at `i`, or 0.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t lowest = 0;
  // The lead byte fixes both the length and the smallest code point that length may carry. 0xC0,
  // 0xC1 and bytes above 0xF4 can only start overlong or out-of-range sequences, and continuation
  // bytes start none, so all of them give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For "é" (C3 A9) the code is 0x03 << 6 | 0x29 = 0xE9.
  uint32_t code = lead & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF, and UTF-16
  // surrogates such as ED A0 80 (0xD800).
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsNameDelimiter(char c) { return c == '=' || c == '[' || c == ']' || c == '#'; }

}  // namespace

std::string EscapeText(const std::string& text, bool isName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (isName && IsNameDelimiter(static_cast<char>(c))) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out.append(text, i, length);
        i += length;
        continue;
      }
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

bool UnescapeText(const std::string& text, bool isName, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      // An unescaped delimiter is refused only in names; in values every byte but a backslash
      // stands for itself.
      if (isName && IsNameDelimiter(c)) return false;
      *out += c;
      continue;
    }
    if (++i == text.size()) return false;
    const char e = text[i];
    if (e == '\\') {
      *out += '\\';
    } else if (e == 'n') {
      *out += '\n';
    } else if (e == 'r') {
      *out += '\r';
    } else if (e == 't') {
      *out += '\t';
    } else if (e == 'x') {
      // `i` is on the 'x', so both digits need i + 2 inside the text; "\x4" at the end fails.
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      *out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (IsNameDelimiter(e)) {
      *out += e;
    } else {
      return false;
    }
  }
  return true;
}

// Map order gives byte order for sub-domains and keys. A sub-domain with no keys would come out as
// a bare section line, which ParseBundle refuses.
std::string WriteBundle(const BundleData& data) {
  std::string out = std::string(kBundleHeader) + "\n";
  for (const auto& section : data) {
    out += "[" + EscapeText(section.first, true) + "]\n";
    for (const auto& entry : section.second)
      out += EscapeText(entry.first, true) + "=" + EscapeText(entry.second, false) + "\n";
  }
  return out;
}

bool ParseBundle(const std::string& text, BundleData* data, std::string* error) {
  data->clear();
  std::map<std::string, std::string>* section = nullptr;
  std::string sectionName;
  size_t lineNumber = 0;
  // Every failure goes through here, so `data` is empty whenever false is returned. lineNumber
  // counts from 1 and includes comment and blank lines.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(lineNumber) + ": " + what;
    data->clear();
    return false;
  };
  // A last line without a trailing newline is still read; after a final newline the loop stops at
  // start == size, so no empty line is added.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // A bundle edited on Windows may have gained CR LF line ends; CRs of the data are escaped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The header that WriteBundle writes starts with '#', so it is skipped like any other comment.
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // At least three characters rules out "[]", an empty name; brackets inside the name must be
      // escaped.
      if (line.size() < 3 || line.back() != ']') return fail("a section line is \"[name]\"");
      if (!UnescapeText(line.substr(1, line.size() - 2), true, &sectionName))
        return fail("malformed escape in the sub-domain name");
      if (sectionName.find('\0') != std::string::npos)
        return fail("a sub-domain name cannot hold a NUL byte");
      if (sectionName == kSLCacheMetaId || sectionName == kSLCacheSealNodeId)
        return fail("\"" + sectionName + "\" is reserved for the document's own records");
      if (data->count(sectionName) != 0)
        return fail("sub-domain \"" + EscapeText(sectionName, true) + "\" appears twice");
      // The pointer stays valid while later sections are added, because std::map never moves its
      // elements.
      section = &(*data)[sectionName];
      continue;
    }
    if (section == nullptr) return fail("a key before the first [sub-domain] line");
    // The key ends at the first "=" that is not escaped.
    size_t equals = std::string::npos;
    // A backslash skips the byte after it, so an escaped '=' never splits the line: "a\=b=c" gives
    // the key "a=b" and the value "c".
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '=') {
        equals = i;
        break;
      }
    }
    if (equals == std::string::npos) return fail("a key line is \"key=value\"");
    std::string key;
    std::string value;
    if (!UnescapeText(line.substr(0, equals), true, &key))
      return fail("malformed escape in the key");
    if (!UnescapeText(line.substr(equals + 1), false, &value))
      return fail("malformed escape in the value");
    if (key.empty()) return fail("empty key");
    if (value.empty()) return fail("empty value (the store holds no empty values)");
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return fail("a key or value cannot hold a NUL byte");
    if (section->count(key) != 0)
      return fail("key \"" + EscapeText(key, true) + "\" appears twice");
    (*section)[key] = value;
  }
  // A section line followed by no key lines leaves an empty map; this error carries no line
  // number.
  for (const auto& entry : *data) {
    if (entry.second.empty()) {
      *error = "sub-domain \"" + EscapeText(entry.first, true) + "\" has no keys";
      data->clear();
      return false;
    }
  }
  return true;
}

bool ReadBundle(std::istream& in, BundleData* data, std::string* error) {
  // Reads raw bytes with no formatting or whitespace skipping; the extra parentheses keep the
  // declaration from parsing as a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseBundle(text, data, error);
}

}  // namespace qemcfg
