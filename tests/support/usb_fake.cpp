/*
 * A set of fake USB devices served through umockdev: each added device gets a sysfs record
 * carrying its descriptors and an ioctl handler that answers usbdevfs requests on its node. A
 * submitted urb is held in the device's waiting list until its outcome is known, then moved to
 * finished, from which reaps hand urbs back in order. Tests steer a device with a script of
 * per-endpoint outcomes, queued IN bytes, an OUT NAK window and unplugging, and read back what the
 * handler recorded. All per-device state is guarded by Impl::lock; the model callback runs after
 * the lock is released, with the OUT bytes accepted during one request, so it may call queueIn.
 */
#include "support/usb_fake.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "support/umockdev_hex.h"

namespace qftest {

namespace {

// Bit 7 of an endpoint address marks IN, which is how the handlers below tell direction (endpoint
// & 0x80).
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x01;
// Named in the device descriptor only when spec.serial is non-empty; _answerControl answers this
// index with the serial.
constexpr uint8_t kSerialStringIndex = 3;

// Little-endian, as USB descriptor fields are laid out.
void _put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Device, configuration, interface and endpoint descriptors as the "descriptors" sysfs file holds them.
std::vector<uint8_t> _descriptors(const UsbFakeDeviceSpec& spec) {
  // Device descriptor (18 bytes, type 1): USB 2.0, class taken from the interface, 64-byte control
  // endpoint, no manufacturer or product string, one configuration.
  std::vector<uint8_t> d = {18, 1};
  _put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  _put16(d, spec.vendorId);
  _put16(d, spec.productId);
  _put16(d, 0x0100);
  d.insert(d.end(), {0, 0, uint8_t(spec.serial.empty() ? 0 : kSerialStringIndex), 1});
  d.insert(d.end(), {9, 2});
  // wTotalLength covers configuration, interface and two endpoint descriptors: 9 + 9 + 7 + 7 = 32.
  _put16(d, 9 + 9 + 7 + 7);
  // One interface, configuration value 1 (matching bConfigurationValue in the sysfs record), bus
  // powered.
  d.insert(d.end(), {1, 1, 0, 0x80, 50});
  d.insert(d.end(),
           {9, 4, spec.interfaceNumber, 0, 2, spec.interfaceClass, spec.interfaceSubclass, spec.interfaceProtocol, 0});
  // Endpoint descriptors use transfer type 2 (bulk) and interval 0.
  d.insert(d.end(), {7, 5, kInEndpoint, 2});
  _put16(d, spec.inPacketSize);
  d.push_back(0);
  d.insert(d.end(), {7, 5, kOutEndpoint, 2});
  _put16(d, spec.outPacketSize);
  d.push_back(0);
  return d;
}

// Copies of a HeldUrb move between the waiting and finished lists without taking references, so
// exactly one copy may call release: the reap that hands it back, or the destructor for urbs never
// reaped.
struct HeldUrb {
  UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb (owned reference)
  UMockdevIoctlData* buffer = nullptr;  // its data buffer (owned reference)
  bool untilDiscarded = false;          // scripted time-out: only a discard ends it
  bool naked = false;                   // OUT held by a NAK: the NAK's end or a discard ends it
  bool doneBeforeDiscard = false;       // ... and the discard comes too late
  // Bytes reported as moved when a Timeout or LateDone urb is discarded; for IN they are taken
  // from the queue only at that moment.
  size_t movedAtDiscard = 0;

  usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  void release() {
    g_object_unref(buffer);
    g_object_unref(urb);
  }
};

using NakClock = std::chrono::steady_clock;

// The OUT endpoint's NAK: armed with the bytes it lets through first, then refusing for `length`
// from the first transfer it refused, which continues a write.
struct OutNak {
  bool armed = false;
  size_t bytesBefore = 0;
  bool lastWasFull = false;  // the last transfer accepted was a full packet: the write goes on
  std::chrono::milliseconds length{0};
  // Unset until the first refusal, which starts the clock; nakOut clears it.
  std::optional<NakClock::time_point> until;
  size_t refused = 0;  // transfers held
};

// Owned by Impl::devices through unique_ptr, so the pointer handed to the ioctl signal stays valid
// while the vector grows.
struct FakeDevice {
  UsbFake::Impl* fake = nullptr;
  size_t index = 0;
  UsbFakeDeviceSpec spec;
  std::string node;
  UMockdevIoctlBase* handler = nullptr;

