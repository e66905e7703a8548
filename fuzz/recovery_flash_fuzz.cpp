// Feeds a bird file's firmware blocks and an LPC bootloader's behaviour to the LPC recovery road's
// flashing step: the ISP client talks over a stream, that never waits, to a simulated chip (flash,
// RAM, echo, fault knobs; written from the protocol alone) left synchronised by an earlier
// session.
//
// Checks that success is reported only when the chip's flash holds every firmware block's
// payload at its address and the chip was started from address 0; that a failure of a chip
// without faults is a refusal of the image before anything was sent; that, with the chip's
// checksum answers scripted, success is reported exactly when every answer the road met was an
// OK or a RESEND and no RAM write was asked again as often as the client's budget allows; and
// that no block is read past its end (each lies in a heap buffer of its own size). A chip whose
// wrong answer to the copy or the start is 0 claims to have done what it did not (see
// claimedWithoutDoing): what that command would have done is then not required.
//
// Input: [fault][fault parameter][blocks...]; a block is [type][length, 2 bytes big-endian]
// [bytes], a firmware block's first four bytes its address (big-endian). The fault byte's bit 0
// leaves the chip's echo on; bits 1-3 pick the fault; bit 4 makes the vector table of a block at
// address 0 one a chip takes (its eight words sum to zero), as a build for the chip has it.
// Success with a vector table that does not sum to zero is a fault of the road. Fault 7 scripts
// the chip's answers to the first four good checksums of its RAM writes (one every 20 lines
// inside a write of more than 900 bytes, and one at its end), two bits each of the parameter
// from the lowest: OK, RESEND, a garbled line, or none (lost on the line).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/aByteOrder.h"
#include "common/aStream.h"
#include "firmware/BirdFile.h"
#include "fuzz/bird_blocks.h"
#include "fuzz/silent_display.h"
#include "fuzz/silent_log.h"
#include "recovery/NXPSerial.h"
#include "recovery/RecoverySteps.h"
#include "sim/lpcisp/simIspDevice.h"

namespace {

constexpr size_t kMaxInput = 1 << 13;
constexpr size_t kHeader = 2;

void require(bool condition) {
  if (!condition) std::abort();
}

// The chip at the stream's far end: what the client writes goes in at once, what the chip sends
// waits to be read; when nothing waits, nothing more will come.
enum ScriptedAnswer : uint8_t { Ok, Resend, Garbled, Lost };
constexpr size_t kScriptedAnswers = 4;

struct Line {
  qfsim::IspDevice chip;
  std::string waiting;
  size_t read = 0;
  std::vector<ScriptedAnswer> script;  // the chip's scripted checksum answers, in order
  // Each scripted answer the chip gave, with the number of the RAM write it answered in.
  std::vector<std::pair<size_t, ScriptedAnswer>> answered;

  size_t ramWrites() const {
    const std::vector<std::string>& commands = chip.record().commands;
    return size_t(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& command) { return command.rfind('W', 0) == 0; }));
  }
  void noteScriptedAnswers(size_t scriptedBefore) {
    const size_t given = scriptedBefore - chip.faults().writeChecksumScript.size();
    for (size_t i = 0; i < given; ++i) answered.emplace_back(ramWrites(), script[answered.size()]);
  }

  static aErr get(char* byte, void* ref) {
    Line* line = static_cast<Line*>(ref);
    if (line->read == line->waiting.size()) return aErrNotReady;
    *byte = line->waiting[line->read++];
    return aErrNone;
  }
  static aErr put(const char* byte, void* ref) { return write(byte, 1, ref); }
  static aErr write(const char* data, size_t length, void* ref) {
    Line* line = static_cast<Line*>(ref);
    line->waiting.erase(0, line->read);
    line->read = 0;
    const size_t scripted = line->chip.faults().writeChecksumScript.size();
    line->chip.receive(std::string_view(data, length), line->waiting);
    line->noteScriptedAnswers(scripted);
    return aErrNone;
  }
  static aErr wait(uint32_t, void* ref) {
    Line* line = static_cast<Line*>(ref);
    return line->read < line->waiting.size() ? aErrNone : aErrTimeout;
  }
  static aErr keep(void*) { return aErrNone; }  // the harness owns the line
};

enum Fault : uint8_t {
  None,
  Silent,
  FailCommand,
  ResendWrites,
  BadChecksumAnswer,
  SilentAfterLines,
  WrongAnswer,
  ScriptedChecksums
};

// The chip answers its next good checksums as the parameter's bit pairs say.
void scriptChecksums(Line& line, uint8_t parameter) {
  static const char* const kAnswerLines[] = {"OK\r\n", "RESEND\r\n", "0K\r\n", ""};
  for (size_t i = 0; i < kScriptedAnswers; ++i) {
    const auto answer = ScriptedAnswer((parameter >> (2 * i)) & 3);
    line.script.push_back(answer);
    line.chip.faults().writeChecksumScript.emplace_back(kAnswerLines[answer]);
  }
}

// Whether the scripted answers the chip gave leave the flashing its success: each an OK or a
// RESEND, and no RAM write asked again as often as the client's budget of RESENDs allows.
bool scriptAllowsSuccess(const Line& line) {
  std::map<size_t, int> resends;
  for (const auto& [write, answer] : line.answered) {
    if (answer == Garbled || answer == Lost) return false;
    if (answer == Resend && ++resends[write] == NXPSerialClass::MAX_READ_RETRY) return false;
  }
  return true;
}

