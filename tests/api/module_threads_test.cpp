// A Module under direct control (networking off) against the simulated module over TCP on
// loopback and over a COBS-framed terminal: its identity through the system entity, writes,
// byte values in chunks both ways, the module's error replies, bounded waits, and the module
// information requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "support/sim_module_fixture.h"
#include "support/sim_param_print.h"

using namespace Tarnwick::Quillfern;
using qfsim::SimOption;
using qfsim::SimTransport;
using qftest::EntitySim;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = 0x11;
constexpr uint32_t kSerial = 0xCAFE0042;
constexpr uint32_t kVersion = 0x2C000005;
constexpr uint32_t kBuild = 0x00012345;

// Each test runs once per transport. The system entity has the version at option 7 and the build
// at option 43, and the Module learns its address while connecting.
class ModuleTest : public qftest::SimModuleFixture<EntitySim, testing::TestWithParam<SimTransport>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSim(qftest::SimModuleWith(kAddress, kModel, kSerial, GetParam())));
    sim->entities->define(0x03, 0, 7, SimOption::u32(kVersion));
    sim->entities->define(0x03, 0, 43, SimOption::u32(kBuild));
    // 0x02 is replaced on connect; ReadsTheModulesIdentity checks that kAddress took its place.
    module = std::make_unique<Module>(0x02, 0);  // the address is learned from the module
    ASSERT_EQ(qftest::ConnectDirectly(*module, sim->spec(GetParam())), aErrNone);
    system.init(module.get(), 0);
  }

  std::unique_ptr<Module> module;
  SystemClass system;
};

// The build is read two ways, through the system entity and through Module::getBuild, and both
// must give option 43's value.
TEST_P(ModuleTest, ReadsTheModulesIdentity) {
  EXPECT_TRUE(module->isConnected());
  EXPECT_EQ(module->getModuleAddress(), kAddress) << "learned from the module's answer";
  uint32_t serial = 0, version = 0, build = 0, infoBuild = 0;
  uint8_t model = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, kModel);
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, kVersion);
  EXPECT_EQ(system.getBuild(&build), aErrNone);
  EXPECT_EQ(build, kBuild);
  EXPECT_EQ(module->getBuild(&infoBuild), aErrNone);
  EXPECT_EQ(infoBuild, kBuild);

  const std::string name = "Bench rack";
  // The name's bytes come back with count set to their length; the count includes no terminator.
  sim->entities->define(0x03, 0, 32, SimOption::bytes(Bytes(name.begin(), name.end())));
  uint8_t buffer[64] = {};
  size_t count = 0;
  ASSERT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), name);
}

TEST_P(ModuleTest, WritesReachTheModule) {
  ASSERT_EQ(system.setLED(0x2A), aErrNone);
  // Checks the simulator's stored value of option 4, so the write is seen arriving at the module
  // and not only read back by the library.
  EXPECT_EQ(sim->entities->option(0x03, 0, 4)->value, Bytes{0x2A});
  uint8_t led = 0;
  EXPECT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 0x2A);
  ASSERT_EQ(system.save(), aErrNone);
  // save is counted as one write to option 10 on the module side.
  EXPECT_EQ(sim->entities->option(0x03, 0, 10)->writes, 1u);
}

TEST_P(ModuleTest, ByteValuesTravelInChunksBothWays) {
  // 200 chunks run the sequence numbers past 127; more than 1000 bytes waits longer per chunk.
  for (size_t length : {size_t{0}, size_t{1}, size_t{24}, size_t{25}, size_t{48}, size_t{200 * 24}}) {
    SCOPED_TRACE(length);
    const Bytes value = qftest::PatternBytes(length);
    ASSERT_EQ(system.setName(value.data(), value.size()), aErrNone);
    EXPECT_EQ(sim->entities->option(0x03, 0, 32)->value, value);
    // One spare byte, and a count that starts at 99, show that the count reported is the value's
    // length, not the buffer size or a leftover.
    Bytes back(value.size() + 1);
    size_t count = 99;
    ASSERT_EQ(system.getName(back.data(), back.size(), &count), aErrNone);
    back.resize(count);
    EXPECT_EQ(back, value);
  }
}

TEST_P(ModuleTest, AByteValueLargerThanTheBufferStopsAtTheLastWholeChunk) {
  sim->entities->define(0x03, 0, 32, SimOption::bytes(qftest::PatternBytes(100), true));  // chunks 24, 24, 24, 24, 4
  Bytes buffer(100);
  size_t count = 0;
  // A 50-byte buffer fits two 24-byte chunks (48 bytes) but not the third, so the read stops with
  // aErrMemory.
  EXPECT_EQ(system.getName(buffer.data(), 50, &count), aErrMemory);
  EXPECT_EQ(count, 48u) << "the chunk that did not fit is not taken at all";
  EXPECT_EQ(system.getName(buffer.data(), 100, &count), aErrNone) << "a value that fills the buffer exactly";
  EXPECT_EQ(count, 100u);
  // The first read broke off with two chunks of the old value still on their way: they must
  // not be taken for the next value's.
  const Bytes renamed(96, 0x33);
  ASSERT_EQ(system.getName(buffer.data(), 50, &count), aErrMemory);
  // The new name is 96 bytes of 0x33, so leftover chunks of the old pattern would show as a
  // mismatch.
  sim->entities->define(0x03, 0, 32, SimOption::bytes(renamed, true));
  ASSERT_EQ(system.getName(buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count)), renamed);

  sim->entities->update(0x03, 0, 32, [](SimOption& o) { o.script = {{0x03, 32, 0x00}}; });
  EXPECT_EQ(system.getName(buffer.data(), buffer.size(), &count), aErrPacket) << "a chunk without its sequence byte";

  uint32_t words[2] = {};
  sim->entities->define(0x03, 0, 31, SimOption::bytes(Bytes(6, 0x01)));
  // Here count is in 32-bit words: the buffer holds 2, and 6 bytes would split the second word.
  EXPECT_EQ(system.getInputPowerBehaviorConfig(words, 2, &count), aErrMemory) << "6 bytes are no whole words";
}

