#include "store/ModuleLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "store/FileLock.h"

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

// The module locks this process holds, by serial number, with the count of their holds.
struct HeldModule {
  FileLock lock;
  unsigned holds;
};

std::mutex sHeldMutex;
std::map<uint32_t, HeldModule>& _held_modules() {
  static std::map<uint32_t, HeldModule> held;
  return held;
}

// Another hold of a module this process holds; false when it holds none.
bool _share_hold(uint32_t serialNumber) {
  const std::lock_guard<std::mutex> guard(sHeldMutex);
  const auto found = _held_modules().find(serialNumber);
  if (found == _held_modules().end()) return false;
  ++found->second.holds;
  return true;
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

ModuleHold ModuleHold::Take(uint32_t serialNumber, std::chrono::milliseconds bound,
                            const std::function<void()>& onWait) {
  if (_share_hold(serialNumber)) return ModuleHold(serialNumber);
  // Not under the registry's mutex: the wait may be long. Another thread of this process that
  // takes the module meanwhile waits at its own open of the file, as another run would.
  FileLock lock = FileLock::Within(ModuleLock::OpenShared(ModuleLock::PathFor(serialNumber)), bound, onWait);
  if (!lock.held()) return ModuleHold(lock.busy(), lock.reason());
  const std::lock_guard<std::mutex> guard(sHeldMutex);
  _held_modules().emplace(serialNumber, HeldModule{std::move(lock), 1});
  return ModuleHold(serialNumber);
}

ModuleHold::ModuleHold(ModuleHold&& other) noexcept
    : _serialNumber(other._serialNumber), _held(other._held), _busy(other._busy), _reason(other._reason) {
  other._held = false;
}

ModuleHold& ModuleHold::operator=(ModuleHold&& other) noexcept {
  if (this != &other) {
    _release();
    _serialNumber = other._serialNumber;
    _held = other._held;
    _busy = other._busy;
    _reason = other._reason;
    other._held = false;
  }
  return *this;
}

ModuleHold::~ModuleHold() { _release(); }

void ModuleHold::_release() {
  if (!_held) return;
  _held = false;
  const std::lock_guard<std::mutex> guard(sHeldMutex);
  const auto found = _held_modules().find(_serialNumber);
  if (found != _held_modules().end() && --found->second.holds == 0) _held_modules().erase(found);
}
