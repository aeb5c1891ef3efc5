// Arbitrary text through the scenario language's parser and its check of
// every command; only ScenarioError may come out.
#include "tapsim/scenario.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    tapsim::split_cases(tapsim::parse_scenario(text));
  } catch (const tapsim::ScenarioError &) {
  }
  return 0;
}
