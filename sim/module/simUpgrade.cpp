/*
 * Simulates the module's upgrade loader: handle() takes each 0x5F request, updates the loader
 * state (_loaded, _prepared, _restarted) and the record of images, and answers through _answer,
 * which may put a stray look-alike first. Bytes arrive either from DATA requests or from writes to
 * the entity side's option 10, and both paths end in _take. Before LOAD they append straight to
 * the current loader image; after it they collect in _uncommitted until a WRITE whose count
 * matches. Every member takes _lock for its own state. _offerUEIData and _byteArray call into
 * SimEntities outside that lock.
 */
#include "sim/module/simUpgrade.h"

#include <algorithm>
#include <iterator>

#include "sim/module/simBigEndian.h"

namespace qfsim {

namespace {

// The second byte of each request, the subcommand. _kStatus is only sent: PREPARE, SUM and WRITE
// are answered with it.
constexpr std::uint8_t _kInit = 0, _kData = 1, _kLoad = 2, _kPrepare = 3, _kSum = 4, _kWrite = 5, _kReboot = 6,
                       _kStatus = 7;
constexpr std::uint8_t _kByteArrayOption = 10;
// A set of option 10 arrives as subcommand 10 | 0x80 = 0x8A. Any other 0x8A is not expected here.
constexpr std::uint8_t _kSetFlag = 0x80;
constexpr std::uint8_t _kProtocolFeatures = 45;

}  // namespace

SimUpgrade::SimUpgrade(SimUpgradeSettings settings) : _settings(settings) {}

// The entities are stored under the lock, but the options are defined after it is released, since
// _offerUEIData takes the lock itself.
void SimUpgrade::_share(const std::shared_ptr<SimEntities>& entities) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    _entities = entities;
  }
  _offerUEIData();
}

// The entity side holds option 10 (so that the module answers whether it offers it) and the
// protocol features.
void SimUpgrade::_offerUEIData() {
  // Settings and entities are copied under the lock so that define() runs without holding _lock.
  const SimUpgradeSettings now = settings();
  std::shared_ptr<SimEntities> entities;
  {
    std::lock_guard<std::mutex> hold(_lock);
    entities = _entities;
  }
  if (!entities) return;
  entities->define(kSimClassSystem, 0, _kProtocolFeatures, SimOption::u32(now.protocolFeatures));
  // Option 10 starts out empty, and whether it is offered follows offerUEIData. It is marked
  // unreadable, so only sets reach it.
  SimOption array = SimOption::bytes({}, now.offerUEIData);
  array.readable = false;
  entities->define(kSimCommandUpgrade, 0, _kByteArrayOption, array);
}

void SimUpgrade::setSettings(const SimUpgradeSettings& settings) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    _settings = settings;
    // loaderRunning only ever sets _loaded. Clearing it later leaves _loaded true until an INIT.
    if (_settings.loaderRunning) _loaded = true;
  }
  _offerUEIData();
}

SimUpgradeSettings SimUpgrade::settings() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _settings;
}

SimUpgradeRecord SimUpgrade::record() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _record;
}

void SimUpgrade::handle(SimContext& context, const SimPacket& packet) {
  const std::vector<std::uint8_t>& data = packet.data;
  if (data.size() < 2) return;
  // Handled before the lock is taken, because _byteArray takes _lock itself after the entities
  // have handled the packet, and std::mutex cannot be locked twice.
  if (data[1] == (_kByteArrayOption | _kSetFlag)) return _byteArray(context, packet);
  std::lock_guard<std::mutex> hold(_lock);
  switch (data[1]) {
    case _kInit: {
      ++_record.inits;
      // INIT starts a fresh cycle: later PREPAREs make loader images again until the next LOAD.
      _loaded = false;
      _restarted = false;
      _prepared = false;
      std::vector<std::uint8_t> reply{kSimCommandUpgrade, _kInit};
      simAppendBigEndian(reply, _settings.loadBase, 4);
      return _answer(context, reply);
    }
    case _kData:
      return _data(context, data);
    case _kLoad:
      ++_record.loads;
      // With answerLoad off, LOAD is only counted and no state changes.
      if (!_settings.answerLoad) return;
      _loaded = true;
      _prepared = false;
      // Counting firmware images restarts here, so dataFaultImage counts from the latest LOAD, and
      // the data fault can strike again.
      _restarted = _settings.loaderRestarts || _settings.loadAnsweredAfterRestart;
      _firmwareImages = 0;
      _dataFaultMet = false;
      if (_settings.loadAnsweredAfterRestart) {
        _announceLoad = true;
        return context.dropConnection();
      }
      _answer(context, {kSimCommandUpgrade, _kLoad});
      if (_settings.loaderRestarts) context.dropConnection();
      return;
    case _kPrepare:
      return _prepare(context, data);
    case _kSum:
      return _sum(context);
    case _kWrite:
      return _write(context, data);
    case _kReboot:
      ++_record.reboots;
      if (_settings.rebootRestarts) context.dropConnection();
      return;
    default:
      return;
  }
}

