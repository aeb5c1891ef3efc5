// soak: days of virtual receiver life for the watchdog and its test client,
// driven by a seeded generator so that any failure can be replayed with the
// same --seed. The receiver's firmware state is changed at random (status,
// signal, channel, keys, menus, playback, stops, settings files, TAPCOM
// requests), 100 idle events a second run in between, and after every event
// the invariants that the watchdog's rules give are checked:
//  - the receiver saw nothing it would not survive (its violations),
//  - TAP_MemAlloc blocks: the watchdog keeps at most its firmware data image,
//    the client nothing between requests,
//  - every log record is a stamp of the receiver's clock, a blank and one of
//    the watchdog's messages, and with Debug=0 nothing is logged at all,
//  - an automatic reset only after its countdown has run on that channel,
//    and a countdown only after the 15 seconds that follow a reset,
//  - no two resets closer than the 15-second pause unless the watchdog was
//    loaded afresh in between, whatever the channel did, also while a
//    client asks for a reset on every idle event,
//  - answers of keys, control and TAPCOM requests as the rules give them.
// One day (--full-disk-day, the second of a longer run by default) runs on a
// disk that is full but for a few hundred bytes, again after every fresh
// log: the log takes what fits, its last record may be cut where the disk
// ran out and nothing is added after it, fewer reset lines than resets are
// logged, the watchdog keeps resetting, and the settings and firmware data
// files stay as they were written.
// The tick counter starts a few hours short of its wrap, so that every run
// crosses it.
// The first broken invariant ends the run with the seed, the tick and what
// broke.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/receiver.h"
#include "observe/service_words.h"
#include "platform/firmware.h"
#include "platform/reset_service.h"
#include "platform/tapcom.h"

