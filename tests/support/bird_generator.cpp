/*
 * Builds bird files byte by byte for tests. Blocks of type, flags and data are encoded into a body
 * that starts with a block count and ends with a byte sum. That body is zlib-compressed, and the
 * signature and a two-byte version go in front. buildBlocks turns a Build description into seeded
 * loader and firmware pieces plus serial-offsets, descriptor and optional jump-address blocks, so
 * equal inputs give equal bytes. makeBroken and makeInflationEdge change one stage of this chain
 * to make files a reader must refuse, or files at a chosen compression ratio; scramble and
 * lpcImage prepare image bytes.
 */
#include "support/bird_generator.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace qftest::bird {
namespace {

void _append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes _padded(const std::string& text, size_t width) {
  // The field is space-filled and has no terminator; "12345" in a 16-byte field gives five digits
  // then eleven spaces, and longer text is cut at the width.
  Bytes field(width, ' ');
  for (size_t i = 0; i < text.size() && i < width; ++i) field[i] = static_cast<uint8_t>(text[i]);
  return field;
}

// Unlike imageBlock, the data carries no address prefix, so a short length makes a block smaller
// than its type's fixed part.
Block _raw(Type type, size_t length, uint32_t seed) { return Block{type, 0, randomBytes(length, seed), {}}; }

// The valid two-block skeleton that each broken variant changes in one place.
std::vector<Block> _small_build(uint32_t seed) {
  Build small;
  // A 32-byte loader and 512-byte firmware, each as one block, keep the compressed file small.
  small.loaderSize = 32;
  small.firmwareSize = 512;
  small.pieces = 1;
  small.seed = seed;
  return buildBlocks(small);
}

Bytes _file(const std::vector<Block>& blocks, std::optional<uint32_t> count = {}, const Bytes& trailing = {}) {
  // With no count and no trailing bytes, the body reports its real block count and ends at the
  // checksum.
  return wrap(compress(encodeBody(blocks, count, trailing)));
}

}  // namespace

