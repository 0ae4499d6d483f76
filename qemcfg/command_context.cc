/*
 * Routes each command's output through one context: records go out as text lines, NUL-terminated
 * fields or NDJSON lines, or are gathered and written by Finish as one JSON object. Errors go to
 * the error stream in one fixed shape. The file also maps result-code family names to the
 * library's family constants and code texts, and matches byte-wise shell patterns for filtering
 * names. In JSON form a command must call Finish once after its last Emit or Record, or the
 * gathered records are never written.
 */
#include "qemcfg/command_context.h"

#include <cstring>
#include <ostream>

#include "qem/qem_codes.h"
#include "qemcfg/bundle.h"

namespace qemcfg {

std::string JsonText(const nlohmann::json& value) {
  // Dumps compactly (indent -1) without ASCII escaping. error_handler_t::replace puts the
  // replacement character in place of invalid UTF-8 instead of throwing, so arbitrary bytes never
  // abort the output.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CommandContext::Emit(const nlohmann::json& record, const std::string& text,
                          const std::string& zero) {
  switch (format) {
    case OutputFormat::kText:
      out << text << '\n';
      break;
    case OutputFormat::kZero:
      out << zero << '\0';
      break;
    case OutputFormat::kNdjson:
      out << JsonText(record) << '\n';
      break;
    case OutputFormat::kJson:
      records_.push_back(record);
      break;
  }
  // Flushes after every record so a reader on a pipe sees each record as it is made; in JSON form
  // this flush writes nothing new.
  out.flush();
}

void CommandContext::Record(const nlohmann::json& record) {
  // The empty text and zero forms are never used, because only the NDJSON and JSON branches of
  // Emit can be reached from here.
  if (format == OutputFormat::kJson || format == OutputFormat::kNdjson) Emit(record, "", "");
}

void CommandContext::Note(const std::string& text) {
  if (format == OutputFormat::kText) out << text << '\n';
}

void CommandContext::Finish(const std::string& name, int exitCode) {
  if (format != OutputFormat::kJson) return;
  // For example, a command "list" with two records and exit 0 writes
  // {"command":"list","exit":0,"records":[…]} as one line.
  nlohmann::json all = {{"command", name}, {"exit", exitCode}, {"records", records_}};
  out << JsonText(all) << '\n';
  out.flush();
}

void CommandContext::Error(const std::string& subDomain, const std::string& file,
                           const std::string& what, int code) {
  // Relies on `command` having been set on the context; if it is empty, the prefix reads "qemcfg :
  // ".
  err << "qemcfg " << command << ": ";
  if (!subDomain.empty()) {
    err << "sub-domain \"" << EscapeText(subDomain, true) << "\"";
    if (!file.empty()) err << " (" << file << ")";
    err << ": ";
  } else if (!file.empty()) {
    err << file << ": ";
  }
  err << what;
  // The code's text is always looked up in the cache family, whichever library produced the code.
  if (code != 0) err << " [code " << code << ": " << CacheCodeText(code) << "]";
  err << '\n';
  err.flush();
}

const char* CacheCodeText(int code) { return QemCodeText(kQemCodeFamilyCache, code); }

namespace {

constexpr CodeFamily kFamilies[] = {CodeFamily::kService, CodeFamily::kCache,
                                    CodeFamily::kPayload, CodeFamily::kDatabase};

int32_t FamilyConstant(CodeFamily family) {
  switch (family) {
    case CodeFamily::kService: return kQemCodeFamilyService;
    case CodeFamily::kCache: return kQemCodeFamilyCache;
    case CodeFamily::kPayload: return kQemCodeFamilyPCF;
    case CodeFamily::kDatabase: return kQemCodeFamilyPCD;
  }
  // Reached only for a value outside the four enumerators.
  return 0;
}

}  // namespace

bool CodeFamilyByName(const std::string& name, CodeFamily* family) {
  for (CodeFamily candidate : kFamilies) {
    // Compares against CodeFamilyName, so the two mappings cannot disagree. The match is exact and
    // case-sensitive, and *family is left untouched when nothing matches.
    if (name == CodeFamilyName(candidate)) {
      *family = candidate;
      return true;
    }
  }
  return false;
}

const char* CodeFamilyName(CodeFamily family) {
  switch (family) {
    case CodeFamily::kService: return "service";
    case CodeFamily::kCache: return "cache";
    case CodeFamily::kPayload: return "pcf";
    case CodeFamily::kDatabase: return "pcd";
  }
  return "";
}

const char* FamilyCodeText(CodeFamily family, int code) {
  const char* text = QemCodeText(FamilyConstant(family), code);
  // The texts' table answers this for a code the family does not have.
  return std::strcmp(text, "unknown code") == 0 ? nullptr : text;
}

namespace {

// Matches pattern[p..] against text[t..]; "*" backtracks to its last position only.
bool MatchClass(const std::string& pattern, size_t* p, unsigned char c, bool* matched) {
  // Starts just past the "[" at *p. A leading "!" or "^" negates the set.
  size_t i = *p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // The first member may be "]" itself, so "[]a]" holds "]" and "a"; after that, a "]" closes the
  // class.
  for (; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
    unsigned char low = static_cast<unsigned char>(pattern[i]);
    // A backslash makes the next byte literal, even "]" or "-".
    if (low == '\\' && i + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++i]);
    unsigned char high = low;
    // A "-" followed by anything but "]" forms a range, so a trailing "-" as in "[a-]" is literal.
    // For example, "[a-c]" with c = 'b' gives low 'a' and high 'c', and the byte is found.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = static_cast<unsigned char>(pattern[i + 2]);
      i += 2;
    }
    // A reversed range such as "z-a" matches no byte.
    if (c >= low && c <= high) found = true;
    ++i;
  }
  if (i >= pattern.size()) return false;  // no closing "]": not a class
  *p = i + 1;
  *matched = found != negate;
  return true;
}

}  // namespace

// Iterates with a single backtrack point. On a mismatch it returns to just after the latest "*"
// and lets that star absorb one more text byte. For "a*c" against "abc": "a" matches; "*" sets
// starP = 2 and starT = 1; "c" fails on 'b', so t becomes 2; then "c" matches and the pattern is
// used up.
bool GlobMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0;
  size_t starP = std::string::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pattern.size()) {
      const unsigned char c = static_cast<unsigned char>(text[t]);
      bool matched = false;
      size_t next = p + 1;
      if (pattern[p] == '?') {
        matched = true;
      } else if (pattern[p] == '[' && MatchClass(pattern, &next, c, &matched)) {
        // next was advanced past the class
      } else if (pattern[p] == '\\' && p + 1 < pattern.size()) {
        matched = static_cast<unsigned char>(pattern[p + 1]) == c;
        next = p + 2;
      } else {
        // Also reached for an unclosed "[", which then matches only a literal "[", and for a
        // trailing backslash, which matches only a backslash.
        matched = static_cast<unsigned char>(pattern[p]) == c;
      }
      if (matched) {
        p = next;
        ++t;
        continue;
      }
    }
    // A mismatch, or a pattern used up while text remains, fails outright unless a star can take
    // one more byte.
    if (starP == std::string::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "abc*" matches "abc".
  return p == pattern.size();
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& text) {
  // An empty pattern list matches every text, so no filter selects everything.
  if (patterns.empty()) return true;
  for (const std::string& pattern : patterns)
    if (GlobMatch(pattern, text)) return true;
  return false;
}

}  // namespace qemcfg
