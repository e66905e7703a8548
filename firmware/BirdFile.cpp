/*
 * Reads a firmware package whole, takes a six-byte header, inflates the rest with zlib and splits
 * the inflated body into typed blocks for the readers and editors below. Each BirdBlock holds a
 * data pointer into the one body buffer, so blocks are valid only while that buffer lives, and a
 * move or Swap must carry both together. Loading runs Load, LoadContents, DecompressData,
 * ScanBlocks and FindSerialNumberOffsets in that order; a failing step leaves its reason in
 * failure, which the path constructor throws with. The serial, decode and vector-checksum editors
 * rewrite firmware payloads in place in that buffer.
 */
#include "firmware/BirdFile.h"

#include <sys/stat.h>

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/aByteOrder.h"
#include "common/aError.h"
#include "common/aFile.h"
#include "console/Log.h"

namespace {

// A big-endian 32-bit signature followed by a big-endian 16-bit version.
constexpr uint32_t _header_size = 6;
// One byte holding type and flags, then a big-endian 32-bit length.
constexpr uint32_t _block_header_size = 5;
constexpr uint32_t _word_size = 4;
// Two big-endian words: the serial number's image address, then the descriptor serial text's
// address.
constexpr uint32_t _serial_offsets_size = 8;
constexpr uint32_t _serial_text_chars = 8;
// The serial text is UTF-16LE, two bytes per character, so 8 characters take 16 bytes.
constexpr uint32_t _serial_text_size = 2 * _serial_text_chars;
// A body that inflates to more than eight times its compressed size does not fit the buffer, and
// zlib's uncompress then fails instead of writing past it.
constexpr uint32_t _inflation_factor = 8;

// Only these block types begin with a 32-bit load address before their payload.
bool _is_image_block(uint8_t type) { return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE; }

// The fewest data bytes a block of the type must carry for its readers to stay inside it.
uint32_t _minimum_length(uint8_t type) {
  // Image blocks need their address word, the offsets block its two words and the descriptor its
  // whole fixed size; any other type may be empty.
  switch (type) {
    case BirdFile::BLOCK_LOADER:
    case BirdFile::BLOCK_FIRMWARE:
      return _word_size;
    case BirdFile::BLOCK_SERIAL_OFFSETS:
      return _serial_offsets_size;
    case BirdFile::BLOCK_DESCRIPTOR:
      return BirdFile::DESCRIPTOR_SIZE;
    default:
      return 0;
  }
}

// Valid only for image blocks, whose length ScanBlocks has checked to be at least the address
// word.
uint8_t* _payload(const BirdBlock& block) { return block.data + _word_size; }

// Cannot wrap for an image block, since ScanBlocks refused any whose length is under 4.
uint32_t _payload_length(const BirdBlock& block) { return block.length - _word_size; }

// True when n bytes at image address `at` lie inside the block's payload. 64-bit, so that an
// address near 2^32 cannot wrap around into a block.
bool _field_in_block(const BirdBlock& block, uint32_t at, uint32_t n) {
  // For address 0x1000 and a 0x100-byte payload, end is 0x1100: a 4-byte field at 0x10FC fits
  // (0x1100 <= 0x1100), one at 0x10FE does not.
  uint64_t start = block.address;
  uint64_t end = start + _payload_length(block);
  return start <= at && uint64_t{at} + n <= end;
}

}  // namespace

BirdFile::BirdFile() = default;

// A null path becomes an empty one, which stat rejects, so the constructor throws with the "is not
// found" reason.
BirdFile::BirdFile(const char* path_) : path(path_ ? path_ : "") {
  if (!Load()) throw BirdFileError(path + " " + failure);
}

// Members start in their default state and are then swapped, leaving other as a
// default-constructed object.
BirdFile::BirdFile(BirdFile&& other) noexcept { Swap(other); }

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  // The old contents of this object end in taken and are freed when it goes out of scope; moving
  // an object into itself swaps its contents out and back, leaving it as it was.
  BirdFile taken(std::move(other));
  Swap(taken);
  return *this;
}

BirdFile::~BirdFile() = default;

