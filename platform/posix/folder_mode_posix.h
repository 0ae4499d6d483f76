// Setting a folder's mode past the creator's umask, for the POSIX backend only.
#ifndef QEM_PLATFORM_POSIX_FOLDER_MODE_POSIX_H_
#define QEM_PLATFORM_POSIX_FOLDER_MODE_POSIX_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace posix {

// Gives a folder exactly `mode`. mkdir's mode passes through the umask of whichever process
// makes a shared folder first; a folder every account uses must not take that creator's mask.
// The folder is opened without following a link, so a link put in its place is not changed.
// Returns 0 or errno.
inline int SetFolderMode(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fchmod(fd, mode) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// Readable and searchable by everyone, writable by the owner: what the machine's shared
// folders grant on Windows through the access list they inherit.
constexpr mode_t kSharedFolderMode = 0755;

}  // namespace posix
}  // namespace platform

#endif  // QEM_PLATFORM_POSIX_FOLDER_MODE_POSIX_H_
