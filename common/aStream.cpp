/*
 * Byte streams over caller-supplied get, put, write and delete procedures that share one opaque
 * ref. Every read goes through sNextByte, which serves bytes from a push-back ring first, then a
 * failure held back by aStream_ReadSome, then the transport. A multi-byte read that meets
 * aErrNotReady returns what it collected to the ring, so a retry sees the same bytes in the same
 * order. Waits go to an installed wait procedure; a wakeable wait also gets an eventfd that
 * aStream_Wake signals to end it early. File streams use an aFile as the ref, closed by the
 * stream's delete procedure.
 */
#include "common/aStream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/aFile.h"
#include "common/aTime.h"

namespace {

// Stored in check while the record is live; aStream_Destroy clears it before freeing.
constexpr uint16_t aSTREAMCHECK = 0x4321;

// Reads of up to this many bytes collect them on the stack; longer ones allocate.
constexpr size_t sLocalReadRoom = 256;

}  // namespace

// The push-back ring is pushBack with pushBackCapacity slots. pushBackCount bytes wait from
// pushBackReadIndex up to pushBackWriteIndex, with both indexes wrapping modulo the capacity.
struct aStream {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc deleteProc;
  void* ref;
  char* pushBack;
  unsigned pushBackCount;
  size_t pushBackCapacity;
  size_t pushBackReadIndex;
  size_t pushBackWriteIndex;
  aStreamWaitProc wait;
  aStreamWakeableWaitProc wakeableWait;
  int wakeDescriptor;  // an eventfd while wakeableWait is installed, else -1
  bool waitBeforeRead;
  bool magicRefusals;  // packets from cmdMAGIC are refusals by a link sharing server
  aErr heldFailure;    // what get reported after aStream_ReadSome had taken bytes: the next read's
  uint16_t check;
};

namespace {

bool aVALIDSTREAM(const aStream* stream) { return stream && stream->check == aSTREAMCHECK; }

// Makes room in the ring for extra more bytes, which never holds more than capacity - 1: grows
// it in steps of aSTREAMBUFCHUNK, the waiting bytes moved to the start in delivery order.
bool sReservePushBack(aStream* stream, size_t extra) {
  // The +1 is the slot the ring keeps free. Example: 5 waiting plus 3 more give needed 9, so the
  // capacity grows by whole chunks until it is at least 9.
  const size_t needed = stream->pushBackCount + extra + 1;
  // With no buffer yet (capacity 0) this always allocates.
  if (stream->pushBack && needed <= stream->pushBackCapacity) return true;
  size_t capacity = stream->pushBackCapacity;
  while (capacity < needed) capacity += aSTREAMBUFCHUNK;
  char* storage = static_cast<char*>(std::malloc(capacity));
  if (!storage) return false;
  // Unwraps the ring into the new buffer: with capacity 8, read index 6 and 4 bytes waiting, old
  // slots 6, 7, 0 and 1 become slots 0 to 3.
  for (size_t i = 0; i < stream->pushBackCount; ++i) {
    storage[i] = stream->pushBack[(stream->pushBackReadIndex + i) % stream->pushBackCapacity];
  }
  std::free(stream->pushBack);
  stream->pushBack = storage;
  stream->pushBackCapacity = capacity;
  stream->pushBackReadIndex = 0;
  stream->pushBackWriteIndex = stream->pushBackCount;
  return true;
}

// Hands length bytes back to the stream; they are delivered after those already waiting.
aErr sPushBack(aStream* stream, const char* bytes, size_t length) {
  // An empty hand-back allocates nothing.
  if (length == 0) return aErrNone;
  if (!sReservePushBack(stream, length)) return aErrResource;
  for (size_t i = 0; i < length; ++i) {
    stream->pushBack[stream->pushBackWriteIndex] = bytes[i];
    stream->pushBackWriteIndex = (stream->pushBackWriteIndex + 1) % stream->pushBackCapacity;
  }
  stream->pushBackCount += static_cast<unsigned>(length);
  return aErrNone;
}

bool sTakePushedBack(aStream* stream, char* byte) {
  if (stream->pushBackCount == 0) return false;
  *byte = stream->pushBack[stream->pushBackReadIndex];
  stream->pushBackReadIndex = (stream->pushBackReadIndex + 1) % stream->pushBackCapacity;
  --stream->pushBackCount;
  return true;
}

// The next byte: pushed back first, then a failure held back by aStream_ReadSome, then from the
// transport.
aErr sNextByte(aStream* stream, char* byte) {
  if (sTakePushedBack(stream, byte)) return aErrNone;
  // std::exchange reports the held failure once and clears it, so the following read goes back to
  // the transport.
  if (stream->heldFailure != aErrNone) return std::exchange(stream->heldFailure, aErrNone);
  return stream->get(byte, stream->ref);
}

// Working memory of a read: on the stack when small, else on the heap.
class sScratch {
 public:
  // Above 256 bytes the memory comes from the heap; if that allocation fails, bytes() is null,
  // which each reader turns into aErrResource.
  explicit sScratch(size_t size)
      : heap_(size > sLocalReadRoom ? new (std::nothrow) char[size] : nullptr),
        bytes_(size > sLocalReadRoom ? heap_.get() : local_) {}
  char* bytes() const { return bytes_; }

