// Feeds a USB module's side of the bulk transfers to a link's USB stream and the driver beneath
// it, through the real libusb against a fake device (umockdev, the tests' fake bus): the bytes
// the module sends in, and how each transfer ends (completed, short, timed out part-way,
// completed late as the host gave up, stalled, failed on the bus), on the way in and out.
//
// Checks: every byte read is the module's, in the order sent, never one twice (bytes a failed
// stream held may be lost); a write that succeeded reached the module whole and once, one that
// failed delivered at most a beginning of its bytes. A stream that failed is made again.
//
// Input: records [operation][length][bytes...][outcome][moved]: operation bit 0 a write (else the
// module sends the bytes and the host reads them), bit 1 the next transfer that way ends as the
// outcome says (outcome % 6: completed short, timed out, late, stalled, failed, its halt
// sticking); moved: the bytes a short, timed-out or late transfer moved.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/aStream.h"
#include "common/aTransports.h"
#include "fuzz/input_reader.h"
#include "support/usb_fake.h"

using qftest::UsbFake;
using qftest::UsbFakeEndpoint;
using qftest::UsbFakeOutcome;
using qftest::UsbFakeStep;

namespace {

void _require(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t kSerial = 0x12345678;  // the fake device's serial-number string
constexpr int kMostEmptyLooks = 3;        // a wait for the module's bytes gives up after this many

// One fake module for the whole run, and the host's stream to it.
struct Bus {
  Bus() {
    device = fake.addDevice({});
    fake.setModel(device, [this](size_t, std::span<const uint8_t> bytes) {
      std::lock_guard hold(lock);
      received.append(bytes.begin(), bytes.end());
    });
    open();
  }
  void open() {
    if (stream) aStream_Destroy(&stream);
    _require(aStream_CreateUSB(kSerial, &stream) == aErrNone);
  }
  std::string takeReceived() {
    std::lock_guard hold(lock);
    std::string taken;
    taken.swap(received);
    return taken;
  }
  UsbFake fake;
  size_t device = 0;
  aStream* stream = nullptr;
  bool failed = false;  // the stream reported a failure: it is made again
  std::mutex lock;
  std::string received;  // what the module took since the last look
  std::string sent;      // every byte the module sent in
  size_t readUpTo = 0;   // of sent: the bytes read come from here on
};

Bus& _bus() {
  static Bus bus;
  return bus;
}

UsbFakeStep _step(UsbFakeEndpoint endpoint, uint8_t outcome, uint8_t moved) {
  switch (outcome % 6) {
    case 0:
      return {endpoint, UsbFakeOutcome::Short, moved};
    case 1:
      return {endpoint, UsbFakeOutcome::Timeout, moved};
    case 2:
      return {endpoint, UsbFakeOutcome::LateDone, moved};
    case 3:
      return {endpoint, UsbFakeOutcome::Stall};
    case 4:
      return {endpoint, UsbFakeOutcome::Fail};
    default:
      return {endpoint, UsbFakeOutcome::Stall, 0, true};
  }
}

void _write(Bus& bus, const std::string& bytes) {
  const aErr result = aStream_Write(bus.stream, bytes.data(), bytes.size());
  const std::string received = bus.takeReceived();
  bus.failed = result != aErrNone;
  if (result == aErrNone) return _require(received == bytes);
  _require(received.size() <= bytes.size() && bytes.compare(0, received.size(), received) == 0);
}

// Reads until every byte sent was read, the stream fails, or nothing comes a few looks running.
void _read(Bus& bus) {
  for (int emptyLooks = 0; bus.readUpTo < bus.sent.size() && emptyLooks < kMostEmptyLooks;) {
    char byte = 0;
    const aErr result = aStream_Read(bus.stream, &byte, 1);
    if (result == aErrNotReady) {
      ++emptyLooks;
      aStream_WaitReadable(bus.stream, 20);
      continue;
    }
    if (result != aErrNone) {
      bus.failed = true;
      return;
    }
    emptyLooks = 0;
    const size_t found = bus.sent.find(byte, bus.readUpTo);
    _require(found != std::string::npos);  // no byte the module did not send, nor one read twice
    bus.readUpTo = found + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bus& bus = _bus();
  InputReader in{data, size};
  for (int records = 0; records < 16 && in.at < in.size; ++records) {
    const uint8_t operation = in.next();
    const std::string bytes = in.take(in.next() % 200);
    const uint8_t outcome = in.next(), moved = in.next();
    const bool write = operation & 1;
    if (operation & 2)
      bus.fake.setScript(bus.device, {_step(write ? UsbFakeEndpoint::Out : UsbFakeEndpoint::In, outcome, moved)});
    if (write) {
      _write(bus, bytes);
    } else {
      bus.sent += bytes;
      bus.fake.queueIn(bus.device, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      _read(bus);
    }
    bus.fake.setScript(bus.device, {});
    if (bus.failed) bus.open();
    bus.failed = false;
  }
  // An input that ends with more blocks allocated than freed is taken by libFuzzer for a
  // possible leak: it runs the input again and scans the whole heap, which made every input with
  // a write cost three times its own time here. The fake's record of every transfer was what
  // grew; this harness never reads it.
  bus.fake.forgetRecords(bus.device);
  return 0;
}