// body and blocks are swapped together; swapping the unique_ptr keeps the buffer at its address,
// so every block's data pointer stays valid in its new owner.
void BirdFile::Swap(BirdFile& other) noexcept {
  std::swap(path, other.path);
  std::swap(signature, other.signature);
  std::swap(version, other.version);
  std::swap(checksum, other.checksum);
  std::swap(blockCount, other.blockCount);
  std::swap(blocks, other.blocks);
  std::swap(hasSerialBlocks, other.hasSerialBlocks);
  std::swap(serialOffset, other.serialOffset);
  std::swap(descriptorOffset, other.descriptorOffset);
  std::swap(body, other.body);
  std::swap(bodySize, other.bodySize);
}

// Tries each check in turn and stops at the first that fails; an empty reason means the file
// passed all three. The size limit is shown in whole MiB by shifting out 20 bits.
bool BirdFile::IsReadableFile(const char* path, std::string* why) {
  struct stat info {};
  std::string reason;
  if (path == nullptr || ::stat(path, &info) != 0) {
    reason = "not found";
  } else if (!S_ISREG(info.st_mode)) {
    reason = "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > MAX_FILE_BYTES) {
    reason = "larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB";
  }
  if (why) *why = reason;
  return reason.empty();
}

// Every failing path sets failure before returning false; the log lines appear only while the
// DEBUG_BirdFile package is active.
bool BirdFile::Load() {
  Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  std::string why;
  if (!IsReadableFile(path.c_str(), &why)) {
    // The existence test only picks which log line to write; failure reads "is " plus the reason
    // either way.
    if (!aFile_Exists(path.c_str()))
      Log::log(Log::DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    else Log::log(Log::DEBUG_BirdFile, "BIRDFILE: BIRD file [%s] is %s\n", path.c_str(), why.c_str());
    failure = "is " + why;
    return false;
  }
  aFile* file = aFile_Open(path.c_str(), aFileModeRead);
  if (file == nullptr) {
    failure = std::string("cannot be opened: ") + std::strerror(errno);
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file, &size);
  if (err != aErrNone) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", static_cast<int>(err),
             path.c_str());
    aFile_Close(&file);
    failure = std::string("has no size: ") + aError_GetErrorText(err);
    return false;
  }
  // An empty file still gets a one-byte buffer so new[] never sees 0, and nothrow turns an
  // allocation failure into a reported reason instead of an exception.
  std::unique_ptr<uint8_t[]> contents(new (std::nothrow) uint8_t[size ? size : 1]);
  bool loaded = false;
  size_t got = 0;
  if (contents == nullptr) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(aErrMemory), path.c_str());
    failure = "cannot be read: no memory for it";
  } else if ((err = aFile_Read(file, contents.get(), size, &got)) != aErrNone) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), path.c_str());
    failure = std::string("cannot be read: ") + aError_GetErrorText(err);
  } else if (got < size) {
    failure = "was read short: " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), got,
             size);
  } else {
    loaded = LoadContents(contents.get(), size);
  }
  // Closed on every path once the open has succeeded, whether parsing ran or not.
  aFile_Close(&file);
  return loaded;
}

bool BirdFile::LoadContents(const uint8_t* bytes, size_t count) {
  // Signature and version are set only when at least one byte follows the header; a file of
  // exactly 6 bytes leaves them as they were.
  if (count > _header_size) {
    signature = aByteOrder_ReadBE32(bytes);
    version = aByteOrder_ReadBE16(bytes + 4);
  }
  size_t compressed = count > _header_size ? count - _header_size : 0;
  // With no bytes past the header the pointer lands on the end and zero bytes go to zlib, whose
  // refusal becomes the "has no body after its header" reason.
  if (!DecompressData(bytes + (count > _header_size ? _header_size : count), compressed)) {
    return false;
  }
  if (!ScanBlocks(body.get(), bodySize)) return false;
  // Records whether the offsets block exists, apart from whether its offsets could be read.
  hasSerialBlocks = FirstBlock(BLOCK_SERIAL_OFFSETS) != nullptr;
  // Its result is not checked: without an offsets block serialOffset and descriptorOffset keep the
  // values they had.
  FindSerialNumberOffsets();
  return true;
}