void SimUpgrade::greet(SimContext& context) {
  std::lock_guard<std::mutex> hold(_lock);
  // Once the loader has restarted, this sets silent on every connection that follows.
  if (_restarted && _settings.silentAfterRestart) context.state().faults.silent = true;
  if (!_announceLoad) return;
  _announceLoad = false;
  _answer(context, {kSimCommandUpgrade, _kLoad});
}

SimImage* SimUpgrade::_current() {
  // Null before any PREPARE since the last INIT or LOAD, or when the list for the current phase is
  // empty.
  if (!_prepared) return nullptr;
  std::vector<SimImage>& images = _loaded ? _record.firmware : _record.loaders;
  return images.empty() ? nullptr : &images.back();
}

void SimUpgrade::_prepare(SimContext& context, const std::vector<std::uint8_t>& data) {
  ++_record.prepares;
  // PREPARE needs [5F 03 flags address32], that is 7 bytes. A shorter request, or a refused
  // address, gets status 1 and no blockSize.
  if (data.size() < 7) return _status(context, {1});
  const std::uint32_t address = simReadBigEndian(data, 3, 4);
  if (_settings.refusedAddress && *_settings.refusedAddress == address) return _status(context, {1});
  std::vector<SimImage>& images = _loaded ? _record.firmware : _record.loaders;
  // A retry of the image last prepared starts it again.
  const bool retry = !images.empty() && images.back().address == address;
  // The retried image is replaced by an empty one with the same address, and it does not count as
  // a new firmware image.
  if (retry) images.pop_back();
  if (_loaded && !retry) ++_firmwareImages;
  images.push_back(SimImage{address, data[2], {}});
  _prepared = true;
  // Bytes summed or held for an earlier image are dropped, so SUM and WRITE refer to this image
  // only.
  _sumSinceCheck = 0;
  _uncommitted.clear();
  std::vector<std::uint8_t> fields{0};
  simAppendBigEndian(fields, _settings.blockSize, 2);
  _status(context, fields);
}

bool SimUpgrade::_dataFaultStrikes() {
  if (_dataFaultMet || !_loaded || !_settings.dataFaultImage) return false;
  // _firmwareImages was already incremented by the PREPARE, so index 0 matches a count of 1. For
  // example, with dataFaultImage 1 the fault strikes on the first DATA into the second firmware
  // image.
  if (_firmwareImages != *_settings.dataFaultImage + 1) return false;
  _dataFaultMet = true;
  return true;
}

void SimUpgrade::_data(SimContext& context, const std::vector<std::uint8_t>& data) {
  ++_record.dataPackets;
  const std::vector<std::uint8_t> bytes(data.begin() + 2, data.end());
  if (_dataFaultStrikes()) {
    if (_settings.dataFault == SimDataFault::dropConnection) return context.dropConnection();
    // The bytes are stored as usual; only the answer is withheld.
    return _take(bytes);  // taken, but the answer is lost
  }
  // The echo is the count cast to one byte, so 300 bytes would echo 44.
  const auto echo = static_cast<std::uint8_t>(bytes.size());
  if (_settings.wrongEchoes) {
    --_settings.wrongEchoes;
    // The wrong echo is sent without taking the bytes, so the host must resend them. With an empty
    // DATA the echo wraps to 255.
    return _answer(context, {kSimCommandUpgrade, _kData, static_cast<std::uint8_t>(echo - 1)});
  }
  _take(bytes);
  _answer(context, {kSimCommandUpgrade, _kData, echo});
}

