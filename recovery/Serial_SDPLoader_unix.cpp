#include "recovery/Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "common/aTime.h"
#include "console/Log.h"

struct PrivateSerial_SDPLoader {
  int fd = -1;
  std::string path;
  bool associated = false;
  uint64_t strayBytes = 0;       // on the line before this transport, not yet framed
  uint64_t unansweredBytes = 0;  // written since the ROM last sent anything
  uint64_t lineFreeAt = 0;       // ms tick by which the bytes written so far have crossed the line
};

namespace {

constexpr unsigned SETTLE_MS = 1000;
constexpr unsigned ASSOCIATION_TIMEOUT_MS = 100;
constexpr uint8_t ASSOCIATION_KEY[] = {0x23, 0x45, 0x45, 0x23};
constexpr unsigned BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
constexpr unsigned MAX_WORD_OFFSET = 15;
constexpr size_t UART_VALUE_AT = 4;
constexpr size_t kSdpCommandBytes = MAX_COMMAND_BYTES - 1;  // a command without its report id
// How much more slowly than the line a ROM may read and still be waited for.
constexpr uint64_t SLOW_READER_FACTOR = 4;
constexpr size_t READ_CHUNK = 256;

uint64_t _lineTimeMs(uint64_t bytes) {
  return (bytes * BITS_PER_BYTE * 1000 + Serial_SDPLoader::BAUD_RATE - 1) / Serial_SDPLoader::BAUD_RATE;
}

bool _holdsKey(const std::vector<uint8_t>& reply) {
  return std::search(reply.begin(), reply.end(), std::begin(ASSOCIATION_KEY), std::end(ASSOCIATION_KEY)) != reply.end();
}

// Takes bytes that are already waiting, at most room of them.
size_t _takeWaiting(int fd, std::vector<uint8_t>& out, size_t room) {
  size_t taken = 0;
  uint8_t chunk[READ_CHUNK];
  while (taken < room) {
    const ssize_t got = ::read(fd, chunk, std::min(room - taken, sizeof chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
    taken += size_t(got);
  }
  return taken;
}

// Waits up to timeoutMs for the port to have input (or fail); false on time-out. An interrupted
// wait counts as input, so that the caller looks again.
bool _awaitInput(int fd, uint64_t timeoutMs) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, int(std::min<uint64_t>(timeoutMs, INT32_MAX))) != 0;
}

// The raw line the ROM expects: 115200 baud both ways, 8N1, receiver on, modem lines ignored, no
// processing, every other setting zero (reads return what is waiting).
bool _setUpLine(int fd) {
  termios settings{};
  settings.c_cflag = CS8 | CREAD | CLOCAL;
  if (::cfsetispeed(&settings, B115200) != 0 || ::cfsetospeed(&settings, B115200) != 0) return false;
  return ::tcsetattr(fd, TCSAFLUSH, &settings) == 0;
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, uint64_t strayBytes)
    : privateState(std::make_unique<PrivateSerial_SDPLoader>()) {
  privateState->path = path ? path : "";
  privateState->strayBytes = strayBytes;
}

Serial_SDPLoader::~Serial_SDPLoader() { _close(); }

void Serial_SDPLoader::_close() {
  PrivateSerial_SDPLoader& port = *privateState;
  if (port.fd >= 0) {
    ::tcflush(port.fd, TCIOFLUSH);
    ::close(port.fd);
  }
  port.fd = -1;
  port.associated = false;
  port.unansweredBytes = 0;
}

bool Serial_SDPLoader::init() {
  _close();
  PrivateSerial_SDPLoader& port = *privateState;
  port.fd = ::open(port.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port.fd < 0) return false;
  if (::isatty(port.fd) != 1 || !_setUpLine(port.fd)) {
    ::close(port.fd);
    port.fd = -1;
    return false;
  }
  aTime_MSSleep(SETTLE_MS);
  ::tcflush(port.fd, TCIOFLUSH);  // what the line brought while it settled
  _associate();
  return true;
}

bool Serial_SDPLoader::associated() const { return privateState->associated; }

bool Serial_SDPLoader::_associate() {
  PrivateSerial_SDPLoader& port = *privateState;
  // The zero bytes that complete a command begun by the stray bytes this run knows of.
  const size_t filler = (kSdpCommandBytes - port.strayBytes % kSdpCommandBytes) % kSdpCommandBytes;
  port.strayBytes = 0;
  if (filler > 0) Log::log(Log::DEBUG_iMXSerial, "Completing a command of stray bytes with %zu bytes\n", filler);
  port.associated = _sendKey(filler) || _findFraming();
  if (!port.associated) Log::log(Log::DEBUG_iMXSerial, "Error: No association from iMX device\n");
  return port.associated;
}

bool Serial_SDPLoader::_sendKey(size_t filler) {
  // Behind a report id, which the write drops.
  std::vector<uint8_t> key(1 + filler + sizeof ASSOCIATION_KEY, 0);
  std::copy(std::begin(ASSOCIATION_KEY), std::end(ASSOCIATION_KEY), key.end() - sizeof ASSOCIATION_KEY);
  std::vector<uint8_t> reply;
  if (writeData(key) != int64_t(key.size() - 1)) return false;
  // The answer to a completed command may come first: the key's echo is looked for until it
  // came or the time-out passed.
  const uint64_t deadline = aTime_GetMSTicks() + ASSOCIATION_TIMEOUT_MS;
  readData(reply, ASSOCIATION_TIMEOUT_MS);
  while (!_holdsKey(reply) && aTime_GetMSTicks() < deadline) {
    if (readData(reply, unsigned(deadline - aTime_GetMSTicks())) == 0) break;
  }
  return _holdsKey(reply);
}

bool Serial_SDPLoader::_findFraming() {
  PrivateSerial_SDPLoader& port = *privateState;
  const std::vector<uint8_t> zero(2, 0);  // a report id and one zero byte
  for (unsigned round = 0; round < FRAMING_ROUNDS; ++round) {
    std::vector<uint8_t> dropped;
    _takeWaiting(port.fd, dropped, MAX_REPLY_BYTES);
    bool boundary = false;
    size_t sent = 0;
    while (sent < kSdpCommandBytes && !boundary) {
      if (writeData(zero) != 1) return false;
      ++sent;
      boundary = _awaitInput(port.fd, FRAMING_REPLY_MS);
    }
    if (!boundary) return false;  // a ROM that says nothing to what it does not understand
    Log::log(Log::DEBUG_iMXSerial, "A command ended after %zu zero bytes: the next one starts here\n", sent);
    readData(dropped, 0);  // the answer to that command, to its end
    if (_sendKey(0)) return true;
  }
  return false;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& report) {
  PrivateSerial_SDPLoader& port = *privateState;
  if (port.fd < 0 || report.empty()) return -1;
  const size_t length = report.size() - 1;
  if (length == 0) return 0;
  const uint64_t started = aTime_GetMonotonicMSTicks();
  const uint64_t startedAt = aTime_GetMSTicks();
  // A ROM (or an adapter) that stops reading leaves the port full: a write may wait for room
  // as long as a ROM reading at a quarter of the line's pace would take, and a margin, no longer.
  const uint64_t deadline = started + SLOW_READER_FACTOR * _lineTimeMs(length) + WRITE_MARGIN_MS;
  const uint8_t* bytes = report.data() + 1;
  size_t done = 0;
  while (done < length) {
    const ssize_t written = ::write(port.fd, bytes + done, length - done);
    if (written > 0) {
      done += size_t(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) break;  // the line failed
    const uint64_t now = aTime_GetMonotonicMSTicks();
    if (now >= deadline) break;
    pollfd room{port.fd, POLLOUT, 0};
    if (::poll(&room, 1, int(deadline - now)) > 0 && (room.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
  }
  if (done < length) {
    Log::log(Log::DEBUG_iMXSerial, "Write stalled: %zu of %zu bytes taken in %llu ms\n", done, length,
             (unsigned long long)(aTime_GetMonotonicMSTicks() - started));
  }
  if (done == 0) return -1;
  port.unansweredBytes += done;
  // A port that takes bytes faster than the line carries them (a pseudo-terminal, a USB
  // adapter's buffer) returns early: the bytes are still on their way to the ROM.
  port.lineFreeAt = std::max(port.lineFreeAt, startedAt) + _lineTimeMs(done);
  return int64_t(done);
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& out, unsigned timeoutMs) {
  PrivateSerial_SDPLoader& port = *privateState;
  if (port.fd < 0) return 0;
  size_t taken = _takeWaiting(port.fd, out, MAX_REPLY_BYTES);
  // Until the bytes written have crossed the line, the ROM cannot have answered the last of
  // them; one that reads more slowly than the line (down to a quarter of its pace) is given
  // SLOW_READER_FACTOR times their line time more.
  const uint64_t now = aTime_GetMSTicks();
  const uint64_t slowReader = timeoutMs > 0 ? SLOW_READER_FACTOR * _lineTimeMs(port.unansweredBytes) : 0;
  const uint64_t lineMs = std::min<uint64_t>(std::max(port.lineFreeAt, now) - now + slowReader, MAX_LINE_WAIT_MS);
  const uint64_t latest = now + timeoutMs + lineMs;
  uint64_t deadline = taken > 0 ? std::min(latest, now + QUIET_MS) : latest;
  for (uint64_t at = now; taken < MAX_REPLY_BYTES && at < deadline; at = aTime_GetMSTicks()) {
    if (!_awaitInput(port.fd, deadline - at)) break;  // time-out
    const size_t more = _takeWaiting(port.fd, out, MAX_REPLY_BYTES - taken);
    if (more == 0 && !_awaitInput(port.fd, 0)) continue;  // an interrupted wait
    if (more == 0) break;                                 // readable but nothing comes: the line failed
    taken += more;
    // Once the reply has begun, it is over when the line falls quiet.
    if (taken > 0) deadline = std::min(latest, aTime_GetMSTicks() + QUIET_MS);
  }
  if (taken > 0) port.unansweredBytes = 0;
  return int64_t(taken);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& value) {
  if (offset > MAX_WORD_OFFSET || reply.size() < 4 * (size_t(offset) + 2)) return false;
  value |= SDPLoader_WordAt(reply, UART_VALUE_AT + offset);
  return true;
}
