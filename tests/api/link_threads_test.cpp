// Link and Module connection roads against the simulated module over TCP on loopback: refusals
// by settings and link type, what a connected link refuses, raw packets, the address query,
// shared device links, and modules reached through another module's link.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Link.h"
#include "api/Module.h"
#include "api/SystemClass.h"
#include "common/internal/aLinkRegistry.h"
#include "support/sim_module_fixture.h"

using namespace Tarnwick::Quillfern;
using qfsim::SimTransport;
using qftest::DirectControl;
using qftest::EntitySim;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint8_t kAddress = 0x04;
constexpr uint32_t kSerial = 0x0BADF00D;

// Each test starts a simulated module at kAddress with serial kSerial and keeps its TCP specifier
// in spec for the Links it makes.
class LinkTest : public qftest::SimModuleFixture<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSim(qftest::SimModuleWith(kAddress, 0, kSerial)));
    spec = sim->spec(SimTransport::tcp);
  }

  // A Link under direct control holding the specifier.
  static std::unique_ptr<Link> Direct(const linkSpec& target) { return qftest::DirectLink(target, "test"); }

  // True while a TCP device link for kSerial is in the link registry. The tests use it to check
  // that a refused connect registers nothing and that releasing the last use removes the entry.
  bool Registered() const { return sLookupEntryByIdentifier(kSerial, TCPIP) != nullptr; }

  linkSpec spec{};
};

// Every refusal must leave the link unconnected, with status UNKNOWN_ERROR, and with nothing
// registered. Type 9 is cast in as a value outside the listed link types.
TEST_F(LinkTest, ConnectIsRefusedBySettingsAndLinkType) {
  linkSpec network = spec;
  network.type = ORVANE;
  linkSpec unknown = spec;
  unknown.type = static_cast<linkType>(9);
  const struct {
    const char* what;
    std::unique_ptr<Link> link;
    aErr expected;
  } cases[] = {
      {"no specifier", std::make_unique<Link>("none"), aErrConfiguration},
      {"a networked type with networking off", Direct(network), aErrConfiguration},
      {"an unknown link type", Direct(unknown), aErrMode},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.link->connect(), c.expected) << c.what;
    EXPECT_FALSE(c.link->isConnected()) << c.what;
    EXPECT_EQ(c.link->getStatus(), UNKNOWN_ERROR) << c.what;
    EXPECT_FALSE(Registered()) << c.what;
  }
}

// While connected, each change is refused with its own code: a second connect gives
// aErrConnection, setConfig gives aErrMode and setLinkSpecifier gives aErrBusy. Each time, the
// value read back afterwards is the old one. After a disconnect the registry entry is gone and
// connect works again.
TEST_F(LinkTest, AConnectedLinkRefusesChanges) {
  auto link = Direct(spec);
  ASSERT_EQ(link->connect(), aErrNone);
  EXPECT_EQ(link->getStatus(), RUNNING);
  EXPECT_EQ(link->connect(), aErrConnection);
  OrvaneConfig changed;
  changed.enabled = 1;
  EXPECT_EQ(link->setConfig(changed), aErrMode);
  OrvaneConfig now;
  ASSERT_EQ(link->getConfig(&now), aErrNone);
  EXPECT_EQ(now.enabled, 0) << "the settings stay as they were";
  linkSpec other = spec;
  other.port = 1;
  EXPECT_EQ(link->setLinkSpecifier(other), aErrBusy);
  linkSpec held{};
  ASSERT_EQ(link->getLinkSpecifier(&held), aErrNone);
  EXPECT_EQ(held.port, spec.port);

  EXPECT_EQ(link->disconnect(), aErrNone);
  EXPECT_FALSE(Registered());
  EXPECT_EQ(link->connect(), aErrNone) << "connects again after a disconnect";
}

