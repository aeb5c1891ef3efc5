/*
 * Turns raw values into the short texts that the story and the picture share: bytes, 32-bit words,
 * durations and TAPCOM statuses. The three status functions read one table through status_words(),
 * so a status has its name, meaning and label in a single row.
 */
#include "observe/text.h"

#include <cstdio>

#include "observe/service_words.h"
#include "platform/tapcom.h"

namespace tapsim {

std::string quote(std::string_view bytes) {
  std::string out = "\"";
  // Unsigned, so that a byte such as 0xE9 is formatted as \xE9 and not sign-extended to
  // 0xFFFFFFE9.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 32 && c < 127) {
          out += static_cast<char>(c);
        } else {
          char e[8];
          std::snprintf(e, sizeof e, "\\x%02X", c);
          out += e;
        }
    }
  }
  return out + "\"";
}

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Shows the two largest units and cuts off the rest without rounding: 59 gives "59 s", 3599 "59
// min 59 s", 3725 "1 h 02 min". Hours are not folded into days.
std::string duration_text(int64_t s) {
  char b[48];
  if (s < 60)
    std::snprintf(b, sizeof b, "%lld s", static_cast<long long>(s));
  else if (s < 3600)
    std::snprintf(b, sizeof b, "%lld min %02lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  else
    std::snprintf(b, sizeof b, "%lld h %02lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  return b;
}

namespace {

// Each TAPCOM status in the order of its values: its name, what it tells
// the one who asked (the story), and its label in the picture.
struct TapcomStatusWords {
  const char *name, *meaning, *label;
};
// Indexed by the status value, so the order of rows matters. An empty meaning leaves nothing after
// the colon in the story's answer.
constexpr TapcomStatusWords kTapcomStatus[] = {
    {"Pending", "nobody answered", "Pending"},
    {"NoServer", "no plug-in carries that TAP ID", "no server"},
    {"Accepted", "", "Accepted"},
    {"Rejected", "rejected, not a service of the server", "rejected"},
    {"Finished", "done", "Finished"},
    {"VersionMismatch", "the client's TAPCOM version is too old", "old version"},
};
constexpr TapcomStatusWords kUnknownStatus = {"unknown", "", "unknown"};
// Checks the number of rows only; two rows swapped would still compile.
static_assert(sizeof kTapcomStatus / sizeof kTapcomStatus[0] == TAPCOM_Status_VersionMismatch + 1,
              "one row per status");

// The status is unsigned, so one comparison bounds the index; 6 and above get the unknown row.
const TapcomStatusWords &status_words(uint32_t status) {
  return status <= TAPCOM_Status_VersionMismatch ? kTapcomStatus[status] : kUnknownStatus;
}

}  // namespace

const char *tapcom_status_name(uint32_t status) { return status_words(status).name; }
const char *tapcom_status_meaning(uint32_t status) { return status_words(status).meaning; }
const char *tapcom_status_label(uint32_t status) { return status_words(status).label; }

}  // namespace tapsim
