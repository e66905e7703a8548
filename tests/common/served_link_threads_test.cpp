// Served device links and client links end to end over real ZeroMQ: a TCP/IP device link to the
// simulated module, a link sharing server in front of it, and client links that reach the
// module through the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "common/discover.h"
#include "common/internal/aLinkRegistry.h"
#include "common/internal/aLink_internal.h"
#include "server/aServer_ZeroMQ.h"
#include "sim/module/simEntities.h"
#include "sim/module/simModule.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/served_module.h"
#include "support/sim_module_start.h"
#include "support/test_packets.h"

// The tests hold fixed ports: the loopback discovery slots of link sharing servers.
QF_RUN_PROGRAM_IN_PRIVATE_NETWORK()

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using qfsim::SimRecord;

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = 0x2C;
constexpr uint32_t kSerial = 0x5EA7C0DE;
constexpr uint8_t kEcho = 0x10;             // answered with the request's own data
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order
constexpr uint64_t kReplyMs = 3000;

class ServedLink : public testing::Test {
 protected:
  void SetUp() override {
    aServer_RegisterWithLinkCore();
    module = std::make_unique<qfsim::SimModule>(qftest::SimModuleWith(kAddress, kModel, kSerial));
    module->setHandler(kEcho, qftest::EchoHandler());
    std::string why;
    ASSERT_TRUE(module->start(&why)) << why;
  }
  void TearDown() override {
    for (aLinkID& id : held)
      if (sLookupEntryByID(id)) aLink_Destroy(&id);
    module->stop();
  }

  aLinkID Keep(aLinkID id) {
    held.push_back(id);
    return id;
  }
  aLinkID DeviceLink() { return aLink_CreateTCPIP(kSerial, kLoopback, module->port()); }
  // A client link beside the owner's, through a server in front of a new device link; 0 when
  // something could not be made.
  aLinkID ServedClient() {
    const aLinkID device = DeviceLink();
    uint16_t port = 0;
    uint32_t served = 0;
    if (!device || !Keep(aLink_CreateServer(device, &port, &served, 1))) return 0;
    return Keep(aLink_CreateClient(served, port, 0));
  }
  // The owner's client link of a server in front of the device link; 0 when it cannot be made.
  aLinkID ServedOwner(aLinkID device) {
    uint16_t port = 0;
    uint32_t served = 0;
    return Keep(aLink_CreateServer(device, &port, &served, 1));
  }
  bool DeviceRegistered() const { return sLookupEntryByIdentifier(kSerial, TCPIP) != nullptr; }
  bool ModuleRoutedOff() const {
    return module->waitUntil([](const SimRecord& r) { return !r.routes.empty() && r.routes.back() == 0; }, 3s);
  }

  // The echo of a tag asked over the link, and nothing else within a short while.
  static void ExpectOwnEcho(aLinkID link, uint8_t tag) {
    const OwnedPacket request = MakePacket(kAddress, {kEcho, tag});
    ASSERT_EQ(aLink_PutPacket(link, request.get()), aErrNone);
    const OwnedPacket reply(aLink_AwaitPacket(link, kReplyMs));
    ASSERT_TRUE(reply) << "no reply for tag " << int(tag);
    EXPECT_EQ(reply->address, kAddress);
    EXPECT_EQ(PacketData(reply.get()), (Bytes{kEcho, tag}));
    EXPECT_FALSE(OwnedPacket(aLink_AwaitPacket(link, 200))) << "another client's reply came too";
  }

  std::unique_ptr<qfsim::SimModule> module;
  std::vector<aLinkID> held;
};

