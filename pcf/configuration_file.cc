#include "pcf/configuration_file.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "util/paths.h"
#include "util/xml_nesting.h"

namespace pcf {

const char kDefaultCodeKey[] = "defaultKymraCode";

namespace {

constexpr char kRootPrefix[] = "Configuration";
// A section's code and live entries, entered into `sections` unless an earlier section of the
// same file already holds that code.
PCFStatus parseSection(const TiXmlElement& section, ParsedFile* parsed, std::string* code) {
  const char* attribute = section.Attribute("kymraCode");
  if (attribute == nullptr) attribute = section.Attribute("defaultKymraCode");

  Entries entries;
  for (const TiXmlElement* data = section.FirstChildElement("Data"); data != nullptr;
       data = data->NextSiblingElement("Data")) {
    const char* key = data->Attribute("key");
    if (key == nullptr) return PCFNoKey;
    // An absent "protected", or one beginning with "1", makes the entry live; any other
    // value sets it aside, and it is neither read nor saved.
    const char* protection = data->Attribute("protected");
    if (protection != nullptr && protection[0] != '1') continue;
    std::string value;
    const TiXmlNode* first = data->FirstChild();
    if (first != nullptr && first->ToText() != nullptr) value = first->ValueStr();
    entries.emplace(key, std::move(value));  // the first live entry for a key wins
  }

  if (attribute != nullptr) {
    *code = attribute;
  } else {
    const auto found = entries.find(kDefaultCodeKey);
    if (found == entries.end()) return PCFNoCode;
    *code = found->second;
    parsed->usedDefaultCode = true;
  }
  parsed->sections.emplace(*code, std::move(entries));
  return PCFSuccess;
}

// The Unicode replacement character, which stands for each byte that is not UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The text with every byte that does not belong to a well-formed UTF-8 sequence replaced by
// U+FFFD, so that the parser, which takes a multi-byte sequence whole from its lead byte, never
// swallows markup behind a stray byte.
std::string ReplaceBytesThatAreNotUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    if (i + length <= text.size() && IsWellFormedUtf8(text.data() + i, length)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Draws temporary file names until one is free; a name is "~pcf-" and 16 random hexadecimal
// digits, so that no other account can foresee it and a leftover never names a payload.
constexpr int kTemporaryNameAttempts = 16;

// The replacing move refused for sharing is tried this many times more, this far apart.
constexpr int kMoveRetries = 10;
constexpr uint32_t kMoveRetryPauseMs = 20;

bool TemporaryName(const std::string& folder, std::string* name) {
  unsigned char random[8];
  if (!platform::RandomBytes(random, sizeof(random))) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string text = folder + "~pcf-";
  for (unsigned char byte : random) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  *name = text + ".tmp";
  return true;
}

bool WriteAll(platform::File& file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const size_t rest = text.size() - done;
    const uint32_t chunk = rest > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(rest);
    uint32_t moved = 0;
    if (file.Write(text.data() + done, chunk, &moved) != 0 || moved == 0) return false;
    done += moved;
  }
  return true;
}

// Rewrites `path` in place: it is emptied and flushed before the text goes in, so that a torn
// write leaves an empty file or a prefix without its closing tag, never a splice of the old and
// the new text. `emptied` tells whether the file was cut.
bool RewriteInPlace(const std::string& path, const std::string& text, bool* emptied) {
  *emptied = false;
  platform::FileOpenOptions options;
  options.write = true;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.refuse_links = true;
  std::unique_ptr<platform::File> file;
  if (platform::OpenFile(path, options, &file) != 0) return false;
  uint64_t position = 0;
  if (file->Seek(0, &position) != 0 || file->SetEndOfFile() != 0) return false;
  *emptied = true;
  bool ok = file->Flush() == 0 && WriteAll(*file, text) && file->Flush() == 0;
  ok = file->Close() == 0 && ok;
  return ok;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::string separators = std::string("/") + platform::kPathSeparator;
  const size_t last = path.find_last_of(separators);
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

PCFStatus parseConfigurationText(const std::string& original, ParsedFile* parsed) {
  // The parser would stop at a NUL and read the rest as missing.
  if (original.find('\0') != std::string::npos) return PCFMalformed;
  // A stray byte (a file saved in a legacy code page, say) spoils one text, not the file.
  std::string replaced;
  const bool valid = IsWellFormedUtf8(original);
  if (!valid) {
    replaced = ReplaceBytesThatAreNotUtf8(original);
    parsed->replacedBytes = true;
  }
  const std::string& text = valid ? original : replaced;
  // The parser recurses once per nesting level; a configuration file is three levels deep, so
  // this only ever refuses hostile input before it exhausts the stack.
  if (XmlNestsDeeperThan(text, kXmlMaxNesting, XmlScanEncoding::kUtf8)) return PCFMalformed;

  // The parser's process-wide white-space setting is left as it is (its default condenses):
  // other users of the parser in the process rely on it, and values are written so that they
  // read back exactly under it.
  TiXmlDocument document;
  document.Parse(XmlParserInput(text).c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return PCFMalformed;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr ||
      std::strncmp(root->Value(), kRootPrefix, sizeof(kRootPrefix) - 1) != 0) {
    return PCFMalformed;
  }
  const TiXmlElement* payload = root->FirstChildElement("Payload");
  if (payload == nullptr || payload->NextSiblingElement("Payload") != nullptr) {
    return PCFMalformed;
  }

  PCFStatus status = parseSection(*payload, parsed, &parsed->payloadCode);
  if (status != PCFSuccess) return status;
  // A failing Other section loses only its own data, unless it is the last one, whose code
  // refuses the file; the loss is remembered, so that the file is never saved without it.
  for (const TiXmlElement* other = root->FirstChildElement("Other"); other != nullptr;
       other = other->NextSiblingElement("Other")) {
    std::string code;
    status = parseSection(*other, parsed, &code);
    if (status != PCFSuccess) parsed->droppedSection = true;
  }
  return status;
}

PCFStatus parseConfigurationFile(const std::string& path, ParsedFile* parsed) {
  std::FILE* stream = OpenFileShared(path.c_str(), "rb");
  if (stream == nullptr) return PCFCannotRead;
  std::string text;
  char chunk[8192];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), stream)) > 0) text.append(chunk, got);
  const bool failed = std::ferror(stream) != 0;
  std::fclose(stream);
  if (failed) return PCFCannotRead;
  return parseConfigurationText(text, parsed);
}