 private:
  std::unique_ptr<char[]> heap_;
  char local_[sLocalReadRoom];
  char* bytes_;
};

}  // namespace

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc deleteProc,
                        void* ref) {
  // calloc leaves every procedure null, the ring empty and both flags off. The wake descriptor is
  // set to -1 explicitly because 0 is a valid descriptor.
  auto* stream = static_cast<aStream*>(std::calloc(1, sizeof(aStream)));
  if (!stream) return nullptr;
  stream->get = get;
  stream->put = put;
  stream->write = write;
  stream->deleteProc = deleteProc;
  stream->ref = ref;
  stream->wakeDescriptor = -1;
  stream->check = aSTREAMCHECK;
  return stream;
}

aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc wait) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  stream->wait = wait;
  return aErrNone;
}

aErr aStream_SetWakeableWaitProc(aStream* stream, aStreamWakeableWaitProc wait) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  // The eventfd is made once and reused by later calls. It is non-blocking, so aStream_Wake and
  // aStream_TakeWake never block on it.
  if (stream->wakeDescriptor < 0) stream->wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stream->wakeDescriptor < 0) return aErrResource;
  stream->wakeableWait = wait;
  return aErrNone;
}

aErr aStream_WaitReadableUnlessWoken(aStream* stream, uint32_t timeoutMs) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  // Bytes already waiting, or a held failure, make the next read ready now, and
  // aStream_WaitReadable returns at once for them.
  if (!stream->wakeableWait || stream->pushBackCount > 0 || stream->heldFailure != aErrNone)
    return aStream_WaitReadable(stream, timeoutMs);
  return stream->wakeableWait(timeoutMs, stream->wakeDescriptor, stream->ref);
}

aErr aStream_Wake(aStream* stream) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  if (stream->wakeDescriptor < 0) return aErrNone;
  const uint64_t one = 1;
  // EAGAIN means the eventfd counter is full, so a wake is already pending; that still counts as
  // success.
  return write(stream->wakeDescriptor, &one, sizeof one) == sizeof one || errno == EAGAIN ? aErrNone : aErrIO;
}

int aStream_GetWakeDescriptor(const aStream* stream) {
  return aVALIDSTREAM(stream) && stream->wakeableWait ? stream->wakeDescriptor : -1;
}

void aStream_TakeWake(int wakeDescriptor) {
  uint64_t count = 0;
  // Reading an eventfd returns its count and resets it to zero, so one read clears any number of
  // wakes.
  if (read(wakeDescriptor, &count, sizeof count) < 0) return;  // taken already: nothing to clear
}

aErr aStream_SetWaitBeforeRead(aStream* stream, bool on) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  stream->waitBeforeRead = on;
  return aErrNone;
}

// The flag counts only once a wait procedure is installed.
bool aStream_WaitsBeforeRead(const aStream* stream) {
  return aVALIDSTREAM(stream) && stream->wait && stream->waitBeforeRead;
}

aErr aStream_SetCarriesMagicRefusals(aStream* stream, bool on) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  stream->magicRefusals = on;
  return aErrNone;
}

bool aStream_CarriesMagicRefusals(const aStream* stream) { return aVALIDSTREAM(stream) && stream->magicRefusals; }

aErr aStream_WaitReadable(aStream* stream, uint32_t timeoutMs) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  if (stream->pushBackCount > 0 || stream->heldFailure != aErrNone) return aErrNone;
  if (stream->wait) return stream->wait(timeoutMs, stream->ref);
  // Without a wait procedure, readiness cannot be known: this pauses for up to
  // aSTREAM_POLL_PAUSE_MS and leaves the read to find out.
  aTime_MSSleep(std::min(timeoutMs, aSTREAM_POLL_PAUSE_MS));
  return aErrNone;
}

