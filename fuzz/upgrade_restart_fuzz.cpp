// Feeds a module's words to the upgrade road where the module restarts: at the loader's start it
// drops its link (it restarts into its loader) and, on the connection the road makes again, says
// first whatever the input holds, then the start's answer; or, after the loader started, the
// road finds the link dropped and reaches the module again where it was, asking its address on
// each try (an answer after junk fails the try, and the next is made). The module is
// fake_module.h's, on a real TCP link on loopback.
//
// Checks: the start succeeds on the new link, whatever came before its answer; the reconnect
// succeeds, ends connected, and the module's address is the one the last answer named. Every
// input drops a link, and the road's stop waits out the reader's pause after the failed read (a
// tenth of a second): this target runs a few inputs a second, the others' bulk stays fast.
//
// Input: [road][junk count] then, for the start (road bit 0 clear), the junk packets the module
// says first [address][length][bytes] (junk count % 4 of them); for the reconnect (bit 0 set),
// the module's reply records (fake_module.h) for the address questions.
#include <algorithm>
#include <atomic>
#include <cstdint>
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
constexpr uint8_t kLoad = 2;  // the loader's start
std::atomic<bool> restartsAtStart{false};

bool _isStart(const Packet& request) { return request.at(0) == cmdUPGRADE && request.at(1) == kLoad; }

fuzzmodule::Host& _host() {
  static fuzzmodule::Host& host = []() -> fuzzmodule::Host& {
    static fuzzmodule::Host made(kSerial);
    made.fake.drops = [](const Packet& request) { return restartsAtStart && _isStart(request); };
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
  const uint8_t road = script.take();
  const uint8_t junkCount = script.take();
  if (road & 1) _reconnectAfterLoader(host);
  else _restartAtStart(host, script, junkCount);
  return 0;
}
