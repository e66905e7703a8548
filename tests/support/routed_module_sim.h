// A simulated router module on loopback with one simulated module behind it on its I2C bus,
// announced to discovery (so a test that uses it runs in a private network namespace). The
// router routes to this host on request; the module behind it answers its system entity, and a
// test may attach more (a loader) to it before start(). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/module/simEntities.h"
#include "sim/module/simEthernetDiscovery.h"
#include "sim/module/simModule.h"
#include "support/entity_sim.h"
#include "support/ethernet_announce.h"

namespace qftest {

struct RoutedModuleSim {
  static constexpr uint8_t kRouterAddress = 2;
  static constexpr uint8_t kModel = 4;

  RoutedModuleSim(uint32_t routerSerial, uint32_t serial, uint8_t address)
      : router(SimIdentity(routerSerial, kRouterAddress, kModel)), busAddress(address) {
    constexpr uint8_t kSystem = 3, kRouterOption = 2, kRouteToMeOption = 20;
    router.entities->define(kSystem, 0, kRouteToMeOption, qfsim::SimOption::u8(0, true));
    router.entities->updateBus(0, [address](qfsim::SimI2CBus& bus) { bus.devices[address >> 1] = {}; });
    module->state.address = address;
    module->state.serialNumber = serial;
    module->state.model = kModel;
    qfsim::SimEntities::attach(entities, module->protocol);
    entities->define(kSystem, 0, kRouterOption, qfsim::SimOption::u8(kRouterAddress, true));
  }

  // Puts the module on the router's bus and announces the router.
  void start() {
    ASSERT_TRUE(router.started);
    router.module.addRoutedModule(module);
    responder = AnnounceModules({EthernetReply(router)});
  }

  // The packets the router passed on to the module behind it so far.
  std::vector<qfsim::SimPacket> packetsToModule() const {
    std::vector<qfsim::SimPacket> packets;
    for (const qfsim::SimPacket& packet : router.module.record().packets)
      if (packet.address == busAddress) packets.push_back(packet);
    return packets;
  }

  EntitySim router;
  uint8_t busAddress;
  std::shared_ptr<qfsim::SimRoutedModule> module = std::make_shared<qfsim::SimRoutedModule>();
  std::shared_ptr<qfsim::SimEntities> entities = std::make_shared<qfsim::SimEntities>();
  std::unique_ptr<qfsim::SimEthernetDiscovery> responder;
};

}  // namespace qftest
