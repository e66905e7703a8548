/*
 * Runs the simulated bootloader one received byte at a time. receive feeds each byte to _byte,
 * which handles autobaud, rate mismatch, lost lines and echo, then gathers a line and passes it to
 * _line. _line dispatches on the phase to the sync and crystal steps, to _command, or to the W and
 * R transfer handlers. _command parses the letter and decimal arguments, applies the fault
 * overrides and calls _execute. W and R set _address, _count and _done and switch the phase, so
 * later lines go to _writeLine or _readAnswer until the transfer completes. Fault knobs in _faults
 * are counted down as they fire, and _pauses is only valid during one receive call.
 */
#include "sim/lpcisp/simIspDevice.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

namespace qfsim {

namespace {

// Return codes of the bootloader.
enum : std::uint32_t {
  _kSuccess = 0,
  _kInvalidCommand = 1,
  _kSrcAddrError = 2,
  _kDstAddrError = 3,
  _kSrcAddrNotMapped = 4,
  _kDstAddrNotMapped = 5,
  _kCountError = 6,
  _kInvalidSector = 7,
  _kSectorNotPrepared = 9,
  _kParamError = 12,
  _kCmdLocked = 15,
  _kInvalidCode = 16,
  _kInvalidBaudRate = 17,
  _kInvalidStopBit = 18,
};

// A full R block is 45 * 20 = 900 bytes. A W block closes after 20 lines even if bytes remain.
constexpr std::size_t _kBytesPerLine = 45;
constexpr std::uint32_t _kLinesPerBlock = 20;
constexpr int _kLastSector = 29;
// Sectors 0..15 are 4 KiB and sectors 16..29 are 32 KiB, so flash is 0x10000 + 14 * 0x8000 =
// 0x80000 bytes, matching kFlashSize.
constexpr std::uint32_t _kSmallSectors = 16;
constexpr std::uint32_t _kSmallSectorSize = 0x1000;
constexpr std::uint32_t _kLargeSectorSize = 0x8000;

// Maps an address to its sector: 0x3000 gives 3, and 0x18000 gives 16 + (0x18000 - 0x10000) /
// 0x8000 = 17.
int _sectorOf(std::uint32_t address) {
  const std::uint32_t smallEnd = _kSmallSectors * _kSmallSectorSize;
  if (address < smallEnd) return static_cast<int>(address / _kSmallSectorSize);
  return static_cast<int>(_kSmallSectors + (address - smallEnd) / _kLargeSectorSize);
}

// Inverse of _sectorOf: sector 17 starts at 0x10000 + 0x8000 = 0x18000.
std::uint32_t _sectorStart(int sector) {
  const auto n = static_cast<std::uint32_t>(sector);
  if (n < _kSmallSectors) return n * _kSmallSectorSize;
  return _kSmallSectors * _kSmallSectorSize + (n - _kSmallSectors) * _kLargeSectorSize;
}

std::uint32_t _sectorSize(int sector) {
  return static_cast<std::uint32_t>(sector) < _kSmallSectors ? _kSmallSectorSize : _kLargeSectorSize;
}

// Masks to six bits and turns 0 into a backquote rather than a space, so 0 gives '`', 1 gives '!'
// and 45 gives 'M'.
char _uuChar(std::uint32_t bits) {
  bits &= 63;
  return bits == 0 ? '`' : static_cast<char>(bits + 32);
}

// Only plain decimal filling the whole text parses: "12" and "-3" pass, while "12x", "0x10" and
// the empty string fail.
bool _parseNumber(const std::string& text, std::int64_t& value) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end;
}

// Splits on whitespace, so runs of spaces give no empty words and a line of only spaces gives none
// at all.
std::vector<std::string> _words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Byte sum modulo 2^32, used for the block checksums of both W and R.
std::uint32_t _sum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t total = 0;
  for (std::uint8_t b : bytes) total += b;
  return total;
}

std::string _decimalLine(std::uint32_t value) { return std::to_string(value) + "\r\n"; }

}  // namespace

// The first character carries the byte count, and each 3 bytes become 4 characters, with a short
// last group padded with zero bytes. So 45 bytes give 1 + 15 * 4 = 61 characters and 4 bytes give
// 1 + 2 * 4 = 9.
std::string simUuEncodeLine(const std::uint8_t* bytes, std::size_t n) {
  std::string line(1, _uuChar(static_cast<std::uint32_t>(n)));
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (i + k < n ? bytes[i + k] : 0u);
    for (int shift = 18; shift >= 0; shift -= 6) line += _uuChar(group >> shift);
  }
  return line;
}

