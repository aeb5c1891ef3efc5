// Arbitrary bytes as another plug-in's file, read for its metadata through
// HDD_TAP_GetInfo and HDD_TAP_GetIDOnly of a probe that stays loaded.
#include "tap_support/tap_support.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

bool terminated(const char *field, size_t n) { return std::memchr(field, '\0', n) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  static const int row = fuzz::load(rx, "FuzzProbe");
  static const auto get_info =
      fuzz::probe_routine<decltype(&HDD_TAP_GetInfo)>(rx, row, "HDD_TAP_GetInfo");
  static const auto get_id =
      fuzz::probe_routine<decltype(&HDD_TAP_GetIDOnly)>(rx, row, "HDD_TAP_GetIDOnly");
  rx.write_file("/ProgramFiles/Other.tap", std::string(reinterpret_cast<const char *>(data), size));
  TapFileInfo *info = new TapFileInfo;
  std::memset(info, 0xA5, sizeof *info);
  TapFileInfo *id = new TapFileInfo;
  int ok = 0, id_ok = 0;
  rx.as_plugin(row, [&] {
    ok = get_info("Other.tap", info);
    id_ok = get_id("Other.tap", id);
  });
  if (ok && !(terminated(info->TAPName, sizeof info->TAPName) &&
              terminated(info->Author, sizeof info->Author) &&
              terminated(info->Description, sizeof info->Description)))
    fuzz::fail("a name read from the file has no terminator");
  // Both readers find the TAP ID the same way.
  if (ok && (!id_ok || id->TAPID != info->TAPID))
    fuzz::fail("the two readers disagree on the TAP ID");
  delete info;
  delete id;
  if (rx.memory_of("FuzzProbe").blocks != 0) fuzz::fail("the file reader kept a buffer");
  fuzz::require_clean(rx);
  return 0;
}
