/*
 * Implements the upgrade requests of one module's upgrade entity, and every request that expects
 * an answer goes through _exchange, which sends [cmdUPGRADE option arguments] and accepts only the
 * reply whose first two bytes match. The loader phase calls LoaderInit, then TransferPrepare and
 * LoaderTransfer for each block, then LoaderStart, which may disconnect and reconnect the module.
 * The firmware phase calls TransferPrepare, then FirmwareTransfer, which cuts each block into
 * blockSize chunks. Each chunk is sent by _block_transfer (DATA packets or one UEI array), checked
 * by SUM when verifyTransfer is set, and committed by FirmwareWrite; LoaderReboot ends the phase.
 * init must run first, and CheckUEIDataSupport must run before a transfer for it to use UEI
 * arrays.
 */
#include "firmware/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/SystemClass.h"
#include "common/aByteOrder.h"
#include "console/Log.h"
#include "firmware/UpdateSteps.h"

using namespace Tarnwick::Quillfern;

namespace {

constexpr uint32_t FIRM = Log::DEBUG_Network_FIRM;
// Bit 31 of the protocol features word, tested by CheckPooledPacketsSupport.
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;
// The pause between LoaderStart's reconnect tries.
constexpr uint32_t kLoaderReconnectDelayMs = 500;
// Any nonzero value works here, so a reply too short to carry a status never passes the status ==
// 0 checks.
constexpr uint8_t kStatusUnset = 0xFF;

// A plain 32-bit byte sum that wraps modulo 2^32; bytes 01 02 FF give 0x102. _verify_sum compares
// it with the module's sum32.
uint32_t _byte_sum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t at = 0; at < length; ++at) sum += data[at];
  return sum;
}

// The status byte of a [5F 07 status ...] reply; unset when the reply is too short to carry it.
uint8_t _status(const uint8_t* reply, uint8_t length) { return length > 2 ? reply[2] : kStatusUnset; }

// A block must at least hold its 4-byte load address; exactly 4 bytes is an empty payload and is
// accepted.
bool _holds_address(const uint8_t* data, uint32_t length) { return data && length >= 4; }

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// useUEIData is cleared so that a reused entity falls back to DATA packets until
// CheckUEIDataSupport finds the UEI option again.
void UpdaterEntity::init(Module* target, uint8_t index, bool verify, bool skipDropWait) {
  module = target;
  verifyTransfer = verify;
  skipLinkDropWait = skipDropWait;
  useUEIData = false;
  EntityClass::init(target, cmdUPGRADE, index);
}

// Sends without waiting for any reply; only REBOOT, which gets none, uses it. count must leave
// room for the option byte in the buffer.
aErr UpdaterEntity::_request(uint8_t option, const uint8_t* arguments, uint8_t count) {
  uint8_t data[aPACKET_MAX_DATA] = {option};
  if (count) std::memcpy(data + 1, arguments, count);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(count + 1), data);
}

// A stale reply or one from another module on the link (a router's bus, a shared link) never
// passes for the module's answer: only a reply from the module, come after the request, is taken.
aErr UpdaterEntity::_exchange(uint8_t option, const uint8_t* arguments, uint8_t count, uint8_t replyOption,
                              uint8_t* reply, uint8_t* length) {
  // The command and option come ahead of the arguments, so count can be at most aPACKET_MAX_DATA -
  // 2.
  uint8_t request[aPACKET_MAX_DATA] = {cmdUPGRADE, option};
  if (count) std::memcpy(request + 2, arguments, count);
  const uint8_t match[2] = {cmdUPGRADE, replyOption};
  // The reply buffer is zeroed so that bytes past the reply's length read as zero and not as stale
  // data.
  std::memset(reply, 0, aPACKET_MAX_DATA);
  const aErr received =
      requestPacket(request, static_cast<uint8_t>(count + 2), {match, sizeof match, 0}, length, reply);
  // A zero length on failure makes every later length check treat the reply as missing; _status
  // then gives kStatusUnset.
  if (received != aErrNone) *length = 0;
  return received;
}

bool UpdaterEntity::_unsent(aErr result, const char* name) {
  // aErrTimeout counts as sent: the request went out and only its answer is missing.
  const bool unsent = result != aErrNone && result != aErrTimeout;
  if (unsent) Log::log(FIRM, "NETWORK: Error sending %s (%d)\n", name, result);
  return unsent;
}

