// Database folders for Windows: the shell's path functions, folder trees, the protected
// two-entry access list of a database folder, and the write-through flush of a file.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// Goes from UTF-8 through UTF-16 and copies each unit into a wchar_t, which holds one UTF-16 unit
// on Windows.
std::wstring Wide(const std::string& text) {
  const std::u16string utf16 = Utf8ToUtf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}

// Reads up to the terminating null, so `text` must be null-terminated.
std::string Narrow(const wchar_t* text) {
  std::u16string utf16;
  for (; *text; ++text) utf16.push_back(static_cast<char16_t>(*text));
  return Utf16ToUtf8(utf16);
}

// Owners of what the security functions hand out.
struct LocalMemory {
  HLOCAL memory = nullptr;
  ~LocalMemory() {
    if (memory) LocalFree(memory);
  }
};

struct Sid {
  PSID sid = nullptr;
  ~Sid() {
    if (sid) FreeSid(sid);
  }
};

// The access list of a database folder, with the identifiers its entries name.
struct DatabaseFolderAcl {
  Sid everyone;
  Sid administrators;
  PACL acl = nullptr;
  ~DatabaseFolderAcl() {
    if (acl) LocalFree(acl);
  }
};

// When writing is granted, Everyone may also delete entries inside the folder, not only read and
// write.
constexpr DWORD kEveryoneReadWrite = GENERIC_READ | GENERIC_WRITE | FILE_DELETE_CHILD;

// Builds the list in memory only and does not touch any folder. On an early false return, whatever
// was already allocated is freed by the destructors of `built`.
bool BuildDatabaseFolderAcl(bool grant_write, DatabaseFolderAcl* built) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                &built->everyone.sid))
    return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                0, 0, 0, 0, 0, &built->administrators.sid))
    return false;

  EXPLICIT_ACCESSW entries[2] = {};
  // Administrators get full control, inherited by every subfolder and file created below.
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = GRANT_ACCESS;
  entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[0].Trustee.ptstrName = static_cast<LPWSTR>(built->administrators.sid);

  // Everyone is limited to reading unless `grant_write` is set.
  entries[1].grfAccessPermissions = grant_write ? kEveryoneReadWrite : GENERIC_READ;
  entries[1].grfAccessMode = GRANT_ACCESS;
  entries[1].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[1].Trustee.ptstrName = static_cast<LPWSTR>(built->everyone.sid);

  // A new list of these two entries alone: nothing of the old list is merged.
  return SetEntriesInAclW(2, entries, nullptr, &built->acl) == ERROR_SUCCESS;
}

// Always returns false, so each check can report its failure and return in one statement.
bool Mismatch(std::string* difference, const std::string& text) {
  if (difference) *difference = text;
  return false;
}

// Ten characters and a terminator fit in the 16-char buffer.
std::string Hex(DWORD value) {
  char text[16];
  wsprintfA(text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// Checks that an access list holds exactly the two documented entries. `mapped_too` also
// accepts the file-specific rights that the system may store in place of generic ones.
bool AclIsDocumented(PACL acl, bool grant_write, bool mapped_too, std::string* difference) {
  if (acl == nullptr) return Mismatch(difference, "no access list (everyone has full access)");
  ACL_SIZE_INFORMATION size = {};
  if (!GetAclInformation(acl, &size, sizeof size, AclSizeInformation))
    return Mismatch(difference, "GetAclInformation failed");
  // The count must be exactly 2: a list with a third entry fails here even if the first two are
  // right.
  if (size.AceCount != 2)
    return Mismatch(difference, std::to_string(size.AceCount) + " entries, want 2");

  bool seen_administrators = false;
  bool seen_everyone = false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) return Mismatch(difference, "GetAce failed");
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      return Mismatch(difference, "entry " + std::to_string(i) + " does not grant");
    // The flags must match exactly, so an entry carrying any further flag, such as one marking it
    // inherited from a parent, is refused.
    if (ace->Header.AceFlags != (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
      return Mismatch(difference, "entry " + std::to_string(i) + " has inheritance flags " +
                                      Hex(ace->Header.AceFlags));
    LPWSTR sid_text = nullptr;
    // The trustee's identifier begins at SidStart; its text form is copied and then freed with
    // LocalFree.
    if (!ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &sid_text))
      return Mismatch(difference, "ConvertSidToStringSidW failed");
    const std::string sid = Narrow(sid_text);
    LocalFree(sid_text);

    DWORD want = 0;
    DWORD want_mapped = 0;
    // Each trustee branch sets its own seen flag, so a list holding two entries for the same
    // trustee passes the count check but fails the check after the loop.
    if (sid == "S-1-5-32-544") {
      seen_administrators = true;
      want = GENERIC_ALL;
      want_mapped = FILE_ALL_ACCESS;
    } else if (sid == "S-1-1-0") {
      seen_everyone = true;
      want = grant_write ? 0xC0000040 : 0x80000000;
      want_mapped = grant_write ? (FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_DELETE_CHILD)
                                : FILE_GENERIC_READ;
    } else {
      return Mismatch(difference, "unexpected trustee " + sid);
    }
    // A mask must equal the generic rights that were set. When `mapped_too` is set, the
    // file-specific form is also accepted, since a list read back from disk may hold that form
    // instead.
    if (ace->Mask != want && !(mapped_too && ace->Mask == want_mapped))
      return Mismatch(difference, sid + " has rights " + Hex(ace->Mask) + ", want " + Hex(want));
  }
  if (!seen_administrators || !seen_everyone)
    return Mismatch(difference, "Administrators or Everyone missing");
  return true;
}

}  // namespace

