#include "qemcfg/command_context.h"

#include <ostream>

#include "cache/document/status.h"
#include "qemcfg/bundle.h"

namespace qemcfg {

std::string JsonText(const nlohmann::json& value) {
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
  out.flush();
}

void CommandContext::Record(const nlohmann::json& record) {
  if (format == OutputFormat::kJson || format == OutputFormat::kNdjson) Emit(record, "", "");
}

void CommandContext::Note(const std::string& text) {
  if (format == OutputFormat::kText) out << text << '\n';
}

void CommandContext::Finish(const std::string& name, int exitCode) {
  if (format != OutputFormat::kJson) return;
  nlohmann::json all = {{"command", name}, {"exit", exitCode}, {"records", records_}};
  out << JsonText(all) << '\n';
  out.flush();
}

void CommandContext::Error(const std::string& subDomain, const std::string& file,
                           const std::string& what, int code) {
  err << "qemcfg " << command << ": ";
  if (!subDomain.empty()) {
    err << "sub-domain \"" << EscapeText(subDomain, true) << "\"";
    if (!file.empty()) err << " (" << file << ")";
    err << ": ";
  } else if (!file.empty()) {
    err << file << ": ";
  }
  err << what;
  if (code != 0) err << " [code " << code << ": " << CacheCodeText(code) << "]";
  err << '\n';
  err.flush();
}

const char* CacheCodeText(int code) {
  switch (code) {
    case kSLCacheOk: return "success";
    case kSLCacheNoElement: return "a sub-domain record has no element";
    case kSLCacheFailure: return "the seal key is missing, or the store caught an exception";
    case kSLCacheNoMemoryForObject: return "no memory for an object";
    case kSLCacheBadArgument: return "an argument is empty or a name cannot be mapped";
    case kSLCacheNullArgument: return "an argument is null";
    case kSLCacheOutOfMemory: return "memory exhausted";
    case kSLCachePathNotConvertible: return "a path cannot be converted for the system";
    case kSLCacheSyncFailed: return "a document was not written or not deleted";
    case kSLCacheNotFound: return "the sub-domain or key does not exist";
    case kSLCacheFolderPathNotConvertible: return "the folder path cannot be converted";
    case kSLCacheNoDocument: return "no such document (the file is missing or empty)";
    case kSLCacheFileReadFailed: return "a document file cannot be opened, sized, locked or read";
    case kSLCacheFileWriteFailed: return "a document file cannot be positioned, written or cut";
    case kSLCacheFileUnreadable: return "a document file is not readable";
    case kSLCacheBadStoreArgument: return "invalid argument to the store";
    case kSLCacheFolderNotCreated: return "the cache folder cannot be created";
    case kSLCacheStoreNotWritable: return "the cache folder is not writable";
    case kSLCacheSealFailed: return "the seal cannot be computed";
    case kSLCacheFileNotDeleted: return "a document file cannot be deleted";
    case kSLCacheStoreMissing: return "the cache folder does not exist";
    case kSLCacheStoreNotListed: return "the cache folder cannot be listed";
    case kSLCacheAlreadyInitialized: return "the document is already initialised";
    case kSLCacheBadInitArgument: return "bad argument to a document initialisation";
    case kSLCacheBadTimeStamp: return "the document's time stamp is empty or not a number";
    case kSLCacheParseFailed: return "the document text cannot be parsed";
    default: return "unknown code";
  }
}

bool CodeFamilyByName(const std::string& name, CodeFamily* family) {
  for (CodeFamily candidate :
       {CodeFamily::kService, CodeFamily::kCache, CodeFamily::kPayload, CodeFamily::kDatabase}) {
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
  switch (family) {
    case CodeFamily::kCache: {
      const char* text = CacheCodeText(code);
      return std::string(text) == "unknown code" ? nullptr : text;
    }
    case CodeFamily::kService:
      switch (code) {
        case 0: return "success";
        case 2: return "no master configuration";
        case 3: return "the master store is unreadable or malformed";
        case 5: return "the store is not writable";
        case 6: return "an argument is absent or invalid";
        case 7: return "no such value";
        case 8: return "the buffer is too small for the value";
        case 9: return "a payload section has no code";
        case 14: return "out of memory";
        case 15: return "a store cannot be opened";
        case 17: return "the cache synchronisation failed";
        case 18: return "the cache store failed";
        case -16: return "an unexpected failure";
        default: return nullptr;
      }
    case CodeFamily::kPayload:
      switch (code) {
        case 0: return "success";
        case 3: return "no memory";
        case 4: return "invalid argument, or a key or code too long to be saved";
        case 5: return "the file or payload is not found";
        case 6: return "a file cannot be read, or a text cannot be saved";
        case 7: return "not well-formed XML, or not a payload file's structure";
        case 9: return "a section has no code";
        case 10: return "no such key, or the payload is not available";
        case 12: return "a file cannot be written, replaced or deleted";
        case 13: return "the value does not fit the buffer";
        case 255: return "no section took its code from its default entry";
        default: return nullptr;
      }
    case CodeFamily::kDatabase:
      switch (code) {
        case 0: return "success";
        case 1: return "the database is not open";
        case 3: return "no memory";
        case 4: return "an I/O error, a damaged file, a full disk, or not a database";
        case 5: return "the schema has no step for a needed version";
        case 6: return "a constraint failed";
        case 8: return "no such row";
        case 10: return "an argument is absent or invalid";
        case 11: return "no permission, or the file is read-only";
        case 12: return "another engine error";
        case 13: return "the file is of a newer version than this program";
        case 14: return "the database stayed locked by another connection";
        default: return nullptr;
      }
  }
  return nullptr;
}

namespace {

// Matches pattern[p..] against text[t..]; "*" backtracks to its last position only.
bool MatchClass(const std::string& pattern, size_t* p, unsigned char c, bool* matched) {
  size_t i = *p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  for (; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
    unsigned char low = static_cast<unsigned char>(pattern[i]);
    if (low == '\\' && i + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++i]);
    unsigned char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = static_cast<unsigned char>(pattern[i + 2]);
      i += 2;
    }
    if (c >= low && c <= high) found = true;
    ++i;
  }
  if (i >= pattern.size()) return false;  // no closing "]": not a class
  *p = i + 1;
  *matched = found != negate;
  return true;
}

}  // namespace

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
        matched = static_cast<unsigned char>(pattern[p]) == c;
      }
      if (matched) {
        p = next;
        ++t;
        continue;
      }
    }
    if (starP == std::string::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& text) {
  if (patterns.empty()) return true;
  for (const std::string& pattern : patterns)
    if (GlobMatch(pattern, text)) return true;
  return false;
}

}  // namespace qemcfg
