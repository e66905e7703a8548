// A fuzz input read front to back: bytes past its end read as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct InputReader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  // Up to count bytes, fewer where the input ends.
  std::string take(size_t count) {
    std::string taken;
    for (size_t i = 0; i < count && at < size; ++i) taken += char(data[at++]);
    return taken;
  }
  bool empty() const { return at >= size; }
};
