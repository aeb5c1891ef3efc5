// How bytes, 32-bit words and durations are written in the receiver's
// texts: the scenario's messages, the story, the picture and the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tapsim {

// In double quotes, with C escapes for what is not printable ASCII, so that
// it stays on one line: "Debug=1\r\n".
std::string quote(std::string_view bytes);

// 0x followed by eight upper-case hex digits: 0x8E0AFFFF.
std::string hex8(uint32_t v);

// A stretch of whole seconds: "25 s", "4 min 05 s", "1 h 23 min" (hours
// however many).
std::string duration_text(int64_t seconds);

}  // namespace tapsim
