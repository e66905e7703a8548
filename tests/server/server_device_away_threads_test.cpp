// A served device link over USB or a serial port whose module goes away and comes back: the
// module is unplugged (the host's transfers end with ENODEV) or the serial port's other side
// closes, and later the module is on the bus again (a new device with the same serial number) or
// the port is there again under the same path. Meanwhile the server answers every request at
// once with its error reply; once the module is back it serves again by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "platform/Quillfern-C.h"
#include "server/aServer_ZeroMQ.h"
#include "sim/module/simModule.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/served_module_fixture.h"
#include "support/sim_module_start.h"
#include "support/temp_folder.h"
#include "support/usb_sim_module.h"
#include "support/zmq_wire_client.h"

// The server holds a loopback discovery slot, which is a fixed port.
QF_RUN_PROGRAM_IN_PRIVATE_NETWORK()

namespace {

using namespace std::chrono_literals;
using namespace qftest::served_terms;

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = 0x13;
constexpr uint32_t kSerial = 0x00B0CA1E;
constexpr uint32_t kBaud = 115200;
constexpr uint8_t kEcho = 0x10;
constexpr uint8_t kHeldStream = 0x30;
constexpr int kClientWaitMs = 1000;  // a client's own wait for a reply
// Noticing a lost link, and serving again once the module is back (the back-off between tries
// plus one try's own attempts at the stream), with room for a loaded machine.
constexpr auto kNoticed = 5s;
constexpr auto kServedAgain = 20s;

enum class Road { usb, serial };

const char* NameOf(Road road) { return road == Road::usb ? "Usb" : "Serial"; }
std::string RoadName(const testing::TestParamInfo<Road>& param) { return NameOf(param.param); }
void PrintTo(Road road, std::ostream* out) { *out << NameOf(road); }

// An entity request the module echoes, and the server's error reply to it while its link is down.
Bytes Request(uint8_t index) { return {kEcho, 0x41, index}; }
Bytes Refusal(uint8_t index) { return {kEcho, 0x41, uint8_t(0x80 | index), 25}; }

template <class Module>
void AddHandlers(Module& module) {
  module.setHandler(kEcho, qftest::EchoHandler());
  module.setHandler(kStream, [](SimContext& c, const SimPacket& p) {
    if (p.data.size() == 7) c.reply({c.state().address, {kStream, uint8_t((p.data[1] & 0x3F) | 0xC0), 0x00}});
  });
}

// The module on its road, the device link made to it by the road's creator, and a server in
// front of that link made as a program's served link makes it. Released in the order the fake
// USB bus needs: links (the server goes with them), libusb context, modules, bus.
class ServedDeviceAway : public testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (GetParam() == Road::usb && !qftest::UsbFake::available())
      GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0";
    aServer_RegisterWithLinkCore();
    if (GetParam() == Road::usb) fake = std::make_unique<qftest::UsbFake>();
  }
  void TearDown() override {
    if (owner) aLink_Destroy(&owner);
    Quillfern_libusb_exit();
    usbModules.clear();
    fake.reset();
    if (serialModule) serialModule->stop();
  }

  // The module appears: on USB as a new device on the bus, on the serial road as a new terminal
  // under the port's path.
  void Plug() {
    if (GetParam() == Road::usb) {
      qftest::UsbSimModuleOptions options;
      options.address = kAddress;
      options.model = kModel;
      options.serialNumber = kSerial;
      usbModules.push_back(std::make_unique<qftest::UsbSimModule>(*fake, options));
      AddHandlers(*usbModules.back());
      return;
    }
    qfsim::SimModuleOptions options = qftest::SimModuleWith(kAddress, kModel, kSerial, qfsim::SimTransport::serial);
    options.linkPath = PortPath();
    serialModule = qftest::StartedSimModule(options);
    ASSERT_TRUE(serialModule);
    AddHandlers(*serialModule);
  }
  // The module goes: unplugged, or its side of the terminal closed (and the port's path gone).
  void Unplug() {
    if (GetParam() == Road::usb) usbModules.back()->unplug();
    else serialModule->stop();
  }

  std::string PortPath() const { return folder.join("ttyQF0"); }

  // The device link as its road's creator makes it, served; the server's port.
  uint16_t Serve() {
    device =
        GetParam() == Road::usb ? aLink_CreateUSB(kSerial) : aLink_CreateSerial(kSerial, PortPath().c_str(), kBaud);
    EXPECT_NE(device, 0u);
    if (!device) return 0;
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    owner = aLink_CreateServer(device, &port, &networkInterface, 1);
    EXPECT_NE(owner, 0u);
    return owner ? port : 0;
  }

  bool AwaitRecord(const std::function<bool(const SimRecord&)>& condition, std::chrono::milliseconds timeout) {
    if (GetParam() == Road::usb) return usbModules.back()->waitUntil(condition, timeout);
    return serialModule->waitUntil(condition, timeout);
  }

  qftest::TempFolder folder;
  std::unique_ptr<qftest::UsbFake> fake;
  std::vector<std::unique_ptr<qftest::UsbSimModule>> usbModules;
  std::unique_ptr<qfsim::SimModule> serialModule;
  aLinkID owner = 0;   // the owner's client link; the device link and its server go with it
  aLinkID device = 0;  // the served device link (the owner's use of it)
};

