// A module reached over TCP that hangs up and listens again later, as one that restarts: while
// it is gone requests fail at once with aErrConnection, and once it listens the Module reaches
// it again by itself, without a disconnect and reconnect by its user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "support/entity_sim.h"
#include "support/eventually.h"

using namespace Tarnwick::Quillfern;

namespace {

constexpr uint32_t kSerial = 0x00C0FFEE;
constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = 0x09;
constexpr auto kBackInTime = std::chrono::seconds(10);

TEST(ModuleOverTcp, AModuleThatHangsUpIsReachedAgainOnceItListens) {
  qfsim::SimModuleOptions options = qftest::SimIdentity(kSerial, kAddress, kModel);
  auto sim = std::make_unique<qftest::EntitySim>(options);
  ASSERT_TRUE(sim->started);
  options.port = sim->module.port();  // where it listens again
  Module module(kAddress, false, 0);
  ASSERT_EQ(module.setConfig(qftest::DirectControl()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(sim->spec(qfsim::SimTransport::tcp)), aErrNone);
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);

  sim.reset();  // hangs up and listens no more
  ASSERT_TRUE(qftest::Eventually([&] { return !module.getLink()->isConnected(); })) << "the loss was never seen";
  EXPECT_EQ(system.getSerialNumber(&serial), aErrConnection) << "a request while the module is gone";

  sim = std::make_unique<qftest::EntitySim>(options);
  ASSERT_TRUE(sim->started);
  EXPECT_TRUE(qftest::Eventually([&] { return module.getLink()->isConnected(); }, kBackInTime))
      << "the link never came back by itself";
  serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
}

}  // namespace
