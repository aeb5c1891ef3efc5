// Arbitrary bytes as FirmwareTMS.dat through LoadFirmwareDat and KeyTranslate
// of a probe that stays loaded, then key events through the hook it put in
// the probe's row.
#include "platform/firmware_dat.h"
#include "platform/tap.h"
#include "tap_support/tap_support.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

dword word_at(const uint8_t *d, size_t off) {
  dword w;
  std::memcpy(&w, d + off, 4);
  return w;
}

// The harness's own reading of what a loadable file is: the only case in
// which the reader may keep the image.
bool valid_image(const uint8_t *d, size_t n) {
  if (n < FWDAT_HEADER_SIZE || word_at(d, FWDAT_HEADER_SIGNATURE) != FWDAT_SIGNATURE ||
      word_at(d, FWDAT_HEADER_ZERO) != 0)
    return false;
  return word_at(d, FWDAT_HEADER_COUNT) <= (n - FWDAT_HEADER_SIZE) / FWDAT_RECORD_SIZE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  static const int row = fuzz::load(rx, "FuzzProbe");
  static const auto translate =
      fuzz::probe_routine<decltype(&KeyTranslate)>(rx, row, "KeyTranslate");
  static const auto handler = fuzz::probe_routine<TAP_EventHandlerFn>(rx, row, "TAP_EventHandler");
  static void **image = fuzz::probe_variable<void *>(rx, row, "FWDATBin");
  static int *remote = fuzz::probe_variable<int>(rx, row, "RemoteType");
  // libtap's pointer to the firmware's free routine, as the probe sees it
  static auto *mem_free = fuzz::probe_variable<void (*)(void *)>(rx, row, "TAP_MemFree");

  rx.write_file("/ProgramFiles/Settings/FirmwareTMS.dat",
                std::string(reinterpret_cast<const char *>(data), size));
  // The receiver's system ID matches the first record, so its remote type
  // is the one taken.
  rx.set(tapsim::Setting::sysid, size >= 22 ? (data[20] | data[21] << 8) : tapsim::Defaults::sysid);
  *remote = 0;
  int installed = 0;
  rx.as_plugin(row, [&] { installed = translate(1, handler); });
  if (!installed) fuzz::fail("KeyTranslate did not install its hook");
  size_t kept = rx.memory_of("FuzzProbe").blocks;
  if (kept != (valid_image(data, size) ? 1u : 0u))
    fuzz::fail("the reader keeps " + std::to_string(kept) +
               " block(s) for this firmware data file");
  static const uint32_t keys[] = {0x10024, 0x10025, 0x10026, 0x1003E, 0x1003F, 0x10045,
                                  0x10047, 0x10048, 0x10049, 0x1004A, 0x10022, 0x8010024};
  for (uint32_t k : keys) rx.deliver(row, 0x0100, k);
  int removed = 0;
  rx.as_plugin(row, [&] {
    removed = translate(0, nullptr);
    if (*image) (*mem_free)(*image);
  });
  *image = nullptr;
  if (!removed) fuzz::fail("KeyTranslate did not take its hook out again");
  fuzz::require_clean(rx);
  return 0;
}