aErr aStream_Read(aStream* stream, char* buffer, size_t length) {
  if (!aVALIDSTREAM(stream) || !buffer) return aErrParam;
  if (!stream->get) return aErrMode;
  if (length == 0) return aErrNone;
  // One byte, the reader's every read: nothing to collect, nothing to hand back.
  if (length == 1) return sNextByte(stream, buffer);
  sScratch scratch(length);
  char* bytes = scratch.bytes();
  if (!bytes) return aErrResource;
  for (size_t count = 0; count < length; ++count) {
    const aErr err = sNextByte(stream, &bytes[count]);
    if (err == aErrNone) continue;
    // Example: a 4-byte read gets 2 bytes and then aErrNotReady. Those 2 go into the ring, which
    // sNextByte had emptied before asking the transport, so the retry starts with them.
    if (err == aErrNotReady) {
      const aErr pushed = sPushBack(stream, bytes, count);
      return pushed == aErrNone ? aErrNotReady : pushed;
    }
    // On end of file the bytes read so far reach the caller, though their count is not reported;
    // any other failure leaves buffer untouched.
    if (err == aErrEOF) std::memcpy(buffer, bytes, count);
    return err;
  }
  std::memcpy(buffer, bytes, length);
  return aErrNone;
}

aErr aStream_ReadSome(aStream* stream, char* buffer, size_t room, size_t* count) {
  if (!aVALIDSTREAM(stream) || !buffer || !count) return aErrParam;
  if (!stream->get) return aErrMode;
  *count = 0;
  // Gathers bytes until room is full or the source fails; a failure on the very first byte goes
  // straight to the caller.
  while (*count < room) {
    const aErr err = sNextByte(stream, &buffer[*count]);
    if (err == aErrNone) {
      ++*count;
      continue;
    }
    if (*count == 0) return err;
    // The bytes taken go to the caller now; a failure after them is the next read's.
    if (err != aErrNotReady) stream->heldFailure = err;
    break;
  }
  return aErrNone;
}