bool simUuDecodeLine(const std::string& line, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  if (line.empty()) return false;
  // (c - 32) & 63 maps both ' ' and '`' to 0, so a count character of 'M' gives n = 45.
  const std::size_t n = static_cast<std::size_t>((line[0] - 32) & 63);
  const std::size_t groups = (n + 2) / 3;
  // The length must match the count exactly: a 45-byte line must be 61 characters, or the line is
  // rejected.
  if (line.size() != 1 + 4 * groups) return false;
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = line[1 + 4 * g + k];
      if (c < 0x20 || c > 0x60) return false;
      bits = bits << 6 | static_cast<std::uint32_t>((c - 32) & 63);
    }
    // Stops at n bytes in total, so the padding bytes of the last group are never returned.
    for (int shift = 16; shift >= 0 && bytes.size() < n; shift -= 8) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
  }
  return true;
}

// Flash starts erased (all 0xFF) and RAM zeroed.
IspDevice::IspDevice(IspIdentity identity) : _identity(identity), _flash(kFlashSize, 0xFF), _ram(kRamSize, 0) {}

// Bytes that would fall past the end of flash are dropped rather than wrapped.
void IspDevice::loadFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size() && address + i < kFlashSize; ++i) _flash[address + i] = bytes[i];
}

void IspDevice::fillRam(std::uint8_t value) { std::fill(_ram.begin(), _ram.end(), value); }

// Drops any half-received line so the next byte starts a fresh command; the locked sync rate is
// left as it was.
void IspDevice::leaveInCommandMode(bool echoOn) {
  _phase = Phase::commands;
  _echo = echoOn;
  _pending.clear();
}

// _pauses is set only for this call, so every pause offset recorded refers to this call's out.
void IspDevice::receive(std::string_view bytes, std::string& out, std::vector<IspPause>* pauses) {
  _pauses = pauses;
  for (char c : bytes) _byte(c, out);
  _pauses = nullptr;
}

void IspDevice::_byte(char c, std::string& out) {
  // A silent chip, or one that has run code with G, ignores everything, echo included.
  if (_faults.silent || _phase == Phase::running) return;
  // Before synchronising, bytes other than '?' are discarded without echo.
  if (_phase == Phase::autobaud) {
    if (c == '?') {
      // The pause is recorded before the answer is appended, so its offset marks where the delayed
      // bytes begin.
      _pauseOnce(_faults.lateSyncMs, out);
      out += "Synchronized\r\n";
      _phase = Phase::synchronized;
      // The rate of the '?' becomes the rate later bytes must match; a rate of 0 on either side
      // disables the check.
      _record.syncRate = _lineRate;
    }
    return;
  }
  // Checked before echo and line assembly, so a byte at another rate is neither echoed nor added
  // to the line.
  if (_record.syncRate != 0 && _lineRate != 0 && _lineRate != _record.syncRate) {
    ++_record.garbledBytes;
    return;
  }
  // A lost line is recognised only by its first byte in command phase. _losingLine then swallows
  // bytes up to and including the LF, which clears it.
  if (_phase == Phase::commands && (_losingLine || (_pending.empty() && _faults.lostCommands.count(c)))) {
    _losingLine = c != '\n';
    return;
  }
  // Echo happens byte by byte, before the line is complete, so a command's echo always precedes
  // its answer in out.
  if (_echo) {
    out += c;
    // A line's first letter decides whether its echo comes doubled.
    const char first = _pending.empty() ? c : _pending[0];
    // Doubling applies only in command phase; transfer lines are echoed once.
    if (_phase == Phase::commands && _faults.doubledEcho.count(first)) out += c;
  }
  if (c != '\n') {
    _pending += c;
    return;
  }
  std::string line;
  line.swap(_pending);
  // A CR before the LF is dropped, so "J\r\n" and "J\n" both give "J".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  _line(line, out);
}

