// Arbitrary bytes as FirmwareTMS.dat: the watchdog loads it through
// LoadFirmwareDat and KeyTranslate at start-up, then key events go through
// the hook it put in its row.
#include "tests/fuzz/fuzz_common.h"
#include "platform/firmware_dat.h"
#include "platform/tap.h"

namespace {

dword word_at(const uint8_t *d, size_t off) {
  dword w;
  std::memcpy(&w, d + off, 4);
  return w;
}

// The harness's own reading of what a loadable file is: the only case in
// which the watchdog may keep the image.
bool valid_image(const uint8_t *d, size_t n) {
  if (n < FWDAT_HEADER_SIZE || word_at(d, FWDAT_HEADER_SIGNATURE) != FWDAT_SIGNATURE ||
      word_at(d, FWDAT_HEADER_ZERO) != 0)
    return false;
  return word_at(d, FWDAT_HEADER_COUNT) <= (n - FWDAT_HEADER_SIZE) / FWDAT_RECORD_SIZE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  fuzz::unload_if_loaded(rx, "Quorvel");
  rx.write_file(fuzz::kIniPath, "[Quorvel]\nDebug=1\nResetKey0=Red\nResetKey1=Blue\n");
  rx.write_file("/ProgramFiles/Settings/FirmwareTMS.dat",
                std::string(reinterpret_cast<const char *>(data), size));
  // The receiver's system ID matches the first record, so its remote type
  // is the one taken.
  rx.set_sysid(size >= 22 ? (data[20] | data[21] << 8) : tapsim::Defaults::sysid);
  fuzz::load(rx, "Quorvel");
  if (!rx.loaded("Quorvel")) fuzz::fail("Quorvel did not stay resident");
  size_t kept = rx.memory_of("Quorvel").blocks;
  if (kept > (valid_image(data, size) ? 1u : 0u))
    fuzz::fail("Quorvel keeps " + std::to_string(kept) + " block(s) for this firmware data file");
  static const uint32_t keys[] = {0x10024, 0x10025, 0x10026, 0x1003E, 0x1003F, 0x10045,
                                  0x10047, 0x10048, 0x10049, 0x1004A, 0x10022, 0x8010024};
  for (uint32_t k : keys) rx.event(0x0100, k);
  fuzz::require_clean(rx);
  return 0;
}