aErr aStream_Write(aStream* stream, const char* data, size_t length) {
  if (!aVALIDSTREAM(stream) || !data) return aErrParam;
  if (!stream->write && !stream->put) return aErrMode;
  if (length == 0) return aErrNone;
  // The write procedure takes every multi-byte write, and a one-byte write when there is no put; a
  // single byte with put present goes through put.
  if (stream->write && (length > 1 || !stream->put)) return stream->write(data, length, stream->ref);
  // Stops at the first failing byte; the bytes before it have already gone out.
  for (size_t i = 0; i < length; ++i) {
    const aErr err = stream->put(&data[i], stream->ref);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

aErr aStream_Destroy(aStream** handle) {
  if (!handle) return aErrParam;
  // The caller's pointer is cleared even when the record turns out to be invalid.
  aStream* stream = *handle;
  *handle = nullptr;
  if (!aVALIDSTREAM(stream)) return aErrParam;
  // The delete procedure runs first, while the ref is still intact; its result is what Destroy
  // returns.
  const aErr err = stream->deleteProc ? stream->deleteProc(stream->ref) : aErrNone;
  if (stream->wakeDescriptor >= 0) close(stream->wakeDescriptor);
  std::free(stream->pushBack);
  stream->check = 0;
  std::free(stream);
  return err;
}

aErr aStream_ReadRecord(aStream* stream, char* buffer, size_t* length, size_t size, const char* separator,
                        size_t separatorLength) {
  if (!aVALIDSTREAM(stream) || !buffer || !separator || separatorLength == 0 || size == 0) {
    return aErrParam;
  }
  if (!stream->get) return aErrMode;
  sScratch scratch(size);
  char* stored = scratch.bytes();
  if (!stored) return aErrResource;
  size_t count = 0;
  size_t matched = 0;
  // Stops once the whole separator has been matched or size bytes are stored, and bytes that match
  // the separator are not stored. Example: separator "\n" and input "ab\n" store "ab" and report a
  // length of 2.
  while (matched < separatorLength && count < size) {
    char byte = 0;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (err == aErrEOF && count > 0) break;  // the end completes a started record
    // With nothing stored, end of file sets *length to 0 and aErrEOF is returned below.
    if (err == aErrEOF && length) *length = 0;
    if (err == aErrNotReady) {
      // What was taken goes back whole: the stored bytes, then the separator's matched start.
      aErr pushed = sPushBack(stream, stored, count);
      if (pushed == aErrNone) pushed = sPushBack(stream, separator, matched);
      return pushed == aErrNone ? aErrNotReady : pushed;
    }
    if (err != aErrNone) return err;
    if (byte == separator[matched]) {
      ++matched;
    } else {
      stored[count++] = byte;
    }
  }
  // The caller's buffer is written only here, after a complete record.
  std::memcpy(buffer, stored, count);
  if (length) *length = count;
  return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const char* data, size_t length, const char* separator,
                         size_t separatorLength) {
  if (!aVALIDSTREAM(stream) || !data || !separator || separatorLength == 0) return aErrParam;
  // The data goes out first, and the separator follows only if that write succeeded.
  const aErr err = aStream_Write(stream, data, length);
  if (err != aErrNone) return err;
  return aStream_Write(stream, separator, separatorLength);
}

namespace {

// A record read into a text buffer, terminated on success.
aErr sReadText(aStream* stream, char* buffer, size_t size, const char* separator, size_t separatorLength) {
  // One byte of size is kept for the terminator, so ReadRecord gets size - 1 and size must be at
  // least 2.
  if (!buffer || size < 2) return aErrParam;
  size_t length = 0;
  const aErr err = aStream_ReadRecord(stream, buffer, &length, size - 1, separator, separatorLength);
  if (err == aErrNone) buffer[length] = '\0';
  return err;
}

}  // namespace

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
  const char terminator = '\0';
  return sReadText(stream, buffer, size, &terminator, 1);
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
  if (!text) return aErrParam;
  // The separator is the literal's own terminator: "hi" goes out as 'h', 'i', '\0'.
  return aStream_WriteRecord(stream, text, std::strlen(text), "", 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* separatorText) {
  if (!separatorText) return aErrParam;
  return sReadText(stream, buffer, size, separatorText, std::strlen(separatorText));
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* separatorText) {
  if (!text || !separatorText) return aErrParam;
  // The +1 sends the separator's terminator as well: text "a" with separator "\n" goes out as 'a',
  // '\n', '\0'.
  return aStream_WriteRecord(stream, text, std::strlen(text), separatorText, std::strlen(separatorText) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
  if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
  if (!source->get || !destination->put) return aErrMode;
  // Calls the procedures directly, so bytes pushed back into source and its held failure are not
  // copied. End of file ends the copy as a success.
  for (;;) {
    char byte = 0;
    aErr err = source->get(&byte, source->ref);
    if (err == aErrEOF) return aErrNone;
    if (err == aErrNone) err = destination->put(&byte, destination->ref);
    if (err != aErrNone) return err;
  }
}

namespace {

aErr sFileStreamGet(char* byte, void* ref) {
  if (!ref) return aErrIO;
  return aFile_Read(static_cast<aFile*>(ref), byte, 1, nullptr);
}

aErr sFileStreamWrite(const char* data, size_t length, void* ref) {
  if (!ref) return aErrIO;
  size_t written = 0;
  const aErr err = aFile_Write(static_cast<aFile*>(ref), data, length, &written);
  // A short write loses the rest of the buffer: that is a failure, not a success.
  if (err == aErrNone && written != length) return aErrWrite;
  return err;
}

aErr sFileStreamPut(const char* byte, void* ref) { return sFileStreamWrite(byte, 1, ref); }

aErr sFileStreamDelete(void* ref) {
  if (!ref) return aErrIO;
  auto* file = static_cast<aFile*>(ref);
  return aFile_Close(&file);
}

aErr sCreateFileStream(const char* path, aFileMode mode, aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                       aStream** stream) {
  // A missing path or out pointer is reported as aErrResource, the same as a file that will not
  // open.
  if (!path || !stream) return aErrResource;
  aFile* file = aFile_Open(path, mode);
  if (!file) return aErrResource;
  aStream* made = aStream_Create(get, put, write, sFileStreamDelete, file);
  if (!made) {
    // Closes the file it opened when the stream record cannot be made.
    aFile_Close(&file);
    return aErrResource;
  }
  *stream = made;
  return aErrNone;
}

}  // namespace

// Input streams have only get, so a write to one returns aErrMode.
aErr aStream_CreateFileInput(const char* path, aStream** stream) {
  return sCreateFileStream(path, aFileModeRead, sFileStreamGet, nullptr, nullptr, stream);
}

// Output streams have both put and write, so aStream_Write sends multi-byte data in a single
// sFileStreamWrite call.
aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
  return sCreateFileStream(path, aFileModeWrite, nullptr, sFileStreamPut, sFileStreamWrite, stream);
}
