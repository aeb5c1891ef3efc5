// What a server's TAPCOM services and answers mean, in words for the story
// and the picture. The words of each server live in a file named for it.
#pragma once

#include <cstdint>
#include <string>

namespace tapsim {

struct ServiceWords {
  std::string (*request)(uint32_t service);  // what the client asks for: "reset slot 0"
  std::string (*request_short)(uint32_t service);  // for a label: "slot 0"
  // What a Finished or Rejected answer means; the rest is told alike for every server.
  std::string (*answer)(uint32_t status, uint32_t value);
  std::string (*answer_short)(uint32_t status, uint32_t value);
};

// The words for the server with that TAP ID, or null.
const ServiceWords *service_words(uint32_t tap_id);

// The log file that the log expectations read unless a scenario names
// another (logfile PATH): the watchdog's.
extern const char kDefaultLogFile[];

}  // namespace tapsim
