// Connects a Module to the simulated module on loopback TCP under direct control (no link
// sharing server between them), as the updater connects its modules.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "api/Module.h"

namespace qfbench {

inline bool ConnectDirect(Tarnwick::Quillfern::Module& module, uint16_t port) {
  Tarnwick::Quillfern::OrvaneConfig direct;
  direct.enabled = 0;
  direct.fallback = 0;
  direct.localOnly = 1;
  module.setConfig(direct);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = htonl(INADDR_LOOPBACK);
  spec.port = port;
  return module.connectFromSpec(spec) == aErrNone;
}

}  // namespace qfbench