  // Guarded by Impl::lock.
  UsbFake::Model model;
  std::deque<UsbFakeStep> script;
  std::deque<uint8_t> inQueue;
  std::deque<HeldUrb> waiting;   // submitted, not finished
  std::deque<HeldUrb> finished;  // ready to be reaped, in order
  std::vector<std::vector<uint8_t>> outTransfers;
  size_t inTransfers = 0;
  std::vector<uint8_t> clearedHalts;
  std::vector<uint8_t> stuckHalts;
  size_t requests = 0;
  int claimError = 0;
  bool claimed = false;
  bool unplugged = false;
  bool unplugWhenDrained = false;
  OutNak nak;
};

}  // namespace

struct UsbFake::Impl {
  mutable std::mutex lock;
  UMockdevTestbed* testbed = nullptr;
  std::vector<std::unique_ptr<FakeDevice>> devices;

  // Callers hold lock; an unknown index throws rather than returning a device.
  FakeDevice& device(size_t index) const {
    if (index >= devices.size()) throw std::out_of_range("no such fake USB device");
    return *devices[index];
  }
};

namespace {

// status is a negative errno as usbfs reports it; the urb keeps its references until reaped.
void _finish(FakeDevice& dev, HeldUrb urb, int status, size_t actual) {
  urb.fields()->status = status;
  urb.fields()->actual_length = int(actual);
  dev.finished.push_back(urb);
}

// Moves up to `limit` queued IN bytes into the urb's buffer; returns how many.
size_t _fillIn(FakeDevice& dev, HeldUrb& urb, size_t limit) {
  // Bounded by limit, the queue and the buffer: with limit SIZE_MAX, 5 bytes queued and a 64-byte
  // buffer, 5 bytes move and 5 is returned.
  size_t n = std::min({limit, dev.inQueue.size(), size_t(urb.buffer->data_len)});
  for (size_t i = 0; i < n; ++i) {
    urb.buffer->data[i] = dev.inQueue.front();
    dev.inQueue.pop_front();
  }
  return n;
}

// Finished urbs stay reapable; the handler refuses every later request except reaps with ENODEV.
void _unplugLocked(FakeDevice& dev) {
  dev.unplugged = true;
  while (!dev.waiting.empty()) {
    _finish(dev, dev.waiting.front(), -ENODEV, 0);
    dev.waiting.pop_front();
  }
}

// Completes the waiting IN transfers for which bytes have arrived.
void _serveWaitingIn(FakeDevice& dev) {
  // Scripted time-outs and OUT urbs (those a NAK holds) are skipped; IN urbs are served in
  // submission order, each taking all it can hold, until the queue runs dry.
  for (auto it = dev.waiting.begin(); it != dev.waiting.end() && !dev.inQueue.empty();) {
    if (it->untilDiscarded || !(it->fields()->endpoint & 0x80)) {
      ++it;
      continue;
    }
    HeldUrb urb = *it;
    it = dev.waiting.erase(it);
    _finish(dev, urb, 0, _fillIn(dev, urb, SIZE_MAX));
  }
  // An empty queue at this point triggers a requested unplug, failing every urb still waiting.
  if (dev.unplugWhenDrained && dev.inQueue.empty() && !dev.unplugged) _unplugLocked(dev);
}

// Takes the first step for that endpoint only; steps for the other endpoint keep their place.
bool _takeStep(FakeDevice& dev, UsbFakeEndpoint endpoint, UsbFakeStep* step) {
  for (auto it = dev.script.begin(); it != dev.script.end(); ++it) {
    if (it->endpoint == endpoint) {
      *step = *it;
      dev.script.erase(it);
      return true;
    }
  }
  return false;
}

// GET_DESCRIPTOR(string): the language list for index 0, the serial number for its index.
void _answerControl(FakeDevice& dev, HeldUrb urb) {
  // The 8-byte setup packet opens the buffer and the reply goes after it. A GET_DESCRIPTOR request
  // (type 0x80, request 6) for descriptor type 3, the high byte of wValue, is a string request;
  // its low byte is the index.
  const uint8_t* setup = urb.buffer->data;
  size_t room = size_t(urb.buffer->data_len) - 8;
  uint16_t value = setup[2] | setup[3] << 8;
  uint16_t length = setup[6] | setup[7] << 8;
  bool getString = setup[0] == 0x80 && setup[1] == 6 && (value >> 8) == 3;
  std::vector<uint8_t> reply;
  if (getString && (value & 0xFF) == 0) {
    // Index 0 answers with a list of one language ID.
    reply = {4, 3, 0x09, 0x04};
  } else if (getString && (value & 0xFF) == kSerialStringIndex && !dev.spec.serial.empty()) {
    // UTF-16LE, each character followed by a zero byte: serial "AB" gives {6, 3, 'A', 0, 'B', 0}.
    reply = {uint8_t(2 + 2 * dev.spec.serial.size()), 3};
    for (char c : dev.spec.serial) reply.insert(reply.end(), {uint8_t(c), 0});
  } else {
    _finish(dev, urb, -EPIPE, 0);
    return;
  }
  // Cut to the requested wLength and to the buffer's room after the setup packet.
  size_t n = std::min({reply.size(), size_t(length), room});
  std::memcpy(urb.buffer->data + 8, reply.data(), n);
  _finish(dev, urb, 0, n);
}

void _acceptOut(FakeDevice& dev, HeldUrb urb, size_t bytes, std::vector<uint8_t>* delivered) {
  delivered->insert(delivered->end(), urb.buffer->data, urb.buffer->data + bytes);
  // Bytes count toward the NAK only before it has begun. Example: bytesBefore 100 with 64-byte
  // packets: the first 64-byte transfer leaves 36, the second leaves 0, and both were full, so the
  // third is refused.
  if (dev.nak.armed && !dev.nak.until) {
    dev.nak.bytesBefore -= std::min(dev.nak.bytesBefore, bytes);
    dev.nak.lastWasFull = bytes == dev.spec.outPacketSize;
  }
  _finish(dev, urb, 0, bytes);
}

// Whether the OUT endpoint refuses a transfer now: from the first transfer that continues a
// write after the bytes it lets through first, for the NAK's length.
bool _outRefused(FakeDevice& dev) {
  OutNak& nak = dev.nak;
  // Refusing starts once every byte let through first has passed and the last accepted transfer
  // was full (the write goes on), or continues while the clock runs; when length has elapsed the
  // NAK is disarmed.
  if (!nak.armed || nak.bytesBefore > 0 || (!nak.until && !nak.lastWasFull)) return false;
  if (!nak.until) nak.until = NakClock::now() + nak.length;
  if (NakClock::now() < *nak.until) return true;
  nak.armed = false;
  return false;
}

// Once the NAK is over, the transfers it held go through whole, in order.
void _endNak(FakeDevice& dev, std::vector<uint8_t>* delivered) {
  // Calling _outRefused here also disarms an elapsed NAK, so the held urbs below are not counted
  // toward it; while the NAK still holds nothing is released. Held transfers only go on at a reap.
  if (!dev.nak.armed || !dev.nak.until || _outRefused(dev)) return;
  for (auto it = dev.waiting.begin(); it != dev.waiting.end();) {
    if (!it->naked) {
      ++it;
      continue;
    }
    HeldUrb urb = *it;
    it = dev.waiting.erase(it);
    _acceptOut(dev, urb, size_t(urb.buffer->data_len), delivered);
  }
}

// A bulk transfer: scripted outcome, else OUT accepted whole and IN held until bytes are queued.
void _submitBulk(FakeDevice& dev, HeldUrb urb, std::vector<uint8_t>* delivered) {
  // Every OUT submission is recorded whole before the script is consulted, including ones later
  // refused, shortened or failed; IN submissions are only counted.
  bool in = urb.fields()->endpoint & 0x80;
  size_t length = size_t(urb.buffer->data_len);
  if (in) {
    ++dev.inTransfers;
  } else {
    dev.outTransfers.emplace_back(urb.buffer->data, urb.buffer->data + length);
  }
  UsbFakeStep step;
  // With no step left for this endpoint: IN waits for queued bytes, OUT is held by a live NAK or
  // else accepted whole.
  if (!_takeStep(dev, in ? UsbFakeEndpoint::In : UsbFakeEndpoint::Out, &step)) {
    if (in) {
      dev.waiting.push_back(urb);
      _serveWaitingIn(dev);
    } else if (_outRefused(dev)) {
      urb.naked = true;
      ++dev.nak.refused;
      dev.waiting.push_back(urb);
    } else {
      _acceptOut(dev, urb, length, delivered);
    }
    return;
  }
  // A step's byte count never exceeds the urb's buffer.
  size_t bytes = std::min(step.bytes, length);
  switch (step.outcome) {
    case UsbFakeOutcome::Stall:
      // A sticking halt makes the next CLEAR_HALT on this endpoint fail once.
      if (step.haltSticks) dev.stuckHalts.push_back(urb.fields()->endpoint);
      _finish(dev, urb, -EPIPE, 0);
      break;
    case UsbFakeOutcome::Fail:
      _finish(dev, urb, -EPROTO, 0);
      break;
    case UsbFakeOutcome::Short:
      if (in) {
        _finish(dev, urb, 0, _fillIn(dev, urb, bytes));
      } else {
        _acceptOut(dev, urb, bytes, delivered);
      }
      break;
    // Both are held until discarded; LateDone has already completed when the discard arrives. For
    // OUT the model is handed the bytes counted as moved at once.
    case UsbFakeOutcome::Timeout:
    case UsbFakeOutcome::LateDone:
      urb.untilDiscarded = true;
      urb.doneBeforeDiscard = step.outcome == UsbFakeOutcome::LateDone;
      urb.movedAtDiscard = bytes;
      if (!in) delivered->assign(urb.buffer->data, urb.buffer->data + bytes);
      dev.waiting.push_back(urb);
      break;
    // The urb is queued first so it finishes with -ENODEV together with the rest.
    case UsbFakeOutcome::Unplug:
      dev.waiting.push_back(urb);
      _unplugLocked(dev);
      break;
  }
}

// Matched by the client-side address of the urb. A Timeout urb finishes with -ENOENT and the
// discard succeeds; a LateDone urb finishes with status 0 and the discard fails with EINVAL, as
// for an urb that finished before it, and so does an address not waiting.
void _discard(FakeDevice& dev, UMockdevIoctlClient* client, unsigned long address) {
  for (auto it = dev.waiting.begin(); it != dev.waiting.end(); ++it) {
    if (it->urb->client_addr != address) continue;
    HeldUrb urb = *it;
    dev.waiting.erase(it);
    size_t moved = 0;
    if (urb.untilDiscarded) {
      moved = (urb.fields()->endpoint & 0x80) ? _fillIn(dev, urb, urb.movedAtDiscard) : urb.movedAtDiscard;
    }
    if (urb.doneBeforeDiscard) {
      _finish(dev, urb, 0, moved);
      break;
    }
    _finish(dev, urb, -ENOENT, moved);
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);  // already finished
}

// Every clear is recorded; a stuck halt fails once with EPIPE and is removed, so a repeated clear
// succeeds.
void _clearHalt(FakeDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
  // An unreadable argument is recorded as endpoint 0.
  uint8_t endpoint = value ? uint8_t(*reinterpret_cast<unsigned int*>(value->data)) : 0;
  if (value) g_object_unref(value);
  dev.clearedHalts.push_back(endpoint);
  for (auto it = dev.stuckHalts.begin(); it != dev.stuckHalts.end(); ++it) {
    if (*it == endpoint) {
      dev.stuckHalts.erase(it);
      umockdev_ioctl_client_complete(client, -1, EPIPE);
      return;
    }
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// IN bytes queued since the last request and an elapsed NAK are served before answering, so a
// polling client sees them. Both reap requests answer at once: EAGAIN when nothing is finished,
// ENODEV once unplugged.
void _reap(FakeDevice& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::vector<uint8_t>* delivered) {
  _serveWaitingIn(dev);
  _endNak(dev, delivered);
  if (dev.finished.empty()) {
    umockdev_ioctl_client_complete(client, -1, dev.unplugged ? ENODEV : EAGAIN);
    return;
  }
  // The argument points at the caller's urb pointer, which receives the finished urb.
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  if (!slot) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  HeldUrb urb = dev.finished.front();
  dev.finished.pop_front();
  // The client's pointer receives the client-side urb; our references are dropped once it is
  // handed back.
  umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  urb.release();
}

// Returns false when the urb could not be read (the request then fails).
bool _resolveUrb(UMockdevIoctlData* arg, HeldUrb* urb) {
  // The buffer is resolved at buffer_length bytes; on failure the urb's reference is dropped so
  // the caller holds nothing.
  urb->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!urb->urb) return false;
  urb->buffer = umockdev_ioctl_data_resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                                            size_t(urb->fields()->buffer_length), nullptr);
  if (urb->buffer) return true;
  g_object_unref(urb->urb);
  return false;
}

// delivered gathers the OUT bytes this request accepted; the model is copied under the lock and
// called after it is released, so it may call back into UsbFake.
gboolean _handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  FakeDevice& dev = *static_cast<FakeDevice*>(data);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long request = umockdev_ioctl_client_get_request(client);
  std::vector<uint8_t> delivered;
  UsbFake::Model model;
  {
    std::lock_guard<std::mutex> hold(dev.fake->lock);
    ++dev.requests;
    // Reaps stay answered after an unplug so the client can collect the -ENODEV urbs.
    if (dev.unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (caps) {
          *reinterpret_cast<uint32_t*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
          g_object_unref(caps);
        }
        umockdev_ioctl_client_complete(client, caps ? 0 : -1, caps ? 0 : EFAULT);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
        // claimError 0 lets the claim succeed; any other value fails it with that errno and leaves
        // the interface unclaimed.
        dev.claimed = dev.claimError == 0;
        umockdev_ioctl_client_complete(client, dev.claimed ? 0 : -1, dev.claimError);
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
        dev.claimed = false;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_CLEAR_HALT:
        _clearHalt(dev, client, arg);
        return TRUE;
      case USBDEVFS_DISCARDURB:
        // Takes the urb address from the argument's bytes when they hold a pointer, else from the
        // argument's client address.
        _discard(dev, client,
                 arg->data_len >= int(sizeof(unsigned long)) ? *reinterpret_cast<unsigned long*>(arg->data)
                                                             : arg->client_addr);
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        _reap(dev, client, arg, &delivered);
        // The model runs only when the reap released NAK-held bytes.
        if (delivered.empty()) return TRUE;
        model = dev.model;
        break;
      case USBDEVFS_SUBMITURB: {
        HeldUrb urb;
        if (!_resolveUrb(arg, &urb)) {
          umockdev_ioctl_client_complete(client, -1, EFAULT);
          return TRUE;
        }
        if (urb.fields()->type == USBDEVFS_URB_TYPE_CONTROL) {
          _answerControl(dev, urb);
        } else if (urb.fields()->type == USBDEVFS_URB_TYPE_BULK) {
          _submitBulk(dev, urb, &delivered);
        } else {
          urb.release();
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        // A submission itself always succeeds once the urb is read; stalls, failures and unplugs
        // show in the urb's status at reap.
        umockdev_ioctl_client_complete(client, 0, 0);
        if (delivered.empty()) return TRUE;
        model = dev.model;
        break;
      }
      default:
        // Requests not emulated fail with ENOTTY.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
  }
  if (model) model(dev.index, delivered);
  return TRUE;
}

}  // namespace

UsbFake::UsbFake() : impl_(std::make_unique<Impl>()) { impl_->testbed = umockdev_testbed_new(); }

UsbFake::~UsbFake() {
  // Handlers are detached before the testbed goes, then urbs never reaped and the handlers are
  // released.
  for (auto& dev : impl_->devices) umockdev_testbed_detach_ioctl(impl_->testbed, dev->node.c_str(), nullptr);
  g_object_unref(impl_->testbed);
  for (auto& dev : impl_->devices) {
    for (auto* list : {&dev->waiting, &dev->finished}) {
      for (HeldUrb& urb : *list) urb.release();
    }
    g_object_unref(dev->handler);
  }
}

// Only checks that LD_PRELOAD names the umockdev preload library.
bool UsbFake::available() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload");
}

UMockdevTestbed* UsbFake::testbed() const { return impl_->testbed; }

size_t UsbFake::addDevice(const UsbFakeDeviceSpec& spec) {
  auto dev = std::make_unique<FakeDevice>();
  dev->fake = impl_.get();
  dev->spec = spec;
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    dev->index = impl_->devices.size();
  }
  // Device numbers start at 5: index 0 becomes /dev/bus/usb/001/005.
  unsigned address = unsigned(5 + dev->index);
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", address);
  dev->node = node;
  dev->handler = umockdev_ioctl_base_new();
  g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(_handleIoctl), dev.get());
  // The handler goes on before the device appears; the other order races with its first open.
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, node, dev->handler, nullptr)) {
    throw std::runtime_error("umockdev: cannot attach the ioctl handler");
  }
  char record[2048];
  std::snprintf(record, sizeof record,
                "P: /devices/pci0000:00/usb1/1-%u\nN: bus/usb/001/%03u\nE: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\nE: DEVNAME=%s\nE: BUSNUM=001\nE: DEVNUM=%03u\n"
                "A: busnum=1\nA: devnum=%u\nA: bConfigurationValue=1\nA: speed=%s\n"
                "H: descriptors=%s\n",
                address, address, node, address, address,
                spec.inPacketSize > 64 || spec.outPacketSize > 64 ? "480" : "12",
                UmockdevHex(_descriptors(spec)).c_str());
  if (!umockdev_testbed_add_from_string(impl_->testbed, record, nullptr)) {
    throw std::runtime_error("umockdev: cannot add the device record");
  }
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->devices.push_back(std::move(dev));
  // The returned index names the device in every other call.
  return impl_->devices.size() - 1;
}