void IspDevice::_line(const std::string& line, std::string& out) {
  _record.received.push_back(line);
  switch (_phase) {
    case Phase::synchronized:
      // Anything but an exact "Synchronized" drops back to autobaud, and the host must send '?'
      // again.
      if (line == "Synchronized") {
        out += "OK\r\n";
        _phase = Phase::crystal;
      } else {
        _phase = Phase::autobaud;  // the autobaud starts over
      }
      return;
    case Phase::crystal: {
      std::int64_t kHz = 0;
      // A non-numeric crystal line is still answered and moves on to commands; it only leaves
      // crystalKHz unchanged.
      if (_parseNumber(line, kHz)) _record.crystalKHz = static_cast<std::uint32_t>(kHz);
      out += _faults.crystalAnswer.empty() ? "OK\r\n" : _faults.crystalAnswer;
      _phase = Phase::commands;
      return;
    }
    case Phase::commands:
      _command(line, out);
      return;
    case Phase::writeData:
      _writeLine(line, out);
      return;
    case Phase::readAnswer:
      _readAnswer(line, out);
      return;
    case Phase::autobaud:
    case Phase::running:
      return;
  }
}

void IspDevice::_command(const std::string& line, std::string& out) {
  // Blank or whitespace-only lines are ignored and not recorded as commands.
  const std::vector<std::string> words = _words(line);
  if (words.empty()) return;
  _record.commands.push_back(line);
  // Only a one-character first word is a command letter. "UU 1" gets '\0', which _execute answers
  // with the invalid-command code.
  const char letter = words[0].size() == 1 ? words[0][0] : '\0';
  const auto delay = _faults.replyDelayMs.find(letter);
  // The pause sits at the current end of out, after this line's echo, so only the answer is
  // delayed.
  if (delay != _faults.replyDelayMs.end() && _pauses) _pauses->push_back({out.size(), delay->second});
  // A scripted answer wins over a forced failure code. Both skip parsing and execution, so no
  // state changes.
  const auto answer = _faults.answers.find(letter);
  if (answer != _faults.answers.end()) {
    out += answer->second;
    return;
  }
  const auto failure = _faults.failCommands.find(letter);
  if (failure != _faults.failCommands.end()) {
    out += _decimalLine(failure->second);
    return;
  }
  std::vector<std::int64_t> args;
  std::size_t numeric = words.size();
  // "G a T" parses only the address, and any mode word other than T or A is a parameter error. A
  // two-word "G a" also runs.
  if (letter == 'G' && words.size() == 3) {  // G address mode: the mode is a letter
    if (words[2] != "T" && words[2] != "A") return void(out += _decimalLine(_kParamError));
    numeric = 2;
  }
  for (std::size_t i = 1; i < numeric; ++i) {
    std::int64_t value = 0;
    // The first non-decimal argument ends the command with a parameter error before anything runs,
    // so hex such as 0x100 is refused.
    if (!_parseNumber(words[i], value)) return void(out += _decimalLine(_kParamError));
    args.push_back(value);
  }
  std::string data;
  const std::uint32_t code = _execute(letter, args, data);
  out += _decimalLine(code);
  // Data lines and the state changes below follow only a success code.
  if (code != _kSuccess) return;
  out += data;
  // Echo changes after the answer is appended, so the line "A 0" itself was still echoed.
  if (letter == 'A') _echo = args[0] == 1;
  // B moves the locked rate only once a rate is known. The host must then call setLineRate to
  // match, or later bytes count as garbled.
  if (letter == 'B' && _record.syncRate != 0) _record.syncRate = static_cast<std::uint32_t>(args[0]);
  // The first R block follows the return code at once; later blocks wait for the host's OK.
  if (letter == 'R') _sendReadBlock(out);
}

