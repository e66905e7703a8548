/*
 * Runs a simulated serial downloader on a pseudo-terminal. A thread started by start() polls the
 * peer side, reads paced by _readBudget, and passes each batch to _take. _take splits the batch
 * into command bytes, which _takeCommandByte assembles in _pending, and data bytes, which go to
 * the SimSdpRom. Replies go back through _send and _sendBytes. _lock guards the channel, the
 * faults and the observations shared with other threads. _pending and the budget belong to the
 * thread alone. stop(), which the destructor also calls, sets _stopping and joins.
 */
#include "sim/sdp/simSdpSerial.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "sim/module/simChannel.h"

namespace qfsim {

namespace {

constexpr std::uint8_t kAssociationKey[] = {0x23, 0x45, 0x45, 0x23};
constexpr std::size_t kKeyBytes = sizeof kAssociationKey;
// A paced line holds at most this many bytes that arrived while the ROM was not reading (the
// receive FIFO of a UART), so pacing cannot save up a burst while the line is idle.
constexpr double kPacedBurstBytes = 16;
// How long poll waits: 20 ms when reading is unpaced, 2 ms when paced, so the budget is refilled
// often.
constexpr int kIdlePollMs = 20;
constexpr int kPacedPollMs = 2;
// Flood chunks are written with whatFits, so only the part the line takes at that moment goes out.
constexpr std::size_t kFloodChunk = 256;

// An exact four-byte match, so a window holding any other byte is not the key.
bool _isKey(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() == kKeyBytes && std::equal(bytes.begin(), bytes.end(), kAssociationKey);
}

}  // namespace

SimSdpSerial::SimSdpSerial() : _channel(simMakePtyChannel("")) {}

SimSdpSerial::~SimSdpSerial() { stop(); }

bool SimSdpSerial::start(std::string* error) {
  std::string reason;
  {
    std::lock_guard<std::mutex> hold(_lock);
    // The channel is opened under the lock, and the thread is started only once opening succeeds.
    if (!_channel->open(reason)) {
      if (error) *error = reason;
      return false;
    }
  }
  _stopping = false;
  _thread = std::thread([this] { _run(); });
  return true;
}

void SimSdpSerial::stop() {
  _stopping = true;
  // After the join the thread is no longer joinable, so a second stop, or the destructor after a
  // stop, does nothing.
  if (_thread.joinable()) _thread.join();
}

std::string SimSdpSerial::path() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _channel->path();
}

void SimSdpSerial::setLineFaults(const SimSdpLineFaults& faults) {
  std::lock_guard<std::mutex> hold(_lock);
  _faults = faults;
}

termios SimSdpSerial::lineSettings() const {
  std::lock_guard<std::mutex> hold(_lock);
  termios settings{};
  // The peer fd is the side the program under test opened, so this returns the settings it
  // applied.
  tcgetattr(_channel->peerFd(), &settings);
  return settings;
}

std::vector<std::uint8_t> SimSdpSerial::received() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _received;
}

unsigned SimSdpSerial::associations() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _associations;
}

std::vector<SimSdpSerial::Arrival> SimSdpSerial::arrivals() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _arrivals;
}

std::vector<std::chrono::steady_clock::time_point> SimSdpSerial::associationTimes() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _associationTimes;
}

std::size_t SimSdpSerial::_readBudget() {
  std::uint32_t rate;
  std::size_t stopAfter;
  std::size_t received;
  {
    std::lock_guard<std::mutex> hold(_lock);
    rate = _faults.bytesPerSecond;
    stopAfter = _faults.stopReadingAfterBytes;
    received = _received.size();
  }
  // While reading is stopped, _budgetAt is not moved. After a resume the elapsed time is still
  // capped at kPacedBurstBytes.
  if (received >= stopAfter) return 0;  // the ROM has stopped reading: the line fills up
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(now - _budgetAt).count();
  _budgetAt = now;
  if (rate == 0) return SIZE_MAX;
  // The budget grows with time and keeps fractions. At 1000 bytes per second, 5 ms adds 5 bytes,
  // and it never holds more than 16.
  _budget = std::min(_budget + seconds * rate, kPacedBurstBytes);
  return std::size_t(_budget);
}

