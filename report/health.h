// What the log tells about the CAM's health: the resets and who made them,
// the spells of error the log shows, whether the CAM decoded again within a
// minute of a reset, refused requests and bursts of resets, per day and slot.
//
// The log has no "error cleared" message, so an error is taken to stand only
// while the lines that the watchdog writes because of it keep coming: a
// status error, a countdown's start or its "too early" lines, "Bad signal
// quality", a channel change in a countdown, an automatic reset (a sub-service
// error only with CheckSub on, as the watchdog sees it). While an
// error stands with a good signal on a watched channel they come at least
// every 15 seconds (the rest after a reset); so a gap of more than kSpellGap
// ends a spell, and a spell lasts from its first such line to its last.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/log_reader.h"

namespace quorvel_log {

constexpr int64_t kSpellGap = 16;  // seconds: the 15-second rest and the stamp's rounding
constexpr int64_t kRecoveryWindow = 60;  // seconds after a reset
constexpr int64_t kBurstGap = 60;  // seconds between resets of a burst
constexpr int kBurstLength = 3;  // resets of one slot at least

enum class ResetKind { Automatic, Key, Requested };
enum class Outcome { Recovered, NotRecovered, Unknown, NoError };
const char *kind_name(ResetKind k);
const char *outcome_name(Outcome o);

// A point of the log's own time line: the stamp as written and the time
// since the first line, which never runs backwards (a clock set back adds
// nothing).
struct When {
  uint64_t line = 0;
  int64_t stamp = 0;
  int64_t t = 0;
};

struct ResetSeen {
  When at;
  ResetKind kind;
  std::vector<int32_t> slots;  // both slots: 0 and 1
  std::string form;  // "slot 0", "both", "selected 1"
  std::string routine;  // the firmware routine the settings named
  uint32_t caller = 0, service = 0;
  Outcome outcome = Outcome::NoError;
};

struct Spell {
  When first, last;
  int automatic_resets = 0;
  bool bad_signal = false;  // the signal was too weak for a reset at times (rain fade)
  uint32_t main_bits = 0, sub_bits = 0;  // the error codes its status lines gave
  std::vector<int32_t> slots;  // of the resets in it, else the configured slot
  int64_t seconds() const { return last.t - first.t; }
};

struct Refusal {
  When at;
  uint32_t caller, service;
  std::string why;
  bool rejected;  // not a reset service at all
};

struct Burst {
  int32_t slot;
  When first, last;
  int resets;
};

struct ClockJump {
  uint64_t line;
  int64_t from, to;
};

class Health {
 public:
  void on_record(const Record &r);
  void on_damage(const Damage &d);
  void finish();

  // the findings, complete after finish()
  std::vector<ResetSeen> resets;
  std::vector<Spell> spells;
  std::vector<Refusal> refusals;
  std::vector<Burst> bursts;
  std::vector<ClockJump> jumps_back;
  std::vector<Damage> damage;  // the first kKeptDamage of them
  uint64_t damaged = 0, records = 0, starts = 0, stops = 0, bind_failures = 0,
           ignored_sub_errors = 0;
  bool have_settings = false;
  rec::Settings settings{};  // the last settings line
  When first, last;
  static constexpr size_t kKeptDamage = 100;

 private:
  When when(const Record &r);
  void evidence(const When &w);
  void close_spell();
  void end_session();
  void settle(const When &now, bool is_evidence);
  void add_reset(const When &w, ResetKind kind, const rec::Reset *r, int32_t key_slot);

  bool seen_ = false;
  int64_t prev_stamp_ = 0;
  bool spell_open_ = false;
  Spell cur_;
  bool pending_request_ = false;
  rec::Request request_{};
  When request_at_;
  bool both_open_ = false;  // a "Both, this was slot 0" waits for its slot 1 line
  std::vector<size_t> unsettled_;  // resets whose minute is not over
};

// The report in words; per day and slot, then the lists.
std::string text_report(const Health &h, const std::string &file);

}  // namespace quorvel_log