TEST_F(LinkTest, RawPacketsKeepTheirLimits) {
  auto link = Direct(spec);
  ASSERT_EQ(link->connect(), aErrNone);
  // 28 data bytes are prepared so that a count one past the 27-byte limit can be tried below.
  const Bytes data(28, 0x5A);
  EXPECT_EQ(link->sendPacket(kAddress, 0x17, 27, data.data()), aErrNone);
  uint8_t reply[28] = {};
  uint8_t length = 0;  // the first inbound packet, whatever it is
  // With no match bytes, the first inbound packet is taken, here the answer to the 27-byte send;
  // its length counts the command byte plus 27 data bytes.
  ASSERT_EQ(link->receivePacket(kAddress, nullptr, &length, reply), aErrNone);
  EXPECT_EQ(length, 28) << "27 data bytes after the command";
  EXPECT_EQ(link->sendPacket(kAddress, 0x17, 28, data.data()), aErrParam);
  EXPECT_EQ(link->sendPacket(0x00, 0x17, 1, data.data()), aErrPacket);
  EXPECT_EQ(link->sendPacket(0x03, 0x17, 1, data.data()), aErrPacket);

  // Match bytes past a packet's data count as 0: [17] matches 17 00.
  ASSERT_EQ(link->sendPacket(kAddress, 0x17, 0, nullptr), aErrNone);
  const uint8_t match[2] = {0x17, 0x00};
  // length carries the match size in and the packet size out: two match bytes in, and 1 out for
  // command 0x17 with no data.
  length = 2;
  ASSERT_EQ(link->receivePacket(kAddress, match, &length, reply), aErrNone);
  EXPECT_EQ(length, 1);
  // A packet holds at most 28 bytes (command plus 27), so a 29-byte match is refused with
  // aErrParam.
  length = 29;
  EXPECT_EQ(link->receivePacket(kAddress, data.data(), &length, reply), aErrParam);
}

