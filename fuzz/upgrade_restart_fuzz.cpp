// Feeds a module's words to the upgrade road where the module restarts: at the loader's start it
// drops its link (it restarts into its loader) and, on the connection the road makes again, says
// first whatever the input holds, then the start's answer; or, after the loader started, the
// road finds the link dropped and reaches the module again where it was, asking its address on
// each try (an answer after junk fails the try, and the next is made); or, at the reboot that
// ends an update, the module restarts (drops its link) or keeps its link up (a router's link
// stays, or the module ignores the request), and the road waits for the drop. The module is
// fake_module.h's, on a real TCP link on loopback.
//
// Checks: the start succeeds on the new link, whatever came before its answer; the reconnect
// succeeds, ends connected, and the module's address is the one the last answer named; the
// reboot is sent once, as it is, and its wait takes all its passes while the link stays up (one
// when told not to wait for the drop), ends early only on a dropped link, and leaves the spinner
// off. The reboot's passes are shortened to a few milliseconds. The start, the reconnect and a
// reboot where the module restarts drop a link and connect again: those inputs run some tens a
// second, a reboot on a link that stays up faster.
//
// Input: [road][junk count] then, for the start (road bits 0 and 1 clear), the junk packets the
// module says first [address][length][bytes] (junk count % 4 of them); for the reconnect (bit 0
// set, bit 1 clear), the module's reply records (fake_module.h) for the address questions; for the
// reboot (bit 1 set), the record for the address question of the connection made again after a
// restart. Bit 2 of the road: the module restarts at the reboot; bit 3: the road does not wait for
// the drop; bits 4 and 5: a pass of the wait for a module that restarts is 1, 2, 4 or 8 ms (the
// link shows a drop within the reader's nap of 10 ms: the longer passes see it, the shorter ones
// often do not), a module that keeps its link is waited for in passes of 1 ms, as longer ones
// would only cost time.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "console/Log.h"
#include "firmware/UpdateSteps.h"
#include "firmware/UpdaterEntity.h"
#include "fuzz/fake_module.h"
#include "fuzz/silent_display.h"

using namespace Tarnwick::Quillfern;
using namespace fuzzmodule::harness_terms;

namespace {

constexpr uint32_t kSerial = 0x4D0D0003;
constexpr uint8_t kLoad = 2;    // the loader's start
constexpr uint8_t kReboot = 6;  // the reboot that ends an update
std::atomic<bool> restartsAtStart{false};
std::atomic<bool> restartsAtReboot{false};

bool _isStart(const Packet& request) { return request.at(0) == cmdUPGRADE && request.at(1) == kLoad; }
bool _isReboot(const Packet& request) { return request.at(0) == cmdUPGRADE && request.at(1) == kReboot; }

// The upgrade requests the module heard, on whatever connection (a request that gets no reply
// leaves no exchange in the module's log).
class HeardUpgrades {
 public:
  void note(const Packet& request) {
    if (request.at(0) != cmdUPGRADE) return;
    std::lock_guard hold(mutex);
    heard.push_back(request);
  }
  std::vector<Packet> take() {
    std::lock_guard hold(mutex);
    std::vector<Packet> taken;
    taken.swap(heard);
    return taken;
  }