bool BirdFile::DecompressData(const uint8_t* bytes, size_t count) {
  // Cleared first, so a failed inflate leaves no earlier body behind.
  body.reset();
  bodySize = 0;
  // The body is inflated in one call into eight times the compressed size; a body that cannot
  // be offered that much room (over 4 GiB) is refused rather than wrapped to a smaller buffer.
  uint64_t room = uint64_t{count} * _inflation_factor;
  // Example: 600 MiB compressed gives 4800 MiB of room, over UINT32_MAX, so it is refused here.
  if (room > UINT32_MAX || count > UINT32_MAX) {
    failure = "has a body too large to inflate";
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  // An empty body still gets one byte, so new[] never sees 0.
  std::unique_ptr<uint8_t[]> inflated(new (std::nothrow) uint8_t[room ? room : 1]);
  if (inflated == nullptr) {
    failure = "has a body too large to inflate: no memory for it";
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  // Goes in as the room offered and comes back from uncompress as the bytes actually produced.
  uLongf length = static_cast<uLongf>(room);
  int result = uncompress(inflated.get(), &length, bytes, static_cast<uLong>(count));
  if (result != Z_OK) {
    failure = count == 0 ? "has no body after its header"
                         : std::string("has a body that does not inflate: ") + zError(result) + " (zlib " +
                               std::to_string(result) + ")";
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
    return false;
  }
  body = std::move(inflated);
  // Cannot truncate: length never exceeds room, which was checked to fit 32 bits.
  bodySize = static_cast<uint32_t>(length);
  return true;
}

// The body is a big-endian block count, the blocks one after another, then a big-endian checksum
// word; every block's data points straight into bytes.
bool BirdFile::ScanBlocks(uint8_t* bytes, uint32_t count) {
  blocks.clear();
  blockCount = 0;
  if (count < _word_size) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - body of %u bytes holds no block count\n", count);
    failure = "has a body of " + std::to_string(count) + " bytes, too short for its block count";
    return false;
  }
  // The reported count only gets compared at the end; the scan is driven by the bytes present.
  uint32_t reported = aByteOrder_ReadBE32(bytes);
  Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
  Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(Log::DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
  uint32_t position = _word_size;
  uint32_t remaining = count - _word_size;
  bool sound = true;
  // More than 4 bytes left means at least 5, enough for the block header read next; 4 or fewer are
  // taken as the checksum.
  while (sound && remaining > _word_size) {
    BirdBlock block;
    block.type = bytes[position] & BIRD_FILE_TYPE_MASK;
    // The flag bits are shifted down by 5 so flags holds them from bit 0.
    block.flags = static_cast<uint8_t>((bytes[position] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = aByteOrder_ReadBE32(bytes + position + 1);
    position += _block_header_size;
    remaining -= _block_header_size;
    block.data = bytes + position;
    // Compared with what is left after the header, so an accepted block ends inside the body: with
    // 100 bytes left before the header, 95 remain and a length of 96 is refused.
    if (block.length > remaining) {
      Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - block %u of %u bytes runs past the body (%u bytes left)\n",
               blockCount, block.length, remaining);
      failure = "has a block (number " + std::to_string(blockCount + 1) + ") that runs past the end of its body";
      sound = false;
    } else if (block.length < _minimum_length(block.type)) {
      Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - block %u of type %02X too short (%u bytes)\n", blockCount,
               block.type, block.length);
      failure = "has a block (number " + std::to_string(blockCount + 1) + ", type " + std::to_string(block.type) +
                ") too short for its fields: " + std::to_string(block.length) + " bytes";
      sound = false;
    } else {
      // Other block types keep BirdBlock's default address.
      if (_is_image_block(block.type)) block.address = aByteOrder_ReadBE32(block.data);
      Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
               static_cast<int>(block.length));
      if (block.type == BLOCK_DESCRIPTOR) {
        // Each 16-byte field is logged with %16.16s, which stops at 16 characters or at a NUL,
        // whichever comes first.
        for (uint32_t field = 0; field < DESCRIPTOR_SIZE; field += 16) {
          Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                   reinterpret_cast<const char*>(block.data + field));
        }
      }
      position += block.length;
      remaining -= block.length;
      ++blockCount;
      blocks.push_back(block);
    }
  }
  // One bad block discards every block found so far, so a failed scan leaves blocks empty and
  // blockCount 0.
  if (!sound) {
    blocks.clear();
    blockCount = 0;
    return false;
  }
  // What is left after the blocks should be exactly the checksum word. A body that ends before
  // it is a size mismatch like any other: logged, with the checksum taken as 0.
  int64_t left = int64_t{remaining} - _word_size;
  checksum = 0;
  // The loop ends only with 4 or fewer bytes left, so left is between -4 and 0: 4 left gives 0,
  // the checksum is read and nothing is logged; 2 left gives -2 and a checksum of 0.
  if (left >= 0) {
    checksum = aByteOrder_ReadBE32(bytes + position);
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
  }
  if (left != 0) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(left));
  }
  // A count that disagrees is only logged; the scan still succeeds.
  if (blockCount != reported) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             static_cast<int>(blockCount), static_cast<int>(reported));
  }
  return true;
}

