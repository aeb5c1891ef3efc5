// What a TAPCOM request to a server came back with.
#pragma once

#include <cstdint>

namespace tapsim {

struct TapcomAnswer {
  bool delivered;
  uint32_t status;
  uint32_t return_value;
};

}  // namespace tapsim
