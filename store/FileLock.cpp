/*
 * Holds an exclusive flock on a descriptor it owns, closing that descriptor to let the lock go.
 * The constructors open or take the descriptor and try the lock once (blocking or not), and Within
 * polls with non-blocking tries until a time bound. On failure the descriptor is closed and
 * _reason keeps the errno value, so held(), busy() and reason() can tell a lock taken, one held
 * elsewhere, and a file that could not be opened or locked.
 */
#include "store/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

FileLock::FileLock(const std::string& lockFile, Wait wait)
    : FileLock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644), wait) {}

// errno is read first, while it still holds the failed open's reason.
FileLock::FileLock(int fd, Wait wait) : _fd(fd), _reason(fd < 0 ? errno : 0) {
  if (_fd >= 0) _lock(wait);
}

// The source is left at -1, so its destructor closes nothing and the lock stays with this object.
FileLock::FileLock(FileLock&& other) noexcept : _fd(other._fd), _reason(other._reason) { other._fd = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    _release();
    _fd = other._fd;
    _reason = other._reason;
    other._fd = -1;
  }
  return *this;
}

FileLock::~FileLock() { _release(); }

void FileLock::_release() {
  if (_fd >= 0) ::close(_fd);  // closing the only descriptor of the open file releases the lock
  _fd = -1;
}

// Only a lock that was never had counts, and only for the non-blocking refusal; a failed open or
// any other flock error gives false.
bool FileLock::busy() const { return _fd < 0 && _reason == EWOULDBLOCK; }

void FileLock::_lock(Wait wait) {
  const int operation = wait == Wait::untilFree ? LOCK_EX : LOCK_EX | LOCK_NB;
  int result = 0;
  // A signal can interrupt a waiting flock with EINTR, which is retried rather than taken as
  // failure.
  while ((result = ::flock(_fd, operation)) != 0 && errno == EINTR) {
  }
  if (result == 0) return;
  _reason = errno;
  _giveUp();
}

bool FileLock::_tryOnce() {
  int result = 0;
  while ((result = ::flock(_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  _reason = result == 0 ? 0 : errno;
  return result == 0;
}

void FileLock::_giveUp() {
  ::close(_fd);
  _fd = -1;
}

FileLock FileLock::Within(int fd, std::chrono::milliseconds bound, const std::function<void()>& onWait) {
  // How often a waiting run looks again: a lock let go is taken within this.
  constexpr auto kLookAgain = std::chrono::milliseconds(100);
  // The private default constructor gives a lock not had, so the fields can be set here without
  // the constructor's own attempt at locking.
  FileLock lock;
  lock._fd = fd;
  lock._reason = fd < 0 ? errno : 0;
  if (fd < 0 || lock._tryOnce()) return lock;
  if (lock._reason == EWOULDBLOCK) {
    onWait();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      // Each sleep is cut to the time left: with a bound of 250 ms the sleeps are 100, 100 and 50
      // ms, each followed by one try, then the loop ends.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLookAgain, deadline - now));
      if (lock._tryOnce()) return lock;
      // Any error other than "held elsewhere" will not clear by waiting.
      if (lock._reason != EWOULDBLOCK) break;
    }
  }
  // _reason is left as it was, so a lock still held elsewhere after the bound reads as busy().
  lock._giveUp();
  return lock;
}
