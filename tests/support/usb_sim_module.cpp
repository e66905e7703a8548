/*
 * Joins a qfsim::SimSession to one device of a UsbFake. The Impl owns the session and one mutex
 * over it. The fake's worker thread calls the model, which feeds each bulk OUT transfer to the
 * session and queues its output for bulk IN. A timer thread sleeps until the session's next due
 * time, advances it and queues what it produced. Commands that can move that due time wake the
 * timer through `rescheduled`, and every change wakes record waiters through `changed`. The model
 * reaches the Impl only through a weak pointer.
 */
#include "support/usb_sim_module.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/module/simSession.h"

namespace qftest {

namespace {

using Clock = qfsim::SimSession::Clock;

UsbFakeDeviceSpec _deviceSpec(const UsbSimModuleOptions& options) {
  char serial[9];
  // The buffer holds eight hex digits plus the terminator, so 0x1A2B3C4D becomes "1A2B3C4D" and a
  // serial of 0xABC becomes "00000ABC".
  std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(options.serialNumber));
  // The one-byte model is widened into the product id, so its high byte is zero. Vendor id and
  // interface fields keep the spec's defaults.
  UsbFakeDeviceSpec spec{.productId = options.model, .serial = serial};
  spec.outPacketSize = options.outPacketSize;
  return spec;
}

qfsim::SimState _initialState(const UsbSimModuleOptions& options) {
  // This runs in the session's member initialiser, before addDevice in the constructor body. So a
  // refused address (0, 3, 7, ...) throws before any device reaches the fake.
  if (options.address == 0 || (options.address & 1) != 0) {
    throw std::invalid_argument("the module address must be even and non-zero");
  }
  qfsim::SimState state;
  state.address = options.address;
  state.model = options.model;
  state.serialNumber = options.serialNumber;
  state.faults = options.faults;
  return state;
}

}  // namespace

struct UsbSimModule::Impl {
  Impl(UsbFake& usb, const UsbSimModuleOptions& given)
      : fake(usb), options(given), session(_initialState(given), qfsim::simMakeRawFramer()) {
    auto now = Clock::now();
    // One time point serves both calls, so interval and connection start from the same instant.
    session.setHeartbeatInterval(std::chrono::milliseconds(options.heartbeatIntervalMs), now);
    session.connect(now);  // plugged in
    // The index is known before UsbSimModule's constructor installs the model under it.
    device = fake.addDevice(_deviceSpec(options));
  }

  UsbFake& fake;
  const UsbSimModuleOptions options;
  size_t device = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // the record changed
  // Only the timer thread waits on this, which is why notify_one is enough.
  std::condition_variable rescheduled;      // the timer's next due time may have moved

  // Guarded by mutex.
  qfsim::SimSession session;
  bool stopping = false;

  // The bytes of one bulk OUT transfer, on umockdev's worker thread.
  void received(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex);
    // Drops bytes the host sends after the module left the bus, while its device may still be
    // there waiting to be drained.
    if (!session.connected()) return;
    bool keep = session.receive(bytes.data(), bytes.size(), Clock::now());
    // Output is queued before leaveBus, so unplugWhenDrained counts the last answer among the
    // bytes the host must read before the device goes.
    queueOutput();
    if (!keep) leaveBus(true);
    changedLocked();
  }

  // Hands what the module sends to bulk IN.
  void queueOutput() {
    // This is the session's own buffer. Clearing it after handing it over means each byte reaches
    // bulk IN exactly once.
    std::vector<uint8_t>& output = session.output();
    if (output.empty()) return;
    fake.queueIn(device, output);
    output.clear();
  }

  // drained: once the host has read what is queued for it, as a module that restarts.
  void leaveBus(bool drained) {
    // A second leave, such as unplug() after a dropped connection, does nothing, so the fake is
    // told only once.
    if (!session.connected()) return;
    session.disconnect();
    if (drained) fake.unplugWhenDrained(device);
    else fake.unplug(device);
  }

  // After a change by a command or by received bytes: late frames or the heartbeat period may
  // have moved, and waiters look at the record again.
  void changedLocked() {
    rescheduled.notify_one();
    changed.notify_all();
  }

  void runTimer() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      // When nothing is due, the timer sleeps until a change wakes it. A spurious or early wake-up
      // only makes advance run with the current time.
      if (auto due = session.nextDue()) rescheduled.wait_until(lock, *due);
      else rescheduled.wait(lock);
      // The loop re-checks `stopping` only after this step, so one last advance runs even after
      // the destructor set it.
      session.advance(Clock::now());
      queueOutput();
      changed.notify_all();
    }
  }
};