// Used after LoaderStart reconnects, to catch a LOAD echo without sending LOAD again.
aErr UpdaterEntity::_await(uint8_t option, uint8_t* reply, uint8_t* length) {
  const uint8_t match[2] = {cmdUPGRADE, option};
  std::memset(reply, 0, aPACKET_MAX_DATA);
  const aErr received = awaitPacket({match, sizeof match, 0}, length, reply);
  if (received != aErrNone) *length = 0;
  return received;
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  const aErr err = _exchange(val_UPGRADE_INIT, nullptr, 0, val_UPGRADE_INIT, reply, &length);
  _unsent(err, "UPGRADE_INIT");
  if (err != aErrNone) return err;
  // The base sits at reply bytes 2 to 5, so [5F 00 b b b b] of 6 bytes is the shortest reply
  // accepted. The base is only logged.
  if (length <= 5) return aErrPacket;
  const uint32_t base = aByteOrder_ReadBE32(reply + 2);
  Log::log(FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags, blockSize);
  if (!_holds_address(data, length)) return aErrParam;
  Log::log(FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           data[0], data[1], data[2], data[3]);
  Log::log(FIRM, "NETWORK: Address: %d\n", static_cast<int>(aByteOrder_ReadBE32(data)));
  // The flags and the block's own 4 address bytes form the PREPARE arguments, with the address
  // kept in the bird file's big-endian order.
  const uint8_t arguments[5] = {flags, data[0], data[1], data[2], data[3]};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr err = _exchange(val_UPGRADE_PREPARE, arguments, sizeof arguments, val_UPGRADE_STATUS, reply, &replyLength);
  _unsent(err, "UPGRADE_PREPARE");
  if (err != aErrNone) return err;
  // A reply too short for the block size is no validation either.
  if (_status(reply, replyLength) != 0 || replyLength < 5) {
    Log::log(FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  // blockSize is written only on success; on any failure the caller's value stays as it was.
  blockSize = aByteOrder_ReadBE16(reply + 3);
  Log::log(FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (!_holds_address(data, length)) return aErrParam;
  Log::log(FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aByteOrder_ReadBE32(data),
           static_cast<int>(length - 4));
  uint32_t packets = 0;
  // Only the payload after the address is streamed, and the packet count is discarded; a loader
  // block gets no WRITE.
  return _block_transfer(data + 4, length - 4, packets);
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  // Three outcomes: a send failure is returned as is, an answer means started, and a timeout leads
  // to the reconnect below.
  aErr err = _exchange(val_UPGRADE_LOAD, nullptr, 0, val_UPGRADE_LOAD, reply, &length);
  if (_unsent(err, "UPGRADE_LOAD")) return err;
  if (err == aErrNone) {
    Log::log(FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The module may already have dropped its link to run the loader.
  err = _reconnect(kLoaderReconnectDelayMs);
  // Both failure paths return aErrTimeout, so the caller can count a loader that was taken without
  // an answer as started.
  if (err != aErrNone) {
    Log::log(FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err, aError_GetErrorText(err));
    return aErrTimeout;
  }
  err = _await(val_UPGRADE_LOAD, reply, &length);
  if (err != aErrNone) {
    Log::log(FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  Log::log(FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

// Disconnects first, then makes up to kReconnectAttempts (5) reconnect tries. It sleeps delayMs
// after each failed try, the last included, so with 500 ms the pauses alone add about 2.5 s. It
// returns the last try's result, or aErrResource without a module.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (!module) return aErrResource;
  module->disconnect();
  aErr err = aErrConnection;
  for (uint32_t attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(Log::DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", static_cast<int>(attempt),
             static_cast<int>(kReconnectAttempts));
    err = module->reconnect();
    if (err == aErrNone) {
      Log::log(Log::DEBUG_Network, "NETWORK: Reconnected to device\n");
      break;
    }
    Log::log(Log::DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  return err;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrResource;
  const aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", answer);
  // useUEIData is only ever set here, never cleared, so a later failed check keeps an earlier
  // success.
  if (answer == aErrNone) useUEIData = true;
  return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module) return aErrResource;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
  if (err != aErrNone) return err;
  // A module without the feature bit is not an error: the link is left unchanged and aErrNone is
  // returned.
  if (!(features & kPooledPacketsFeature)) return aErrNone;
  Link* link = module->getLink();
  // With no link object there is nothing to switch, so this counts as a connection failure.
  return link ? link->enablePooledPackets(true) : aErrConnection;
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets) {
  uint32_t sum = 0;
  uint32_t sent = 0;
  Log::log(FIRM, "\nNETWORK: Block Transfer\n");
  aErr err = aErrNone;
  // Either path adds the bytes it delivered into sum; the SUM check runs only when the transfer
  // succeeded and verifyTransfer is set.
  if (useUEIData) {
    err = _block_transfer_uei_helper(data, length, packets, sum);
    if (err != aErrNone) return err;
    Log::log(FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  } else {
    err = _data_packets(data, length, packets, sum, sent);
  }
  Log::log(FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(sent), static_cast<int>(length));
  if (err != aErrNone || !verifyTransfer) return err;
  return _verify_sum(sum, packets);
}

// Cuts the run into DATA packets of up to kDataChunk bytes; 60 bytes go as 26, 26 and 8. Each
// reply must echo the count taken, and only accepted chunks are added to sum, sent and packets.
aErr UpdaterEntity::_data_packets(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum,
                                  uint32_t& sent) {
  uint32_t remaining = length;
  uint32_t resends = 0;
  while (remaining) {
    const uint32_t n = std::min(remaining, kDataChunk);
    const uint8_t* chunk = data + (length - remaining);
    Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", static_cast<int>(n));
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = _exchange(val_UPGRADE_DATA, chunk, static_cast<uint8_t>(n), val_UPGRADE_DATA, reply, &replyLength);
    // A send failure is returned unchanged; a missing reply becomes aErrPacket and the chunk is
    // not sent again.
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
      return err;
    }
    if (err != aErrNone) {
      Log::log(FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
      return aErrPacket;
    }
    // A reply without its count byte is a wrong echo.
    const uint32_t echo = replyLength > 2 ? reply[2] : 0;
    if (echo != n) {
      Log::log(FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", static_cast<int>(echo),
               static_cast<int>(n));
      // The counter resets after every accepted chunk, so one chunk is sent at most 1 +
      // kMaxEchoResends = 6 times; the sixth wrong echo in a row fails.
      if (++resends > kMaxEchoResends) return aErrPacket;
      continue;
    }
    resends = 0;
    sum += _byte_sum(chunk, n);
    remaining -= n;
    sent += n;
    ++packets;
    Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(n),
             static_cast<int>(remaining), static_cast<int>(length));
  }
  return aErrNone;
}

aErr UpdaterEntity::_verify_sum(uint32_t sum, uint32_t packets) {
  Log::log(FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  // A request that could not go is answered by nobody, as one that is not answered.
  if (_exchange(val_UPGRADE_SUM, nullptr, 0, val_UPGRADE_STATUS, reply, &length) != aErrNone) {
    Log::log(FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  const uint8_t status = _status(reply, length);
  // A reply too short to carry the device's sum cannot confirm the transfer.
  const bool carriesSum = length >= 7;
  const uint32_t deviceSum = aByteOrder_ReadBE32(reply + 3);
  if (status == 0 && carriesSum && deviceSum == sum) {
    Log::log(FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum, deviceSum,
             static_cast<int>(packets));
    return aErrNone;
  }
  Log::log(Log::ALWAYS, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, deviceSum);
  // A refused status, a short reply and a sum mismatch all give aErrInvalidOption, which is logged
  // even outside debug output.
  return aErrInvalidOption;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& packets, uint32_t& sum) {
  Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", static_cast<int>(length));
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err != aErrNone) {
    Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  sum += _byte_sum(data, length);
  // The whole run goes in one UEI set, so it counts as a single packet.
  packets = 1;
  return aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!_holds_address(data, length)) return aErrParam;
  Log::log(FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aByteOrder_ReadBE32(data),
           static_cast<int>(length - 4));
  // remaining counts only the payload, while the progress fraction divides by length, which
  // includes the 4 address bytes. For length 104 and blockSize 50, the fraction after the first
  // chunk is 54/104, about 0.52, and after the second it is 1.0.
  uint32_t remaining = length - 4;
  const uint8_t* position = data + 4;
  uint32_t packets = 0;
  Log::timestamped = false;
  display.display_progress(true);
  // No chunk of 0 bytes could ever make progress.
  aErr err = remaining && blockSize == 0 ? aErrSize : aErrNone;
  while (remaining && err == aErrNone) {
    const uint32_t n = std::min<uint32_t>(remaining, blockSize);
    // Each chunk is sent and checked, then committed by WRITE of its byte count; a failure at
    // either step stops the loop with that error.
    err = _block_transfer(position, n, packets);
    if (err != aErrNone) break;
    remaining -= n;
    position += n;
    ++packets;
    display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
    Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(n),
             static_cast<int>(remaining), static_cast<int>(length));
    err = FirmwareWrite(n);
  }
  display.display_progress(false);
  Log::log(FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(Log::ALWAYS, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", static_cast<int>(count));
  uint8_t arguments[2];
  // count is at most blockSize, a 16-bit value, so it fits the two-byte field.
  aByteOrder_WriteBE16(arguments, static_cast<uint16_t>(count));
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  const aErr received = _exchange(val_UPGRADE_WRITE, arguments, sizeof arguments, val_UPGRADE_STATUS, reply, &length);
  if (received != aErrNone && received != aErrTimeout) {
    Log::log(FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", received, aError_GetErrorText(received));
    return received;
  }
  // An unanswered WRITE and a nonzero or missing status both become aErrInvalidOption, unlike a
  // send failure, which is returned unchanged.
  if (received != aErrNone || _status(reply, length) != 0) {
    Log::log(FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const aErr sent = _request(val_UPGRADE_REBOOT, nullptr, 0);
  if (sent != aErrNone) Log::log(FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // A module that keeps its link up must not hold the update forever.
  const auto passLength = std::chrono::milliseconds(update_road_pauses().rebootPassMs);
  // Polls the link at most kRebootWaitPasses (12) times, rebootPassMs apart, which is 3 s with the
  // default of 250 ms. skipLinkDropWait ends the wait after the first pass's sleep.
  for (uint32_t pass = 0; module && module->isConnected() && pass < kRebootWaitPasses; ++pass) {
    std::this_thread::sleep_for(passLength);
    display.update_spinner(true, "Verifying Update");
    Log::log(FIRM, "Waiting for link to drop.\n");
    Log::log(FIRM, "Rebooting Device\n");
    if (skipLinkDropWait) break;
  }
  display.update_spinner(false, "Verifying Update");
  // Returns the REBOOT send result only, not whether the link actually dropped.
  return sent;
}
