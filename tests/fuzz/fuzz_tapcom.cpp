// Arbitrary 44-byte blocks handed to the watchdog as TAPCOM event 0x0FFF.
// The block is a copy of the input in a buffer of exactly 44 bytes, so any
// access outside the record is seen.
#include "tests/fuzz/fuzz_common.h"

namespace {
int quorvel_row = -1;
unsigned inputs = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  // A fresh watchdog now and then: a hold or a stop must not end the fuzzing
  // of the service.
  if (quorvel_row < 0 || ++inputs % 64 == 0 || !rx.loaded("Quorvel")) {
    quorvel_row = fuzz::load_watchdog(rx, "[Quorvel]\nDebug=1\nTimeOut=0\n");
  }
  uint8_t *block = new uint8_t[44];
  std::memset(block, 0, 44);
  std::memcpy(block, data, size < 44 ? size : 44);
  rx.deliver(quorvel_row, 0x0FFF, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), 0);
  delete[] block;
  rx.run(2);
  fuzz::require_clean(rx);
  return 0;
}
