#include "pcf/configuration_text.h"

#include <cstring>

#include "util/text.h"

namespace pcf {
namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// Bytes of each opening tag besides the escaped text it carries.
constexpr size_t kPayloadTagOverhead = sizeof("<Payload kymraCode=\"\">") - 1;
constexpr size_t kDataTagOverhead = sizeof("<Data key=\"\">") - 1;

// The parser's own notion of white space (isspace in the C locale).
bool IsXmlBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void AppendMarkupEscape(char c, std::string* out) {
  switch (c) {
    case '&': *out += "&amp;"; break;
    case '<': *out += "&lt;"; break;
    case '>': *out += "&gt;"; break;
    case '"': *out += "&quot;"; break;
    default: out->push_back(c); break;
  }
}

bool HasAnyEntry(const Sections& element) {
  for (const auto& section : element) {
    if (!section.second.empty()) return true;
  }
  return false;
}

}  // namespace


bool IsUsableText(const char* text) {
  return text != nullptr && text[0] != '\0' && IsWellFormedUtf8(text, std::strlen(text));
}

std::string EscapeAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: AppendMarkupEscape(c, &out); break;
    }
  }
  return out;
}

std::string EscapeValue(const std::string& value) {
  bool blank = !value.empty();
  for (char c : value) {
    if (!IsXmlBlank(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return "<![CDATA[" + value + "]]>";

  std::string out;
  out.reserve(value.size());
  size_t start = 0;
  // What the parser skips as a byte-order mark where a text starts: EF BB BF, EF BF BE, EF BF BF.
  if (value.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out += "&#xFEFF;";
    start = 3;
  } else if (value.compare(0, 3, "\xEF\xBF\xBE") == 0) {
    out += "&#xFFFE;";
    start = 3;
  } else if (value.compare(0, 3, "\xEF\xBF\xBF") == 0) {
    out += "&#xFFFF;";
    start = 3;
  }
  for (size_t i = start; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      case '\v': out += "&#xB;"; break;
      case '\f': out += "&#xC;"; break;
      case ' ': {
        // A space stands raw only alone between two other characters: the parser keeps that
        // one as it is.
        const bool alone = i > 0 && i + 1 < value.size() && value[i - 1] != ' ' &&
                           value[i + 1] != ' ';
        out += alone ? " " : "&#x20;";
        break;
      }
      default: AppendMarkupEscape(c, &out); break;
    }
  }
  return out;
}

bool CodeFitsTag(const std::string& code) {
  return kPayloadTagOverhead + EscapeAttribute(code).size() <= kTagLineLimit;
}

bool KeyFitsTag(const std::string& key) {
  return kDataTagOverhead + EscapeAttribute(key).size() <= kTagLineLimit;
}

bool buildConfigurationText(const std::string& payload, const Sections& element,
                            std::string* text) {
  if (!HasAnyEntry(element)) {
    text->clear();
    return true;
  }
  std::string out;
  out += kDeclaration;
  out += kLineEnd;
  out += "<Configuration>";
  out += kLineEnd;
  for (const auto& section : element) {
    if (!CodeFitsTag(section.first)) return false;
    // Only the payload's own code is its Payload section: a second Payload section would
    // make the file unreadable.
    const char* tag = section.first == payload ? "Payload" : "Other";
    out += "\t<";
    out += tag;
    out += " kymraCode=\"";
    out += EscapeAttribute(section.first);
    out += "\">";
    out += kLineEnd;
    for (const auto& entry : section.second) {
      if (!KeyFitsTag(entry.first)) return false;
      out += "\t\t<Data key=\"";
      out += EscapeAttribute(entry.first);
      out += "\">";
      out += EscapeValue(entry.second);
      out += "</Data>";
      out += kLineEnd;
    }
    out += "\t</";
    out += tag;
    out += ">";
    out += kLineEnd;
  }
  out += "</Configuration>";
  *text = std::move(out);
  return true;
}

}  // namespace pcf