void SimSdpSerial::_run() {
  std::uint8_t buffer[4096];
  const std::vector<std::uint8_t> flood(kFloodChunk, 0xA5);
  while (!_stopping) {
    bool flooding;
    int fd;
    {
      std::lock_guard<std::mutex> hold(_lock);
      flooding = _faults.flood;
      fd = _channel->peerFd();
    }
    std::size_t budget = _readBudget();
    // Stopped reading: POLLIN is not awaited, so the program's writes pile up in the terminal.
    if (budget == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd waiting{fd, short(POLLIN | (flooding ? POLLOUT : 0)), 0};
    ::poll(&waiting, 1, budget == SIZE_MAX ? kIdlePollMs : kPacedPollMs);
    // Flood bytes go out whenever the line can take them, between reads.
    if (flooding && (waiting.revents & POLLOUT)) _sendBytes(flood.data(), flood.size(), true);
    if (!(waiting.revents & POLLIN)) {
      // A hang-up with no input means the program closed its side; the thread waits instead of
      // polling again at once.
      if (waiting.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
      continue;
    }
    ssize_t got;
    {
      std::lock_guard<std::mutex> hold(_lock);
      // The read is limited by the budget, the buffer and the bytes left before
      // stopReadingAfterBytes, so the stop point is never overshot.
      got = _channel->readSome(buffer,
                               std::min({budget, sizeof buffer, _faults.stopReadingAfterBytes - _received.size()}));
    }
    if (got <= 0) {
      // No program has the line open: wait for one instead of spinning on the hang-up.
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
      continue;
    }
    // Only the bytes actually read are spent, and any fraction left stays for the next round.
    if (budget != SIZE_MAX) _budget -= double(got);
    _take(buffer, std::size_t(got));
  }
}

void SimSdpSerial::_take(const std::uint8_t* bytes, std::size_t length) {
  std::size_t hangUpAfter;
  {
    std::lock_guard<std::mutex> hold(_lock);
    // Each batch is recorded with the count received before it, so a test can see pacing and
    // batching.
    _arrivals.push_back({std::chrono::steady_clock::now(), _received.size()});
    _received.insert(_received.end(), bytes, bytes + length);
    hangUpAfter = _faults.hangUpAfterDataBytes;
  }
  std::size_t at = 0;
  while (at < length) {
    // When the ROM expects no data bytes, each byte joins a command. Otherwise data is handed over
    // in bulk.
    if (_rom.dataDue() == 0) {
      _takeCommandByte(bytes[at++]);
      continue;
    }
    // Data bytes are capped at the hang-up point. With hangUpAfter 100 and 90 already taken, at
    // most 10 more are passed on.
    std::size_t room = hangUpAfter > _dataBytes ? hangUpAfter - _dataBytes : 0;
    std::size_t taken = 0;
    std::vector<SimSdpReply> replies =
        _rom.data(std::span<const std::uint8_t>(bytes + at, std::min(length - at, room)), &taken);
    at += taken;
    _dataBytes += taken;
    _send(replies);
    if (_dataBytes >= hangUpAfter) {
      // The line drops: the program's side sees a hang-up; a new terminal takes the old one's place.
      std::lock_guard<std::mutex> hold(_lock);
      std::string ignored;
      _channel->dropPeer(ignored);
      // The hang-up happens once. After it the association and any half-built command are
      // forgotten, and the rest of this batch is dropped.
      _faults.hangUpAfterDataBytes = SIZE_MAX;
      _associated = false;
      _pending.clear();
      return;
    }
  }
}

void SimSdpSerial::_takeCommandByte(std::uint8_t byte) {
  bool listening;
  {
    std::lock_guard<std::mutex> hold(_lock);
    // Once associated, or when commands count from the first byte, every byte joins a command.
    listening = _associated || _faults.framing == SimSdpFraming::fromFirstByte;
  }
  _pending.push_back(byte);
  if (!listening) {
    // Before association only the key counts: look for it in the last four bytes.
    if (_pending.size() > kKeyBytes) _pending.erase(_pending.begin());
    if (_isKey(_pending)) _answerKey();
    return;
  }
  // Here the key is recognised only when it makes up the whole of _pending, which is where a
  // command would start.
  if (_isKey(_pending)) {
    _answerKey();
    return;
  }
  // A command goes to the ROM only once it is complete.
  if (_pending.size() < kSdpCommandBytes) return;
  std::vector<SimSdpReply> replies = _rom.command(_pending);
  _pending.clear();
  _send(replies);
}

void SimSdpSerial::_answerKey() {
  // The pending bytes are cleared even when the key is ignored, so the command count starts again.
  _pending.clear();
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_faults.ignoreAssociation) return;
    _associated = true;
    ++_associations;
    _associationTimes.push_back(std::chrono::steady_clock::now());
  }
  _sendBytes(kAssociationKey, kKeyBytes, false);
}

// A ROM's UART sends a command's words back to back, one byte time apart: so does the line here,
// in one write, unless the words are to come apart (see wordGap).
void SimSdpSerial::_send(const std::vector<SimSdpReply>& replies) {
  std::chrono::milliseconds gap;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> hold(_lock);
    gap = _faults.wordGap;
    delay = _faults.replyDelay;
  }
  // The delay applies only when there is a reply.
  if (!replies.empty() && delay.count() > 0) std::this_thread::sleep_for(delay);
  if (gap.count() > 0) {
    for (std::size_t i = 0; i < replies.size() && !_stopping; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      _sendBytes(replies[i].bytes.data(), replies[i].bytes.size(), false);
    }
    return;
  }
  std::vector<std::uint8_t> words;
  for (const SimSdpReply& reply : replies) words.insert(words.end(), reply.bytes.begin(), reply.bytes.end());
  // With no reply this writes nothing.
  _sendBytes(words.data(), words.size(), false);
}

void SimSdpSerial::_sendBytes(const std::uint8_t* bytes, std::size_t length, bool whatFits) {
  std::size_t done = 0;
  while (done < length && !_stopping) {
    ssize_t written;
    {
      std::lock_guard<std::mutex> hold(_lock);
      written = _channel->writeSome(bytes + done, length - done);
    }
    // A write error abandons the rest of the bytes.
    if (written < 0) return;
    if (written == 0) {
      // When the line is full, flood data is given up, while replies wait 1 ms and retry until
      // they are written or stop is asked.
      if (whatFits) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done += std::size_t(written);
  }
}

}  // namespace qfsim