void applyFault(qfsim::IspFaults& faults, uint8_t fault, uint8_t parameter) {
  static const char kLetters[] = {'U', 'P', 'E', 'W', 'C', 'A', 'G'};
  const char letter = kLetters[parameter % sizeof kLetters];
  switch (fault) {
    case Silent:
      faults.silent = true;
      break;
    case FailCommand:
      faults.failCommands[letter] = uint32_t(1 + parameter / sizeof kLetters % 19);
      break;
    case ResendWrites:
      faults.resendWriteChecksums = parameter;
      break;
    case BadChecksumAnswer:
      faults.writeChecksumAnswer = parameter & 1 ? "RESEND\r\n" : "KO\r\n";
      break;
    case SilentAfterLines:
      faults.silentAfterDataLines = parameter;
      break;
    case WrongAnswer:
      faults.answers[letter] = std::to_string(parameter % 20) + "\r\n";
      break;
    default:
      break;
  }
}

// Every firmware block's payload lies in the chip's flash at its address; a 4-byte payload is
// the image's end marker (an image that goes on after one is refused), never flashed.
bool flashHoldsTheImage(const BirdFile& bird, const std::vector<uint8_t>& flash) {
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    if (block.length <= 4 || block.length == 8) continue;
    const uint64_t end = uint64_t(block.address) + block.length - 4;
    if (end > flash.size() || !std::equal(block.data + 4, block.data + block.length, flash.begin() + block.address))
      return false;
  }
  return true;
}

constexpr uint32_t kVectorTableBytes = 32;

// The sum of the vector table's words as the chip would get it (bytes beyond a short block are
// erased ones), for a firmware block at address 0 that holds at least a byte and is no end
// marker (4 bytes, never flashed).
bool vectorTableSum(const BirdBlock& block, uint32_t* sum) {
  if (block.type != BirdFile::BLOCK_FIRMWARE || block.length <= 4 || block.length == 8 || block.address != 0)
    return false;
  uint8_t table[kVectorTableBytes];
  std::fill(table, table + kVectorTableBytes, 0xFF);
  std::copy_n(block.data + 4, std::min<size_t>(block.length - 4, kVectorTableBytes), table);
  *sum = 0;
  for (uint32_t at = 0; at < kVectorTableBytes; at += 4) *sum += aByteOrder_ReadLE32(table + at);
  return true;
}

// Makes the first firmware block at address 0 that holds its whole vector table take the
// chip's check.
void fixVectorTable(BirdFile& bird) {
  for (BirdBlock& block : bird.blocks) {
    uint32_t sum = 0;
    if (block.length < 4 + kVectorTableBytes || !vectorTableSum(block, &sum)) continue;
    uint8_t* check = block.data + 4 + 28;
    aByteOrder_WriteLE32(check, aByteOrder_ReadLE32(check) - sum);
    return;
  }
}

// No image whose vector table at address 0 fails the check may be flashed.
bool vectorTablesCheck(const BirdFile& bird) {
  for (const BirdBlock& block : bird.blocks) {
    uint32_t sum = 0;
    if (vectorTableSum(block, &sum) && sum != 0) return false;
  }
  return true;
}

// Whether the chip answered a command of this letter that it received with the return code 0
// (CMD_SUCCESS) alone, in place of running it: the wrong answer 0 is the right answer without
// the work. The client takes a return code of 0 for success and the road reads nothing back
// from the chip, so neither can tell such a chip from one that did the work.
bool claimedWithoutDoing(const qfsim::IspFaults& faults, const qfsim::IspRecord& record, char letter) {
  const auto answer = faults.answers.find(letter);
  if (answer == faults.answers.end() || answer->second != "0\r\n") return false;
  return std::any_of(record.commands.begin(), record.commands.end(), [letter](const std::string& command) {
    return command.size() > 1 && command[0] == letter && command[1] == ' ';
  });
}

// The chip ran from address 0, or was asked to last and claimed to without doing it.
bool startedFromZero(const qfsim::IspFaults& faults, const qfsim::IspRecord& record) {
  if (claimedWithoutDoing(faults, record, 'G')) return !record.commands.empty() && record.commands.back() == "G 0 T";
  return record.executed && record.executeAddress == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader || size > kMaxInput) return 0;
  silenceLog();
  const uint8_t fault = (data[0] >> 1) & 0x07;
  FuzzBirdBlocks blocks(data + kHeader, size - kHeader);
  if (data[0] & 0x10) fixVectorTable(blocks.bird);

  Line line;
  line.chip.leaveInCommandMode(data[0] & 1);
  applyFault(line.chip.faults(), fault, data[1]);
  if (fault == ScriptedChecksums) scriptChecksums(line, data[1]);
  NXPSerialClass isp;
  isp.echo = data[0] & 1;
  isp.stream = aStream_Create(Line::get, Line::put, Line::write, Line::keep, &line);
  require(isp.stream != nullptr && aStream_SetWaitProc(isp.stream, Line::wait) == aErrNone);
  SilentDisplay display;
  const bool flashed = RecoverySteps::_flash_lpc_image(display, blocks.bird, isp);

  const qfsim::IspRecord& record = line.chip.record();
  if (flashed) {
    const qfsim::IspFaults& faults = line.chip.faults();
    require(claimedWithoutDoing(faults, record, 'C') || flashHoldsTheImage(blocks.bird, line.chip.flash()));
    require(vectorTablesCheck(blocks.bird));
    require(startedFromZero(faults, record));
  } else if (fault == None) {
    require(record.commands.empty());
  }
  // Nothing sent: the image was refused.
  if (fault == ScriptedChecksums && !record.commands.empty()) require(flashed == scriptAllowsSuccess(line));
  return 0;
}