// Works in a fixed MAX_PATH buffer. A folder that already fills it is refused before copying, and
// the zeroed buffer supplies the terminator that copy() does not write. PathAppendW fails if the
// joined path would not fit. A trailing backslash is removed from the result.
bool AppendToPath(const std::string& folder, const std::string& name, std::string* joined) {
  const std::wstring wide_folder = Wide(folder);
  const std::wstring wide_name = Wide(name);
  if (wide_folder.size() >= MAX_PATH) return false;
  wchar_t buffer[MAX_PATH] = {};
  wide_folder.copy(buffer, wide_folder.size());
  if (!PathAppendW(buffer, wide_name.c_str())) return false;
  PathRemoveBackslashW(buffer);
  *joined = Narrow(buffer);
  return true;
}

// PathStripPathW edits its argument in place, so the text is copied into a writable
// null-terminated buffer first.
std::string LastPathComponent(const std::string& path) {
  std::wstring wide = Wide(path);
  std::vector<wchar_t> buffer(wide.begin(), wide.end());
  buffer.push_back(L'\0');
  PathStripPathW(buffer.data());
  return Narrow(buffer.data());
}

// Both "exists" results of SHCreateDirectoryExW come back as ERROR_ALREADY_EXISTS, so callers test
// only one code. Any other non-zero result is passed on as given.
int MakeFolderTree(const std::string& path) {
  const int result = SHCreateDirectoryExW(nullptr, Wide(path).c_str(), nullptr);
  if (result == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
  return result;
}

// Has no result: if the folder's current security cannot be read or the new list cannot be built,
// the folder is left as it was.
void SetDatabaseFolderAccess(const std::string& folder, bool grant_write) {
  std::wstring wide = Wide(folder);
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL old_acl = nullptr;
  LocalMemory descriptor;
  // `descriptor` owns the memory the returned pointers point into and frees it when the function
  // returns.
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                DACL_SECURITY_INFORMATION,
                            &owner, &group, &old_acl, nullptr,
                            reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory)) !=
      ERROR_SUCCESS)
    return;
  DatabaseFolderAcl built;
  if (!BuildDatabaseFolderAcl(grant_write, &built)) return;
  // Protected: the folder stops inheriting entries from its parent.
  SetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, built.acl, nullptr);
}

// Returns 0 or a Windows error code. Opening with write-through and no buffering and then calling
// FlushFileBuffers asks the system to write the file's cached data to the disk.
int ForceFileToDisk(const std::string& path) {
  // Shared for writing too: the database connection holds the file open for writing, and a
  // handle that denied writing could not be opened beside it. A missing file is not created and
  // a link is opened as itself, never followed: the flush must not make or touch another file.
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH |
                                FILE_FLAG_NO_BUFFERING | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  int result = 0;
  if (!FlushFileBuffers(file)) result = static_cast<int>(GetLastError());
  CloseHandle(file);
  return result;
}

namespace testing {

// Checks the list as built in memory, before the system has stored it, so only the generic rights
// are accepted.
bool DatabaseFolderAccessBuiltAsDocumented(bool grant_write, std::string* difference) {
  DatabaseFolderAcl built;
  if (!BuildDatabaseFolderAcl(grant_write, &built))
    return Mismatch(difference, "the access list could not be built");
  return AclIsDocumented(built.acl, grant_write, false, difference);
}

// Reads the list the system actually stored on `folder`. It must be marked protected, and
// file-specific rights are accepted in place of the generic ones.
bool DatabaseFolderAccessReadsAsDocumented(const std::string& folder, bool grant_write,
                                           std::string* difference) {
  PACL acl = nullptr;
  LocalMemory descriptor;
  if (GetNamedSecurityInfoW(Wide(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &acl, nullptr,
                            reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory)) !=
      ERROR_SUCCESS)
    return Mismatch(difference, "GetNamedSecurityInfoW failed on " + folder);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor.memory, &control, &revision))
    return Mismatch(difference, "GetSecurityDescriptorControl failed");
  if (!(control & SE_DACL_PROTECTED)) return Mismatch(difference, "the list is not protected");
  return AclIsDocumented(acl, grant_write, true, difference);
}

}  // namespace testing
}  // namespace platform
