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
  // A Finished answer by which the server says no: the request was refused.
  bool (*refused)(uint32_t value);
};

// The name of a TAPCOM status: "Finished"; "unknown" beyond the last.
const char *tapcom_status_name(uint32_t status);
// What the status tells the one who asked, for any server ("nobody
// answered"; empty where it says nothing more); and its short label in the
// picture ("no server").
const char *tapcom_status_meaning(uint32_t status);
const char *tapcom_status_label(uint32_t status);

// What became of a TAPCOM request, as the story and the picture tell them apart.
enum class Outcome {
  Made,  // Finished, and done
  Refused,  // Finished, and the server said no
  Rejected,  // not a service of the server
  NotServed,  // no server, an old client, no answer
};
Outcome request_outcome(uint32_t server, uint32_t status, uint32_t value);

// The words for the server with that TAP ID, or null.
const ServiceWords *service_words(uint32_t tap_id);

// The log file that the log expectations read unless a scenario names
// another (logfile PATH): the watchdog's.
extern const char kDefaultLogFile[];

}  // namespace tapsim
