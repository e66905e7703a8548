#include "recovery/HID_SDPLoader.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/Log.h"

namespace {

constexpr uint8_t SECURITY_REPORT_ID = 3;
constexpr uint8_t RESPONSE_REPORT_ID = 4;
constexpr size_t SECURITY_REPORT_BYTES = 5;
constexpr size_t HID_REPLY_BYTES = SECURITY_REPORT_BYTES + MAX_READ_BYTES;
constexpr size_t HID_VALUE_AT = SECURITY_REPORT_BYTES + 1;
constexpr unsigned MAX_WORD_OFFSET = 15;

}  // namespace

// One hidapi write on a thread of its own, so that its caller can stop waiting for it.
struct HID_SDPLoader::PendingWrite {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  int result = -1;

  // Waits up to timeoutMs for the write to end; true when it did.
  bool await(unsigned timeoutMs) {
    std::unique_lock<std::mutex> hold(lock);
    return ended.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return done; });
  }
};

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader() {
  _close();
  hid_exit();
}

void HID_SDPLoader::_close() {
  // A write that hangs holds the device: given a while to end, it closes the device itself when
  // it ends later.
  if (hungWrite) hungWrite->await(WRITE_TIMEOUT_MS);
  hungWrite.reset();
  device.reset();
}

bool HID_SDPLoader::init() {
  _close();
  hid_init();
  hid_device* opened = hid_open(vendorId, productId, nullptr);
  Log::log(Log::DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(opened));
  if (opened) device = std::shared_ptr<hid_device>(opened, hid_close);
  return opened != nullptr;
}

int64_t HID_SDPLoader::writeData(const std::vector<uint8_t>& report) {
  if (!device || hungWrite || report.empty()) return -1;
  auto pending = std::make_shared<PendingWrite>();
  std::thread([pending, target = device, report]() mutable {
    const int result = hid_write(target.get(), report.data(), report.size());
    // Let go of the device before saying so: a transport that gave up on this write closes it
    // here, and must find it closed once the write has ended.
    target.reset();
    std::lock_guard<std::mutex> hold(pending->lock);
    pending->result = result;
    pending->done = true;
    pending->ended.notify_all();
  }).detach();
  if (pending->await(WRITE_TIMEOUT_MS)) {
    std::lock_guard<std::mutex> hold(pending->lock);
    return pending->result;
  }
  hungWrite = pending;
  Log::log(Log::DEBUG_iMXSerial, "Write stalled: the device took no report of %zu bytes within %u ms\n", report.size(),
           WRITE_TIMEOUT_MS);
  return -1;
}

int64_t HID_SDPLoader::readData(std::vector<uint8_t>& out, unsigned timeoutMs) {
  if (!device || hungWrite) return 0;
  int64_t appended = 0;
  unsigned char buffer[MAX_READ_BYTES] = {};
  for (unsigned reports = 0; reports < MAX_REPLY_REPORTS; ++reports) {
    // hidapi takes a negative time-out as "wait for ever".
    int got = hid_read_timeout(device.get(), buffer, sizeof buffer, int(std::min(timeoutMs, unsigned(INT_MAX))));
    if (got <= 0) break;
    appended += int64_t(takeReport(out, buffer, size_t(got)));
    std::fill(buffer, buffer + sizeof buffer, 0);
  }
  return appended;
}

size_t HID_SDPLoader::takeReport(std::vector<uint8_t>& out, const unsigned char (&report)[MAX_READ_BYTES], size_t got) {
  // The security report is always five bytes, whatever the read says.
  const size_t take = report[0] == SECURITY_REPORT_ID ? SECURITY_REPORT_BYTES : std::min<size_t>(got, MAX_READ_BYTES);
  out.insert(out.end(), report, report + take);
  return take;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& value) {
  // The word is only where it should be when both reports came, in their order.
  if (reply.size() != HID_REPLY_BYTES || offset > MAX_WORD_OFFSET) return false;
  if (reply[0] != SECURITY_REPORT_ID || reply[SECURITY_REPORT_BYTES] != RESPONSE_REPORT_ID) return false;
  value |= SDPLoader_WordAt(reply, HID_VALUE_AT + offset);
  return true;
}