// The Impl is shared rather than owned outright, so the model's weak pointer can tell whether the
// module still exists.
UsbSimModule::UsbSimModule(UsbFake& fake, UsbSimModuleOptions options) : _impl(std::make_shared<Impl>(fake, options)) {
  // The model holds the module weakly: a transfer that comes after the module went finds nobody.
  fake.setModel(_impl->device, [weak = std::weak_ptr<Impl>(_impl)](size_t, std::span<const uint8_t> bytes) {
    // lock() keeps the Impl alive for the whole call, even if the module is destroyed meanwhile.
    if (auto impl = weak.lock()) impl->received(bytes);
  });
  // A raw pointer is safe here: the destructor joins the thread before `_impl` is released.
  _timer = std::thread([impl = _impl.get()] { impl->runTimer(); });
}

UsbSimModule::~UsbSimModule() {
  {
    std::lock_guard lock(_impl->mutex);
    // The flag is set under the lock, so the timer cannot read it as false and then miss the
    // notification below.
    _impl->stopping = true;
  }
  _impl->rescheduled.notify_one();
  _timer.join();
}

size_t UsbSimModule::device() const { return _impl->device; }
std::uint8_t UsbSimModule::address() const { return _impl->options.address; }
std::uint8_t UsbSimModule::model() const { return _impl->options.model; }
std::uint32_t UsbSimModule::serialNumber() const { return _impl->options.serialNumber; }

void UsbSimModule::setFaults(const qfsim::SimFaults& faults) {
  std::lock_guard lock(_impl->mutex);
  // Wakes neither the timer nor the waiters. The new faults act on the next bytes or timer step.
  _impl->session.state().faults = faults;
}

qfsim::SimFaults UsbSimModule::faults() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->session.state().faults;
}

void UsbSimModule::setHeartbeatInterval(std::uint32_t intervalMs) {
  std::lock_guard lock(_impl->mutex);
  _impl->session.setHeartbeatInterval(std::chrono::milliseconds(intervalMs), Clock::now());
  // A new interval can move the next heartbeat, so the timer must recompute its wait.
  _impl->changedLocked();
}

void UsbSimModule::sendHeartbeat(qfsim::HeartbeatKind kind) {
  std::lock_guard lock(_impl->mutex);
  _impl->session.sendHeartbeat(kind, Clock::now());
  _impl->queueOutput();
  _impl->changedLocked();
}

void UsbSimModule::setHandler(std::uint8_t command, qfsim::SimHandler handler) {
  std::lock_guard lock(_impl->mutex);
  _impl->session.protocol().setHandler(command, std::move(handler));
}

void UsbSimModule::setGreeting(qfsim::SimGreeting greeting) {
  std::lock_guard lock(_impl->mutex);
  _impl->session.protocol().setGreeting(std::move(greeting));
}

void UsbSimModule::unplug() {
  std::lock_guard lock(_impl->mutex);
  _impl->leaveBus(false);
  _impl->changedLocked();
}

qfsim::SimRecord UsbSimModule::record() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->session.state().record;
}

void UsbSimModule::clearRecord() {
  std::lock_guard lock(_impl->mutex);
  // Does not notify, so a waiter sees the empty record only on the next change.
  _impl->session.state().record = qfsim::SimRecord{};
}

bool UsbSimModule::waitUntil(const std::function<bool(const qfsim::SimRecord&)>& condition,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mutex);
  // The predicate is checked first under the lock, so a condition already true returns at once. On
  // time-out, the predicate's last value is returned.
  return _impl->changed.wait_for(lock, timeout, [&] { return condition(_impl->session.state().record); });
}

}  // namespace qftest
