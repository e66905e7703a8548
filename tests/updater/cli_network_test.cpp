// The updater program's discovery over TCP/IP and behind a router module, run as a child
// process against simulated Ethernet modules on loopback. The discovery query is multicast on
// the network interfaces, so every test runs in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/module/simEntities.h"
#include "sim/module/simEthernetDiscovery.h"
#include "store/FileLock.h"
#include "store/ModuleLock.h"
#include "support/entity_sim.h"
#include "support/ethernet_announce.h"
#include "support/loopback_tcp.h"
#include "support/private_network.h"
#include "support/routed_module_sim.h"
#include "support/temp_folder.h"
#include "support/updater_program.h"

namespace {

using qfsim::SimOption;
using qftest::EntitySim;
using qftest::UpdaterResult;
using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSystem = 3;
constexpr uint8_t kNameOption = 32;

qfsim::SimModuleOptions _identity(uint32_t serial, uint8_t address) {
  qfsim::SimModuleOptions options;
  options.serialNumber = serial;
  options.address = address;
  options.model = 4;
  return options;
}

bool _has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr auto _announce = qftest::AnnounceModules;
constexpr auto _reply = qftest::EthernetReply;

UpdaterResult _run(Args args, const qftest::TempFolder& store) {
  args.insert(args.end(), {"-i", store.path()});
  return qftest::RunUpdater(args);
}

const char* const kNetworkHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";
// The module behind the router of RoutedModuleSim, probed.
const char* const kRoutedRow =
    "    33330001  40       02      QF-Core        2.12.5 (       100)        [127.0.0.1]        \n";

// A module that answers and one that went away after answering the query: the second row says
// that its probe failed instead of showing zeros as a version.
TEST(NetworkDiscovery, ListsEthernetModulesAndTheOnesWhoseProbeFailed) {
  QF_REQUIRE_PRIVATE_NETWORK();
  EntitySim named(_identity(0x11110002, 6));
  named.entities->define(kSystem, 0, kNameOption, SimOption::bytes({'b', 'e', 'n', 'c', 'h'}, true));
  ASSERT_TRUE(named.started);
  qftest::LoopbackListener gone;
  gone.close();
  auto responder = _announce({_reply(named), qfsim::simEthernetReply(4, gone.port(), 0x11110003, 4)});

  qftest::TempFolder store;
  for (const char* transport : {"TCPIP", "TCP"}) {
    SCOPED_TRACE(transport);
    const UpdaterResult result = _run({"-D", "-t", transport}, store);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(_has(result.out, std::string("Searching for Quillfern devices\nDiscovered Devices: (TCPIP)\n") +
                                     kNetworkHeader +
                                     "    11110002  06       00      QF-Core        2.12.5 (       100)        "
                                     "[127.0.0.1]        bench\n"
                                     "    11110003  [Error ("))
        << result.out;
    EXPECT_TRUE(_has(result.out, "): Is someone else connected to this device?]\n")) << result.out;
  }
}

TEST(NetworkDiscovery, ListsTheModulesBehindARouter) {
  QF_REQUIRE_PRIVATE_NETWORK();
  qftest::RoutedModuleSim bus(0x22220001, 0x33330001, 0x40);
  bus.start();

  struct Case {
    Args args;
    const char* heading;
  };
  qftest::TempFolder store;
  for (const Case& c :
       {Case{{"-D", "-r", "22220001"}, "Unknown"}, Case{{"-D", "-r", "22220001", "-t", "TCPIP"}, "TCPIP"}}) {
    SCOPED_TRACE(c.heading);
    const UpdaterResult result = _run(c.args, store);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(_has(result.out, std::string("Searching for Quillfern Network devices connected to 22220001\n"
                                             "Discovered Devices: (") +
                                     c.heading + ")\n" + kNetworkHeader + kRoutedRow))
        << result.out << result.err;
  }
  const UpdaterResult unknown = _run({"-D", "-r", "0BADBAD0", "-t", "TCPIP"}, store);
  EXPECT_EQ(unknown.status, 0);
  EXPECT_TRUE(_has(unknown.out, "Discovered Devices: (TCPIP)\n    No devices found.\n")) << unknown.out;
}

// A scan behind a router probes each module it reaches under that module's lock, as a probe of
// a module found directly does: of a module that another run holds only the serial number is
// read, which names its lock. The scan waits for it, saying so, probes it once it is free, and
// else lists it as busy without another request to it.
TEST(NetworkDiscovery, ARoutedModuleThatAnotherRunHoldsIsNotProbed) {
  QF_REQUIRE_PRIVATE_NETWORK_FOR("", std::chrono::seconds(200));  // it waits out the program's 90 s once
  qftest::RoutedModuleSim bus(0x22220001, 0x33330001, 0x40);
  bus.start();
  qftest::TempFolder store;
  const Args scan{"-D", "-r", "22220001", "-t", "TCPIP", "-i", store.path()};
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go while the scan waits" : "held beyond the wait");
    std::optional<FileLock> other(std::in_place, ModuleLock::OpenShared(ModuleLock::PathFor(0x33330001)),
                                  FileLock::Wait::not_at_all);
    ASSERT_TRUE(other->held());
    const size_t before = bus.packetsToModule().size();
    qftest::UpdaterProgram probe(scan);
    ASSERT_TRUE(
        probe.waitForOutput("Waiting for another run on module [33330001] (at most 90 s)", std::chrono::seconds(60)));
    const std::vector<qfsim::SimPacket> identified = bus.packetsToModule();
    EXPECT_EQ(identified.size(), before + 1) << "more than the serial number was read";
    if (letGo) other.reset();
    const UpdaterResult listed = probe.finish(std::chrono::seconds(150));
    EXPECT_EQ(listed.status, 0) << listed.err;
    if (letGo) {
      EXPECT_TRUE(_has(listed.out, kRoutedRow)) << listed.out;
      EXPECT_GT(bus.packetsToModule().size(), identified.size()) << "not probed once free";
    } else {
      EXPECT_TRUE(_has(listed.out, "    33330001  [Error (5): ")) << listed.out;
      EXPECT_TRUE(_has(listed.err, "Another run on module [33330001] still holds it after 90 s")) << listed.err;
      EXPECT_EQ(bus.packetsToModule(), identified) << "probed while another run held it";
    }
  }
}

}  // namespace
