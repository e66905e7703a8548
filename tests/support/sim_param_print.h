// How a test shows the simulators' settings it takes as parameters: by name (GoogleTest would
// print an enum class as its raw bytes).
#pragma once

#include <ostream>

#include "sim/module/simModule.h"
#include "sim/sdp/simSdpSerial.h"

namespace qfsim {

inline void PrintTo(SimTransport transport, std::ostream* out) {
  switch (transport) {
    case SimTransport::tcp:
      *out << "tcp";
      return;
    case SimTransport::serial:
      *out << "serial";
      return;
    case SimTransport::node:
      *out << "node";
      return;
  }
  *out << "SimTransport(" << static_cast<int>(transport) << ")";
}

inline void PrintTo(SimSdpFraming framing, std::ostream* out) {
  *out << (framing == SimSdpFraming::afterKey ? "afterKey" : "fromFirstByte");
}

}  // namespace qfsim