std::uint32_t IspDevice::_execute(char letter, const std::vector<std::int64_t>& args, std::string& out) {
  // Argument counts per letter: a known letter with the wrong count gets the parameter error, and
  // an unknown letter gets the invalid-command code. G counts 1 because _command leaves the mode
  // word out.
  static const std::map<char, std::size_t> argumentCounts = {{'U', 1}, {'A', 1}, {'B', 2}, {'K', 0},
                                                             {'J', 0}, {'N', 0}, {'P', 2}, {'E', 2},
                                                             {'C', 3}, {'W', 2}, {'R', 2}, {'G', 1}};
  const auto expected = argumentCounts.find(letter);
  if (expected == argumentCounts.end()) return _kInvalidCommand;
  if (args.size() != expected->second) return _kParamError;
  switch (letter) {
    case 'U':
      // Only the exact code unlocks; a wrong code leaves an earlier unlock in place.
      if (args[0] != kUnlockCode) return _kInvalidCode;
      _unlocked = true;
      return _kSuccess;
    case 'A':
      return args[0] == 0 || args[0] == 1 ? _kSuccess : _kParamError;
    case 'B': {
      static const std::int64_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
      // Only the listed rates are accepted, and the stop bits must then be 1 or 2.
      if (std::find(std::begin(rates), std::end(rates), args[0]) == std::end(rates)) return _kInvalidBaudRate;
      return args[1] == 1 || args[1] == 2 ? _kSuccess : _kInvalidStopBit;
    }
    case 'K':
      out += _decimalLine(_identity.bootVersion[0]) + _decimalLine(_identity.bootVersion[1]);
      return _kSuccess;
    case 'J':
      out += _decimalLine(_identity.partId);
      return _kSuccess;
    case 'N':
      for (std::uint32_t word : _identity.serial) out += _decimalLine(word);
      return _kSuccess;
    case 'P':
      // Prepare needs no unlock and replaces any earlier prepared range.
      if (args[0] < 0 || args[1] > _kLastSector || args[1] < args[0]) return _kInvalidSector;
      _preparedFirst = static_cast<int>(args[0]);
      _preparedLast = static_cast<int>(args[1]);
      return _kSuccess;
    case 'E':
      return _erase(args);
    case 'C':
      return _copy(args);
    case 'W':
      return _startWrite(args);
    case 'R':
      return _startRead(args);
    case 'G':
      // The phase becomes running, after which _byte ignores every byte.
      _record.executed = true;
      _record.executeAddress = static_cast<std::uint32_t>(args[0]);
      _phase = Phase::running;
      return _kSuccess;
    default:
      return _kInvalidCommand;
  }
}

// One-shot: the knob is zeroed even when no pause list was given, so the delay is used up either
// way.
void IspDevice::_pauseOnce(std::uint32_t& ms, const std::string& out) {
  if (ms == 0) return;
  if (_pauses) _pauses->push_back({out.size(), ms});
  ms = 0;
}

bool IspDevice::_countDataLine() {
  const std::int32_t limit = _faults.silentAfterDataLines;
  if (limit >= 0 && _record.dataLines >= static_cast<std::uint32_t>(limit)) _faults.silent = true;
  if (_faults.silent) return false;
  ++_record.dataLines;
  return true;
}

// True only while a prepare is outstanding and covers first..last entirely: after P 3 5, E 4 5
// passes but E 2 4 does not.
bool IspDevice::_sectorsPrepared(std::uint32_t first, std::uint32_t last) const {
  return _preparedFirst >= 0 && static_cast<std::int64_t>(first) >= _preparedFirst &&
         static_cast<std::int64_t>(last) <= _preparedLast;
}

std::uint32_t IspDevice::_erase(const std::vector<std::int64_t>& args) {
  if (!_unlocked) return _kCmdLocked;
  // Checks run in order: unlock, sector range, then prepare. The first failure decides the code.
  if (args[0] < 0 || args[1] > _kLastSector || args[1] < args[0]) return _kInvalidSector;
  const auto first = static_cast<int>(args[0]);
  const auto last = static_cast<int>(args[1]);
  if (!_sectorsPrepared(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last))) {
    return _kSectorNotPrepared;
  }
  const std::uint32_t start = _sectorStart(first);
  // The end is exclusive: E 16 17 fills 0x10000 up to 0x18000 + 0x8000 = 0x20000.
  const std::uint32_t end = _sectorStart(last) + _sectorSize(last);
  std::fill(_flash.begin() + start, _flash.begin() + end, 0xFF);
  // A successful erase consumes the whole prepare, even if it covered more sectors than were
  // erased.
  _preparedFirst = _preparedLast = -1;
  return _kSuccess;
}

