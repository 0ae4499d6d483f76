// Reading one payload configuration file into sections, and writing a file's text so that a
// crash never leaves a mix of the old and the new text that reads as valid.
#ifndef QEM_PCF_CONFIGURATION_FILE_H_
#define QEM_PCF_CONFIGURATION_FILE_H_

#include <string>

#include "pcf/configuration_text.h"
#include "pcf/pcf.h"

namespace pcf {

// The key of the entry a section falls back to for its code when it has no code attribute.
extern const char kDefaultCodeKey[];  // "defaultKymraCode"

// What one file contributes.
struct ParsedFile {
  Sections sections;          // live entries by payload code
  std::string payloadCode;    // the code of the file's Payload section
  bool usedDefaultCode = false;  // some section took its code from its "defaultKymraCode" entry
  // The file held an Other section that could not be read (no code, an entry without a key)
  // and that section's data was left out: writing the file back from `sections` would lose it.
  bool droppedSection = false;
  // The file held bytes that are not UTF-8; each was read as U+FFFD, so a text holding U+FFFD
  // may not be what the file holds.
  bool replacedBytes = false;
};

// Parses a file's text as the parser reads by default: white space around a value is layout
// and runs of it inside a value are one blank (a value written by buildConfigurationText keeps
// its white space as character references). Answers PCFSuccess, or:
//  PCFMalformed  not well-formed XML, a NUL byte, nested deeper than the parser can take
//                safely, a root whose name does not begin with "Configuration", or not
//                exactly one Payload section;
//  PCFNoCode     the Payload section, or the last Other section, has no code;
//  PCFNoKey      an entry of the Payload section, or of the last Other section, has no key.
// Another Other section that fails contributes nothing and sets `droppedSection`; bytes that
// are not UTF-8 are read as U+FFFD and set `replacedBytes`. `parsed->usedDefaultCode` is set
// even when a later section fails.
PCFStatus parseConfigurationText(const std::string& text, ParsedFile* parsed);

// Reads and parses a file (opened with the share mode that denies nothing). PCFCannotRead
// when it cannot be opened or read, else as parseConfigurationText.
PCFStatus parseConfigurationFile(const std::string& path, ParsedFile* parsed);

// Writes `text` byte for byte over `path` so that a crash never leaves a torn file that reads
// as valid:
// - the text goes to a new temporary file in the folder of `path`, created exclusively under an
//   unpredictable name (another name is drawn when one is taken) with the permissions of the
//   file it replaces (POSIX), and flushed to the disk;
// - then it is moved over `path` in one step;
// - when the system refuses the move because another handle holds `path` open without sharing
//   deletion (Windows), the move is retried for a short while, and then `path` is rewritten in
//   place: emptied and flushed first, so that every torn state is an empty file or an
//   unclosed prefix of the text, which never loads.
// PCFSuccess, or PCFCannotWrite when any step fails; the temporary file is then removed and
// `path` is left as it was, except when the rewrite in place failed after emptying `path`: the
// temporary file then stays, holding the whole text.
PCFStatus WriteFileReplacing(const std::string& path, const std::string& text);

// Removes a file and makes the removal durable (its folder is flushed). PCFSuccess when the
// file is gone, PCFCannotWrite otherwise.
PCFStatus RemoveFileDurably(const std::string& path);

// The folder part of a path with its trailing separator ("/" or the system's own); empty for a
// bare name.
std::string FolderOf(const std::string& path);

}  // namespace pcf

#endif  // QEM_PCF_CONFIGURATION_FILE_H_
