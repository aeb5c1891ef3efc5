// The core's own view of row and event words.
#pragma once

#include <cstdint>

namespace tapsim {

// An address as the 32-bit word of a row, a record or an event parameter.
inline uint32_t addr(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace tapsim
