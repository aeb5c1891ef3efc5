// The scenes both measuring programs run: each sets up a receiver in the
// state that a row of the cost table describes and delivers one event of
// that row at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/receiver.h"
#include "core/task_table.h"
#include "model/firmware_model.h"

namespace bench {

constexpr uint32_t QUORVEL_ID = 0x8E0AFFFF;
constexpr uint32_t FLOOR_ID = 0x8E0A0F10;

struct Scene {
  std::string name;  // key of the row, also the name of its profile dump
  std::string label;  // the row's text in the table
  int events;  // events averaged over in the instruction count
  // Loads and settles; returns an empty string, or what went wrong.
  std::function<std::string(tapsim::Receiver &)> setup;
  // Delivers one event, with the tick unchanged, so the state holds however
  // many times it runs.
  std::function<void(tapsim::Receiver &)> once;
  // After the measured events: proves the receiver was in the state the row
  // claims; returns an empty string, or what was wrong.
  std::function<std::string(tapsim::Receiver &, int delivered)> verify;
};

std::vector<Scene> scenes();
tapsim::Receiver::Options receiver_options();

}  // namespace bench
