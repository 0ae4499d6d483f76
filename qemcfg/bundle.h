// The text bundle of the cache store that `export` writes and `import` reads:
//
//   # qemcfg bundle 1
//   [sub-domain]
//   key=value
//
// Sub-domains in byte order, each once, its keys in byte order. Names and values are escaped so
// that any byte survives a round trip and every record stays on one line: "\\", "\n", "\r",
// "\t", and "\xHH" for the other control bytes, DEL and bytes that are not part of valid UTF-8;
// names also escape "=", "[", "]" and "#". Valid UTF-8 stays as it is, so the bundle reads as
// text. Lines starting with "#" and empty lines are comments. The same store always gives the
// same bytes.
#ifndef QEM_QEMCFG_BUNDLE_H_
#define QEM_QEMCFG_BUNDLE_H_

#include <istream>
#include <map>
#include <string>

namespace qemcfg {

constexpr char kBundleHeader[] = "# qemcfg bundle 1";

// Sub-domain name -> key -> value, in byte order.
using BundleData = std::map<std::string, std::map<std::string, std::string>>;

// Escapes a value; with `isName` also the characters that delimit names.
std::string EscapeText(const std::string& text, bool isName);
// The inverse of EscapeText; false for a malformed escape or, for a name, an unescaped
// delimiter.
bool UnescapeText(const std::string& text, bool isName, std::string* out);

std::string WriteBundle(const BundleData& data);

// Parses and checks a whole bundle: every line well formed, names and values non-empty and free
// of NUL bytes, no reserved sub-domain, no section or key twice. On failure `error` names the
// line and what is wrong, and `data` holds nothing usable.
bool ParseBundle(const std::string& text, BundleData* data, std::string* error);
// Reads `in` to its end and parses it as ParseBundle does.
bool ReadBundle(std::istream& in, BundleData* data, std::string* error);

}  // namespace qemcfg

#endif  // QEM_QEMCFG_BUNDLE_H_