std::uint32_t IspDevice::_copy(const std::vector<std::int64_t>& args) {
  if (!_unlocked) return _kCmdLocked;
  const std::int64_t flash = args[0];
  const std::int64_t ram = args[1];
  const std::int64_t count = args[2];
  // Checks run in order: destination alignment, count, destination bound, source alignment, source
  // bound, then prepare. Each has its own code, and the first failure is reported.
  if (flash < 0 || flash % 256 != 0) return _kDstAddrError;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return _kCountError;
  if (flash + count > kFlashSize) return _kDstAddrNotMapped;
  if (ram % 4 != 0) return _kSrcAddrError;
  if (ram < kRamStart || ram + count > kRamStart + kRamSize) return _kSrcAddrNotMapped;
  const auto from = static_cast<std::uint32_t>(flash);
  const auto length = static_cast<std::uint32_t>(count);
  // The prepare must cover every sector touched: C 0x0F00 with 4096 bytes ends at 0x1EFF and spans
  // sectors 0 and 1.
  if (!_sectorsPrepared(static_cast<std::uint32_t>(_sectorOf(from)),
                        static_cast<std::uint32_t>(_sectorOf(from + length - 1)))) {
    return _kSectorNotPrepared;
  }
  const std::uint8_t* source = &_ram[static_cast<std::size_t>(ram - kRamStart)];
  // ANDs rather than overwrites, so a byte only loses bits: writing 0x0F over 0xF0 leaves 0x00
  // until the sector is erased.
  for (std::uint32_t i = 0; i < length; ++i) _flash[from + i] &= source[i];
  _preparedFirst = _preparedLast = -1;
  return _kSuccess;
}

// Flash is tried first, and a range past flash must lie wholly in RAM; otherwise the result is
// null. The 64-bit end keeps address + count from wrapping.
std::uint8_t* IspDevice::_memory(std::uint32_t address, std::uint32_t count) {
  const std::uint64_t end = static_cast<std::uint64_t>(address) + count;
  if (end <= kFlashSize) return &_flash[address];
  if (address >= kRamStart && end <= kRamStart + kRamSize) return &_ram[address - kRamStart];
  return nullptr;
}

std::uint32_t IspDevice::_startWrite(const std::vector<std::int64_t>& args) {
  const std::int64_t address = args[0];
  const std::int64_t count = args[1];
  if (address % 4 != 0) return _kDstAddrError;
  if (count <= 0 || count % 4 != 0) return _kCountError;
  // W never writes below kRamUserStart, and unlike E and C it needs no unlock.
  if (address < kRamUserStart || address + count > kRamStart + kRamSize) return _kDstAddrNotMapped;
  _address = static_cast<std::uint32_t>(address);
  _count = static_cast<std::uint32_t>(count);
  _done = 0;
  _block.clear();
  _blockLines = 0;
  _blockBad = false;
  _awaitChecksum = false;
  _phase = Phase::writeData;
  return _kSuccess;
}

void IspDevice::_keepBlock() {
  // Writes at _address + _done, then advances _done. Only blocks judged good reach here, so _done
  // never passes _count.
  std::copy(_block.begin(), _block.end(), _ram.begin() + (_address - kRamStart + _done));
  _done += static_cast<std::uint32_t>(_block.size());
}

void IspDevice::_writeLine(const std::string& line, std::string& out) {
  if (!_awaitChecksum) {
    // Data lines count toward silentAfterDataLines; once silent, the line is dropped without
    // touching the block.
    if (!_countDataLine()) return;
    std::vector<std::uint8_t> bytes;
    // A malformed line still counts toward the block's 20 lines but marks the block bad, so its
    // checksum gets RESEND.
    if (!simUuDecodeLine(line, bytes)) _blockBad = true;
    _block.insert(_block.end(), bytes.begin(), bytes.end());
    ++_blockLines;
    if (_done + _block.size() > _count) _blockBad = true;
    // The checksum is due after 20 lines or once the block reaches the remaining count. For a W of
    // 100 bytes, lines of 45, 45 and 10 are followed by the checksum.
    _awaitChecksum = _blockLines == _kLinesPerBlock || _done + _block.size() >= _count;
    return;
  }
  _pauseOnce(_faults.lateWriteChecksumMs, out);
  std::int64_t checksum = -1;
  // A non-numeric checksum, a bad block or a mismatched sum all lead to RESEND.
  const bool good = _parseNumber(line, checksum) && !_blockBad && static_cast<std::uint32_t>(checksum) == _sum(_block);
  // Script entries apply only to good blocks; bad blocks get RESEND without consuming one. A
  // scripted RESEND is counted but never garbled.
  if (good && !_faults.writeChecksumScript.empty()) {
    const std::string scripted = std::move(_faults.writeChecksumScript.front());
    _faults.writeChecksumScript.pop_front();
    if (scripted == "RESEND\r\n") ++_record.resendsSent;
    else _keepBlock();
    out += scripted;
  } else if (good && _faults.resendWriteChecksums > 0) {
    --_faults.resendWriteChecksums;
    _sendResend(out);
  } else if (good) {
    _keepBlock();
    // A lost answer still keeps the block, so the chip moves on while the host hears nothing.
    if (_faults.lostWriteChecksumAnswers > 0) {
      --_faults.lostWriteChecksumAnswers;
    } else {
      out += _faults.writeChecksumAnswer.empty() ? "OK\r\n" : _faults.writeChecksumAnswer;
    }
  } else {
    _sendResend(out);
  }
  // Every checksum line closes the block whatever the answer; after a RESEND the next lines
  // rebuild the same block from the unchanged _done.
  _block.clear();
  _blockLines = 0;
  _blockBad = false;
  _awaitChecksum = false;
  // The transfer ends only once every byte is kept.
  if (_done == _count) _phase = Phase::commands;
}

