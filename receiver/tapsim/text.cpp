/*
 * Turns raw bytes, 32-bit words and counts of seconds into short printable text. No function calls
 * another or keeps anything between calls; numbers go through snprintf into a local buffer and are
 * returned as a new string.
 */
#include "receiver/tapsim/text.h"

#include <cstdio>

#include "receiver/tapsim/service_words.h"

namespace tapsim {

std::string quote(std::string_view bytes) {
  std::string out = "\"";
  // Read as unsigned, so a byte such as 0xE9 is 233, fails the test below 127 and comes out as
  // \xE9.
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

// Minutes and seconds are padded to two digits: 245 gives "4 min 05 s". From an hour on the
// seconds are dropped.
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

const char *tapcom_status_name(uint32_t status) {
  static const char *names[] = {"Pending",  "NoServer", "Accepted",
                                "Rejected", "Finished", "VersionMismatch"};
  // The array is indexed by the status itself, so its order must follow the values.
  return status < 6 ? names[status] : "unknown";
}

}  // namespace tapsim
