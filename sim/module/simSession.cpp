/*
 * SimSession runs a SimProtocol for a byte transport that the caller drives. receive unframes
 * bytes, hands each packet to the protocol and passes the replies through _answer and _emit, which
 * apply the fault knobs and frame each reply. A frame then either goes straight into the output
 * buffer or waits in _late, kept sorted by due time. advance releases due frames, sends heartbeats
 * and runs the ticker, and nextDue tells the caller when to call it next. connect and disconnect
 * reset the framer and pending output, but the state carries over between connections.
 */
#include "sim/module/simSession.h"

#include <algorithm>

namespace qfsim {

namespace {

// A frame that would push the output buffer past 64 KiB is dropped whole: with 65,000 bytes
// queued, a 600-byte frame is discarded.
constexpr std::size_t _kOutputCap = 64 * 1024;

}  // namespace

SimSession::SimSession(SimState state, std::unique_ptr<SimFramer> framer)
    : _state(std::move(state)), _framer(std::move(framer)) {}

void SimSession::connect(Clock::time_point now) {
  ++_state.record.connections;
  _connected = true;
  _framer->reset();
  // The first heartbeat and tick come one interval after connecting, not at once.
  _nextHeartbeat = now + _heartbeatInterval;
  _nextTick = now + _tickInterval;
  std::vector<SimPacket> greeting;
  _protocol.greet(_state, greeting);
  for (SimPacket& packet : greeting) _emit(std::move(packet), now);
}

void SimSession::disconnect() {
  _connected = false;
  _framer->reset();
  _output.clear();
  _late.clear();
  _heldUntil = {};
  SimProtocol::connectionEnded(_state);
}

// Framing errors are counted as the framer's growth during this feed. A packet whose handling asks
// to drop stops the loop, so later packets in the same bytes go unhandled.
bool SimSession::receive(const std::uint8_t* bytes, std::size_t length, Clock::time_point now) {
  std::vector<SimPacket> packets;
  std::size_t errorsBefore = _framer->framingErrors();
  _framer->feed(bytes, length, packets);
  _state.record.framingErrors += static_cast<std::uint32_t>(_framer->framingErrors() - errorsBefore);
  for (const SimPacket& packet : packets) {
    std::vector<SimPacket> replies;
    bool keep = _protocol.handle(_state, packet, replies);
    for (SimPacket& reply : replies) _answer(std::move(reply), now);
    if (!keep) return false;
  }
  return true;
}

void SimSession::sendHeartbeat(HeartbeatKind kind, Clock::time_point now) {
  if (_state.faults.silent || !_connected) return;
  _emit(SimProtocol::makeHeartbeat(_state, kind), now);
}

void SimSession::setHeartbeatInterval(std::chrono::milliseconds interval, Clock::time_point now) {
  _heartbeatInterval = interval;
  _nextHeartbeat = now + interval;
}

void SimSession::setTicker(std::chrono::milliseconds interval, SimTicker ticker, Clock::time_point now) {
  _ticker = std::move(ticker);
  setTickInterval(interval, now);
}

void SimSession::setTickInterval(std::chrono::milliseconds interval, Clock::time_point now) {
  _tickInterval = interval;
  _nextTick = now + interval;
}

void SimSession::_tick(Clock::time_point now) {
  std::vector<SimPacket> packets;
  SimContext context(_state, packets);
  _ticker(context);
  for (SimPacket& packet : packets) _emit(std::move(packet), now);
  // A late host does not get a burst of the ticks it missed.
  _nextTick = std::max(_nextTick + _tickInterval, now);
}

void SimSession::advance(Clock::time_point now) {
  while (!_late.empty() && _late.front().due <= now) {
    _queue(_late.front().bytes);
    _late.pop_front();
  }
  if (_heartbeatInterval.count() > 0 && _connected && now >= _nextHeartbeat) {
    sendHeartbeat(HeartbeatKind::up, now);
    // Rescheduling from now rather than the missed due time skips heartbeats a late caller missed.
    _nextHeartbeat = now + _heartbeatInterval;
  }
  if (_ticking() && now >= _nextTick) _tick(now);
}

std::optional<SimSession::Clock::time_point> SimSession::nextDue() const {
  std::optional<Clock::time_point> due;
  if (!_late.empty()) due = _late.front().due;
  if (_heartbeatInterval.count() > 0 && _connected) due = due ? std::min(*due, _nextHeartbeat) : _nextHeartbeat;
  if (_ticking()) due = due ? std::min(*due, _nextTick) : _nextTick;
  return due;
}

void SimSession::_answer(SimPacket packet, Clock::time_point now) {
  SimFaults& faults = _state.faults;
  if (faults.lateOnceMs != 0 && !faults.silent && _connected) {
    // _heldUntil stays set until disconnect, so every later frame waits at least until then.
    _heldUntil = now + std::chrono::milliseconds(faults.lateOnceMs);
    faults.lateOnceMs = 0;
  }
  if (faults.doubleReplies) _emit(packet, now);
  _emit(std::move(packet), now);
}

void SimSession::_emit(SimPacket packet, Clock::time_point now) {
  const SimFaults& faults = _state.faults;
  if (faults.silent || !_connected) return;
  if (faults.firstByte == FirstByteFault::odd) packet.address |= 1;
  if (faults.firstByte == FirstByteFault::zero) packet.address = 0;
  std::vector<std::uint8_t> bytes = _framer->frame(packet, faults.badCrc);
  const Clock::time_point dueAt = std::max(now + std::chrono::milliseconds(faults.replyDelayMs), _heldUntil);
  if (dueAt <= now) {
    _queue(bytes);
    return;
  }
  LateFrame frame{dueAt, std::move(bytes)};
  // upper_bound puts a frame after others with the same due time, so such frames leave in emit
  // order.
  auto after = std::upper_bound(_late.begin(), _late.end(), frame.due,
                                [](Clock::time_point due, const LateFrame& other) { return due < other.due; });
  _late.insert(after, std::move(frame));
}

void SimSession::_queue(const std::vector<std::uint8_t>& bytes) {
  if (_output.size() + bytes.size() <= _kOutputCap) _output.insert(_output.end(), bytes.begin(), bytes.end());
}

}  // namespace qfsim
