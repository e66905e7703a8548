#include "common/aTransports.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/aPacket.h"
#include "platform/qfusb_driver.h"

namespace {

constexpr uint16_t sUSB_STREAM_CHECK = 0xDEAD;

// How long a write that was cut inside a frame goes on with that frame's rest: longer than a
// module's busy spells (erasing flash, it may refuse its endpoint for a few seconds).
constexpr uint32_t sCUT_FRAME_PATIENCE_MS = 5000;

// Everything written to a USB stream is link frames, [address][length][data], back to back: a
// write that cannot go whole is cut only between frames, so that the module never takes the
// next frame's bytes for the rest of one it had begun.
struct sUSBStream {
  uint32_t serialNumber = 0;
  qfusb_device* device = nullptr;
  uint16_t check = 0;
  // Writes are serialised (the link's writer and callers may both write): the rest of a cut
  // frame goes before anything else.
  std::mutex writing;
  char owed[aPACKET_MAX_FRAME] = {};  // what the module still lacks of a frame begun earlier
  size_t owedLength = 0;
};

sUSBStream* sRecord(void* ref) {
  sUSBStream* record = static_cast<sUSBStream*>(ref);
  return record && record->check == sUSB_STREAM_CHECK ? record : nullptr;
}

aErr sUSBStreamGet(char* byte, void* ref) {
  sUSBStream* record = sRecord(ref);
  return record ? qfusb_get_from_device(record->device, byte) : aErrParam;
}

// The end of the frame that the byte at `offset` of the buffer lies in, or `offset` itself when
// a frame begins there (the buffer holds whole frames from its start; a frame's length byte that
// points past the buffer's end is taken to end with the buffer).
size_t sEndOfCutFrame(const char* data, size_t length, size_t offset) {
  size_t begin = 0;
  while (begin < offset) {
    const size_t size = begin + 1 < length ? uint8_t(data[begin + 1]) : 0;
    const size_t end = std::min(length, begin + aPACKET_HEADER + size);
    if (offset < end) return end;
    begin = end;
  }
  return offset;
}

// Sends what the module lacks of a cut frame, patiently or with an ordinary write; aErrNone once
// nothing is owed.
aErr sPayOwed(sUSBStream* record, bool patiently) {
  size_t sent = 0;
  const aErr result =
      patiently ? qfusb_write_patiently(record->device, record->owed, record->owedLength, sCUT_FRAME_PATIENCE_MS, &sent)
                : qfusb_write_counted(record->device, record->owed, record->owedLength, &sent);
  record->owedLength -= sent;
  std::memmove(record->owed, record->owed + sent, record->owedLength);
  if (record->owedLength == 0) return aErrNone;
  return result == aErrNone ? aErrWrite : result;
}

aErr sUSBStreamWrite(const char* data, size_t length, void* ref) {
  sUSBStream* record = sRecord(ref);
  if (!record) return aErrParam;
  std::lock_guard hold(record->writing);
  // A frame cut by an earlier write and not finished then: its rest goes first, or nothing does
  // (these frames are dropped whole).
  if (record->owedLength > 0) {
    const aErr owed = sPayOwed(record, false);
    if (owed != aErrNone) return owed;
  }
  size_t sent = 0;
  const aErr result = qfusb_write_counted(record->device, data, length, &sent);
  if (sent >= length || !data) return result;
  // The write was cut. What follows the frame it cut is dropped; that frame is finished.
  const size_t end = sEndOfCutFrame(data, length, sent);
  record->owedLength = std::min(end - sent, sizeof record->owed);
  std::memcpy(record->owed, data + sent, record->owedLength);
  if (record->owedLength > 0) sPayOwed(record, true);
  return result;
}

aErr sUSBStreamPut(const char* byte, void* ref) { return sUSBStreamWrite(byte, 1, ref); }

aErr sUSBStreamWait(uint32_t timeoutMs, void* ref) {
  sUSBStream* record = sRecord(ref);
  return record ? qfusb_wait_for_input(record->device, timeoutMs) : aErrParam;
}

aErr sUSBStreamWaitUnlessWoken(uint32_t timeoutMs, int wakeDescriptor, void* ref) {
  sUSBStream* record = sRecord(ref);
  return record ? qfusb_wait_for_input_unless_woken(record->device, timeoutMs, wakeDescriptor) : aErrParam;
}

// Closes and frees the device and the record. A failing close is reported, but the record goes
// all the same: the stream that owned it is gone, and nobody else could free it.
aErr sUSBStreamDelete(void* ref) {
  sUSBStream* record = sRecord(ref);
  if (!record) return aErrParam;
  aErr result = qfusb_close_quillfern_device(record->device);
  qfusb_destroy(&record->device);
  record->check = 0;
  delete record;
  return result;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
  if (!stream || serialNumber == 0) return aErrParam;
  *stream = nullptr;
  // The kernel driver's node decides the mode; with it, libusb is never touched.
  bool kernel = qfusb_is_kernel_driver_installed(serialNumber);
  sUSBStream* record = new (std::nothrow) sUSBStream;
  if (!record) return aErrMemory;
  record->serialNumber = serialNumber;
  record->check = sUSB_STREAM_CHECK;
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", serialNumber);
  record->device = qfusb_create_usb(kernel ? QFUSB_MODE_KERNEL : QFUSB_MODE_LIBUSB);
  aErr result = record->device ? qfusb_open_quillfern_device(record->device, serial) : aErrResource;
  aStream* made = nullptr;
  if (result == aErrNone) {
    made = aStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, record);
    if (!made) result = aErrMemory;
  }
  if (result != aErrNone) {
    if (record->device) qfusb_destroy(&record->device);
    delete record;
    return result;
  }
  aStream_SetWaitProc(made, sUSBStreamWait);
  aStream_SetWakeableWaitProc(made, sUSBStreamWaitUnlessWoken);  // without it, a stop waits out the wait
  *stream = made;
  return aErrNone;
}
