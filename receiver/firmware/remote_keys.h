// The firmware's own names of its remote's keys: the text a user writes, the
// code the firmware reports, the constant's name. The scenario language names
// keys by them, and a plug-in's key table is checked against them.
#pragma once

#include <cstdint>

namespace tapsim {

struct RemoteKey {
  const char *text;
  uint32_t code;
  const char *constant;
};

constexpr int kRemoteKeyCount = 64;
extern const RemoteKey kRemoteKeys[kRemoteKeyCount];

}  // namespace tapsim
