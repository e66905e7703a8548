// Feeds arbitrary stream bytes into packet assembly, the way a link reader does (reset after an
// error or a complete frame; its data byte by byte or at once) or the way a framing writer does
// (refused bytes skipped, the packet kept), and checks that the record stays consistent and that
// every complete packet's wire frame assembles again into the same packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/aPacket.h"

namespace {

void sRequire(bool condition) {
  if (!condition) std::abort();
}

void sRequireConsistent(const aPacket* packet) {
  sRequire(aVALIDPACKET(packet));
  sRequire(packet->dataSize <= aPACKET_MAX_DATA);
  sRequire(packet->fillCount <= packet->dataSize + aPACKET_HEADER);
}

void sRequireRoundTrip(const aPacket* packet) {
  uint8_t frame[aPACKET_MAX_FRAME];
  size_t length = 0;
  sRequire(aPacket_GetBytes(packet, frame, sizeof frame, &length) == aErrNone);
  aPacket* again = aPacket_Create();
  sRequire(again != nullptr);
  for (size_t i = 0; i < length; ++i) sRequire(aPacket_AddByte(again, frame[i]) == aErrNone);
  sRequire(aPacket_IsComplete(again));
  sRequire(again->address == packet->address && again->dataSize == packet->dataSize);
  sRequire(std::memcmp(again->data, packet->data, packet->dataSize) == 0);
  aPacket_Destroy(&again);
}

// Data bytes at once, as many as the packet lacks or, when the first of them is odd, one more
// (which must be refused whole). The bytes taken, 0 when refused.
size_t sAddDataAtOnce(aPacket* packet, const uint8_t* bytes, size_t available, aErr* result) {
  const size_t missing = aPacket_DataBytesLacking(packet);
  const size_t count = std::min(available, missing + (bytes[0] & 1));
  *result = aPacket_AddDataBytes(packet, bytes, count);
  sRequire(*result == (count <= missing ? aErrNone : aErrOverrun));
  return *result == aErrNone ? count : 0;
}

bool sLacksDataOnly(const aPacket* packet) { return aPacket_DataBytesLacking(packet) > 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool resetAfterError = data[0] & 1;
  const bool dataAtOnce = data[0] & 2;
  aPacket* packet = aPacket_Create();
  if (!packet) return 0;
  for (size_t i = 1; i < size; ++i) {
    aErr result = aErrNone;
    if (dataAtOnce && sLacksDataOnly(packet)) {
      const size_t taken = sAddDataAtOnce(packet, data + i, size - i, &result);
      if (taken > 0) i += taken - 1;
    } else {
      result = aPacket_AddByte(packet, data[i]);
    }
    sRequireConsistent(packet);
    if (result != aErrNone && resetAfterError) {
      aPacket_Reset(packet);
    } else if (aPacket_IsComplete(packet)) {
      sRequireRoundTrip(packet);
      if (resetAfterError || (data[i] & 0x80)) aPacket_Reset(packet);
    }
  }
  aPacket_Destroy(&packet);
  return 0;
}