namespace {

constexpr const char *kIni = "/ProgramFiles/Settings/Quorvel/Quorvel.ini";
constexpr const char *kLog = "/ProgramFiles/Settings/Quorvel/Quorvel.log";
constexpr const char *kFwDat = "/ProgramFiles/FirmwareTMS.dat";
constexpr uint32_t kQuorvelId = QUORVEL_TAP_ID;
constexpr uint32_t kClientId = 0x8E0A4711u;
constexpr uint32_t kTicksPerDay = 100u * 86400u;
constexpr uint32_t kPause = 1500;
constexpr uint32_t kNever = 0xFFFFFFFFu;  // of the schedule, in ticks since the start
constexpr uint32_t kResetServices[] = {RESET_SERVICE_SLOT0, RESET_SERVICE_SLOT1, RESET_SERVICE_BOTH,
                                       RESET_SERVICE_SELECTED};

bool is_reset_service(uint32_t service) {
  for (uint32_t s : kResetServices)
    if (service == s) return true;
  return false;
}

// The watchdog's messages as it formats them (without the line end).
const char *const kMessages[] = {
    "Slot %d TimeOut %d Key0 %x Key1 %x CheckSub %ld Func %s SQ %ld",
    "reset function not found!",
    "_svcStatus not found!",
    "_currentSelectedCam not found!",
    "svcStatus Err Main %x",
    "svcStatus Err Sub %x",
    "Bad signal quality",
    "Start counter",
    "Channel changed before Reset",
    "Reset request too early",
    "Reset (Both, this was slot 0)! Waiting 15 seconds.",
    "Reset (Both, this was slot 1)! Waiting 15 seconds.",
    "Reset (Selected %ld)! Waiting 15 seconds.",
    "Reset (Slot %ld)! Waiting 15 seconds.",
    "Key reset (Slot %d)! Waiting 15 seconds.",
    "Goodbye.",
    "Good TAPCOM request received from CallerID 0x%08X with ServiceID 0x%08X",
    "Bad TAPCOM request received from CallerID 0x%08X with ServiceID 0x%08X",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_upper_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

// printf conversions as patterns: %d/%ld a signed decimal, %x lower-case
// hex, %08X exactly eight upper-case hex digits, %s a word.
bool matches(const char *fmt, const char *s, const char *end) {
  while (*fmt != '\0') {
    if (*fmt != '%') {
      if (s == end || *s != *fmt) return false;
      ++fmt, ++s;
      continue;
    }
    ++fmt;
    if (std::strncmp(fmt, "08X", 3) == 0) {
      for (int i = 0; i < 8; ++i, ++s)
        if (s == end || !is_upper_hex(*s)) return false;
      fmt += 3;
      continue;
    }
    if (*fmt == 'l') ++fmt;
    const char conv = *fmt++;
    const char *start = s;
    if (conv == 'd') {
      if (s != end && *s == '-') ++s;
      const char *digits = s;
      while (s != end && is_digit(*s)) ++s;
      if (s == digits) return false;
    } else if (conv == 'x') {
      while (s != end && is_lower_hex(*s)) ++s;
      if (s == start) return false;
    } else if (conv == 's') {
      while (s != end && *s != ' ') ++s;
      if (s == start) return false;
    } else {
      return false;
    }
  }
  return s == end;
}

bool well_formed_stamp(const char *s) {
  static const char shape[] = "0000-00-00 00:00:00";
  for (int i = 0; i < 19; ++i) {
    if (shape[i] == '0' ? !is_digit(s[i]) : s[i] != shape[i]) return false;
  }
  return true;
}

// Key codes that the remote-type-2 hook hands on in place of the received
// ones; every other code passes unchanged.
uint32_t translate_type2(uint32_t code) {
  switch (code) {
    case 0x10024: return 0x10048;
    case 0x10025: return 0x10045;
    case 0x10026: return 0x10046;
    case 0x1003E: return 0x10049;
    case 0x1003F: return 0x10047;
    case 0x10045: return 0x10044;
    case 0x10047: return 0x1003F;
    case 0x10048: return 0x10024;
    case 0x10049: return 0x10025;
    case 0x1004A: return 0x10026;
    default: return code;
  }
}

// Values of the key settings, and the code each gives by the key table's
// prefix rule.
struct KeyText {
  const char *text;
  uint32_t code;
};
const KeyText kKeyTexts[] = {
    {"Red", 0x1003F},
    {"red", 0x1003F},
    {"Green", 0x10024},
    {"Blue", 0x10026},
    {"Yellow2", 0x10025},
    {"Blue2", 0x10026},
    {"Edit2", 0x1003E},
    {"Menu", 0x1001C},
    {"Mute", 0x1000C},
    {"V+", 0x10047},
    {"Ch+", 0x10045},
    {"Re", 0},
    {"", 0},
    {"NoKey", 0},
    {"Red ; the red one", 0x1003F},
};

// What the watchdog makes of the settings file the soak wrote.
struct Settings {
  int debug = 0;
  int badsq = 25;
  int slot = 0;
  uint32_t timeout = 500;  // ticks
  bool init = false;
  bool checksub = false;
  uint32_t key0 = 0, key1 = 0;
  bool type2 = false;  // FirmwareTMS.dat names remote type 2 for this receiver
  std::string fwdat;  // its bytes; empty: no file
};

struct Soak {
  uint32_t seed;
  uint32_t days;
  uint32_t full_disk_day;  // 1-based; 0: none
  std::mt19937 rng;
  tapsim::Receiver rx;
  std::string log_host;

  Settings set;
  int8_t selected = 0;

  // The firmware's side, as the soak set it.
  uint32_t main_status = SVC_STATUS_MAIN_FLAG, sub_status = 0;
  int signal = 70;
  int chan_type = 0, chan_num = 1;
  std::optional<uint16_t> chan_flags = uint16_t{0x0004};
  bool normal = true;
  tapsim::Receiver::Playback play = tapsim::Receiver::Playback::Off;

  // The watchdog as the soak follows it.
  bool quorvel = false;
  int quorvel_row = -1;
  // Receiver ticks, compared only by their difference: the counter wraps.
  std::optional<uint32_t> err_since;  // first idle tick of the standing error
  int idle_type = -1, idle_num = -1;  // channel at the last idle event
  bool rearm = true;  // the earliest countdown start is still open
  std::optional<uint32_t> armed_at;  // earliest tick a countdown can have started
  std::optional<uint32_t> last_reset;  // tick of the last reset of this load
  bool fresh_load = false;  // since last_reset
  uint32_t reload_at = kNever;  // a stopped watchdog comes back then (since the start)
  uint32_t seen_main = 0, seen_sub = 0;  // the status words it holds

  // The client.
  bool client = false;
  uint32_t client_start = 0;
  // A harness client that asks for a reset after each idle event, with
  // probability burst_p, until burst_end (since the start).
  uint32_t burst_end = 0;
  double burst_p = 0;

  uint32_t start_tick = 0;
  uint32_t since_start() const { return rx.tick() - start_tick; }

  // What has been looked at.
  size_t seen_resets = 0;
  uint64_t seen_fopen = 0, seen_alloc = 0;
  long log_offset = 0;
  size_t reset_calls_logged = 0;  // reset calls made with Debug=1
  size_t reset_lines = 0;

  // The full disk.
  bool disk_full = false;
  uint64_t log_cap = 0;  // the longest the log can get on it
  bool log_cut = false;  // its last record did not fit
  std::optional<std::string> ini_written;  // the settings file as written; none: removed
  uint64_t full_day_resets = 0;

  // Figures.
  uint64_t events = 0, reset_count = 0, requests = 0, log_lines = 0, loads = 0;

  Soak(uint32_t s, uint32_t d, uint32_t full, tapsim::Receiver::Options o)
      : seed(s), days(d), full_disk_day(full), rng(s), rx(std::move(o)) {}

  bool verbose = false;
  void say(const std::string &what) {
    if (verbose) std::fprintf(stderr, "%10u %s\n", rx.tick(), what.c_str());
  }

  [[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "soak: FAILED, seed %u, tick %u: %s\n", seed, rx.tick(), what.c_str());
    std::exit(1);
  }

  uint32_t uniform(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
  // Ticks until the next action of a kind that comes every `mean_s` seconds.
  uint32_t gap(double mean_s) {
    return 1 +
           static_cast<uint32_t>(std::exponential_distribution<double>(1.0 / (mean_s * 100))(rng));
  }

  bool error_stands() const {
    return (seen_main & SVC_STATUS_ERROR_BITS) != 0 ||
           (set.checksub && (seen_sub & SVC_STATUS_ERROR_BITS) != 0);
  }
  bool channel_watched() const { return !chan_flags || (*chan_flags & 0x0004) != 0; }

  std::vector<int32_t> slots_of(int32_t value) const {
    if (value == -1) return {0, 1};
    if (value == -2) return {selected};
    return {value};
  }

  // ---- settings --------------------------------------------------------------

  std::string number_line(const char *key, int lo, int hi, int fallback, int *out,
                          const std::vector<int> &values) {
    const uint32_t how = uniform(0, 9);
    if (how == 0) {
      *out = fallback;
      return "";
    }
    if (how == 1) {
      *out = fallback;
      static const char *const junk[] = {"abc", "", " 7", "3x", "one"};
      return std::string(key) + "=" + junk[uniform(0, 4)];
    }
    const int v = values[uniform(0, static_cast<uint32_t>(values.size() - 1))];
    *out = v < lo ? lo : v > hi ? hi : v;
    return std::string(key) + "=" + std::to_string(v);
  }

  void random_settings() {
    Settings s;
    std::vector<std::string> lines;
    auto add = [&](const std::string &l) {
      if (!l.empty()) lines.push_back(l);
    };
    int v;
    add(number_line("Debug", 0, 1, 0, &v, {0, 0, 1, 0, 5, -1}));
    s.debug = v;
    add(number_line("BadSQ", 0, 60, 25, &v, {0, 10, 25, 30, 50, 60, 61, 99, -5}));
    s.badsq = v;
    add(number_line("Slot", -2, 1, 0, &v, {0, 1, -1, -2, -3, 5}));
    s.slot = v;
    // With Debug=1 every idle event of a countdown writes a line, so the
    // long countdowns run without it; a day stays a few seconds of wall time.
    add(s.debug
            ? number_line("TimeOut", 0, 300, 5, &v, {0, 1, 2, 3, 5, 10, -4})
            : number_line("TimeOut", 0, 300, 5, &v, {0, 1, 2, 3, 5, 10, 30, 120, 300, 301, -4}));
    s.timeout = static_cast<uint32_t>(v == 1 ? 2 : v) * 100;
    static const char *const types[] = {"reset", "init", "INIT", "initialise", "ini", ""};
    if (chance(0.8)) {
      const char *t = types[uniform(0, 5)];
      s.init = strncasecmp(t, "init", 4) == 0;
      add(std::string("ResetType=") + t);
    }
    static const char *const subs[] = {"yes", "YES", "yes please", "y", "1", "no"};
    if (chance(0.8)) {
      const char *t = subs[uniform(0, 5)];
      s.checksub = strncasecmp(t, "yes", 3) == 0;
      add(std::string("CheckSub=") + t);
    }
    for (int k = 0; k < 2; ++k) {
      if (!chance(0.8)) continue;
      const KeyText &kt = kKeyTexts[uniform(0, sizeof kKeyTexts / sizeof kKeyTexts[0] - 1)];
      (k == 0 ? s.key0 : s.key1) = kt.code;
      add(std::string(k == 0 ? "ResetKey0=" : "ResetKey1=") + kt.text);
    }
    // Keys in any letter case, comments and blank lines around them.
    for (auto &l : lines) {
      if (chance(0.2)) {
        for (size_t i = 0; i < l.size() && l[i] != '='; ++i)
          l[i] = static_cast<char>(chance(0.5) ? std::toupper(l[i]) : std::tolower(l[i]));
      }
    }
    if (chance(0.3)) lines.insert(lines.begin(), "#Debug=1");
    if (chance(0.3)) lines.insert(lines.begin(), ";Slot=1");
    if (chance(0.2)) lines.insert(lines.begin(), "[Quorvel]");
    std::shuffle(lines.begin(), lines.end(), rng);
    const char *eol = chance(0.5) ? "\r\n" : "\n";
    std::string text;
    for (auto &l : lines) text += l + eol;
    if (chance(0.1)) text += "Debug";  // a last line without '=' or line end

    if (chance(0.05)) {
      rx.remove_path(kIni);
      s = Settings{};  // no file: the built-in values
      ini_written.reset();
    } else if (!rx.write_file(kIni, text)) {
      fail("cannot write the settings file");
    } else {
      ini_written = text;
    }

    // The firmware data file: sometimes remote type 2, sometimes another
    // type or a record for another receiver, sometimes none at all.
    const uint32_t fw = uniform(0, 5);
    if (fw <= 2) {
      rx.remove_path(kFwDat);
    } else {
      std::vector<std::pair<uint16_t, int32_t>> recs;
      if (fw == 3) recs = {{123, 2}, {22010, 2}};
      if (fw == 4) recs = {{22010, 1}, {22010, 2}};
      if (fw == 5) recs = {{22011, 2}};
      s.type2 = fw == 3;
      s.fwdat = tapsim::Receiver::firmware_dat(recs);
      rx.write_file(kFwDat, s.fwdat);
    }
    set = s;
  }

  // ---- the watchdog's life ---------------------------------------------------

  void load_quorvel() {
    // The status word the firmware has at the watchdog's start: main error
    // in bits 8-11, sub error in bits 24-27.
    static const uint32_t words[] = {0, 0, 0, 0x100, 0x01000000, 0x01000100};
    const uint32_t w = words[uniform(0, 5)];
    rx.set(tapsim::Setting::svcstatus, w);
    selected = static_cast<int8_t>(uniform(0, 1));
    rx.set(tapsim::Setting::selectedcam, selected);
    std::string err;
    say("load Quorvel; settings: " + rx.read_file(kIni).value_or("(none)"));
    quorvel_row = rx.load("Quorvel", &err);
    if (quorvel_row < 0 || !rx.loaded("Quorvel"))
      fail("the watchdog did not stay resident: " + err);
    ++loads;
    quorvel = true;
    seen_main = (w << 16) & SVC_STATUS_ERROR_BITS;
    seen_sub = w & SVC_STATUS_ERROR_BITS;
    err_since.reset();
    rearm = true;
    armed_at.reset();
    last_reset.reset();
    fresh_load = true;
    idle_type = chan_type;
    idle_num = chan_num;
    after_event("load");
  }

  void unload_quorvel() {
    check_memory();
    rx.unload("Quorvel");
    quorvel = false;
    quorvel_row = -1;
    after_event("unload");
  }

  void new_settings() {
    if (quorvel) unload_quorvel();
    // A fresh log for each load keeps the log's size to one load's worth;
    // the start-up creates it again.
    fresh_log();
    random_settings();
    if (disk_full) fill_disk();
    load_quorvel();
  }

  void fresh_log() {
    rx.remove_path(kLog);
    log_offset = 0;
    log_cut = false;
    reset_lines = reset_calls_logged = 0;
  }

  // ---- the full disk -----------------------------------------------------------

  uint64_t log_size() const {
    struct stat st;
    return stat(log_host.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // Room for a few records at most, none at times.
  void fill_disk() {
    const uint32_t room = chance(0.2) ? 0 : uniform(1, 400);
    rx.set_disk_size(rx.disk_used() + room);
    log_cap = log_size() + room;
  }

  void check_other_files() {
    if (rx.read_file(kIni) != ini_written) fail("the settings file changed on the full disk");
    const auto fw = rx.read_file(kFwDat);
    if (set.fwdat.empty() ? fw.has_value() : fw != set.fwdat)
      fail("the firmware data file changed on the full disk");
  }

  void begin_full_disk() {
    say("the disk is full");
    disk_full = true;
    fill_disk();
  }

  void end_full_disk() {
    check_other_files();
    if (full_day_resets == 0) fail("no reset in a day on the full disk");
    say("room on the disk again");
    disk_full = false;
    rx.set_disk_size(0);
    // The owner clears the disk: a log cut short starts afresh.
    if (reload_at == kNever)
      new_settings();
    else
      fresh_log();
  }

  // ---- checks after every event ----------------------------------------------

  void check_memory() {
    const auto q = rx.memory_of("Quorvel");
    if (q.blocks > 1 || (q.blocks == 1 && (set.fwdat.empty() || q.bytes != set.fwdat.size())))
      fail("the watchdog holds " + std::to_string(q.blocks) + " block(s), " +
           std::to_string(q.bytes) + " bytes; only the firmware data image may stay");
    const auto c = rx.memory_of("TestQuorvel_TAPCOM");
    if (c.blocks != 0)
      fail("the client holds " + std::to_string(c.blocks) + " block(s) between requests");
  }

  void read_log() {
    struct stat st;
    if (stat(log_host.c_str(), &st) != 0) {
      if (quorvel && since_start() > 0) fail("the log file is gone");
      return;
    }
    if (st.st_size == log_offset) return;
    if (st.st_size < log_offset) fail("the log file shrank");
    if (!set.debug) fail("with Debug=0 the log grew");
    if (log_cut) fail("the log grew after a record that did not fit");
    if (disk_full && static_cast<uint64_t>(st.st_size) > log_cap)
      fail("the log grew to " + std::to_string(st.st_size) + " bytes on a disk with room for " +
           std::to_string(log_cap));
    std::FILE *f = std::fopen(log_host.c_str(), "rb");
    if (!f) fail("cannot read the log file");
    std::string chunk(static_cast<size_t>(st.st_size - log_offset), '\0');
    std::fseek(f, log_offset, SEEK_SET);
    const size_t n = std::fread(&chunk[0], 1, chunk.size(), f);
    std::fclose(f);
    if (n != chunk.size()) fail("short read of the log file");
    log_offset = st.st_size;
    const std::string clock = rx.clock_text();
    if (chunk.back() != '\n') {
      if (!disk_full) fail("log record without its line end: " + chunk);
      // The record the disk ran out in: the start of one, and the last.
      const size_t from = chunk.rfind('\n') == std::string::npos ? 0 : chunk.rfind('\n') + 1;
      const std::string cut = chunk.substr(from);
      const size_t n = std::min<size_t>(cut.size(), 19);
      if (cut.compare(0, n, clock, 0, n) != 0) fail("log record cut short is not one: " + cut);
      log_cut = true;
      chunk.erase(from);
    }
    size_t pos = 0;
    while (pos < chunk.size()) {
      const size_t nl = chunk.find('\n', pos);
      const char *line = chunk.data() + pos;
      const size_t len = nl - pos;
      pos = nl + 1;
      ++log_lines;
      if (len < 21 || !well_formed_stamp(line) || line[19] != ' ')
        fail("log record without a well-formed stamp: " + std::string(line, len));
      if (std::string(line, 19) != clock)
        fail("log stamp " + std::string(line, 19) + " is not the receiver's clock " + clock);
      const char *msg = line + 20;
      const char *end = line + len;
      bool known = false;
      for (const char *m : kMessages)
        if (matches(m, msg, end)) {
          known = true;
          break;
        }
      if (!known) fail("unknown log message: " + std::string(msg, end));
      if (std::strncmp(msg, "Reset (", 7) == 0 || std::strncmp(msg, "Key reset (", 11) == 0)
        ++reset_lines;
    }
  }

  enum class Source { None, Idle, Key, Tapcom };

  // New reset calls since the last look: one reset per tick, one call or
  // both slots in order; the routine the settings chose; the pause.
  // At a tick of the client's request the watchdog's own idle event comes
  // first when its row does, so a reset there is the request's or the
  // countdown's: `alt` names the other possibility.
  void take_resets(Source src, int32_t value, Source alt = Source::None, int32_t alt_value = 0) {
    const auto &all = rx.resets();
    if (all.size() == seen_resets) return;
    const uint32_t t = rx.tick();
    std::vector<int32_t> slots;
    for (size_t i = seen_resets; i < all.size(); ++i) {
      if (all[i].tick != t) fail("reset call recorded at tick " + std::to_string(all[i].tick));
      if (all[i].routine != (set.init ? "Cam_Init" : "Cam_ForcedReset"))
        fail("reset through " + all[i].routine + " though the settings chose the other routine");
      slots.push_back(all[i].slot);
    }
    seen_resets = all.size();
    say("reset calls: " + std::to_string(slots.size()));
    if (!quorvel) fail("a reset without the watchdog loaded");
    if (src == Source::None) fail("a reset on an event that never resets");
    if (set.debug) reset_calls_logged += slots.size();
    if (disk_full) ++full_day_resets;
    if (slots != slots_of(value) && alt != Source::None) {
      src = alt;
      value = alt_value;
    }
    if (slots != slots_of(value)) {
      std::string got;
      for (int32_t s : slots) got += " " + std::to_string(s);
      fail("reset of slot(s)" + got + " for slot value " + std::to_string(value));
    }
    if (src == Source::Idle) {
      if (!error_stands()) fail("automatic reset without an error");
      if (set.timeout == 0) fail("automatic reset with TimeOut=0");
      if (!armed_at || t - *armed_at < set.timeout)
        fail("automatic reset before its countdown had run: countdown possible from tick " +
             (armed_at ? std::to_string(*armed_at) : std::string("(never)")) + ", length " +
             std::to_string(set.timeout));
    }
    if (last_reset && !fresh_load && t - *last_reset < kPause)
      fail("reset " + std::to_string(t - *last_reset) + " ticks after the last one");
    last_reset = t;
    fresh_load = false;
    rearm = true;
    armed_at.reset();
    ++reset_count;
  }

  // Ticks of the client's requests and the service of each.
  int client_request(uint32_t t, int32_t *service) const {
    static const uint32_t after[] = {1, 2001, 4001, 6001, 6501};
    static const uint32_t services[] = {RESET_SERVICE_SELECTED, RESET_SERVICE_BOTH,
                                        RESET_SERVICE_SLOT0, RESET_SERVICE_SLOT1,
                                        RESET_SERVICE_SLOT1};
    for (int i = 0; i < 5; ++i)
      if (t == client_start + after[i]) {
        *service = static_cast<int32_t>(services[i]);
        return i;
      }
    return -1;
  }

  void after_event(const char *what) {
    ++events;
    if (!rx.violations().empty())
      fail(std::string("receiver violation after ") + what + ": " + rx.violations().front().text);
    const uint64_t alloc = rx.fault_calls(tapsim::FaultKind::MemAlloc);
    if (alloc != seen_alloc) {
      seen_alloc = alloc;
      check_memory();
    }
    const uint64_t fopen = rx.fault_calls(tapsim::FaultKind::Fopen);
    if (fopen != seen_fopen) {
      seen_fopen = fopen;
      read_log();
    }
    // On a full disk a reset line may not fit; none is made up.
    if (set.debug && reset_lines != reset_calls_logged &&
        !(disk_full && reset_lines < reset_calls_logged))
      fail("log shows " + std::to_string(reset_lines) + " reset lines for " +
           std::to_string(reset_calls_logged) + " reset calls");
  }

  void idle() {
    const uint64_t alloc_before = rx.fault_calls(tapsim::FaultKind::MemAlloc);
    rx.run(1);
    const uint32_t t = rx.tick();
    int32_t service = 0;
    const int step = client ? client_request(t, &service) : -1;
    if (client) {
      const uint64_t allocs = rx.fault_calls(tapsim::FaultKind::MemAlloc) - alloc_before;
      // A request allocates its block (and the identification its
      // buffers); between requests the client allocates nothing.
      if ((allocs != 0) != (step >= 0))
        fail("the client made " + std::to_string(allocs) + " allocation(s) at " +
             std::to_string(t - client_start) + " ticks after its start");
      if (step >= 0) ++requests;
      if (step == 4) {
        if (rx.loaded("TestQuorvel_TAPCOM"))
          fail("the client is still loaded after its fifth request");
        client = false;
      }
    }
    if (quorvel) {
      if (!error_stands()) {
        err_since.reset();
      } else if (!err_since) {
        err_since = t;
        rearm = true;
      }
      if (chan_type != idle_type || chan_num != idle_num) {
        idle_type = chan_type;
        idle_num = chan_num;
        rearm = true;
        armed_at.reset();
      }
      if (!err_since) {
        rearm = true;
        armed_at.reset();
      }
      if (step >= 0)
        take_resets(Source::Tapcom, service, Source::Idle, set.slot);
      else
        take_resets(Source::Idle, set.slot);
      // The first idle event that could start the countdown: after the
      // take, so that a reset of this tick opens the next window, and never
      // within the 15 seconds after a reset, whatever the channel did.
      const bool waiting = last_reset && t - *last_reset < kPause;
      if (rearm && err_since && signal >= set.badsq && channel_watched() && !waiting) {
        armed_at = t;
        rearm = false;
      }
    } else {
      take_resets(Source::Idle, set.slot);
    }
    after_event("idle");
    if (since_start() < burst_end && chance(burst_p)) {
      tapcom_request(chance(0.9) ? kQuorvelId : 0, kResetServices[uniform(0, 3)], TAPCOM_VERSION,
                     0x8E0A0003u);
    }
  }

  // ---- actions ---------------------------------------------------------------

  void status_change() {
    const bool main = chance(0.6);
    uint32_t w = uniform(0, 0x00FFFFFF);  // bits the watchdog does not test
    if (chance(0.5)) w |= uniform(1, 15) << 24;
    if (main) w |= SVC_STATUS_MAIN_FLAG;
    if (main)
      main_status = w;
    else
      sub_status = w;
    say("status 0x" + hex(w));
    rx.event(0x0400, w);
    if (quorvel) (main ? seen_main : seen_sub) = w;
    take_resets(Source::None, 0);
    after_event("status event");
  }

  void signal_change() {
    signal = chance(0.1) ? static_cast<int>(uniform(0, 100))
                         : set.badsq + static_cast<int>(uniform(0, 6)) - 3;
    rx.set(tapsim::Setting::signal, signal);
    say("signal " + std::to_string(signal));
  }

  void channel_change() {
    if (chance(0.8)) {
      chan_type = static_cast<int>(uniform(0, 1));
      chan_num = static_cast<int>(uniform(1, 4));
    }
    const uint32_t kind = uniform(0, 3);
    if (kind == 0)
      chan_flags = std::nullopt;
    else if (kind == 1)
      chan_flags = static_cast<uint16_t>(uniform(0, 0xFFFF) & ~0x0004u);
    else
      chan_flags = static_cast<uint16_t>(uniform(0, 0xFFFF) | 0x0004u);
    rx.set_channel(chan_type, chan_num, chan_flags);
    say("channel " + std::to_string(chan_type) + "/" + std::to_string(chan_num) + " flags " +
        (chan_flags ? hex(*chan_flags) : std::string("none")));
  }

  void state_change() {
    normal = chance(0.6);
    if (normal)
      rx.set_state(0, 0x1F);
    else if (chance(0.5))
      rx.set_state(uniform(1, 7), 0x1F);
    else
      rx.set_state(0, uniform(0, 30));
    const uint32_t p = uniform(0, 5);
    play = p <= 3   ? tapsim::Receiver::Playback::Off
           : p == 4 ? tapsim::Receiver::Playback::On
                    : tapsim::Receiver::Playback::Fail;
    rx.set_playback(play);
  }

  void key_press() {
    uint32_t code;
    const uint32_t pick = uniform(0, 5);
    static const uint32_t others[] = {0x10024, 0x10025, 0x10026, 0x1003E, 0x1003F, 0x10044,
                                      0x10045, 0x10046, 0x10047, 0x10048, 0x10049, 0x1004A,
                                      0x1001C, 0x1000C, 0x10000, 0};
    if (pick <= 1 && set.key0 != 0)
      code = set.key0;
    else if (pick <= 3 && set.key1 != 0)
      code = set.key1;
    else
      code = others[uniform(0, 15)];
    if (chance(0.05)) code |= uniform(1, 0x7FFF) << 17;  // bits the hook passes on
    const uint32_t seen_code =
        (code & ~0x1FFFFu) | (set.type2 ? translate_type2(code & 0x1FFFF) : code & 0x1FFFF);
    int slot = -1;
    if (set.key1 != 0 && seen_code == set.key1)
      slot = 1;
    else if (set.key0 != 0 && seen_code == set.key0)
      slot = 0;
    const uint32_t t = rx.tick();
    const uint32_t result = rx.event(0x0100, code);
    say("key 0x" + hex(code) + " -> 0x" + hex(result));
    const bool made = rx.resets().size() != seen_resets;
    if (made) {
      if (slot < 0) fail("key 0x" + hex(code) + " reset though it is no reset key");
      if (!normal || play != tapsim::Receiver::Playback::Off)
        fail("key reset outside normal viewing or during playback");
      if (result != 0) fail("key reset but the key was passed on");
      take_resets(Source::Key, slot);
    } else if (result == 0 && code != 0) {
      if (!quorvel || slot < 0) fail("key 0x" + hex(code) + " swallowed though it is no reset key");
      if (!last_reset || t - *last_reset >= kPause)
        fail("reset key swallowed outside the pause after a reset");
    } else {
      if (result != code) fail("key 0x" + hex(code) + " passed on as 0x" + hex(result));
      if (quorvel && slot >= 0 && normal && play == tapsim::Receiver::Playback::Off &&
          (!last_reset || t - *last_reset >= kPause))
        fail("reset key 0x" + hex(code) + " passed on in normal viewing outside the pause");
    }
    after_event("key event");
  }

  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }

  void stop_or_control() {
    if (!quorvel) return;
    say("stop or control");
    if (chance(0.3)) {
      rx.event(0x0900, 0);
    } else {
      static const uint32_t codes[] = {1, 1, 0, 2, 3, 4, 5, 6, 0x100};
      const uint32_t c = codes[uniform(0, 8)];
      const uint32_t r = rx.deliver(quorvel_row, 0x0B00, c);
      const uint32_t want = c == 1 ? 1 : c == 3 ? 0x01000002u : c == 5 ? 1 : 0;
      if (r != want)
        fail("control request " + std::to_string(c) + " answered 0x" + hex(r) + ", not 0x" +
             hex(want));
      if (c != 1) {
        after_event("control event");
        return;
      }
    }
    take_resets(Source::None, 0);
    after_event("stop");
    check_memory();
    if (rx.loaded("Quorvel")) fail("the watchdog is still loaded after a stop");
    quorvel = false;
    quorvel_row = -1;
    reload_at = since_start() + gap(5);
  }

  void harness_tapcom() {
    // one of the reset services, or a word that is none
    static const uint32_t others[] = {2, 0x12345678, 0xFFFFFFFD};
    const uint32_t pick = uniform(0, 6);
    const uint32_t service = pick < 4 ? kResetServices[pick] : others[pick - 4];
    const uint32_t pickserver = uniform(0, 9);
    const uint32_t server = pickserver <= 5   ? kQuorvelId
                            : pickserver <= 7 ? 0
                            : pickserver == 8 ? kClientId
                                              : 0x8E0A1234u;
    const uint32_t version = chance(0.15) ? TAPCOM_VERSION - 1 : TAPCOM_VERSION;
    const uint32_t caller = chance(0.5) ? 0x8E0A0002u : uniform(0, 0xFFFFFFFF);
    tapcom_request(server, service, version, caller);
  }

  void tapcom_request(uint32_t server, uint32_t service, uint32_t version, uint32_t caller) {
    const auto a = rx.tapcom(server, service, 0, 0, caller, version);
    say("tapcom to 0x" + hex(server) + " service 0x" + hex(service) + " version " +
        std::to_string(version) + " -> status " + std::to_string(a.status) + " value " +
        std::to_string(a.return_value));
    ++requests;
    const bool made = rx.resets().size() != seen_resets;
    const bool to_watchdog = quorvel && (server == kQuorvelId || server == 0);
    if (!to_watchdog) {
      if (made) fail("a request not addressed to a running watchdog reset");
      const bool someone = server == 0 ? (quorvel || client) : server == kClientId && client;
      if (!someone && a.status != TAPCOM_Status_NoServer && server != 0)
        fail("request to a plug-in that is not running answered with status " +
             std::to_string(a.status));
    } else if (version < TAPCOM_VERSION) {
      if (made || a.status != TAPCOM_Status_VersionMismatch || a.return_value != TAPCOM_VERSION)
        fail("version 13 request: status " + std::to_string(a.status) + ", return value " +
             std::to_string(a.return_value));
    } else if (is_reset_service(service)) {
      if (a.status != TAPCOM_Status_Finished)
        fail("reset request left status " + std::to_string(a.status));
      if (a.return_value != (made ? RESET_SERVICE_DONE : RESET_SERVICE_REFUSED))
        fail("reset request answered " + std::to_string(a.return_value) +
             (made ? " after a reset" : " without one"));
      if (made) take_resets(Source::Tapcom, static_cast<int32_t>(service));
    } else {
      if (made || a.status != TAPCOM_Status_Rejected)
        fail("bad service 0x" + hex(service) + " left status " + std::to_string(a.status));
    }
    after_event("tapcom request");
  }

  void load_client() {
    if (client) return;
    std::string err;
    if (rx.load("TestQuorvel_TAPCOM", &err) < 0) fail("the client did not load: " + err);
    say("load client");
    client = true;
    client_start = rx.tick();
    after_event("client load");
  }

  // ---- the run ---------------------------------------------------------------

  int run() {
    const auto wall0 = std::chrono::steady_clock::now();
    static const char *const starts[][2] = {{"2023-12-28", "21:30:00"},
                                            {"2024-02-26", "23:59:00"},
                                            {"2024-01-01", "00:00:00"},
                                            {"2025-06-30", "12:00:00"}};
    const auto &start = starts[uniform(0, 3)];
    start_tick = 0u - uniform(3600 * 100, 12 * 3600 * 100);
    rx.set_tick(start_tick);
    rx.set_clock(start[0], start[1]);
    rx.set_channel(chan_type, chan_num, chan_flags);
    rx.set(tapsim::Setting::signal, signal);
    log_host = *rx.host_path(kLog);
    new_settings();

    // Times of the schedule are ticks since the start, which 400 days keep
    // below 2^32; the receiver's tick itself wraps on the first day.
    enum { Status, Signal, Channel, State, Key, Stop, Tapcom, Client, Ini, Burst, Kinds };
    static const double mean_s[Kinds] = {25, 15, 60, 40, 8, 1800, 45, 900, 1200, 600};
    uint32_t due[Kinds];
    for (int k = 0; k < Kinds; ++k) due[k] = gap(mean_s[k]);
    const uint32_t end = days * kTicksPerDay;

    const uint32_t full_begin = full_disk_day ? (full_disk_day - 1) * kTicksPerDay : kNever;
    const uint32_t full_end = full_disk_day ? full_disk_day * kTicksPerDay : kNever;
    while (since_start() < end) {
      if (since_start() == full_begin) begin_full_disk();
      if (since_start() == full_end) end_full_disk();
      uint32_t next = reload_at;
      for (uint32_t d : due) next = d < next ? d : next;
      for (uint32_t edge : {full_begin, full_end})
        if (edge > since_start() && edge < next) next = edge;
      while (since_start() < next && since_start() < end) idle();
      if (since_start() >= end) break;
      if (since_start() == full_begin || since_start() == full_end) continue;
      if (reload_at == since_start()) {
        reload_at = kNever;
        load_quorvel();
      }
      for (int k = 0; k < Kinds; ++k) {
        if (due[k] != since_start()) continue;
        due[k] = since_start() + gap(mean_s[k]);
        switch (k) {
          case Status: status_change(); break;
          case Signal: signal_change(); break;
          case Channel: channel_change(); break;
          case State: state_change(); break;
          case Key: key_press(); break;
          case Stop: stop_or_control(); break;
          case Tapcom: harness_tapcom(); break;
          case Client: load_client(); break;
          case Ini:
            if (reload_at == kNever) new_settings();
            // A debugging watchdog logs on every idle event of an error, so
            // its settings last minutes, not the better part of an hour.
            if (set.debug) due[k] = since_start() + gap(150);
            break;
          case Burst: {
            static const double rates[] = {1.0, 0.3, 0.02};
            burst_p = rates[uniform(0, 2)];
            burst_end = since_start() + gap(set.debug ? 5 : 30);
            break;
          }
        }
      }
    }
    if (quorvel) unload_quorvel();
    if (client) rx.unload("TestQuorvel_TAPCOM");
    after_event("end");
    if (disk_full) end_full_disk();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("soak: %u day(s), seed %u: %" PRIu64 " events, %" PRIu64 " resets, %" PRIu64
                " requests, %" PRIu64 " log lines, %" PRIu64
                " loads of the watchdog, %zu violations, "
                "%" PRIu64 " resets on the full disk, %.1f s wall time\n",
                days, seed, events, reset_count, requests, log_lines, loads, rx.violations().size(),
                full_day_resets, wall);
    return 0;
  }
};

}  // namespace

int main(int argc, char **argv) {
  uint32_t days = 1, seed = 1, full_disk_day = 0;
  bool full_disk_given = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      verbose = true;
    } else if ((a == "--days" || a == "--seed" || a == "--full-disk-day") && i + 1 < argc) {
      char *end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0') {
        std::fprintf(stderr, "soak: %s wants a number\n", a.c_str());
        return 2;
      }
      if (a == "--full-disk-day") {
        full_disk_day = static_cast<uint32_t>(v);
        full_disk_given = true;
      } else {
        (a == "--days" ? days : seed) = static_cast<uint32_t>(v);
      }
    } else {
      std::fprintf(stderr, "usage: soak [--days N] [--seed S] [--full-disk-day D] [--verbose]\n");
      return 2;
    }
  }
  // Ticks since the start must fit 32 bits (497 days).
  if (days == 0 || days > 400) {
    std::fprintf(stderr, "soak: --days must be 1 to 400\n");
    return 2;
  }
  if (!full_disk_given) full_disk_day = days >= 2 ? 2 : 0;
  if (full_disk_day > days) {
    std::fprintf(stderr, "soak: --full-disk-day must be one of the days, or 0\n");
    return 2;
  }
  tapsim::Receiver::Options o;
  o.bin_dir = TAPSIM_BIN_DIR;
  Soak soak(seed, days, full_disk_day, std::move(o));
  soak.verbose = verbose;
  return soak.run();
}
