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

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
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

// A list of findings of which a long one holds only its first and last
// `ends`: a log of years can name millions of resets, and what an owner
// reads of them is the counts and the ends. count() is how many there were,
// size() and [] what is held, in the order found.
template <class T>
class Kept {
 public:
  static constexpr size_t kAll = SIZE_MAX;
  explicit Kept(size_t ends = kAll) : ends_(ends) {}
  void push_back(const T &v) {
    ++count_;
    if (head_.size() < ends_) {
      head_.push_back(v);
      return;
    }
    tail_.push_back(v);
    if (tail_.size() > ends_) tail_.pop_front();
  }
  uint64_t count() const { return count_; }
  size_t size() const { return head_.size() + tail_.size(); }
  bool empty() const { return count_ == 0; }
  const T &operator[](size_t i) const {
    return i < head_.size() ? head_[i] : tail_[i - head_.size()];
  }
  T &back() { return tail_.empty() ? head_.back() : tail_.back(); }
  // The `seq`th pushed (from 0), if it is still held.
  const T *find(uint64_t seq) const { return const_cast<Kept *>(this)->find(seq); }
  T *find(uint64_t seq) {
    if (seq < head_.size()) return &head_[seq];
    const uint64_t tail_from = count_ - tail_.size();
    return seq >= tail_from && seq < count_ ? &tail_[seq - tail_from] : nullptr;
  }
  // Sorts what is held; of a list with a gap, each end apart.
  template <class Less>
  void sort(Less less) {
    if (count_ == size()) {
      std::vector<T> all(head_.begin(), head_.end());
      all.insert(all.end(), tail_.begin(), tail_.end());
      std::sort(all.begin(), all.end(), less);
      std::copy(all.begin(), all.begin() + head_.size(), head_.begin());
      std::copy(all.begin() + head_.size(), all.end(), tail_.begin());
    } else {
      std::sort(head_.begin(), head_.end(), less);
      std::sort(tail_.begin(), tail_.end(), less);
    }
  }

  class const_iterator {
   public:
    const_iterator(const Kept *k, size_t i) : k_(k), i_(i) {}
    const T &operator*() const { return (*k_)[i_]; }
    const T *operator->() const { return &(*k_)[i_]; }
    const_iterator &operator++() { return ++i_, *this; }
    bool operator!=(const const_iterator &o) const { return i_ != o.i_; }

   private:
    const Kept *k_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  size_t ends_;
  uint64_t count_ = 0;
  std::vector<T> head_;
  std::deque<T> tail_;
};

// A spell's stretches of weak signal the picture holds until the spell ends.
constexpr size_t kSpellWeakHeld = 4096;

// The report lists the first and the last kListEnds of a long list.
constexpr size_t kListEnds = 50;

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

// What the report's table tells of a day and a slot.
struct DaySlot {
  int automatic = 0, key = 0, requested = 0, refused = 0, bursts = 0;
  Verdict freezes;
};

class Health {
 public:
  // Of each list only its ends are held: the picture is drawn from the
  // findings as they are made (see LogEvents).
  // Without `picture` the clock line keeps only the span (see ClockLine).
  explicit Health(bool picture = true);
  void on_record(const Record &r);
  void on_damage(const Damage &d);
  void finish();
  // The spell that stands at the last record, as far as it goes, or null.
  const Spell *open_spell() const { return spell_open_ ? &cur_ : nullptr; }

  // the findings, complete after finish()
  Kept<ResetSeen> resets;
  Kept<Spell> spells;
  Kept<Refusal> refusals;
  Kept<Burst> bursts;
  Kept<WeakSignal> weak;
  Kept<ClockJump> jumps_back;
  std::vector<Damage> damage;  // the first kKeptDamage of them
  uint64_t damaged = 0, blank_lines = 0, records = 0, starts = 0, stops = 0, bind_failures = 0,
           ignored_sub_errors = 0;
  // requested resets that put the watchdog on hold while an error stood: the
  // third and every later one without a countdown between (the log has no
  // line for a hold)
  Kept<When> holds;
  std::vector<int64_t> days_seen;  // days (since 1970) of a set clock with a record, as met
  bool have_settings = false;
  rec::Settings settings{};  // the last settings line
  When first, last;
  ClockLine clock;  // the stamps as the picture draws them, and the span they give
  // The first lines of the freezes with more than kSpellWeakHeld stretches
  // of weak signal: the picture, drawn on a second reading, must know that
  // such a spell is a freeze before its countdown comes.
  std::vector<uint64_t> long_weak_freezes;
  static constexpr size_t kKeptDamage = 100;

  // Every finding counted as it is found, whatever the lists hold: per day
  // of its stamp what a verdict adds up (spells by their first line), per
  // day ("YYYY-MM-DD") and slot the report's table, per caller the requests
  // served, refused and rejected, and the resets per kind and outcome.
  std::map<int64_t, Verdict> per_day;
  std::map<std::pair<std::string, int32_t>, DaySlot> per_day_slot;
  std::map<uint32_t, std::array<int, 3>> callers;
  std::array<uint64_t, 3> kinds{};
  std::array<uint64_t, 6> outcomes{};

 private:
  When when(const Record &r);
  void evidence(const When &w, bool weak_signal = false);
  void close_spell(const When *ended_at, Outcome why);
  void end_session(const When &at, Outcome why);
  void settle(const When &now, bool is_evidence);
  void add_reset(const When &w, ResetKind kind, const rec::Reset *r, int32_t key_slot);
  void add_slot(const ResetSeen &r, int32_t slot);
  void add_refusal(const Refusal &f);
  void set_outcome(uint64_t reset, Outcome o);
  void close_run(int32_t slot);

  bool seen_ = false;
  int64_t prev_stamp_ = 0;
  int64_t high_stamp_ = 0, high_t_ = 0;  // the latest stamp so far, and its time
  bool weak_open_ = false;  // the spell's last line was "Bad signal quality"
  int counter_ = 0;  // the watchdog's count of resets since a countdown
  uint64_t spell_last_reset_ = 0;
  Outcome spell_last_outcome_ = Outcome::NoError;
  bool spell_open_ = false;
  uint64_t spell_weak_from_ = 0;  // weak.count() when the spell began
  Spell cur_;
  bool pending_request_ = false;
  rec::Request request_{};
  When request_at_;
  bool both_open_ = false;  // a "Both, this was slot 0" waits for its slot 1 line
  struct Unsettled {
    uint64_t reset;  // its place among the resets
    int64_t t;
  };
  std::vector<Unsettled> unsettled_;  // resets whose minute is not over
  // per slot, the resets that may yet be a burst
  struct Run {
    When first, last;
    int resets = 0;
  };
  std::map<int32_t, Run> runs_;
};

// The thresholds, which the owner's guide states: more than kFlakyPerDay
// freezes a day, or a freeze that one reset did not end, is flaky; more than
// kFailingPerDay a day, or kFailingMore such freezes that are a third or more
// of those that had a reset, is failing. A log shorter than a day counts as a day.
constexpr double kFlakyPerDay = 1, kFailingPerDay = 10;
constexpr int kFailingMore = 2;
// Over the whole log, or over the stamps from..to (a month, a week), both
// at the start of a day.
Verdict verdict(const Health &h);
Verdict verdict(const Health &h, int64_t from_stamp, int64_t to_stamp);
// The verdict's lines, first in the report and on the page.
std::string verdict_text(const Health &h);

// What a log without a record of the watchdog means and what to do.
std::string empty_log_text(const Health &h);

// The report in words: the verdict, per period, per day and slot, then the lists.
std::string text_report(const Health &h, const std::string &file);

}  // namespace quorvel_log
