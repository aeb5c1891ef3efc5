// What the receiver reports as it happens, as typed events to its
// subscribers: the trace, the story, the timeline and the fault sweep each
// read these and nothing else, so the wording of one never feeds another.
// Text in an event (names, bytes) is valid for the call of on() only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "observe/settings.h"

namespace tapsim {

// Calls that a fault plan can make fail, each counted per run. Open, Read,
// Lseek and Write are the plug-ins' own C library calls; Symbol is a lookup
// in the firmware image that dlopen(NULL) gave a plug-in.
enum class FaultKind {
  MemAlloc,
  Fopen,
  Fread,
  Fwrite,
  Create,
  Open,
  Read,
  Lseek,
  Write,
  Symbol,
  Count
};
const char *fault_kind_name(FaultKind k);
// Once: the nth call fails and the calls after it work again, as after a
// passing glitch. From: the nth call and every later one fail, as after
// memory or the disk is gone for good; recovery is then no longer possible
// and only a clean degradation counts.
enum class FaultMode { Once, From };
const char *fault_mode_name(FaultMode m);

// An event code's word, as the scenario language names the event ("idle",
// "key", "status", "stop", "control", "tapcom"); "event" for any other code.
const char *event_word(uint16_t code);

enum class Playback { Off, On, Fail };

// What the receiver holds before anything sets it: where the event stream of
// a run starts from.
struct Defaults {
#define TAPSIM_DEFAULT_STATE(name, type, def, ...) static constexpr type name = def;
#define TAPSIM_DEFAULT_OBJECT(name, object, type, def, ...) static constexpr type name = def;
  RECEIVER_SETTING_LIST(TAPSIM_DEFAULT_STATE, TAPSIM_DEFAULT_OBJECT)
#undef TAPSIM_DEFAULT_STATE
#undef TAPSIM_DEFAULT_OBJECT
  static constexpr uint32_t tick = 0;
  static constexpr int channel_type = 0;
  static constexpr int channel_num = 1;
  static constexpr uint16_t channel_flags = 0x0004;
  static constexpr uint32_t state = 0;
  static constexpr uint32_t substate = 0x1F;
  static constexpr uint32_t tap_version = 0x0114;
  static constexpr const char *clock = "2024-01-01 00:00:00";
};

namespace event {

// ---- the plug-ins ----
struct Loaded {
  std::string_view plugin;
  uint32_t tap_id;
  int row;
};
struct Started {
  std::string_view plugin;
  int32_t result;
};  // its entry routine returned
struct ExitRequested {
  std::string_view plugin;
};  // it called TAP_Exit
struct Ended {
  std::string_view plugin;
  std::string_view why;
};
// Its code was stopped: it crashed (`crashed`) or did not return, and the
// run ends; `what` is the line that tells it.
struct Stopped {
  std::string_view plugin;
  bool crashed;
  std::string_view what;
};
struct Leaked {
  std::string_view plugin;
  size_t blocks, bytes;
};  // TAP_MemAlloc memory at its end

// ---- events and what the plug-ins did with them ----
struct Broadcast {
  uint16_t code;
  uint32_t p1, p2;
};  // an event for every resident plug-in
struct KeyPressed {
  std::string_view name;
  uint32_t code;
};
struct Delivered {
  uint16_t code;
  uint32_t p1, p2;
  int row;
  std::string_view plugin;
  uint32_t result;
};
struct Reset {
  std::string_view routine;
  int32_t slot;
  uint32_t row;
  std::string_view by;
};
struct PtsWrite {
  std::string_view plugin;
  int pts;
  std::string_view bytes;
};
struct Console {
  std::string_view text;  // without its trailing line feeds
  std::string_view printed;  // as the plug-in printed it
};  // TAP_Print

// ---- TAPCOM ----
struct TapcomRequest {
  uint32_t server, service, p1, p2, caller, version;
};  // of the harness
struct TapcomAnswer {
  uint32_t status, return_value;
};
// A plug-in's own request, seen when it frees the closed channel's block.
struct TapcomClosed {
  std::string_view plugin;
  uint32_t server, service, status, return_value;
};

// ---- the receiver's own view ----
// A rule of the receiver that a plug-in broke; the text names the plug-in.
struct Violation {
  std::string_view plugin;
  std::string_view text;
};
struct FaultInjected {
  FaultKind kind;
  uint64_t call;
};

// ---- the firmware's state as the harness sets it ----
struct TickSet {
  uint32_t tick;
};
struct Waited {
  uint32_t ticks;
};
struct ClockSet {
  int64_t seconds;
};
// One of the receiver's plain settings (observe/settings.h), as its type holds it.
struct SettingSet {
  Setting setting;
  int64_t value;
};
struct ChannelSet {
  int type, num;
  std::optional<uint16_t> flags;
};
struct StateSet {
  uint32_t state, substate;
};
struct PlaybackSet {
  Playback playback;
};
struct DiskWritten {
  std::string_view path, bytes;
};

}  // namespace event

using EventBody =
    std::variant<event::Loaded, event::Started, event::ExitRequested, event::Ended, event::Stopped,
                 event::Leaked, event::Broadcast, event::KeyPressed, event::Delivered, event::Reset,
                 event::PtsWrite, event::Console, event::TapcomRequest, event::TapcomAnswer,
                 event::TapcomClosed, event::Violation, event::FaultInjected, event::TickSet,
                 event::Waited, event::ClockSet, event::SettingSet, event::ChannelSet,
                 event::StateSet, event::PlaybackSet, event::DiskWritten>;

// The receiver's clock: local time `base` (seconds since 1970, taken as UTC)
// at tick `base_tick`, 100 ticks a second.
struct Clock {
  int64_t base = 0;
  uint32_t base_tick = 0;
  int64_t at(uint32_t tick) const;
};

struct Event {
  uint32_t tick;
  Clock clock;
  EventBody body;
  int64_t seconds() const { return clock.at(tick); }  // the local time of the event
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on(const Event &e) = 0;
};

// "YYYY-MM-DD HH:MM:SS" of a clock value.
std::string clock_text(int64_t seconds);

}  // namespace tapsim