void UsbFake::setModel(size_t device, Model model) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->device(device).model = std::move(model);
}

void UsbFake::setEchoModel(size_t device) {
  // Every OUT byte delivered comes back as IN; this works because the handler calls the model
  // outside the lock that queueIn takes.
  setModel(device, [this](size_t d, std::span<const uint8_t> bytes) { queueIn(d, bytes); });
}

void UsbFake::setScript(size_t device, std::vector<UsbFakeStep> steps) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Replaces any steps left from an earlier script.
  impl_->device(device).script.assign(steps.begin(), steps.end());
}

void UsbFake::setClaimError(size_t device, int error) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->device(device).claimError = error;
}

void UsbFake::queueIn(size_t device, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  auto& queue = impl_->device(device).inQueue;
  queue.insert(queue.end(), bytes.begin(), bytes.end());
}

void UsbFake::nakOut(size_t device, size_t bytesBefore, std::chrono::milliseconds length) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Rearming restarts the clock and resets the refused count to zero.
  impl_->device(device).nak = OutNak{true, bytesBefore, false, length, std::nullopt};
}

void UsbFake::unplug(size_t device) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  _unplugLocked(impl_->device(device));
}

void UsbFake::unplugWhenDrained(size_t device) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  FakeDevice& dev = impl_->device(device);
  dev.unplugWhenDrained = true;
  // Served at once, so a queue that is already empty unplugs the device now.
  _serveWaitingIn(dev);
}

// A copy, taken under the lock.
std::vector<std::vector<uint8_t>> UsbFake::outTransfers(size_t device) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->device(device).outTransfers;
}

size_t UsbFake::outTransfersRefused(size_t device) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->device(device).nak.refused;
}

size_t UsbFake::inTransfers(size_t device) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->device(device).inTransfers;
}

std::vector<uint8_t> UsbFake::clearedHalts(size_t device) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->device(device).clearedHalts;
}

size_t UsbFake::requests(size_t device) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->device(device).requests;
}

bool UsbFake::claimed(size_t device) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->device(device).claimed;
}

// Only the OUT transfer and cleared halt records are emptied (swapping frees their memory); the
// counters and the script are kept.
void UsbFake::forgetRecords(size_t device) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  FakeDevice& dev = impl_->device(device);
  std::vector<std::vector<uint8_t>>().swap(dev.outTransfers);
  std::vector<uint8_t>().swap(dev.clearedHalts);
}

}  // namespace qftest