Bytes be32(uint32_t value) {
  // Most significant byte first: 0x0012ABCD gives 00 12 AB CD.
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

Bytes randomBytes(size_t count, uint32_t seed) {
  // The same seed always yields the same bytes; each byte is the low eight bits of one draw.
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

Block imageBlock(Type type, uint32_t address, const Bytes& payload, uint8_t flags) {
  // The data begins with the big-endian address, and the payload follows it.
  Block block{type, flags, be32(address), {}};
  _append(block.data, payload);
  return block;
}

Block serialOffsetsBlock(uint32_t serialOffset, uint32_t descriptorOffset) {
  Block block{SERIAL_OFFSETS, 0, be32(serialOffset), {}};
  _append(block.data, be32(descriptorOffset));
  return block;
}

Block descriptorBlock(const std::string& build, const std::string& version, const std::string& serial,
                      const std::string& model) {
  // Five fields of 16, 16, 8, 8 and 16 bytes give 64 bytes; the fourth is left blank.
  Block block{DESCRIPTOR, 0, _padded(build, 16), {}};
  _append(block.data, _padded(version, 16));
  _append(block.data, _padded(serial, 8));
  _append(block.data, _padded("", 8));
  _append(block.data, _padded(model, 16));
  return block;
}

Block jumpAddressBlock(uint32_t address) { return Block{JUMP_ADDRESS, 0, be32(address), {}}; }

Bytes encodeBody(const std::vector<Block>& blocks, std::optional<uint32_t> reportedCount, const Bytes& trailing) {
  Bytes body = be32(reportedCount.value_or(static_cast<uint32_t>(blocks.size())));
  for (const Block& block : blocks) {
    // Type keeps its low five bits and flags fill the top three; flag bits above the third are
    // dropped by the byte cast.
    body.push_back(static_cast<uint8_t>((block.type & 0x1F) | (block.flags << 5)));
    // A set claimedLength is written in place of the real size, which is how a block can claim
    // bytes it does not have.
    _append(body, be32(block.claimedLength.value_or(static_cast<uint32_t>(block.data.size()))));
    _append(body, block.data);
  }
  uint32_t sum = 0;
  // The sum covers the count word and every block byte, wrapping modulo 2^32.
  for (uint8_t byte : body) sum += byte;
  _append(body, be32(sum));
  // Trailing bytes come after the checksum and are not part of the sum.
  _append(body, trailing);
  return body;
}

Bytes compress(const Bytes& body, int level) {
  // compressBound gives the worst-case output size; compress2 lowers size to the real length, and
  // the buffer is cut to it.
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, body.data(), static_cast<uLong>(body.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

Bytes wrap(const Bytes& compressedBody, uint16_t version, const std::string& signature) {
  // No length field: signature, high then low version byte, then the stream to the end of the
  // file.
  Bytes file(signature.begin(), signature.end());
  file.push_back(static_cast<uint8_t>(version >> 8));
  file.push_back(static_cast<uint8_t>(version));
  _append(file, compressedBody);
  return file;
}

namespace {

// The image cut into `pieces` blocks at consecutive addresses (at least one, none for an empty
// image).
void _addPieces(std::vector<Block>& blocks, Type type, uint32_t address, const Bytes& image, int count) {
  const size_t pieces = count > 0 ? static_cast<size_t>(count) : 1;
  // Rounding up keeps the piece count at or below count: 512 bytes in 3 pieces gives 171-byte
  // pieces at offsets 0, 171 and 342, the last one 170 bytes.
  const size_t pieceSize = (image.size() + pieces - 1) / pieces;
  for (size_t start = 0; start < image.size(); start += pieceSize) {
    const size_t end = std::min(image.size(), start + pieceSize);
    const Bytes piece(image.begin() + static_cast<long>(start), image.begin() + static_cast<long>(end));
    blocks.push_back(imageBlock(type, address + static_cast<uint32_t>(start), piece));
  }
}

}  // namespace

std::vector<Block> buildBlocks(const Build& build) {
  std::vector<Block> blocks;
  _addPieces(blocks, LOADER, build.loaderAddress, randomBytes(build.loaderSize, build.seed), build.loaderPieces);
  // seed + 1 keeps the firmware bytes from repeating the loader's.
  _addPieces(blocks, FIRMWARE, build.firmwareAddress, randomBytes(build.firmwareSize, build.seed + 1), build.pieces);
  blocks.push_back(serialOffsetsBlock(build.serialOffset, build.descriptorOffset));
  char serial[9];
  // Eight upper-case hex digits plus the terminator need nine bytes.
  snprintf(serial, sizeof serial, "%08X", build.serial);
  blocks.push_back(descriptorBlock(std::to_string(build.build), build.version, serial, build.model));
  if (build.jumpAddress) blocks.push_back(jumpAddressBlock(*build.jumpAddress));
  return blocks;
}

Bytes makeBirdFile(const Build& build) { return _file(buildBlocks(build)); }

const std::vector<BrokenCase>& brokenCases() {
  // The last field is true only for the three cases whose damage lies in the count word or the
  // checksum.
  static const std::vector<BrokenCase> cases = {
      {Broken::BlockPastBody, "block_past_body", false},
      {Broken::ShortLoader, "short_loader", false},
      {Broken::ShortFirmware, "short_firmware", false},
      {Broken::ShortDescriptor, "short_descriptor", false},
      {Broken::ShortSerialOffsets, "short_serial_offsets", false},
      {Broken::NoCountWord, "no_count_word", false},
      {Broken::BadStream, "bad_stream", false},
      {Broken::TruncatedStream, "truncated_stream", false},
      {Broken::EmptyBody, "empty_body", false},
      {Broken::InflatesTooFar, "inflates_too_far", false},
      {Broken::TrailingBytes, "trailing_bytes", false},
      {Broken::CountMismatch, "count_mismatch", true},
      {Broken::NoChecksum, "no_checksum", true},
      {Broken::ShortChecksum, "short_checksum", true},
  };
  return cases;
}

Bytes makeBroken(Broken kind, uint32_t seed) {
  std::vector<Block> blocks = _small_build(seed);
  switch (kind) {
    case Broken::BlockPastBody:
      // The last block claims five bytes more than the body holds.
      blocks.back().claimedLength = static_cast<uint32_t>(blocks.back().data.size() + 5);
      return _file(blocks);
    case Broken::ShortLoader:
      blocks.insert(blocks.begin(), _raw(LOADER, 3, seed));
      return _file(blocks);
    case Broken::ShortFirmware:
      blocks.push_back(_raw(FIRMWARE, 3, seed));
      return _file(blocks);
    case Broken::ShortDescriptor:
      // 63 and 7 bytes are one short of the 64-byte descriptor and 8-byte serial offsets this
      // generator writes; the 3-byte loader cannot hold its 4-byte address.
      blocks.push_back(_raw(DESCRIPTOR, 63, seed));
      return _file(blocks);
    case Broken::ShortSerialOffsets:
      blocks.push_back(_raw(SERIAL_OFFSETS, 7, seed));
      return _file(blocks);
    case Broken::NoChecksum:
    case Broken::ShortChecksum: {
      Bytes body = encodeBody(blocks);
      // The checksum is the final four bytes, so dropping 4 removes it and dropping 2 leaves half
      // of it.
      body.resize(body.size() - (kind == Broken::NoChecksum ? 4 : 2));
      return wrap(compress(body));
    }
    case Broken::NoCountWord:
      // Three bytes are too few for even the 4-byte count word.
      return wrap(compress(Bytes{0, 0, 0}));
    case Broken::BadStream: {
      Bytes stream = compress(encodeBody(blocks));
      // Flipping the first stream byte damages the zlib header.
      stream[0] ^= 0xFF;
      return wrap(stream);
    }
    case Broken::TruncatedStream: {
      Bytes stream = compress(encodeBody(blocks));
      stream.resize(stream.size() / 2);
      return wrap(stream);
    }
    case Broken::EmptyBody:
      return wrap({});
    case Broken::InflatesTooFar:
      // 64 KiB of zeros compresses to very little, so the body is far larger than its stream.
      blocks.push_back(Block{3, 0, Bytes(64 * 1024, 0), {}});
      return _file(blocks);
    case Broken::CountMismatch:
      // The count word reports one block more than the body holds.
      return _file(blocks, static_cast<uint32_t>(blocks.size() + 1));
    case Broken::TrailingBytes:
      return _file(blocks, {}, Bytes{0xAA, 0x55});
  }
  // Reached only for a value outside the enumerators.
  throw std::invalid_argument("unknown broken kind");
}

Bytes makeInflationEdge(int excess) {
  // Grow a run of zeros behind some random bytes: the body grows by one byte per step while its
  // compressed size grows only now and then, so body - 8 * compressed passes every value.
  const Bytes noise = randomBytes(200, 7);
  for (size_t zeros = 0; zeros < 200000; ++zeros) {
    Block filler{3, 0, noise, {}};
    filler.data.resize(noise.size() + zeros, 0);
    Bytes body = encodeBody({filler});
    Bytes stream = compress(body);
    // The stream compared is the bare zlib output, without the signature and version; a negative
    // excess asks for a body below eight times the stream.
    if (static_cast<long>(body.size()) == 8 * static_cast<long>(stream.size()) + excess) {
      return wrap(stream);
    }
  }
  throw std::runtime_error("no body of that inflation found");
}

Bytes scramble(const Bytes& plain, const uint32_t words[4]) {
  uint8_t key[16];
  // Each word gives four key bytes, most significant first.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
  Bytes scrambled(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    // Each byte is mixed with the key byte at i mod 16 and with the previous plain byte, 0 for the
    // first. Undoing it must run in order, since byte i needs plain byte i - 1.
    scrambled[i] = static_cast<uint8_t>(plain[i] ^ key[i % 16] ^ (i ? plain[i - 1] : 0));
  }
  return scrambled;
}

Bytes lpcImage(size_t count, uint32_t seed) {
  constexpr size_t kVectorWords = 8;
  constexpr size_t kCheckWord = 7;  // the vector table's checksum word (0x1C)
  // The image is at least the 32-byte table of eight words, even for a smaller count.
  Bytes image = randomBytes(std::max(count, kVectorWords * 4), seed);
  const auto word = [&](size_t i) {
    // Words are read least significant byte first.
    return uint32_t(image[4 * i]) | uint32_t(image[4 * i + 1]) << 8 | uint32_t(image[4 * i + 2]) << 16 |
           uint32_t(image[4 * i + 3]) << 24;
  };
  uint32_t others = 0;
  for (size_t i = 0; i < kVectorWords; ++i) {
    if (i != kCheckWord) others += word(i);
  }
  // Setting word 7 to minus the sum of the other seven makes all eight sum to zero modulo 2^32.
  const uint32_t check = 0u - others;
  for (size_t b = 0; b < 4; ++b) image[4 * kCheckWord + b] = static_cast<uint8_t>(check >> (8 * b));
  return image;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked once after the write, so a failed open or a failed write both
  // throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace qftest::bird
