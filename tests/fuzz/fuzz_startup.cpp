// The one whole-plug-in target: settings file bytes as Quorvel.ini, the
// watchdog loaded afresh for every input and steered by what it read. The
// readers themselves run in-process in the ini, fileinfo and fwdat targets.
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  fuzz::load_watchdog(rx, std::string(reinterpret_cast<const char *>(data), size));
  if (rx.loaded("Quorvel")) {
    rx.event(0x0400, 0x0100);  // an error status, so the settings steer what follows
    rx.run(3);
    rx.event(0x0100, 0x10022);
    // Nothing of the settings reading may stay behind: the INI buffer goes
    // with INICloseFile and no firmware data file exists here.
    if (rx.memory_of("Quorvel").blocks != 0) fuzz::fail("Quorvel keeps memory after start-up");
  }
  fuzz::require_clean(rx);
  return 0;
}
