#include "store/ModuleLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* kSharedFolders[] = {"/run/lock", "/var/lock"};
constexpr const char* kLastResort = "/tmp";
constexpr mode_t kEveryone = 0666;

// A folder every user may make files in. The choice depends on the folder alone, never on who
// asks, so that every user of the machine picks the same one (some systems keep /run/lock for a
// group of their own).
bool _is_shared_folder(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) != 0;
}

// Keeps the descriptor of a regular file; closes anything else (a folder, a FIFO, a device).
int _regular_or_refused(int fd) {
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
  ::close(fd);
  errno = EINVAL;
  return -1;
}

}  // namespace

std::string ModuleLock::Folder() {
  for (const char* folder : kSharedFolders)
    if (_is_shared_folder(folder)) return folder;
  return kLastResort;
}

std::string ModuleLock::PathFor(uint32_t serialNumber) {
  char name[48];
  std::snprintf(name, sizeof name, "/quillfern-module-%08X.lock", serialNumber);
  return Folder() + name;
}

std::string ModuleLock::PathForUsbDevice(uint16_t vendorId, uint16_t productId) {
  char name[48];
  std::snprintf(name, sizeof name, "/quillfern-usb-%04X-%04X.lock", unsigned(vendorId), unsigned(productId));
  return Folder() + name;
}

int ModuleLock::OpenShared(const std::string& path) {
  // Another run may make or remove the file between the two opens: a few rounds settle it.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return _regular_or_refused(fd);
    if (errno != ENOENT) return -1;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEveryone);
    if (fd >= 0) {
      ::fchmod(fd, kEveryone);  // whatever the umask took away
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}
