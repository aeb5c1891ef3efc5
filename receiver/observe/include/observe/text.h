// How bytes and 32-bit words are written in the receiver's texts: the
// scenario's messages, the story and the picture.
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

}  // namespace tapsim