TEST_F(ServedLink, ClientsShareTheModuleAndTheOwnersLastUseEndsEverything) {
  const aLinkID device = DeviceLink();
  ASSERT_NE(device, 0u);
  uint16_t port = 0;
  uint32_t served = 0;
  const aLinkID owner = Keep(aLink_CreateServer(device, &port, &served, 1));
  ASSERT_NE(owner, 0u);
  EXPECT_NE(port, 0u);
  EXPECT_EQ(served, kLoopback);
  EXPECT_EQ(aLink_GetStatus(owner), RUNNING);
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, module->port()), 0u) << "a served device is refused";

  aLinkID other = Keep(aLink_CreateClient(served, port, 0));
  ASSERT_NE(other, 0u);
  EXPECT_NE(other, owner);
  EXPECT_EQ(aLink_CreateClient(served, port, other), other) << "a reference takes one more use";
  EXPECT_EQ(aLink_CreateClient(served, port, 0xFFFFFF21), 0u);
  for (uint8_t round = 0; round < 3; ++round) {
    ExpectOwnEcho(owner, static_cast<uint8_t>(0x40 + round));
    ExpectOwnEcho(other, static_cast<uint8_t>(0x80 + round));
  }

  // The device link behind the server still answers the module's heartbeats.
  module->sendHeartbeat(qfsim::HeartbeatKind::up);
  EXPECT_TRUE(module->waitUntil(
      [](const SimRecord& r) { return !r.heartbeatAnswers.empty() && r.heartbeatAnswers.back().ok; }, 3s));

  // Another client's uses end without touching the device link.
  ASSERT_EQ(aLink_Destroy(&other), aErrNone);
  aLinkID last = held[1];
  ASSERT_EQ(aLink_Destroy(&last), aErrNone);
  EXPECT_EQ(sLookupEntryByID(held[1]), nullptr);
  ExpectOwnEcho(owner, 0x4F);
  EXPECT_TRUE(DeviceRegistered());

  // The owner's last use: the device link stops (its route-off reaches the module) and its
  // server goes with it, so the device can be opened directly again.
  module->clearRecord();
  aLinkID ownerId = owner;
  ASSERT_EQ(aLink_Destroy(&ownerId), aErrNone);
  EXPECT_TRUE(ModuleRoutedOff());
  EXPECT_FALSE(DeviceRegistered());
  EXPECT_NE(Keep(DeviceLink()), 0u);
}

// A client link's reader does not wait out a read of its server stream: a stop is seen within
// one short wait (the bound leaves room for sanitizer builds on a loaded machine).
TEST_F(ServedLink, AClientLinkStopsPromptly) {
  const aLinkID client = ServedClient();
  ASSERT_NE(client, 0u);
  ExpectOwnEcho(client, 0x21);
  const auto start = Clock::now();
  EXPECT_EQ(aLink_Stop(aLink_Lookup(client)), aErrNone);
  EXPECT_LT(Clock::now() - start, 400ms);
}

TEST_F(ServedLink, AResetClientLinkReachesTheSameServerAgain) {
  const aLinkID owner = ServedOwner(DeviceLink());
  ASSERT_NE(owner, 0u);
  const uint32_t connections = module->record().connections;
  ASSERT_EQ(aLink_Reset(owner), aErrNone);
  EXPECT_EQ(aLink_GetStatus(owner), RUNNING);
  ExpectOwnEcho(owner, 0x55);
  EXPECT_EQ(module->record().connections, connections) << "the device link was not touched";
}

TEST_F(ServedLink, ServingIsRefusedWithoutEverythingItNeeds) {
  const aLinkID device = Keep(DeviceLink());
  ASSERT_NE(device, 0u);
  uint16_t port = 0;
  uint32_t networkInterface = 0;
  const struct {
    const char* what;
    aLinkID link;
    uint16_t* port;
    uint32_t* networkInterface;
  } cases[] = {
      {"no device link", 0, &port, &networkInterface},
      {"no port", device, nullptr, &networkInterface},
      {"no interface", device, &port, nullptr},
      {"an id that names no link", 0xFFFFFF31, &port, &networkInterface},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aLink_CreateServer(c.link, c.port, c.networkInterface, 1), 0u) << c.what;
    EXPECT_EQ(sLookupEntryByID(device)->server, nullptr) << c.what;
  }
  // The core alone has no link sharing side until the server lends it one.
  aLink_SetServedProcs(nullptr);
  EXPECT_EQ(aLink_CreateServer(device, &port, &networkInterface, 1), 0u) << "no server registered";
  EXPECT_EQ(sLookupEntryByID(device)->server, nullptr);
  EXPECT_EQ(aLink_CreateClient(htonl(INADDR_LOOPBACK), 1, 0), 0u) << "no client stream registered";
  aServer_RegisterWithLinkCore();
  // A client link is no device link to serve.
  const aLinkID owner = Keep(aLink_CreateServer(device, &port, &networkInterface, 1));
  ASSERT_NE(owner, 0u);
  uint16_t secondPort = 0;
  uint32_t secondInterface = 0;
  EXPECT_EQ(aLink_CreateServer(owner, &secondPort, &secondInterface, 1), 0u);
  EXPECT_EQ(sLookupEntryByID(owner)->server, nullptr);
  EXPECT_EQ(aLink_CreateServer(device, &secondPort, &secondInterface, 1), 0u) << "served twice";
  held.erase(held.begin());  // the owner's link holds the device link's use now
}