// The first in file order; the pointer is into blocks and is invalidated by a later ScanBlocks.
const BirdBlock* BirdFile::FirstBlock(BLOCK_TYPE type) const {
  for (const BirdBlock& block : blocks) {
    if (block.type == type) return &block;
  }
  return nullptr;
}

bool BirdFile::FindSerialNumberOffsets() {
  // Without any blocks there is nothing to read, and serialOffset and descriptorOffset are left
  // untouched.
  const BirdBlock* offsets = blockCount ? FirstBlock(BLOCK_SERIAL_OFFSETS) : nullptr;
  if (offsets == nullptr || offsets->length < _serial_offsets_size) return false;
  serialOffset = aByteOrder_ReadBE32(offsets->data);
  descriptorOffset = aByteOrder_ReadBE32(offsets->data + _word_size);
  Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           static_cast<int>(serialOffset), static_cast<int>(descriptorOffset));
  return true;
}

// Copies of the blocks, but their data pointers still point into this object's body.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

std::string BirdFile::DescriptorField(uint32_t offset, uint32_t size) const {
  const BirdBlock* descriptor = FirstBlock(BLOCK_DESCRIPTOR);
  // Empty when there is no descriptor or the field would run past its end.
  if (descriptor == nullptr || descriptor->length < offset + size) return std::string();
  const char* field = reinterpret_cast<const char*>(descriptor->data + offset);
  // Up to the first NUL, never past the field: the text is not terminated in the file.
  return std::string(field, strnlen(field, size));
}

