// Arbitrary bytes as another plug-in's file, read for its metadata through
// HDD_TAP_GetInfo in the probe.
#include "tests/fuzz/fuzz_common.h"
#include "platform/tap.h"

namespace {
int probe_row = -1;

struct FileInfo {  // the library's TapFileInfo, byte for byte
  dword TAPID, Date;
  char TAPName[64], Author[64], Description[128];
};
static_assert(sizeof(FileInfo) == 264, "TapFileInfo layout");

bool terminated(const char *field, size_t n) { return std::memchr(field, '\0', n) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  if (probe_row < 0) probe_row = fuzz::load(rx, "FuzzProbe");
  rx.write_file("/ProgramFiles/Other.tap", std::string(reinterpret_cast<const char *>(data), size));
  using InfoFn = int (*)(const char *, FileInfo *);
  auto get_info = fuzz::probe_routine<InfoFn>(rx, probe_row, "HDD_TAP_GetInfo");
  FileInfo *info = new FileInfo;
  std::memset(info, 0xA5, sizeof *info);
  int ok = 0;
  rx.as_plugin(probe_row, [&] { ok = get_info("Other.tap", info); });
  if (ok && !(terminated(info->TAPName, sizeof info->TAPName) &&
              terminated(info->Author, sizeof info->Author) &&
              terminated(info->Description, sizeof info->Description)))
    fuzz::fail("a name read from the file has no terminator");
  delete info;
  if (rx.memory_of("FuzzProbe").blocks != 0) fuzz::fail("the file reader kept a buffer");
  fuzz::require_clean(rx);
  return 0;
}