void IspDevice::_sendResend(std::string& out) {
  ++_record.resendsSent;
  if (_faults.garbledResends == 0) {
    out += "RESEND\r\n";
    return;
  }
  --_faults.garbledResends;
  out += "RES\x85ND\r\n";  // a bit lost on the line
}

std::uint32_t IspDevice::_startRead(const std::vector<std::int64_t>& args) {
  const std::int64_t address = args[0];
  const std::int64_t count = args[1];
  if (address < 0 || address % 4 != 0) return _kSrcAddrError;
  if (count <= 0 || count % 4 != 0) return _kCountError;
  // Values beyond 32 bits are refused before the casts, so they cannot wrap into a mapped range.
  if (address > UINT32_MAX || count > UINT32_MAX ||
      !_memory(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(count))) {
    return _kSrcAddrNotMapped;
  }
  _address = static_cast<std::uint32_t>(address);
  _count = static_cast<std::uint32_t>(count);
  _done = 0;
  _phase = Phase::readAnswer;
  return _kSuccess;
}

// Sends up to 900 bytes from _address + _done as lines of up to 45 bytes, then the checksum.
// _block remembers the bytes, so OK can advance _done by their count and RESEND can repeat them.
void IspDevice::_sendReadBlock(std::string& out) {
  const std::uint32_t size =
      std::min<std::uint32_t>(_count - _done, static_cast<std::uint32_t>(_kBytesPerLine * _kLinesPerBlock));
  const std::uint8_t* source = _memory(_address + _done, size);
  _block.assign(source, source + size);
  for (std::size_t at = 0; at < size; at += _kBytesPerLine) {
    // Falling silent mid-block stops at once, so neither the remaining lines nor the checksum are
    // sent.
    if (!_countDataLine()) return;
    std::string line = simUuEncodeLine(source + at, std::min<std::size_t>(_kBytesPerLine, size - at));
    if (_faults.shortReadLines > 0 && line.size() > 1) {
      --_faults.shortReadLines;
      // Drops the last four characters while the count character still claims them, so the decoder
      // finds the wrong length.
      line.resize(line.size() - 4);
    }
    out += line + "\r\n";
  }
  std::uint32_t checksum = _sum(_block);
  if (_faults.wrongReadChecksums > 0) {
    --_faults.wrongReadChecksums;
    // The wrong checksum is the true sum plus one.
    ++checksum;
  }
  out += _decimalLine(checksum);
}

void IspDevice::_readAnswer(const std::string& line, std::string& out) {
  // RESEND repeats the block from the same _done.
  if (line == "RESEND") {
    ++_record.resendsReceived;
    _sendReadBlock(out);
    return;
  }
  if (line != "OK") {  // not a transfer answer: the read is abandoned
    _phase = Phase::commands;
    _command(line, out);
    return;
  }
  // OK advances by the block just sent. With a count of 1000 the blocks are 900 and 100 bytes, and
  // the second OK ends the transfer.
  _done += static_cast<std::uint32_t>(_block.size());
  if (_done == _count) {
    _phase = Phase::commands;
    return;
  }
  _sendReadBlock(out);
}

}  // namespace qfsim
