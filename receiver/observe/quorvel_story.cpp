// The watchdog as the receiver's words know it: its reset service in words
// for the story and the picture, and its log file, which the scenario's log
// expectations read unless told another. Another server would get a file
// like this one and a line in service_words().
#include "observe/service_words.h"
#include "platform/reset_service.h"
#include "platform/tapcom.h"

namespace tapsim {

namespace {

std::string request(uint32_t service) {
  switch (service) {
    case RESET_SERVICE_SLOT0: return "reset slot 0";
    case RESET_SERVICE_SLOT1: return "reset slot 1";
    case RESET_SERVICE_BOTH: return "reset both slots";
    case RESET_SERVICE_SELECTED: return "reset the selected slot";
    default: return "reset an unknown service";
  }
}

std::string request_short(uint32_t service) {
  switch (service) {
    case RESET_SERVICE_SLOT0: return "slot 0";
    case RESET_SERVICE_SLOT1: return "slot 1";
    case RESET_SERVICE_BOTH: return "both";
    case RESET_SERVICE_SELECTED: return "selected";
    default: return "other";
  }
}

std::string answer(uint32_t status, uint32_t value) {
  if (status == TAPCOM_Status_Finished)
    return value == RESET_SERVICE_DONE
               ? "the reset was made"
               : "refused: within 15 s of the last reset, or before a countdown's end";
  if (status == TAPCOM_Status_Rejected) return "rejected, not a reset service";
  return "";
}

std::string answer_short(uint32_t status, uint32_t value) {
  if (status == TAPCOM_Status_Finished) return value == RESET_SERVICE_DONE ? "reset" : "refused";
  return "";
}

bool refused(uint32_t value) { return value != RESET_SERVICE_DONE; }

const ServiceWords kWatchdog = {request, request_short, answer, answer_short, refused};

}  // namespace

const char kDefaultLogFile[] = "/ProgramFiles/Settings/Quorvel/Quorvel.log";

const ServiceWords *service_words(uint32_t tap_id) {
  return tap_id == QUORVEL_TAP_ID ? &kWatchdog : nullptr;
}

Outcome request_outcome(uint32_t server, uint32_t status, uint32_t value) {
  if (status == TAPCOM_Status_Rejected) return Outcome::Rejected;
  if (status != TAPCOM_Status_Finished) return Outcome::NotServed;
  const ServiceWords *w = service_words(server);
  return w && w->refused && w->refused(value) ? Outcome::Refused : Outcome::Made;
}

}  // namespace tapsim
