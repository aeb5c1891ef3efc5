// Settings file bytes as Quorvel.ini: the watchdog's whole start-up reading
// of its keys, then the same bytes through the INI reader's own lookups and
// the first line as a key name through the name tables.
#include "tests/fuzz/fuzz_common.h"
#include "platform/tap.h"

namespace {
int probe_row = -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tapsim::Receiver &rx = fuzz::receiver();
  if (probe_row < 0) probe_row = fuzz::load(rx, "FuzzProbe");
  fuzz::unload_if_loaded(rx, "Quorvel");
  std::string bytes(reinterpret_cast<const char *>(data), size);
  rx.write_file(fuzz::kIniPath, bytes);
  fuzz::load(rx, "Quorvel");
  if (rx.loaded("Quorvel")) {
    rx.event(0x0400, 0x0100);  // an error status, so the settings steer what follows
    rx.run(3);
    rx.event(0x0100, 0x10022);
    // Nothing of the settings reading may stay behind: the INI buffer goes
    // with INICloseFile and no firmware data file exists here.
    if (rx.memory_of("Quorvel").blocks != 0) fuzz::fail("Quorvel keeps memory after start-up");
  }

  using OpenFn = int (*)(const char *, const char *);
  using IntFn = int (*)(const char *, int, int, int);
  using StrFn = int (*)(const char *, char *, const char *, dword);
  using CloseFn = void (*)();
  using KeyFn = dword (*)(const char *);
  using IdxFn = int (*)(const char *);
  auto ini_open = fuzz::probe_routine<OpenFn>(rx, probe_row, "INIOpenFile");
  auto ini_int = fuzz::probe_routine<IntFn>(rx, probe_row, "INIGetInt");
  auto ini_str = fuzz::probe_routine<StrFn>(rx, probe_row, "INIGetString");
  auto ini_close = fuzz::probe_routine<CloseFn>(rx, probe_row, "INICloseFile");
  auto by_text = fuzz::probe_routine<KeyFn>(rx, probe_row, "GetKeyValueByText");
  auto by_name = fuzz::probe_routine<KeyFn>(rx, probe_row, "GetKeyValue");
  auto key_index = fuzz::probe_routine<IdxFn>(rx, probe_row, "GetKeyIndex");
  auto state_value = fuzz::probe_routine<IdxFn>(rx, probe_row, "GetStateValue");
  auto substate_value = fuzz::probe_routine<IdxFn>(rx, probe_row, "GetSubStateValue");

  size_t line_end = 0;
  while (line_end < size && data[line_end] != '\n' && data[line_end] != '=') ++line_end;
  fuzz::CString key(data, line_end);
  rx.as_plugin(probe_row, [&] {
    if (ini_open("Quorvel.ini", "Quorvel") != 0) {
      char small[8];
      ini_int(key.c_str(), 7, -100, 100);
      ini_str(key.c_str(), small, "dflt", sizeof small);
      if (std::memchr(small, '\0', sizeof small) == nullptr) fuzz::fail("INIGetString left no terminator");
      ini_close();
    }
    by_text(key.c_str());
    by_name(key.c_str());
    key_index(key.c_str());
    state_value(key.c_str());
    substate_value(key.c_str());
  });
  if (rx.memory_of("FuzzProbe").blocks != 0) fuzz::fail("INICloseFile left the buffer");
  fuzz::require_clean(rx);
  return 0;
}
