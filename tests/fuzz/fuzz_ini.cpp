// Settings file bytes through the INI reader of a probe that stays loaded:
// the watchdog's own keys with its bounds and buffer sizes, and the first
// line of the input as a key of its own.
#include "tap_support/tap_support.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// Routine and variable addresses inside the loaded probe; they hold only as long as that probe
// stays loaded.
struct Ini {
  tapsim::Receiver &rx;
  int row;
  decltype(&INIOpenFile) open;
  decltype(&INIGetInt) get_int;
  decltype(&INIGetString) get_string;
  decltype(&INICloseFile) close;
  int *depth;
  char **buffer;
};

// The static initialiser runs on the first call only, so one load and one set of lookups serve
// every input. The object is never deleted.
Ini &ini() {
  static Ini *s = [] {
    tapsim::Receiver &rx = fuzz::receiver();
    int row = fuzz::load(rx, "FuzzProbe");
    return new Ini{rx,
                   row,
                   fuzz::probe_routine<decltype(&INIOpenFile)>(rx, row, "INIOpenFile"),
                   fuzz::probe_routine<decltype(&INIGetInt)>(rx, row, "INIGetInt"),
                   fuzz::probe_routine<decltype(&INIGetString)>(rx, row, "INIGetString"),
                   fuzz::probe_routine<decltype(&INICloseFile)>(rx, row, "INICloseFile"),
                   fuzz::probe_variable<int>(rx, row, "TAPDirStackDepth"),
                   fuzz::probe_variable<char *>(rx, row, "INIBuffer")};
  }();
  return *s;
}

// A text lookup into a buffer of `size` bytes with guard bytes behind it.
void get_string(Ini &s, const char *key, dword size) {
  // Filling with '#' leaves no zero byte beforehand, so a terminator found later was written by
  // the call. For size 8 the buffer has 12 bytes, and bytes 8 to 11 must still be '#'.
  std::vector<char> out(size + 4, '#');
  s.get_string(key, out.data(), "dflt", size);
  if (std::memchr(out.data(), '\0', size) == nullptr) fuzz::fail("INIGetString left no terminator");
  for (dword i = size; i < out.size(); ++i)
    if (out[i] != '#') fuzz::fail("INIGetString wrote past its size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Ini &s = ini();
  s.rx.write_file(fuzz::kIniPath, std::string(reinterpret_cast<const char *>(data), size));
  // The key stops before the first '=' or line feed: "Slot=1" gives "Slot". Without either, the
  // whole input is the key.
  size_t line_end = 0;
  while (line_end < size && data[line_end] != '\n' && data[line_end] != '=') ++line_end;
  fuzz::CString key(data, line_end);
  s.rx.as_plugin(s.row, [&] {
    if (s.open("Quorvel.ini", "Quorvel") != 0) {
      int debug = s.get_int("Debug", 0, 0, 1);
      int slot = s.get_int("Slot", 0, -2, 1);
      int timeout = s.get_int("TimeOut", 30, 0, 300);
      if (debug < 0 || debug > 1 || slot < -2 || slot > 1 || timeout < 0 || timeout > 300)
        fuzz::fail("INIGetInt gave a value outside its bounds");
      s.get_int("BadSQ", 25, 0, 60);
      get_string(s, "ResetType", 20);
      get_string(s, "CheckSub", 20);
      get_string(s, "ResetKey0", 20);
      get_string(s, "ResetKey1", 20);
      s.get_int(key.c_str(), 7, -100, 100);
      get_string(s, key.c_str(), 8);
      // "dflt" needs 5 bytes with its terminator, so it fits in 8, while a size of 1 has room for
      // the terminator alone.
      get_string(s, key.c_str(), 1);
    }
    // Runs after a failed open too, so the checks below apply to both outcomes.
    s.close();
  });
  if (*s.buffer != nullptr) fuzz::fail("INICloseFile kept the text");
  // The probe's variables outlive this input, so a depth other than -1 would carry over into the
  // next one.
  if (*s.depth != -1)
    fuzz::fail("the INI reader left the directory stack at " + std::to_string(*s.depth));
  if (s.rx.memory_of("FuzzProbe").blocks != 0) fuzz::fail("INICloseFile left the buffer");
  fuzz::require_clean(s.rx);
  return 0;
}
