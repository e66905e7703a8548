/*
 * Simulates a module's entity table: options keyed by class (the command byte), index and option
 * number, answered over packets. handle takes the lock and dispatches on the first byte to info
 * queries, echo, I2C bus traffic or entity get and set. An entity request looks up its option,
 * then either plays a configured error and script or runs _get or _set. Byte values are read in
 * chunks of 24 and written in sequenced chunks gathered in _incoming until the last one. Every
 * public accessor takes _lock, so definitions, updates and bus changes can run alongside handle.
 */
#include "sim/module/simEntities.h"
#include "sim/module/simBigEndian.h"

#include <algorithm>
#include <set>

namespace qfsim {

namespace {

// The top two bits of the option byte give the kind (0x40 get, 0x80 set); both bits (0xC0) mark a
// set's acknowledgement. The low six bits are the option number.
constexpr std::uint8_t _kGet = 0x40;
constexpr std::uint8_t _kSet = 0x80;
constexpr std::uint8_t _kAck = 0xC0;
// Bit 0x20 of the index byte marks a request, and the low five bits are the index. In a reply's
// index byte, 0x80 marks an error.
constexpr std::uint8_t _kRequest = 0x20;
constexpr std::uint8_t _kErrorFlag = 0x80;
// In a chunk's trailing sequence byte, 0x80 means more chunks follow; the low seven bits are the
// sequence number.
constexpr std::uint8_t _kContinue = 0x80;
constexpr std::size_t _kChunk = 24;
constexpr std::size_t _kMaxByteValue = 64 * 1024;  // a host that never ends a set costs no more
// An I2C transfer of more than 23 bytes is answered with the size error.
constexpr std::size_t _kMaxI2CCount = 23;

// Byte width of a scalar kind; the byte and call kinds give 0.
std::size_t _width(SimValueKind kind) {
  switch (kind) {
    case SimValueKind::u8:
      return 1;
    case SimValueKind::u16:
      return 2;
    case SimValueKind::u32:
      return 4;
    default:
      return 0;
  }
}

std::vector<std::uint8_t> _concat(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// [class][option][index][chunk][sequence] packets of a byte value.
void _replyChunks(SimContext& context, std::uint8_t command, std::uint8_t option, std::uint8_t index,
                  const std::vector<std::uint8_t>& value) {
  // Always at least one packet, so an empty value gives a single packet with only the header and
  // sequence byte 0. 50 bytes give three packets of 24, 24 and 2 bytes, with sequence bytes 0x80,
  // 0x81 and 0x02.
  const std::size_t packets = std::max<std::size_t>(1, (value.size() + _kChunk - 1) / _kChunk);
  for (std::size_t i = 0; i < packets; ++i) {
    const std::size_t from = i * _kChunk;
    const std::size_t to = std::min(value.size(), from + _kChunk);
    std::vector<std::uint8_t> data{command, option, index};
    data.insert(data.end(), value.begin() + static_cast<std::ptrdiff_t>(from),
                value.begin() + static_cast<std::ptrdiff_t>(to));
    const bool more = i + 1 < packets;
    // Sequence numbers wrap after 127 through the & 0x7F.
    data.push_back(static_cast<std::uint8_t>((more ? _kContinue : 0) | (i & 0x7F)));
    context.reply(SimPacket{context.state().address, std::move(data)});
  }
}

// Encodes the value in the kind's width, the form number() reads back.
SimOption _scalar(SimValueKind kind, std::uint32_t value, bool writable) {
  SimOption option;
  option.kind = kind;
  option.value = simBigEndian(value, _width(kind));
  option.writable = writable;
  return option;
}

}  // namespace

SimOption SimOption::u8(std::uint8_t value, bool writable) { return _scalar(SimValueKind::u8, value, writable); }

SimOption SimOption::u16(std::uint16_t value, bool writable) { return _scalar(SimValueKind::u16, value, writable); }

SimOption SimOption::u32(std::uint32_t value, bool writable) { return _scalar(SimValueKind::u32, value, writable); }

SimOption SimOption::bytes(std::vector<std::uint8_t> value, bool writable) {
  SimOption option;
  option.kind = SimValueKind::bytes;
  option.value = std::move(value);
  option.writable = writable;
  return option;
}

SimOption SimOption::call() {
  SimOption option;
  option.kind = SimValueKind::call;
  option.readable = false;
  return option;
}

// Reads the value big-endian: {0x12, 0x34} gives 0x1234. Byte values give 0, and beyond four bytes
// only the last four survive the shifts.
std::uint32_t SimOption::number() const {
  if (kind == SimValueKind::bytes) return 0;
  std::uint32_t result = 0;
  for (std::uint8_t byte : value) result = (result << 8) | byte;
  return result;
}

// Fills system class index 0 with the module's standard options, adds the three store options, and
// creates bus 0.
SimEntities::SimEntities() {
  const std::string name = "Simulated module";
  const struct {
    std::uint8_t option;
    SimOption value;
  } system[] = {
      {1, SimOption::u8(0)},             // module address: from the module's state
      {2, SimOption::u8(0, true)},       // router
      {3, SimOption::u8(10, true)},      // heartbeat interval
      {4, SimOption::u8(0, true)},       // LED
      {6, SimOption::u8(0, true)},       // boot slot
      {7, SimOption::u32(0x2C000005)},   // firmware version, packed (2.12.5)
      {8, SimOption::u8(0)},             // model: from the module's state
      {9, SimOption::u32(0)},            // serial number: from the module's state
      {10, SimOption::call()},           // save
      {11, SimOption::call()},           // reset
      {22, SimOption::u32(1234)},        // uptime
      {27, SimOption::u32(25000)},       // temperature
      {31, SimOption::bytes({}, true)},  // input power behaviour configuration
      {32, SimOption::bytes(std::vector<std::uint8_t>(name.begin(), name.end()), true)},  // name
      {37, SimOption::call()},                                                            // factory defaults
      {43, SimOption::u32(100)},                                                          // build
      {45, SimOption::u32(0)},                                                            // protocol features
  };
  for (const auto& entry : system) _options[{kSimClassSystem, 0, entry.option}] = entry.value;
  // The entity settings store: save (0), factory defaults (1), load (2), each given
  // class << 8 | index of the entity concerned.
  for (std::uint8_t option = 0; option <= 2; ++option) _options[{kSimClassStore, 0, option}] = SimOption::u32(0, true);
  // Bus 0 exists from the start; other buses appear only through updateBus.
  _buses[0] = SimI2CBus{};
}

// Replaces the whole option at the key, including any script, error and write count.
void SimEntities::define(std::uint8_t command, std::uint8_t index, std::uint8_t option, SimOption value) {
  std::lock_guard<std::mutex> hold(_lock);
  _options[{command, index, option}] = std::move(value);
}

void SimEntities::update(std::uint8_t command, std::uint8_t index, std::uint8_t option,
                         const std::function<void(SimOption&)>& change) {
  std::lock_guard<std::mutex> hold(_lock);
  // A missing key is default-constructed before change sees it, so update also creates options,
  // and with them an entity.
  change(_options[{command, index, option}]);
}

// Returns a copy, a snapshot that later packets do not change.
std::optional<SimOption> SimEntities::option(std::uint8_t command, std::uint8_t index, std::uint8_t option) const {
  std::lock_guard<std::mutex> hold(_lock);
  auto found = _options.find({command, index, option});
  if (found == _options.end()) return std::nullopt;
  return found->second;
}

void SimEntities::setGroup(std::uint8_t command, std::uint8_t index, std::uint8_t group) {
  std::lock_guard<std::mutex> hold(_lock);
  _groups[{command, index}] = group;
}

void SimEntities::updateBus(std::uint8_t bus, const std::function<void(SimI2CBus&)>& change) {
  std::lock_guard<std::mutex> hold(_lock);
  // A missing bus is created here, unlike in bus().
  change(_buses[bus]);
}

// A missing bus reads as a default bus and is not created.
SimI2CBus SimEntities::bus(std::uint8_t bus) const {
  std::lock_guard<std::mutex> hold(_lock);
  auto found = _buses.find(bus);
  return found == _buses.end() ? SimI2CBus{} : found->second;
}

std::vector<std::uint8_t> SimEntities::commands() const {
  std::lock_guard<std::mutex> hold(_lock);
  // Info, echo and I2C are always listed, then every class with an option; the set keeps them
  // sorted and unique.
  std::set<std::uint8_t> commands{kSimCommandInfo, kSimCommandEcho, kSimClassI2C};
  for (const auto& entry : _options) commands.insert(std::get<0>(entry.first));
  return std::vector<std::uint8_t>(commands.begin(), commands.end());
}

void SimEntities::handle(SimContext& context, const SimPacket& packet) {
  // Empty packets are dropped before locking; everything after, the replies included, runs under
  // _lock.
  if (packet.data.empty()) return;
  std::lock_guard<std::mutex> hold(_lock);
  switch (packet.data[0]) {
    case kSimCommandInfo:
      return _info(context, packet);
    case kSimCommandEcho:
      return context.reply(packet);
    case kSimClassI2C:
      return _i2c(context, packet);
    default:
      return _entityRequest(context, packet);
  }
}

// An entity exists when it has at least one option: lower_bound at option 0 finds the first key of
// this class and index, if there is one.
bool SimEntities::_hasEntity(std::uint8_t command, std::uint8_t index) const {
  auto first = _options.lower_bound({command, index, 0});
  return first != _options.end() && std::get<0>(first->first) == command && std::get<1>(first->first) == index;
}

// Only system options 1, 8 and 9 come from the module state; an empty result tells _get to use the
// stored value.
std::vector<std::uint8_t> SimEntities::_identityValue(const SimState& state, const Key& key) const {
  if (std::get<0>(key) != kSimClassSystem || std::get<1>(key) != 0) return {};
  switch (std::get<2>(key)) {
    case 1:
      return {state.address};
    case 8:
      return {state.model};
    case 9:
      return simBigEndian(state.serialNumber, 4);
    default:
      return {};
  }
}

void SimEntities::_entityRequest(SimContext& context, const SimPacket& packet) {
  const std::vector<std::uint8_t>& data = packet.data;
  // Packets without the request bit, or of a kind other than get or set, get no answer at all.
  if (data.size() < 3 || !(data[2] & _kRequest)) return;
  const std::uint8_t kind = data[1] & _kAck;
  if (kind != _kGet && kind != _kSet) return;
  const std::uint8_t command = data[0];
  const std::uint8_t option = data[1] & 0x3F;
  const std::uint8_t index = data[2] & 0x1F;
  // A set's reply carries both kind bits; a get's reply carries the plain option number.
  const std::uint8_t replyOption = kind == _kGet ? option : static_cast<std::uint8_t>(option | _kAck);
  const std::uint8_t address = context.state().address;
  auto fail = [&](std::uint8_t code) {
    context.reply(SimPacket{address, {command, replyOption, static_cast<std::uint8_t>(index | _kErrorFlag), code}});
  };

  // An unknown entity is reported before an unknown option, so any option of a missing index gives
  // invalidEntity.
  if (!_hasEntity(command, index)) return fail(simErr::invalidEntity);
  const Key key{command, index, option};
  auto found = _options.find(key);
  if (found == _options.end()) return fail(simErr::invalidOption);
  SimOption& entry = found->second;
  // A byte value being set is answered once, after its last chunk.
  const bool lastPacket =
      !(kind == _kSet && entry.kind == SimValueKind::bytes && data.size() >= 4 && (data.back() & _kContinue));
  // A configured error or script replaces the normal handling of every get and set of this option,
  // and the value is left unchanged. The error reply goes first, then the scripted packets.
  if (!entry.script.empty() || entry.error) {
    if (!lastPacket) return;
    if (entry.error) fail(entry.error);
    for (const auto& reply : entry.script) context.reply(SimPacket{address, reply});
  } else if (kind == _kGet) {
    _get(context, key, entry, data);
  } else {
    _set(context, key, entry, data);
  }
  // After-packets follow every final answer, scripted or normal, but never a middle chunk of a
  // set.
  if (lastPacket)
    for (const auto& extra : entry.after) context.reply(SimPacket{address, extra});
}

void SimEntities::_get(SimContext& context, const Key& key, SimOption& option, const std::vector<std::uint8_t>& data) {
  const auto [command, index, number] = key;
  const std::uint8_t address = context.state().address;
  auto fail = [&](std::uint8_t code) {
    context.reply(SimPacket{address, {command, number, static_cast<std::uint8_t>(index | _kErrorFlag), code}});
  };
  // Calls and unreadable options refuse get with the permission error.
  if (!option.readable || option.kind == SimValueKind::call) return fail(simErr::permission);
  // A four-byte get asks for the subvalue named by its fourth byte; a set one byte longer than the
  // width stores such subvalues.
  if (data.size() == 4) {
    auto sub = option.subvalues.find(data[3]);
    if (sub == option.subvalues.end()) return fail(simErr::indexRange);
    return context.reply(SimPacket{address, _concat({command, number, index}, sub->second)});
  }
  if (data.size() != 3) return fail(simErr::packet);
  // Byte values skip the numbered and identity handling and go out in chunks.
  if (option.kind == SimValueKind::bytes) return _replyChunks(context, command, number, index, option.value);
  // A numbered option counts up on each plain get: the stored value rises by one before it is
  // sent, so a u8 holding 9 answers 10, then 11.
  if (option.numbered) option.value = simBigEndian(option.number() + 1, _width(option.kind));
  std::vector<std::uint8_t> value = _identityValue(context.state(), key);
  if (value.empty()) value = option.value;
  context.reply(SimPacket{address, _concat({command, number, index}, value)});
}

void SimEntities::_set(SimContext& context, const Key& key, SimOption& option, const std::vector<std::uint8_t>& data) {
  const auto [command, index, number] = key;
  const std::uint8_t address = context.state().address;
  const auto ackOption = static_cast<std::uint8_t>(number | _kAck);
  auto fail = [&](std::uint8_t code) {
    context.reply(SimPacket{address, {command, ackOption, static_cast<std::uint8_t>(index | _kErrorFlag), code}});
  };
  if (option.kind == SimValueKind::bytes) {
    if (!option.writable) return fail(simErr::permission);
    return _setBytes(context, key, option, data);
  }
  const std::vector<std::uint8_t> payload(data.begin() + 3, data.end());
  if (option.kind == SimValueKind::call) {
    if (!payload.empty()) return fail(simErr::size);
  } else {
    if (!option.writable) return fail(simErr::permission);
    const std::size_t width = _width(option.kind);
    // A payload of exactly the width replaces the value. One byte longer stores the rest under a
    // subvalue keyed by its first byte and leaves the value alone: for u16, {1, 0x00, 0x05} sets
    // subvalue 1 to {0x00, 0x05}.
    if (payload.size() == width) option.value = payload;
    else if (payload.size() == width + 1) option.subvalues[payload[0]].assign(payload.begin() + 1, payload.end());
    else return fail(simErr::size);
  }
  // writes counts accepted sets, calls included.
  ++option.writes;
  context.reply(SimPacket{address, {command, ackOption, index}});
}

void SimEntities::_setBytes(SimContext& context, const Key& key, SimOption& option,
                            const std::vector<std::uint8_t>& data) {
  const auto [command, index, number] = key;
  const std::uint8_t address = context.state().address;
  const auto ackOption = static_cast<std::uint8_t>(number | _kAck);
  auto fail = [&](std::uint8_t code) {
    // Any failure discards the bytes gathered so far for this key, so the host must start again
    // from sequence 0.
    _incoming.erase(key);
    context.reply(SimPacket{address, {command, ackOption, static_cast<std::uint8_t>(index | _kErrorFlag), code}});
  };
  if (data.size() < 4) return fail(simErr::packet);
  // The sequence number is in the low seven bits of the last byte, and the payload lies between
  // the three header bytes and that byte.
  const std::uint8_t sequence = data.back() & 0x7F;
  Incoming& incoming = _incoming[key];
  // Number 0 where another was due starts a new value; where 0 is due it may also be the
  // wrap after 127.
  if (sequence == 0 && incoming.nextSequence != 0) incoming = Incoming{};
  // An out-of-order chunk fails and discards the partial value: after chunks 0 and 1, a chunk
  // numbered 3 gets the packet error.
  if (sequence != incoming.nextSequence) return fail(simErr::packet);
  incoming.bytes.insert(incoming.bytes.end(), data.begin() + 3, data.end() - 1);
  // The limit is checked after appending, so the chunk that passes 64 KiB fails the whole value.
  if (incoming.bytes.size() > _kMaxByteValue) return fail(simErr::size);
  if (data.back() & _kContinue) {
    // After 127 the next number due is 0.
    incoming.nextSequence = static_cast<std::uint8_t>((sequence + 1) & 0x7F);
    return;
  }
  // The value is replaced only when the last chunk arrives; middle chunks get no reply.
  option.value = std::move(incoming.bytes);
  _incoming.erase(key);
  ++option.writes;
  context.reply(SimPacket{address, {command, ackOption, index}});
}

void SimEntities::_info(SimContext& context, const SimPacket& packet) {
  const std::vector<std::uint8_t>& data = packet.data;
  if (data.size() < 2) return;
  auto answer = [&](std::uint8_t value) { context.reply(SimPacket{context.state().address, _concat(data, {value})}); };
  // A two-byte query with 0xFF answers with system option 43, the build number, as four bytes, or
  // 0 when that option is missing.
  if (data[1] == 0xFF && data.size() == 2) {
    auto build = _options.find({kSimClassSystem, 0, 43});
    const std::uint32_t number = build == _options.end() ? 0 : build->second.number();
    context.reply(SimPacket{context.state().address, _concat(data, simBigEndian(number, 4))});
  } else if (data[1] == 0x01 && data.size() == 6) {
    // [49 01 class option index flags]: flags 0x40 asks about get, 0x80 about set; the answer
    // takes the place of the flags.
    auto verdict = [&](std::uint8_t value) {
      context.reply(SimPacket{context.state().address, {data[0], data[1], data[2], data[3], data[4], value}});
    };
    if (!_hasEntity(data[2], data[4])) return verdict(simErr::invalidEntity);
    auto found = _options.find({data[2], data[4], data[3]});
    if (found == _options.end()) return verdict(simErr::invalidOption);
    const SimOption& option = found->second;
    const bool canGet = option.readable && option.kind != SimValueKind::call;
    // A call counts as settable and never as gettable, as _get and _set treat it.
    const bool canSet = option.writable || option.kind == SimValueKind::call;
    // Only flags of exactly 0x40 or 0x80 are checked; any other flag value gets verdict 0.
    if ((data[5] == _kGet && !canGet) || (data[5] == _kSet && !canSet)) return verdict(simErr::permission);
    verdict(0);
  } else if (data[1] == 0x04 && data.size() == 3) {
    // Counts the distinct indices of a class. For the I2C class the buses count too, so bus 0
    // alone gives 1.
    std::set<std::uint8_t> indices;
    for (const auto& entry : _options)
      if (std::get<0>(entry.first) == data[2]) indices.insert(std::get<1>(entry.first));
    if (data[2] == kSimClassI2C)
      for (const auto& bus : _buses) indices.insert(bus.first);
    answer(static_cast<std::uint8_t>(indices.size()));
  } else if (data[1] == 0x05 && data.size() == 4) {
    std::size_t count = 0;
    // Counts the options of one entity.
    for (const auto& entry : _options)
      if (std::get<0>(entry.first) == data[2] && std::get<1>(entry.first) == data[3]) ++count;
    answer(static_cast<std::uint8_t>(count));
  } else if (data[1] == 0x06 && data.size() == 4) {
    auto group = _groups.find({data[2], data[3]});
    // An entity without a group answers 0.
    answer(group == _groups.end() ? 0 : group->second);
  }
}

void SimEntities::_i2c(SimContext& context, const SimPacket& packet) {
  const std::vector<std::uint8_t>& data = packet.data;
  if (data.size() < 4) return;
  const std::uint8_t busNumber = data[1];
  const std::uint8_t target = data[2];
  auto answer = [&](std::uint8_t count, std::uint8_t status, const std::vector<std::uint8_t>& bytes = {}) {
    context.reply(SimPacket{context.state().address, _concat({kSimClassI2C, busNumber, target, count, status}, bytes)});
  };
  auto failure = [](std::uint8_t code) { return static_cast<std::uint8_t>(_kErrorFlag | code); };
  auto bus = _buses.find(busNumber);
  // A four-byte packet switches the pull-ups only when its target is 1; other four-byte packets
  // are ignored.
  if (data.size() == 4) {  // [8][bus][1][on]: the pull-ups
    if (target != 1) return;
    if (bus == _buses.end()) return answer(data[3], failure(simErr::invalidEntity));
    bus->second.pullups = data[3] != 0;
    return answer(data[3], 0);
  }
  const std::uint8_t count = data[3];
  // Bit 0 of the target selects a read and the other seven bits give the device address, so target
  // 0xA1 reads from device 0x50.
  const bool read = target & 1;
  // Error answers repeat the requested count for reads and give 0 for writes.
  const std::uint8_t echoedCount = read ? count : 0;
  if (bus == _buses.end()) return answer(echoedCount, failure(simErr::invalidEntity));
  // The speed byte is recorded even when the device is missing or the transfer later fails.
  bus->second.lastSpeed = data[4];
  auto device = bus->second.devices.find(static_cast<std::uint8_t>(target >> 1));
  if (device == bus->second.devices.end()) return answer(echoedCount, failure(simErr::notFound));
  SimI2CDevice& chip = device->second;
  if (count > _kMaxI2CCount) return answer(echoedCount, failure(simErr::size));
  // A device status with the error bit is sent back as the answer, and the device's memory is left
  // untouched.
  if (chip.status & _kErrorFlag) return answer(echoedCount, chip.status);
  if (read) {
    std::vector<std::uint8_t> bytes(count, 0);
    // Reads start at offset 0 and pad with zeros past the device memory, so reading 4 from a
    // 2-byte memory gives its 2 bytes, then 0 and 0.
    std::copy_n(chip.memory.begin(), std::min<std::size_t>(count, chip.memory.size()), bytes.begin());
    return answer(count, chip.status, bytes);
  }
  const std::vector<std::uint8_t> bytes(data.begin() + 5, data.end());
  // A write whose data length differs from its count fails with the size error.
  if (bytes.size() != count) return answer(0, failure(simErr::size));
  chip.written = bytes;
  // Writes also land at offset 0, growing the memory when needed but never shrinking it, so older
  // bytes past the written ones remain.
  if (chip.memory.size() < bytes.size()) chip.memory.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), chip.memory.begin());
  answer(0, chip.status);
}

}  // namespace qfsim
