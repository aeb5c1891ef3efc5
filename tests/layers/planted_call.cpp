// A call across a fence on purpose: a firmware model that uses the core's
// own routine. layers.links_planted sees the link check refuse it.
#include <string>

namespace tapsim {
std::string without_tap_suffix(std::string file);
}

std::string planted_call_across_the_fence(const std::string &file) {
  return tapsim::without_tap_suffix(file);
}
