#include "cache/document/compact_ids.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/text.h"

namespace {

struct NamedEntity {
  std::string_view text;
  char value;
};

// The parser's named entities, in the order it tries them.
constexpr NamedEntity kNamedEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class CompactReader {
 public:
  explicit CompactReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // With `uniqueKeys`, also answers false when a key id occurs twice within one node.
  bool Read(std::vector<std::string>* ids, bool uniqueKeys = false) {
    if (!Take("<SLCInfo>")) return false;
    std::unordered_set<std::string> keys;
    std::string key;
    while (!Take("</SLCInfo>")) {
      if (!Take("<node id=\"")) return false;
      ids->emplace_back();
      if (!QuotedValue(&ids->back())) return false;
      bool empty = false;
      if (!TagEnd(&empty)) return false;
      if (empty) continue;
      keys.clear();
      while (!Take("</node>")) {
        key.clear();
        if (!Take("<key id=\"") || !QuotedValue(uniqueKeys ? &key : nullptr) || !TagEnd(&empty))
          return false;
        if (uniqueKeys && !keys.insert(key).second) return false;
        if (empty) continue;
        // Plain text, or one CDATA section (how a value made only of white space is printed).
        if (!(Take("<![CDATA[") ? SkipPast("]]>") : Text()) || !Take("</key>")) return false;
      }
    }
    return p_ == end_;  // nothing after the root, not even white space
  }

 private:
  bool Take(std::string_view literal) {
    if (static_cast<size_t>(end_ - p_) < literal.size() ||
        std::memcmp(p_, literal.data(), literal.size()) != 0)
      return false;
    p_ += literal.size();
    return true;
  }

  // One of the five named entities at '&', its character stored in `*value`.
  bool Entity(char* value) {
    for (const NamedEntity& entity : kNamedEntities) {
      if (Take(entity.text)) {
        *value = entity.value;
        return true;
      }
    }
    return false;
  }

  // A numeric reference at '&' whose digits run up to the first ';': "&#x" and hexadecimal
  // digits, or "&#" and decimal ones. The parser accepts exactly these (and a few stranger
  // forms, which are declined here).
  bool NumericReference() {
    if (end_ - p_ < 4 || p_[1] != '#') return false;
    const bool hex = p_[2] == 'x';
    const char* digit = p_ + (hex ? 3 : 2);
    const char* first = digit;
    while (digit < end_ && (hex ? IsHexDigit(*digit) : IsDigit(*digit))) ++digit;
    if (digit == first || digit == end_ || *digit != ';') return false;
    p_ = digit + 1;
    return true;
  }

  // An attribute value after its opening quote, up to and past the closing one; decoded into
  // `value` when one is given.
  bool QuotedValue(std::string* value) {
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\0') return false;
      if (c == '&') {
        char decoded;
        if (!Entity(&decoded)) return false;
        if (value) value->push_back(decoded);
        continue;
      }
      if (value) value->push_back(c);
      ++p_;
    }
    return false;
  }

  // The rest of a start tag after its attribute: ">" (content follows) or "/>" or " />".
  bool TagEnd(bool* empty) {
    if (Take(">")) {
      *empty = false;
      return true;
    }
    *empty = true;
    return Take("/>") || Take(" />");
  }

  // Raw bytes up to and past `literal`.
  bool SkipPast(std::string_view literal) {
    const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    const size_t found = rest.find(literal);
    if (found == std::string_view::npos || rest.substr(0, found).find('\0') != std::string_view::npos)
      return false;
    p_ += found + literal.size();
    return true;
  }

  // A key's text up to the '<' that follows it.
  bool Text() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == '<') return true;
      if (c == '\0') return false;
      if (c == '&') {
        char decoded;
        if (!Entity(&decoded) && !NumericReference()) return false;
        continue;
      }
      ++p_;
    }
    return false;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

bool SLCacheReadCompactIds(const std::string& text, std::set<std::string>* ids) {
  std::vector<std::string> found;
  CompactReader reader(text);
  if (!reader.Read(&found)) return false;
  for (std::string& id : found) ids->insert(std::move(id));
  return true;
}

bool SLCacheIsPlainCompact(std::string_view text, bool* readsBack) {
  std::vector<std::string> ids;
  CompactReader reader(text);
  if (!reader.Read(&ids, true)) return false;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return false;
  }
  if (readsBack) {
    *readsBack = IsWellFormedUtf8(text.data(), text.size()) &&
                 std::none_of(text.begin(), text.end(), [](char c) {
                   return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                 });
  }
  return true;
}