TEST_P(ServedDeviceAway, RequestsAreRefusedAtOnceWhileItIsAwayAndServedOnceItIsBack) {
  Plug();
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  WireClient client(port);
  ASSERT_TRUE(client.send(kAddress, StreamEnable(kAddress, kHeldStream)));
  ASSERT_EQ(client.receive(kReplyMs), PacketFrame(kAddress, {kStream, 0xC1, 0x00}));
  ASSERT_TRUE(client.send(kAddress, Request(1)));
  ASSERT_EQ(client.receive(kReplyMs), PacketFrame(kAddress, Request(1)));

  Unplug();
  ASSERT_TRUE(qftest::Eventually(
      [&] {
        client.send(kAddress, Request(2));
        return client.receive(kClientWaitMs) == PacketFrame(kAddress, Refusal(2));
      },
      kNoticed))
      << "the server never noticed that its module went away";
  client.receiveUntilQuiet(300);  // refusals of the requests sent while it was noticed
  // While the module is away, every request is refused within a client's own wait: none hangs,
  // none gets anything else.
  for (uint8_t index = 3; index < 13; ++index) {
    ASSERT_TRUE(client.send(kAddress, Request(index)));
    EXPECT_EQ(client.receive(kClientWaitMs), PacketFrame(kAddress, Refusal(index))) << "request " << int(index);
  }

  Plug();
  EXPECT_TRUE(AwaitRecord(
      [](const SimRecord& r) { return qftest::TimesReceived(r, kAddress, StreamEnable(kAddress, kHeldStream)) == 1; },
      kServedAgain))
      << "the stream the client holds was not enabled again";
  // Served again, and every reply meanwhile is the refusal or the answer of its own request.
  uint8_t index = 13;
  std::vector<Bytes> others;
  const bool served = qftest::Eventually(
      [&] {
        const uint8_t sent = index < 30 ? index++ : index;
        client.send(kAddress, Request(sent));
        for (const Bytes& frame : client.receiveUntilQuiet(300)) {
          if (frame == PacketFrame(kAddress, Request(sent))) return true;
          bool refusal = false;
          for (uint8_t earlier = 13; earlier <= sent; ++earlier)
            refusal |= frame == PacketFrame(kAddress, Refusal(earlier));
          if (!refusal) others.push_back(frame);
        }
        return false;
      },
      kServedAgain);
  EXPECT_TRUE(served) << "the server did not serve again once its module was back";
  EXPECT_TRUE(others.empty()) << "a reply that answered no request of this client";
}

// A server whose module is away tries to make its link again; destroying it meanwhile gives
// that up rather than waiting for the tries to run out (seconds of them).
TEST_P(ServedDeviceAway, IsDestroyedPromptlyWhileItTriesToBringItsModuleBack) {
  Plug();
  ASSERT_NE(Serve(), 0);
  Unplug();
  // The link is without a stream from the moment a try to make it again has begun.
  ASSERT_TRUE(qftest::Eventually([&] { return aLink_GetStatus(device) == INVALID_LINK_STREAM; }, kNoticed))
      << "the server never tried to bring its link back";
  std::future<void> destroyed = std::async(std::launch::async, [this] { aLink_Destroy(&owner); });
  EXPECT_EQ(destroyed.wait_for(1s), std::future_status::ready) << "the destroy waited for the tries to run out";
  destroyed.wait();
}

INSTANTIATE_TEST_SUITE_P(Roads, ServedDeviceAway, testing::Values(Road::usb, Road::serial), RoadName);

}  // namespace