void SimUpgrade::_take(const std::vector<std::uint8_t>& bytes) {
  // The sum counts every byte, even when no image is prepared and the bytes are not stored.
  for (std::uint8_t byte : bytes) _sumSinceCheck += byte;
  SimImage* image = _current();
  if (!image) return;
  // Firmware bytes wait in _uncommitted for WRITE. Loader bytes go straight into the image.
  if (_loaded) _uncommitted.insert(_uncommitted.end(), bytes.begin(), bytes.end());
  else image->bytes.insert(image->bytes.end(), bytes.begin(), bytes.end());
}

void SimUpgrade::_sum(SimContext& context) {
  ++_record.sums;
  std::uint32_t sum = _sumSinceCheck;
  _sumSinceCheck = 0;
  const SimImage* image = _current();
  // failingAddress applies to every SUM while that image is current and does not use up wrongSums.
  const bool failing = image && _settings.failingAddress && *_settings.failingAddress == image->address;
  if (failing || _settings.wrongSums) {
    if (!failing) --_settings.wrongSums;
    // One bit of the sum is flipped, so 0x00000100 is answered as 0x00010100.
    sum ^= 0x00010000;
  }
  std::vector<std::uint8_t> fields{0};
  simAppendBigEndian(fields, sum, 4);
  _status(context, fields);
}

void SimUpgrade::_write(SimContext& context, const std::vector<std::uint8_t>& data) {
  ++_record.writes;
  SimImage* image = _current();
  // WRITE carries its count big-endian at data[2..3]. It must equal the bytes held since the last
  // WRITE or PREPARE, and it only applies after LOAD.
  const bool agrees = image && _loaded && data.size() >= 4 && simReadBigEndian(data, 2, 2) == _uncommitted.size();
  if (agrees) image->bytes.insert(image->bytes.end(), _uncommitted.begin(), _uncommitted.end());
  // Cleared whether or not the counts agree, so on a mismatch the held bytes are lost and must be
  // sent again.
  _uncommitted.clear();
  _status(context, {static_cast<std::uint8_t>(agrees ? 0 : 1)});
}

void SimUpgrade::_status(SimContext& context, std::vector<std::uint8_t> fields) {
  std::vector<std::uint8_t> reply;
  reply.reserve(2 + fields.size());
  reply.push_back(kSimCommandUpgrade);
  reply.push_back(_kStatus);
  // With shortStatusReplies every status answer is the bare [5F 07].
  if (!_settings.shortStatusReplies) std::copy(fields.begin(), fields.end(), std::back_inserter(reply));
  _answer(context, reply);
}

// With a stray sender, its look-alike of the answer comes first, every value byte changed (a
// count, a status that fails, another sum or base).
void SimUpgrade::_answer(SimContext& context, const std::vector<std::uint8_t>& reply) {
  if (_settings.strayFrom) {
    std::vector<std::uint8_t> stray = reply;
    // Each byte after the two header bytes is XORed with a nonzero constant, so every value
    // differs from the real answer.
    for (std::size_t at = 2; at < stray.size(); ++at) stray[at] ^= 0x81;
    context.reply(SimPacket{*_settings.strayFrom, stray});
  }
  context.reply(SimPacket{context.state().address, reply});
}

// The entity side takes the chunks and acknowledges the whole array; once it has, the array
// counts as data.
void SimUpgrade::_byteArray(SimContext& context, const SimPacket& packet) {
  std::shared_ptr<SimEntities> entities;
  {
    std::lock_guard<std::mutex> hold(_lock);
    entities = _entities;
  }
  if (!entities) return;
  // The option's write count is read before and after the entities handle the set. A missing
  // option counts as a default SimOption.
  const std::uint32_t before = entities->option(kSimCommandUpgrade, 0, _kByteArrayOption).value_or(SimOption{}).writes;
  entities->handle(context, packet);
  const std::optional<SimOption> after = entities->option(kSimCommandUpgrade, 0, _kByteArrayOption);
  // Only a completed array, one that raised the write count, is taken, and all of its value is
  // taken at once.
  if (!after || after->writes == before) return;
  std::lock_guard<std::mutex> hold(_lock);
  _take(after->value);
}

}  // namespace qfsim
