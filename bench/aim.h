// How a benchmark reports an aim it compares its figure with.
#pragma once

#include <cstdio>
#include <string>

namespace qfbench {

// One line per aim, met or missed, which `make bench` gathers into its closing summary.
inline void Aim(const std::string& what, bool met) {
  std::printf("aim %s: %s\n", met ? "met" : "missed", what.c_str());
}

}  // namespace qfbench