PCFStatus WriteFileReplacing(const std::string& path, const std::string& text) {
  const std::string folder = FolderOf(path);
  platform::FileOpenOptions options;
  options.write = true;
  options.disposition = platform::FileDisposition::kCreateNew;
  options.permissions_of = path;
  std::string temporary;
  std::unique_ptr<platform::File> file;
  int opened = platform::kErrorAlreadyExists;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && opened == platform::kErrorAlreadyExists;
       ++attempt) {
    if (!TemporaryName(folder, &temporary)) return PCFCannotWrite;
    opened = platform::OpenFile(temporary, options, &file);
  }
  if (opened != 0) return PCFCannotWrite;

  bool durable = WriteAll(*file, text) && file->Flush() == 0;
  durable = file->Close() == 0 && durable;
  int moved = durable ? platform::ReplaceFile(temporary, path) : -1;
  for (int retry = 0; retry < kMoveRetries && moved != 0 && platform::IsSharingRefusal(moved);
       ++retry) {
    platform::SleepMilliseconds(kMoveRetryPauseMs);
    moved = platform::ReplaceFile(temporary, path);
  }
  if (moved == 0) return PCFSuccess;
  if (durable && platform::IsSharingRefusal(moved)) {
    bool emptied = false;
    const bool rewritten = RewriteInPlace(path, text, &emptied);
    // Once the file was cut, the temporary file is the only whole copy of the text.
    if (rewritten || !emptied) RemoveFile(temporary.c_str());
    return rewritten ? PCFSuccess : PCFCannotWrite;
  }
  RemoveFile(temporary.c_str());
  return PCFCannotWrite;
}

PCFStatus RemoveFileDurably(const std::string& path) {
  if (RemoveFile(path.c_str()) != 0 && FileExists(path.c_str())) return PCFCannotWrite;
  const std::string folder = FolderOf(path);
  if (!folder.empty()) platform::FlushFolder(folder);
  return PCFSuccess;
}

}  // namespace pcf
