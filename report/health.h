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
//
// Weather is kept apart from the CAM: from a "Bad signal quality" line to
// the next line of the spell the signal was below BadSQ and the watchdog
// waited on purpose. A spell in which the watchdog found the signal good
// enough to count down or reset is a freeze of the CAM; only its time
// outside weak signal is the CAM's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/clock_line.h"
#include "report/log_reader.h"

namespace quorvel_log {

constexpr int64_t kSpellGap = 16;  // seconds: the 15-second rest and the stamp's rounding
constexpr int64_t kRecoveryWindow = 60;  // seconds after a reset
constexpr int64_t kBurstGap = 60;  // seconds between resets of a burst
constexpr int kBurstLength = 3;  // resets of one slot at least

enum class ResetKind { Automatic, Key, Requested };
// LogEnded, Stopped and Restarted: the minute after the reset was not over
// when the log ended, Quorvel said goodbye, or Quorvel started again.
enum class Outcome { Recovered, NotRecovered, LogEnded, Stopped, Restarted, NoError };
// How a freeze ended, judged on the whole freeze: its last reset brought the
// CAM back for a minute, after that one reset or after more; or no reset was
// made (the error went before the countdown's end, or the channel changed);
// or the log or Quorvel ended first.
enum class FreezeEnd { OneReset, MoreResets, NoReset, Cut };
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
  int resets = 0;  // of every kind
  bool bad_signal = false;  // the signal was too weak for a reset at times (rain fade)
  bool good_signal = false;  // a countdown or an automatic reset: a freeze of the CAM
  int64_t weak_seconds = 0;  // of it, with the signal below BadSQ
  FreezeEnd end = FreezeEnd::NoReset;  // of a freeze
  Outcome cut = Outcome::LogEnded;  // for FreezeEnd::Cut: what ended first
  uint32_t main_bits = 0, sub_bits = 0;  // the error codes its status lines gave
  std::vector<int32_t> slots;  // of the resets in it, else the configured slot
  int64_t seconds() const { return last.t - first.t; }
  int64_t cam_seconds() const { return good_signal ? seconds() - weak_seconds : 0; }
};

// A stretch of a spell with the signal below BadSQ: weather or the dish.
struct WeakSignal {
  When first, last;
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
  std::vector<WeakSignal> weak;
  std::vector<ClockJump> jumps_back;
  std::vector<Damage> damage;  // the first kKeptDamage of them
  uint64_t damaged = 0, blank_lines = 0, records = 0, starts = 0, stops = 0, bind_failures = 0,
           ignored_sub_errors = 0;
  // requested resets that put the watchdog on hold while an error stood: the
  // third and every later one without a countdown between (the log has no
  // line for a hold)
  std::vector<When> holds;
  std::vector<int64_t> days_seen;  // days (since 1970) of a set clock with a record, as met
  bool have_settings = false;
  rec::Settings settings{};  // the last settings line
  When first, last;
  ClockLine clock;  // the stamps as the picture draws them, and the span they give
  static constexpr size_t kKeptDamage = 100;

 private:
  When when(const Record &r);
  void evidence(const When &w, bool weak_signal = false);
  void close_spell(const When *ended_at, Outcome why);
  void end_session(const When &at, Outcome why);
  void settle(const When &now, bool is_evidence);
  void add_reset(const When &w, ResetKind kind, const rec::Reset *r, int32_t key_slot);

  bool seen_ = false;
  int64_t prev_stamp_ = 0;
  int64_t high_stamp_ = 0, high_t_ = 0;  // the latest stamp so far, and its time
  bool weak_open_ = false;  // the spell's last line was "Bad signal quality"
  int counter_ = 0;  // the watchdog's count of resets since a countdown
  size_t spell_last_reset_ = 0;
  bool spell_open_ = false;
  Spell cur_;
  bool pending_request_ = false;
  rec::Request request_{};
  When request_at_;
  bool both_open_ = false;  // a "Both, this was slot 0" waits for its slot 1 line
  std::vector<size_t> unsettled_;  // resets whose minute is not over
};

// The judgement of the CAM over a stretch of the log, in the owner's words.
enum class Judgement { Healthy, Flaky, Failing };
const char *judgement_name(Judgement j);
struct Verdict {
  int64_t seconds = 0;  // the stretch judged
  int freezes = 0, one_reset = 0, more_resets = 0, no_reset = 0, cut = 0;
  int holds = 0, refused = 0, unacted = 0;
  int64_t cam_seconds = 0, longest_cam = 0, weak_seconds = 0;
  Judgement judgement = Judgement::Healthy;
  std::string why;
};
// The thresholds, which the owner's guide states: more than kFlakyPerDay
// freezes a day, or a freeze that one reset did not end, is flaky; more than
// kFailingPerDay a day, or kFailingMore such freezes that are a third or more
// of those that had a reset, is failing. A log shorter than a day counts as a day.
constexpr double kFlakyPerDay = 1, kFailingPerDay = 10;
constexpr int kFailingMore = 2;
// Over the whole log, or over the stamps from..to (a month, a week).
Verdict verdict(const Health &h);
Verdict verdict(const Health &h, int64_t from_stamp, int64_t to_stamp);
// The verdict's lines, first in the report and on the page.
std::string verdict_text(const Health &h);

// What a log without a record of the watchdog means and what to do.
std::string empty_log_text(const Health &h);

// The report in words: the verdict, per period, per day and slot, then the lists.
std::string text_report(const Health &h, const std::string &file);

}  // namespace quorvel_log
