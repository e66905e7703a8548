// The link engine against the simulated module over its real transports: raw frames over TCP
// on loopback, COBS frames over a pseudo-terminal, and raw frames over a pseudo-terminal that
// stands for the kernel driver's node.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/aLink.h"
#include "common/aStream.h"
#include "common/aStreamsocket.h"
#include "common/aTransports.h"
#include "common/internal/aLink_internal.h"
#include "sim/module/simModule.h"
#include "support/cpu_at_rest.h"
#include "support/sim_module_start.h"
#include "support/sim_param_print.h"
#include "support/test_packets.h"

namespace {

using namespace std::chrono_literals;
using qfsim::SimModule;
using qfsim::SimRecord;
using qfsim::SimTransport;

// The simulated module is started with this address and model, and every request goes to kAddress.
constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = 0x11;
// The baud argument handed to both serial stream constructors.
constexpr int32_t kBaud115200 = 6;
// How long Await waits for the module's record to meet a condition.
constexpr auto kReply = 3s;

struct ModelReplyFilter {
  // Accepts only the model reply: four data bytes from kAddress with 0x03 first, the shape
  // AskModel checks.
  static uint8_t Accept(const aPacket* packet, const void*) {
    return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == 0x03;
  }
};

aStream* Connect(const SimModule& module, SimTransport transport) {
  // SetUp fails if stream is still null after the switch.
  aStream* stream = nullptr;
  switch (transport) {
    case SimTransport::tcp:
      aStream_CreateSocket(htonl(INADDR_LOOPBACK), module.port(), &stream);
      break;
    case SimTransport::serial:
      // The terminal transport uses COBS framing through the packetized serial stream; the node
      // transport opens the same kind of terminal without it.
      aStream_CreateSerial_Packetized(module.path().c_str(), kBaud115200, 0, 0, 0, &stream);
      break;
    case SimTransport::node:
      aStream_CreateSerial(module.path().c_str(), kBaud115200, 0, 0, 0, &stream);
      break;
  }
  return stream;
}

// Gives each instantiation a readable suffix.
std::string Name(const testing::TestParamInfo<SimTransport>& info) {
  switch (info.param) {
    case SimTransport::tcp:
      return "Tcp";
    case SimTransport::serial:
      return "CobsTerminal";
    case SimTransport::node:
      return "RawTerminal";
  }
  return "Unknown";
}

class LinkSimTest : public testing::TestWithParam<SimTransport> {
 protected:
  void SetUp() override {
    module = qftest::StartedSimModule(qftest::SimModuleWith(kAddress, kModel, 0, GetParam()));
    ASSERT_TRUE(module);
    aStream* stream = Connect(*module, GetParam());
    ASSERT_NE(stream, nullptr);
    // A zero link id means the create failed.
    id = aLink_Create(stream);
    ASSERT_NE(id, 0u);
  }
  void TearDown() override {
    // Only a created link is destroyed, and it goes before the module stops.
    if (id) aLink_Destroy(&id);
    if (module) module->stop();
  }

  bool Await(const std::function<bool(const SimRecord&)>& condition) { return module->waitUntil(condition, kReply); }

  // The module's model, asked with the system entity's model query; 0 without an answer.
  uint8_t AskModel() {
    // The model query. The expected reply is 0x03 0x08 0x00 followed by the model.
    const OwnedPacket query = MakePacket(kAddress, {0x03, 0x48, 0x20});
    if (aLink_PutPacket(id, query.get()) != aErrNone) return 0;
    // Waits up to three seconds for the first packet the filter accepts.
    OwnedPacket reply(aLink_AwaitFirst(id, ModelReplyFilter::Accept, nullptr, 3000));
    if (!reply) return 0;
    EXPECT_EQ(PacketData(reply.get()), (std::vector<uint8_t>{0x03, 0x08, 0x00, kModel}));
    // The model byte is returned even if the full-reply check above failed, so the caller's
    // comparison reports it as well.
    return reply->data[3];
  }

  std::unique_ptr<SimModule> module;
  aLinkID id = 0;
};

TEST_P(LinkSimTest, RequestsAreAnswered) {
  EXPECT_TRUE(Await([](const SimRecord& r) { return r.routes == std::vector<uint8_t>{1}; }))
      << "force-route on comes first";
  // Five queries in a row on the same link, each of which must be answered.
  for (int round = 0; round < 5; ++round) ASSERT_EQ(AskModel(), kModel) << "round " << round;
}

TEST_P(LinkSimTest, SynchronisationLeavesNothingBehind) {
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  // The link records the address that answered the synchronisation.
  EXPECT_EQ(aLink_Lookup(id)->syncAddress, kAddress);
  // At least two sync requests went out.
  EXPECT_GE(module->record().syncRequests, 2u);
  EXPECT_EQ(OwnedPacket(aLink_GetPacket(id)), nullptr) << "late answers to the burst were not discarded";
  EXPECT_EQ(AskModel(), kModel);
}

TEST_P(LinkSimTest, HeartbeatsAreAnsweredByTheEngine) {
  // A heartbeat sent before the module took the link's connection goes nowhere: the link's
  // force-route on shows that it has.
  ASSERT_TRUE(Await([](const SimRecord& r) { return r.routes == std::vector<uint8_t>{1}; }));
  module->sendHeartbeat(qfsim::HeartbeatKind::up);
  module->sendHeartbeat(qfsim::HeartbeatKind::down);
  ASSERT_TRUE(Await([](const SimRecord& r) { return r.heartbeatAnswers.size() == 2; }));
  for (const auto& answer : module->record().heartbeatAnswers) EXPECT_TRUE(answer.ok) << int(answer.answer);
  // The engine answered both heartbeats itself, and nothing reaches the caller within 100 ms.
  EXPECT_EQ(OwnedPacket(aLink_AwaitPacket(id, 100)), nullptr);
}

TEST_P(LinkSimTest, DestroyDeliversForceRouteOff) {
  ASSERT_EQ(AskModel(), kModel);  // the link is up and idle
  ASSERT_EQ(aLink_Destroy(&id), aErrNone);
  // Destroying sends force-route off after the earlier force-route on, so the routes read 1 then
  // 0.
  EXPECT_TRUE(Await([](const SimRecord& r) { return r.routes == std::vector<uint8_t>{1, 0}; }));
}

TEST_P(LinkSimTest, SynchronisationFailsAgainstAModuleThatAnswersWrongly) {
  struct Case {
    const char* what;
    qfsim::SimFaults faults;
  } cases[] = {
      {"silent", {.silent = true}},
      {"wrong second address", {.wrongSecondSyncAddress = true}},
      {"odd first byte", {.firstByte = qfsim::FirstByteFault::odd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    module->setFaults(c.faults);
    // Each fault leaves the synchronisation failed and the link in SYNCING.
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(id), SYNCING);
    module->setFaults({});
    // Once the faults are cleared, the same link syncs again without being recreated.
    EXPECT_EQ(aLink_Sync(id), aErrNone) << "the link does not recover";
  }
}

TEST_P(LinkSimTest, IdleLinkUsesNoMeasurableCpu) {
  // A first round trip brings the link up before its idle CPU use is measured.
  ASSERT_EQ(AskModel(), kModel);
  EXPECT_LT(qftest::QuietestCpuUse(333ms), 10ms);  // 3% of a core
}

// Every test runs on TCP, the COBS terminal and the raw terminal.
INSTANTIATE_TEST_SUITE_P(Transports, LinkSimTest,
                         testing::Values(SimTransport::tcp, SimTransport::serial, SimTransport::node), Name);

}  // namespace