 private:
  std::mutex mutex;
  std::vector<Packet> heard;
};
HeardUpgrades heardUpgrades;

fuzzmodule::Host& _host() {
  static fuzzmodule::Host& host = []() -> fuzzmodule::Host& {
    static fuzzmodule::Host made(kSerial);
    made.fake.drops = [](const Packet& request) {
      heardUpgrades.note(request);
      return (restartsAtStart && _isStart(request)) || (restartsAtReboot && _isReboot(request));
    };
    // The module takes the connection on its own thread: a greeting set before it did would be
    // said on this first connection instead of the next one.
    made.settle();
    return made;
  }();
  return host;
}

// Packets no wait of the start takes: never the upgrade command's.
std::vector<Packet> _junk(fuzzmodule::Script& script, uint8_t count) {
  std::vector<Packet> packets;
  for (uint8_t i = 0; i < count % 4; ++i) {
    Packet packet;
    packet.address = static_cast<uint8_t>(script.take() & 0xFE);
    if (packet.address == 0) packet.address = 0x02;
    packet.data = script.take(std::min<size_t>(script.take(), fuzzmodule::kMaxData));
    if (!packet.data.empty() && packet.data[0] == cmdUPGRADE) packet.data[0] ^= 0x80;
    packets.push_back(packet);
  }
  return packets;
}

// The module restarts into its loader at the start request: the road connects again and takes
// the start's answer among the module's first words on the new link.
void _restartAtStart(fuzzmodule::Host& host, fuzzmodule::Script& script, uint8_t junkCount) {
  std::vector<Packet> greeting = _junk(script, junkCount);
  greeting.push_back(Packet{fuzzmodule::kModuleAddress, {cmdUPGRADE, kLoad}});
  host.fake.greetNext(greeting);
  UpdaterEntity loader;
  loader.init(&host.module, 0, true, true);
  restartsAtStart = true;
  require(loader.LoaderStart() == aErrNone);
  restartsAtStart = false;
  host.relink();
  host.settle();
}

// The loader dropped the link: the road reaches the module again where it was, asking its
// address; the answer's address is the module's.
void _reconnectAfterLoader(fuzzmodule::Host& host) {
  host.fake.dropPeer();
  UpdateRoute route;
  route.serialNumber = kSerial;
  route.transport = TCPIP;
  SilentDisplay display;
  require(reconnect_after_loader(display, host.module, route) == aErrNone);
  host.relink();
  // A try whose answer came after junk failed and was made again: the last question counts.
  const std::vector<Exchange> exchanges = host.settle();
  const auto asked = std::find_if(exchanges.rbegin(), exchanges.rend(),
                                  [](const Exchange& exchange) { return exchange.request.data.empty(); });
  require(asked != exchanges.rend() && host.module.getModuleAddress() == asked->replies.front().address);
  host.module.setModuleAddress(fuzzmodule::kModuleAddress);  // the next input starts as this one did
}

// Counts the passes of the reboot's wait (each shows the spinner) and keeps where the spinner
// was left.
class SpinnerDisplay : public SilentDisplay {
 public:
  void update_spinner(bool on, const char*) override {
    passes += on ? 1 : 0;
    spinning = on;
    shown = true;
  }
  uint32_t passes = 0;
  bool spinning = false;
  bool shown = false;
};

// The update's last step: the module reboots, restarting (its link drops) or not (a router's
// link stays up, or the module ignores the request); the road waits for the drop, or for one pass
// only when told not to.
void _reboot(fuzzmodule::Host& host, uint8_t road) {
  const bool restarts = road & 4, skipDropWait = road & 8;
  heardUpgrades.take();
  const uint8_t address = host.module.getModuleAddress();
  UpdaterEntity loader;
  loader.init(&host.module, 0, true, skipDropWait);
  SpinnerDisplay display;
  update_road_pauses().rebootPassMs = restarts ? 1u << ((road >> 4) & 3) : 1;
  restartsAtReboot = restarts;
  require(loader.LoaderReboot(display) == aErrNone);
  const bool connected = host.module.isConnected();
  restartsAtReboot = false;
  const uint32_t allPasses = skipDropWait ? 1 : UpdaterEntity::kRebootWaitPasses;
  require(display.shown && !display.spinning && display.passes <= allPasses);
  // Only a dropped link ends the wait early.
  require(display.passes == allPasses || !connected);
  if (restarts) {
    host.module.disconnect();
    require(host.module.reconnect() == aErrNone);
    host.relink();
    host.module.setModuleAddress(fuzzmodule::kModuleAddress);  // the connection asked it again
  } else {
    require(connected && display.passes == allPasses);
  }
  host.settle();  // every request of the old connection has been heard
  const std::vector<Packet> heard = heardUpgrades.take();
  require(heard.size() == 1 && heard[0].address == address && heard[0].data == fuzzmodule::Bytes{cmdUPGRADE, kReboot});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(0xFFFFFFFFu);
    UpdateRoadPauses& pauses = update_road_pauses();
    pauses.reconnectPauseMs = 1;
    pauses.loaderDropMs = 2000;  // ends once the link shows the drop
    return true;
  }();
  (void)quiet;
  fuzzmodule::Host& host = _host();
  fuzzmodule::Script& script = host.begin(data, size);
  // Every input starts with the module as the host made it: the road's reconnect after the
  // loader leaves the address question on, and the module would then name another address on
  // a reconnect than the one the start's answer comes from.
  host.module.setModuleAddress(fuzzmodule::kModuleAddress);
  host.module.setNetworkingMode(false);
  const uint8_t road = script.take();
  const uint8_t junkCount = script.take();
  if (road & 2) _reboot(host, road);
  else if (road & 1) _reconnectAfterLoader(host);
  else _restartAtStart(host, script, junkCount);
  return 0;
}