TEST_F(LinkTest, TheAddressQueryIsAnsweredOrEndsAfterASecond) {
  // A Link that was never connected answers the address query with aErrNotReady and zeroes the
  // address; disconnect and reset on it still report aErrNone.
  Link never("never");
  uint8_t address = 0xFF;
  EXPECT_EQ(never.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(never.disconnect(), aErrNone);
  EXPECT_EQ(never.reset(), aErrNone);

  auto link = Direct(spec);
  ASSERT_EQ(link->connect(), aErrNone);
  ASSERT_EQ(link->getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, kAddress);
  // With the module silent, the query gives up after about a second. The bounds of 900 ms and 2500
  // ms leave room for scheduling delay.
  qfsim::SimFaults silent;
  silent.silent = true;
  sim->module.setFaults(silent);
  const auto start = Clock::now();
  EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_GE(qftest::MillisecondsSince(start), milliseconds(900));
  EXPECT_LT(qftest::MillisecondsSince(start), milliseconds(2500));
}

// The address comes only from the answer to the Link's own question: answers to earlier ones
// that nobody took, one of them from another address, are no answer to it.
TEST_F(LinkTest, TheAddressComesOnlyFromTheAnswerToItsOwnQuestion) {
  auto link = Direct(spec);
  ASSERT_EQ(link->connect(), aErrNone);
  const aLinkID id = sLookupEntryByIdentifier(kSerial, TCPIP)->id;
  qfsim::SimFaults faults;
  faults.wrongSecondSyncAddress = true;  // every second address question answered from address + 2
  sim->module.setFaults(faults);
  // Two address questions (command 0xAD, no data) go straight onto the device link past the Link,
  // so their answers arrive with nobody waiting for them.
  aPacket question;
  const uint8_t noData = 0;
  ASSERT_EQ(aPacket_Fill(&question, 0xAD, 0, &noData), aErrNone);
  for (int leftover = 0; leftover < 2; ++leftover) ASSERT_EQ(aLink_PutPacket(id, &question), aErrNone);
  // The module answers in order: once the echo's answer is in, so are both leftovers.
  const uint8_t tag[2] = {0x17, 0x66};
  ASSERT_EQ(link->sendPacket(kAddress, tag[0], 1, tag + 1), aErrNone);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = sizeof tag;
  ASSERT_EQ(link->receivePacket(kAddress, tag, &length, reply), aErrNone);
  // The fault is cleared before the Link asks, so a wrong address from getModuleAddress could only
  // come from a leftover answer.
  sim->module.setFaults({});

  for (int asked = 0; asked < 2; ++asked) {
    uint8_t address = 0;
    EXPECT_EQ(link->getModuleAddress(&address), aErrNone) << "question " << asked;
    EXPECT_EQ(address, kAddress) << "question " << asked;
  }
}

// The second Link joins the first's device link instead of opening its own, so the simulator
// records one connection. The registry entry lasts until both Links are destroyed.
TEST_F(LinkTest, LinksJoinedThroughOneAnotherShareOneDeviceLink) {
  auto first = Direct(spec);
  ASSERT_EQ(first->connect(), aErrNone);
  auto second = Direct(spec);
  ASSERT_EQ(second->connectThroughLinkModule(*first), aErrNone);
  EXPECT_EQ(sim->module.record().connections, 1u);
  first.reset();
  EXPECT_TRUE(second->isConnected()) << "the other use keeps the device link";
  uint8_t address = 0;
  EXPECT_EQ(second->getModuleAddress(&address), aErrNone);
  second.reset();
  EXPECT_FALSE(Registered());
}

TEST_F(LinkTest, AFailedJoinTakesNoUseOfTheOtherLink) {
  auto first = Direct(spec);
  Link unconnected("unconnected");
  EXPECT_EQ(first->connectThroughLinkModule(unconnected), aErrInitialization);
  ASSERT_EQ(first->connect(), aErrNone);
  {
    Link nothingStored("no specifier");
    EXPECT_EQ(nothingStored.connectThroughLinkModule(*first), aErrConfiguration);
    linkSpec network = spec;
    network.type = ORVANE;
    auto networked = Direct(network);
    EXPECT_EQ(networked->connectThroughLinkModule(*first), aErrConfiguration);
  }
  EXPECT_TRUE(first->isConnected()) << "the failed joins gave up a use they never took";

  // A link that holds a device link of its own keeps it.
  EntitySim otherModule;
  auto own = Direct(otherModule.spec(SimTransport::tcp));
  ASSERT_EQ(own->connect(), aErrNone);
  EXPECT_EQ(own->connectThroughLinkModule(*first), aErrConnection);
  // After own is destroyed its registry entry must be gone, which shows the refused join left its
  // own device link as it was.
  own.reset();
  EXPECT_EQ(sLookupEntryByIdentifier(otherModule.module.serialNumber(), TCPIP), nullptr)
      << "its own link was not leaked";
  EXPECT_TRUE(first->isConnected());
}

TEST_F(LinkTest, AModuleBehindARouterUsesTheRoutersLink) {
  Module router(0x02, 0);
  ASSERT_EQ(qftest::ConnectDirectly(router, spec), aErrNone);
  EXPECT_EQ(router.getModuleAddress(), kAddress);
  EXPECT_EQ(router.connectFromSpec(spec), aErrBusy);

  // The Modules at 0x0A and 0x0C are never connected directly. Only 0x0A joins the router's device
  // link, and it keeps its own address, so its requests go to 0x0A, where nothing answers.
  Module behind(0x0A, 0);
  Module unconnected(0x0C, 0);
  EXPECT_EQ(behind.connectThroughLinkModule(&unconnected), aErrNotFound) << "no specifier to share";
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.getModuleAddress(), 0x0A) << "the address behind the router stays";
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone) << "already connected";
  EXPECT_EQ(sim->module.record().connections, 1u);

  SystemClass system;
  system.init(&behind, 0);
  uint8_t led = 0;
  EXPECT_EQ(system.getLED(&led), aErrTimeout) << "nobody answers at 0x0A";
  const auto packets = sim->module.record().packets;
  ASSERT_FALSE(packets.empty());
  // The last packet the simulator recorded is the getLED request, addressed to 0x0A rather than to
  // the router's kAddress.
  EXPECT_EQ(packets.back(), (qfsim::SimPacket{0x0A, {0x03, 0x44, 0x20}}));

  // Disconnecting either Module leaves the shared device link up for the other, whichever goes
  // first.
  router.disconnect();
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(router.reconnect(), aErrNone);
  EXPECT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
}