uint32_t BirdFile::GetBuild() const {
  // strtoul stops at the first non-digit, so an empty or non-numeric field gives 0.
  return static_cast<uint32_t>(strtoul(DescriptorField(0, 15).c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
  std::string text = DescriptorField(16, 15);
  // The text up to its first space; with no space, find gives npos and substr keeps all of it.
  return text.substr(0, text.find(' '));
}

uint32_t BirdFile::GetSerialNumber() const {
  // Eight hex characters: "0000ABCD" gives 0xABCD, a non-hex field gives 0.
  return static_cast<uint32_t>(strtoul(DescriptorField(32, 8).c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

bool BirdFile::ValidateModel(const char* name) const {
  if (name == nullptr || FirstBlock(BLOCK_DESCRIPTOR) == nullptr) return false;
  std::string model = DescriptorField(48, 16);
  // Trailing spaces are trimmed; an all-space field gives npos, plus 1 wraps to 0, and erase
  // empties it.
  model.erase(model.find_last_not_of(' ') + 1);
  // The whole name: a "QF-Core-E" file is no file for a "QF-Core" module.
  if (model != name) return false;
  Log::log(Log::DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", model.c_str(), name);
  return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  char text[_serial_text_chars + 1];
  // %08X always gives exactly 8 characters for a 32-bit value, which fits text with its NUL.
  snprintf(text, sizeof text, "%08X", serial);
  bool replaced = false;
  // Every firmware block is tried, since each field may lie in any of them.
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t* payload = _payload(block);
    if (serialOffset != 0) {
      if (_field_in_block(block, serialOffset, _word_size)) {
        // The offsets are image addresses; subtracting the block's load address gives the place in
        // its payload, so address 0x08000000 and offset 0x08000100 land at payload + 0x100.
        uint8_t* word = payload + (serialOffset - block.address);
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                 aByteOrder_ReadLE32(word), serial);
        // The serial word is little-endian in the image, unlike the big-endian file structure
        // around it.
        aByteOrder_WriteLE32(word, serial);
      }
      replaced = true;
    }
    if (descriptorOffset != 0 && _field_in_block(block, descriptorOffset, _serial_text_size)) {
      uint8_t* characters = payload + (descriptorOffset - block.address);
      // UTF-16LE: only the low byte of each character is written; the high byte stays.
      for (uint32_t i = 0; i < _serial_text_chars; ++i) {
        characters[2 * i] = static_cast<uint8_t>(text[i]);
      }
      replaced = true;
    }
  }
  return replaced;
}

// The four words are laid out big-endian as a 16-byte key, and each firmware payload is rewritten
// in place; it returns true whether or not any firmware block exists.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t words[4]) {
  uint8_t key[16];
  for (int w = 0; w < 4; ++w) {
    // For example words[0] = 0x01020304 puts 01 02 03 04 in key[0] to key[3].
    for (int b = 0; b < 4; ++b) key[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
  }
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t* payload = _payload(block);
    uint8_t previous = 0;
    for (uint32_t i = 0; i < _payload_length(block); ++i) {
      // Each result byte is also XORed into the next, so the chain runs through the block;
      // previous restarts at 0 and the key at key[0] for each block.
      previous = payload[i] = static_cast<uint8_t>(payload[i] ^ key[i % 16] ^ previous);
    }
  }
  return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  // Printed to standard output, not through Log, so it shows whatever packages are active.
  printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  for (const BirdBlock& block : blocks) {
    if (block.type != type) continue;
    std::string text;
    // The whole block is dumped from its first byte, the address word of an image block included.
    for (uint32_t i = 0; i < block.length; ++i) {
      // Each row holds 50 bytes: at the start of a row the text of the row before is printed and
      // cleared, which at i = 0 prints just a space.
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
        text.clear();
      }
      uint8_t byte = block.data[i];
      printf("%02X ", byte);
      // Bytes that isprint rejects are shown as a space so the text column keeps its width.
      text += isprint(byte) ? static_cast<char>(byte) : ' ';
    }
    printf(" %s\n", text.c_str());
  }
  printf("\n");
  return true;
}

// Searches every firmware block from the first byte of its data, address word included, and keeps
// scanning after a hit so every match offset gets logged.
bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const {
  Log::log(Log::DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || pattern == nullptr || count == 0) continue;
    // A match ending on the block's last byte is not tried; a pattern longer than the block
    // is never compared at all.
    for (uint64_t i = 0; i + count < block.length; ++i) {
      if (memcmp(block.data + i, pattern, count) == 0) {
        Log::log(Log::DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
        found = true;
      }
    }
  }
  Log::log(Log::DEBUG_BirdFile, "\n");
  return found;
}

// Works only on firmware blocks loaded at address 0 whose payload holds at least eight
// little-endian words.
bool BirdFile::ReplaceVectorChecksum() {
  constexpr uint32_t vector_words = 8;
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || block.address != 0) continue;
    if (_payload_length(block) < vector_words * _word_size) continue;
    uint8_t* table = _payload(block);
    uint32_t sum = 0;
    for (uint32_t word : {0u, 1u, 2u, 3u, 4u, 6u}) sum += aByteOrder_ReadLE32(table + _word_size * word);
    // The two's complement of the sum of words 0 to 4 and 6, so those six words plus word 7 add to
    // 0 modulo 2^32; a sum of 0x10 gives 0xFFFFFFF0. Word 5 plays no part.
    uint32_t balance = ~sum + 1;
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
             aByteOrder_ReadLE32(table + _word_size * 7), balance);
    aByteOrder_WriteLE32(table + _word_size * 7, balance);
  }
  return true;
}

// Checks only what the header shows, without inflating anything: the file must pass
// IsReadableFile, carry the expected signature and have two non-zero version bytes.
bool BirdFile::VerifyFile(const char* path) {
  if (!IsReadableFile(path, nullptr)) return false;
  aFile* file = aFile_Open(path, aFileModeRead);
  if (file == nullptr) {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path ? path : "");
    return false;
  }
  uint8_t header[_header_size];
  size_t got = 0;
  // A read error is not checked on its own: it leaves got short of 6, and the result is false.
  aFile_Read(file, header, sizeof header, &got);
  aFile_Close(&file);
  return got == _header_size && aByteOrder_ReadBE32(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}