TEST_P(ModuleTest, ErrorRepliesGiveTheModulesCode) {
  // Option 12, the input voltage, answered in each way in turn.
  const struct {
    const char* what;
    std::function<void(SimOption&)> answer;
    aErr expected;
  } cases[] = {
      {"the module's own code", [](SimOption& o) { o.error = aErrUnimplemented; }, aErrUnimplemented},
      {"an error reply without a code",
       [](SimOption& o) {
         o.script = {{0x03, 12, 0x80}};
       },
       aErrUnknown},
      {"an error reply with code 0",
       [](SimOption& o) {
         o.script = {{0x03, 12, 0x80, 0x00}};
       },
       aErrUnknown},
      {"a reply without a value",
       [](SimOption& o) {
         o.script = {{0x03, 12, 0x00}};
       },
       aErrSize},
      {"a reply of no value's width",
       [](SimOption& o) {
         // Three value bytes fit no value width, the same outcome as a reply that carries no value
         // bytes at all.
         o.script = {{0x03, 12, 0x00, 1, 2, 3}};
       },
       aErrSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->entities->define(0x03, 0, 12, SimOption::u32(0x5555));
    sim->entities->update(0x03, 0, 12, c.answer);
    uint32_t value = 0xFEED;
    EXPECT_EQ(system.getInputVoltage(&value), c.expected);
    EXPECT_EQ(value, 0xFEEDu) << "a failed get stores nothing";
  }
  EXPECT_EQ(system.routeToMe(1), aErrInvalidOption) << "this module does not offer option 20";
  EXPECT_EQ(system.setUEI32(9, 1), aErrPermission) << "the serial number is read-only";
  SystemClass absent;
  // Index 3 of the system class is an entity the simulated module does not define.
  absent.init(module.get(), 3);
  uint8_t offset = 0;
  EXPECT_EQ(absent.getModuleSoftwareOffset(&offset), aErrInvalidEntity);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone) << "the link carries on after errors";
}

// With the module silent, a get, a chunked name read and a reset each end in aErrTimeout within
// 2500 ms. The get also takes at least 900 ms, which shows it waited rather than failing at once.
TEST_P(ModuleTest, WaitsForAModuleThatStoppedAnsweringAreBounded) {
  qfsim::SimFaults faults;
  faults.silent = true;
  sim->module.setFaults(faults);
  uint32_t serial = 0;
  auto start = Clock::now();
  EXPECT_EQ(system.getSerialNumber(&serial), aErrTimeout);
  EXPECT_GE(qftest::MillisecondsSince(start), milliseconds(900));
  EXPECT_LT(qftest::MillisecondsSince(start), milliseconds(2500));
  uint8_t buffer[32];
  size_t count = 0;
  start = Clock::now();
  EXPECT_EQ(system.getName(buffer, sizeof buffer, &count), aErrTimeout);
  EXPECT_LT(qftest::MillisecondsSince(start), milliseconds(2500));
  start = Clock::now();
  EXPECT_EQ(system.reset(), aErrTimeout);
  EXPECT_LT(qftest::MillisecondsSince(start), milliseconds(2500));
}

TEST_P(ModuleTest, AnswersTheInformationRequests) {
  // Options 1 to 3 of class 0x30 index 1, in group 5, so classQuantity reports 1, subClassQuantity
  // 3 and entityGroup 5.
  for (uint8_t option : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) sim->entities->define(0x30, 1, option, SimOption::u8(0));
  sim->entities->setGroup(0x30, 1, 5);
  EXPECT_EQ(module->hasUEI(0x03, 4, 0, UEI_SET), aErrNone);
  EXPECT_EQ(module->hasUEI(0x03, 9, 0, UEI_SET), aErrPermission) << "the serial number is read-only";
  EXPECT_EQ(module->hasUEI(0x03, 63, 0, 0), aErrInvalidOption);
  uint8_t n = 0xFF;
  EXPECT_EQ(module->classQuantity(0x30, &n), aErrNone);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(module->subClassQuantity(0x30, 1, &n), aErrNone);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(module->entityGroup(0x30, 1, &n), aErrNone);
  EXPECT_EQ(n, 5);
  const uint8_t echo[3] = {0x10, 0x20, 0x30};
  // debug sends its bytes under command 0x17, and the module's reply repeats them, as Received
  // shows.
  EXPECT_EQ(module->debug(echo, sizeof echo), aErrNone);
  EXPECT_EQ(Received(0x17), (std::vector<Bytes>{{0x17, 0x10, 0x20, 0x30}}));

  // A 28-byte debug payload is over the data limit, and two flag values are not accepted by
  // hasUEI. All three are refused locally, so the recorded packet count does not move.
  const uint8_t full[28] = {};
  const size_t before = sim->module.record().packets.size();
  EXPECT_EQ(module->hasUEI(0x03, 4, 0, UEI_GET | UEI_SET), aErrParam);
  EXPECT_EQ(module->hasUEI(0x03, 4, 0, 0x01), aErrParam);
  EXPECT_EQ(module->debug(full, sizeof full), aErrParam);
  EXPECT_EQ(sim->module.record().packets.size(), before) << "refused requests send nothing";
}

// Every ModuleTest runs over TCP and over the serial transport, with the test names given by
// TransportName.
INSTANTIATE_TEST_SUITE_P(Transports, ModuleTest, testing::Values(SimTransport::tcp, SimTransport::serial),
                         qftest::TransportName);

}  // namespace