// Modules on several threads: their creations are serialised into one device link, and each
// thread's requests take their own replies.
TEST_F(LinkTest, ModulesOnSeveralThreadsShareTheDeviceLinkAndTakeTheirOwnReplies) {
  // Thread i reads option 50 + i, which holds 0x1111 * (i + 1). Thread 2, for example, reads
  // option 52 and expects 0x3333, so a reply handed to the wrong thread shows up as a wrong value.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  for (int i = 0; i < kThreads; ++i)
    sim->entities->define(0x03, 0, static_cast<uint8_t>(50 + i), qfsim::SimOption::u32(0x1111u * (i + 1)));
  // connected makes every thread hold its use before any request is sent. done keeps each use
  // until all rounds are over. Together they keep the device link from closing and reopening
  // midway, so exactly one connection is recorded.
  std::latch connected(kThreads);
  std::latch done(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      Module module(kAddress, false, 0);
      EXPECT_EQ(qftest::ConnectDirectly(module, spec), aErrNone);
      connected.arrive_and_wait();
      SystemClass system;
      system.init(&module, 0);
      for (int round = 0; round < kRounds; ++round) {
        uint32_t value = 0;
        EXPECT_EQ(system.getUEI32(static_cast<uint8_t>(50 + i), &value), aErrNone);
        EXPECT_EQ(value, 0x1111u * (i + 1)) << "thread " << i << " round " << round;
      }
      done.arrive_and_wait();  // nobody gives up its use before all are through
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sim->module.record().connections, 1u);
  EXPECT_FALSE(Registered());
}

// Without an answer to the address query, connectFromSpec reports aErrNotReady. The link stays up
// and the Module keeps the address 0x02 it was built with, and a further connect(USB, 0) is
// refused with aErrParam.
TEST_F(LinkTest, AModuleThatNeverAnswersTheAddressQueryStaysConnected) {
  qfsim::SimFaults silent;
  silent.silent = true;
  sim->module.setFaults(silent);
  Module module(0x02, 0);
  ASSERT_EQ(module.setConfig(DirectControl()), aErrNone);
  const auto start = Clock::now();
  EXPECT_EQ(module.connectFromSpec(spec), aErrNotReady);
  EXPECT_GE(qftest::MillisecondsSince(start), milliseconds(3900)) << "four tries of a second each";
  EXPECT_LT(qftest::MillisecondsSince(start), milliseconds(6000));
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getModuleAddress(), 0x02);
  EXPECT_EQ(module.connect(USB, 0), aErrParam);
}

TEST_F(LinkTest, AResetReportsWhetherTheLinkCameBack) {
  auto link = Direct(spec);
  ASSERT_EQ(link->connect(), aErrNone);
  EXPECT_EQ(link->reset(), aErrNone);
  // A second recorded connection shows that the reset closed the link and opened it again; the
  // wait gives up after 2000 ms.
  EXPECT_TRUE(sim->module.waitUntil([](const qfsim::SimRecord& r) { return r.connections == 2; }, milliseconds(2000)));
  sim->module.stop();  // nothing listens on the port any more
  EXPECT_NE(link->reset(), aErrNone) << "a link that could not be made again is not reported as reset";
}

}  // namespace