TEST_F(ServedLink, AModuleThatNeverAnswersLeavesNothingBehind) {
  qfsim::SimFaults silent;
  silent.silent = true;
  module->setFaults(silent);
  const aLinkID device = DeviceLink();
  ASSERT_NE(device, 0u);
  uint16_t port = 0;
  uint32_t served = 0;
  const auto start = Clock::now();
  EXPECT_EQ(aLink_CreateServer(device, &port, &served, 1), 0u);
  EXPECT_GE(Clock::now() - start, 5s) << "five tries of a one-second query";
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(sLookupEntryByID(device), nullptr);
  EXPECT_FALSE(DeviceRegistered());
  EXPECT_EQ(sLookupEntryByIdentifier(kLoopback, ORVANE), nullptr) << "the client link is gone";
}

uint8_t IsSettleEcho(const aPacket* packet, const void*) {
  return packet->address == kAddress && PacketData(packet) == Bytes{kEcho, 0x66};
}

// Through the server a client takes the address only from the answer to its own address
// question: answers to earlier ones that nobody took, one of them from another address, are no
// answer to it.
TEST_F(ServedLink, AClientLearnsTheAddressOnlyFromTheAnswerToItsOwnQuestion) {
  qfsim::SimEntities::attach(std::make_shared<qfsim::SimEntities>(), *module);  // answers the echo of a step
  const aLinkID client = ServedClient();
  ASSERT_NE(client, 0u);

  qfsim::SimFaults faults;
  faults.wrongSecondSyncAddress = true;  // every second address question answered from address + 2
  module->setFaults(faults);
  for (int question = 0; question < 2; ++question)
    ASSERT_EQ(aLink_PutPacket(client, MakePacket(0xAD, {}).get()), aErrNone);
  // The module answers in order: once the echo's answer is in, so are both leftovers.
  ASSERT_EQ(aLink_PutPacket(client, MakePacket(kAddress, {kEcho, 0x66}).get()), aErrNone);
  ASSERT_NE(OwnedPacket(aLink_AwaitFirst(client, IsSettleEcho, nullptr, kReplyMs)), nullptr);
  module->setFaults({});

  for (int question = 0; question < 2; ++question) {
    uint8_t address = 0;
    EXPECT_EQ(aLinkInternal::_aLink_GetModuleAddress(client, &address), aErrNone) << "question " << question;
    EXPECT_EQ(address, kAddress) << "question " << question;
  }
}

// A server whose module went away refuses a client's address question at once, with the server's
// code in a packet from the question's own address (no module can have it). The client takes
// that as the answer to its question, stays in step, and learns the address once the module is
// back.
TEST_F(ServedLink, AClientTakesTheServersRefusalOfItsAddressQuestionAsTheAnswer) {
  const aLinkID device = DeviceLink();
  ASSERT_NE(device, 0u);
  const aLinkID client = ServedOwner(device);
  ASSERT_NE(client, 0u);
  uint8_t address = 0;
  ASSERT_EQ(aLinkInternal::_aLink_GetModuleAddress(client, &address), aErrNone);

  qfsim::SimModuleOptions options = qftest::SimModuleWith(kAddress, kModel, kSerial);
  options.port = module->port();
  module->stop();
  ASSERT_TRUE(qftest::Eventually([&] { return aLink_GetStatus(device) != RUNNING; }, 5s))
      << "the device link never noticed its module go";
  for (int question = 0; question < 3; ++question) {
    address = 0;
    EXPECT_EQ(aLinkInternal::_aLink_GetModuleAddress(client, &address), aErrConnection) << "question " << question;
    EXPECT_EQ(address, 0) << "question " << question;
    EXPECT_EQ(aLink_GetStatus(client), RUNNING) << "the refusal put the client out of step";
  }

  module = qftest::StartedSimModule(options);
  ASSERT_TRUE(module);
  module->setHandler(kEcho, qftest::EchoHandler());
  EXPECT_TRUE(
      qftest::Eventually([&] { return aLinkInternal::_aLink_GetModuleAddress(client, &address) == aErrNone; }, 20s))
      << "no answer once the module was back";
  EXPECT_EQ(address, kAddress);
  ExpectOwnEcho(client, 0x31);
}

}  // namespace
