// What every command of the operations tool works with: its output format, its streams, and
// the way it reports records and errors.
#ifndef QEM_QEMCFG_COMMAND_CONTEXT_H_
#define QEM_QEMCFG_COMMAND_CONTEXT_H_

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace qemcfg {

enum class OutputFormat {
  kText,    // UTF-8 lines; names and values escaped as in a bundle
  kJson,    // one object holding every record
  kNdjson,  // one object a line
  kZero,    // the bare names or values, each followed by a NUL byte
};

class CommandContext {
 public:
  CommandContext(std::istream& in, std::ostream& out, std::ostream& err, OutputFormat format)
      : in(in), out(out), err(err), format(format) {}

  // One record: `text` is its line in text form (without line end), `zero` its field in -z
  // form. JSON records are kept for Finish; NDJSON ones written at once.
  void Emit(const nlohmann::json& record, const std::string& text, const std::string& zero);
  // A record that has no text form (the outcome of a write): JSON and NDJSON only.
  void Record(const nlohmann::json& record);
  // A line of text output that is no record (a summary); nothing in the other formats.
  void Note(const std::string& text);
  // Writes the JSON object of every record, in JSON form.
  void Finish(const std::string& command, int exitCode);
  // An error line on standard error naming the command, the sub-domain (escaped) with its file
  // when given, what went wrong and, when non-zero, the library's code and its text.
  void Error(const std::string& subDomain, const std::string& file, const std::string& what,
             int code = 0);

  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  OutputFormat format;
  std::string command;

 private:
  nlohmann::json records_ = nlohmann::json::array();
};

// A JSON text of any bytes: invalid UTF-8 is replaced, as the byte-exact identity of a
// sub-domain is its file name, which every record carries.
std::string JsonText(const nlohmann::json& value);

// What a code of the document cache means.
const char* CacheCodeText(int code);

// The families of result codes: the configuration database service (and the flat functions
// over it), the document cache, the payload configuration files, the database library.
enum class CodeFamily { kService, kCache, kPayload, kDatabase };
// The family named "service", "cache", "pcf" or "pcd"; false for any other name.
bool CodeFamilyByName(const std::string& name, CodeFamily* family);
const char* CodeFamilyName(CodeFamily family);
// What a code of a family means; null when the family has no such code.
const char* FamilyCodeText(CodeFamily family, int code);

// Whether `text` matches a shell pattern: "*", "?", "[...]" (with "!" or "^" to negate and
// ranges), "\" to take the next character as it is. Byte-wise.
bool GlobMatch(const std::string& pattern, const std::string& text);
bool MatchesAny(const std::vector<std::string>& patterns, const std::string& text);

}  // namespace qemcfg

#endif  // QEM_QEMCFG_COMMAND_CONTEXT_H_
