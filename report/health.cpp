/*
 * Turns the records of a log, handed in one at a time in file order, into counts, lists and a
 * verdict on the CAM, and writes these as text. on_record puts a record on a time line that does
 * not run back, then uses it to settle the outcome of earlier resets and to open, extend or close
 * a spell of errors. Closed spells, refusals and holds are added up per day in Verdict records,
 * which tally sums for the whole log or one period. finish must run after the last record and
 * before a verdict or report is taken, since it closes what is still open.
 */
#include "report/health.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <tuple>

#include "observe/calendar.h"
#include "observe/events.h"
#include "observe/text.h"
#include "platform/reset_service.h"

namespace quorvel_log {

const char *kind_name(ResetKind k) {
  switch (k) {
    case ResetKind::Automatic: return "automatic";
    case ResetKind::Key: return "by key";
    case ResetKind::Requested: return "requested";
  }
  return "?";
}

const char *outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Recovered: return "recovered within a minute";
    case Outcome::NotRecovered: return "error seen again within a minute";
    case Outcome::LogEnded: return "the log ends within the minute";
    case Outcome::Stopped: return "Quorvel was stopped within the minute";
    case Outcome::Restarted:
      // A start-up line is written at the next start, not when the receiver
      // went off: the log shows only that no line came while it was on.
      return "the receiver was switched off before the minute was over (the next line is a "
             "start of Quorvel)";
    case Outcome::NoError: return "no error seen before it";
  }
  return "?";
}

const char *judgement_name(Judgement j) {
  static const char *const names[] = {"healthy", "flaky", "failing"};
  // The enum's value is the index, so the words must stand in the order of Judgement's
  // enumerators; a value beyond the table would read past its end.
  return names[static_cast<int>(j)];
}

namespace {

constexpr int32_t kSelected = -2;  // the firmware's selected slot, not named in the log
// Marks a freeze that ended before a settings line was read and without an automatic reset to name
// its slot. Both marks lie below -1, which the Slot setting uses for both slots.
constexpr int32_t kUnknownSlot = -99;

// The slots in whose day rows a refused request counts. A refusal for both slots shows in two
// rows, while per_day counts it once; a number not listed gives no row.
std::vector<int32_t> service_slots(uint32_t service) {
  switch (service) {
    case RESET_SERVICE_SLOT0: return {0};
    case RESET_SERVICE_SLOT1: return {1};
    case RESET_SERVICE_BOTH: return {0, 1};
    case RESET_SERVICE_SELECTED: return {kSelected};
    default: return {};
  }
}

// Used for a freeze that no automatic reset tied to a slot. With the setting -1 such a freeze goes
// into the rows of slot 0 and of slot 1.
std::vector<int32_t> setting_slots(const Health &h) {
  if (!h.have_settings) return {kUnknownSlot};
  if (h.settings.slot == -1) return {0, 1};
  return {h.settings.slot};
}

std::string slot_text(int32_t s) {
  if (s == kSelected) return "selected";
  if (s == kUnknownSlot) return "?";
  return std::to_string(s);
}

// Relies on clock_text beginning with a date of ten characters, as in 2024-03-05. The rows of
// per_day_slot are keyed by this text.
std::string day_of(int64_t stamp) { return tapsim::clock_text(stamp).substr(0, 10); }

// Days since 1970-01-01, the key of per_day; tally multiplies it by 86400 to get the stamp at
// which the day starts.
int64_t day_number(int64_t stamp) {
  int64_t day = 0, second = 0;
  tapsim::split_days(stamp, &day, &second);
  return day;
}

// A freeze into the counts of its kind of end and its time.
void count_freeze(const Spell &sp, Verdict *v) {
  ++v->freezes;
  v->cam_seconds += sp.cam_seconds();
  v->longest_cam = std::max(v->longest_cam, sp.cam_seconds());
  // The array follows the order of FreezeEnd. A new kind of end needs its counter at the same
  // place here, or freezes go to the wrong count or past the array.
  int *const ends[] = {&v->one_reset, &v->more_resets, &v->no_reset, &v->cut};
  ++*ends[static_cast<int>(sp.end)];
}

}  // namespace

// These lists hold a limited number of entries, so a long log does not grow them without end,
// while their count() goes on telling how many there were. The picture flag goes to the clock
// line, which without it keeps only the span.
Health::Health(bool picture) : clock(picture) {
  const size_t ends = kListEnds;
  resets = Kept<ResetSeen>(ends);
  spells = Kept<Spell>(ends);
  refusals = Kept<Refusal>(ends);
  bursts = Kept<Burst>(ends);
  weak = Kept<WeakSignal>(ends);
  jumps_back = Kept<ClockJump>(ends);
  holds = Kept<When>(ends);
}

// Gives the record its t, on which the gaps and windows of this class are measured. It must run
// once for each record, in order, as it compares with the record before.
When Health::when(const Record &r) {
  When w;
  w.line = r.line;
  w.stamp = r.stamp;
  clock.on_line(r.line, r.stamp);
  if (!seen_) {
    seen_ = true;
    first = w;
    high_stamp_ = r.stamp;
  } else {
    // With stamps 100, 200, 50, 60, 210 and a first t of 0, t runs 0, 100, 100, 110, 110: the step
    // back adds nothing, the 10 seconds after it count, and 210 lies 10 past the high stamp 200, a
    // point already reached.
    int64_t step = r.stamp - prev_stamp_;
    if (step < 0) jumps_back.push_back({r.line, prev_stamp_, r.stamp});
    if (r.stamp >= high_stamp_)
      // Back at or past the latest stamp after the clock went back (a
      // start-up on an unset clock, one back-dated line): the time line goes
      // on from that stamp, so the jump forward again adds nothing.
      w.t = std::max(last.t, high_t_ + (r.stamp - high_stamp_));
    else
      w.t = last.t + std::max<int64_t>(0, step);
  }
  // An equal stamp moves the mark too, so that high_t_ takes in the time counted while the clock
  // stood below it. Otherwise t would stand still for a while after the clock came back.
  if (r.stamp >= high_stamp_) {
    high_stamp_ = r.stamp;
    high_t_ = w.t;
  }
  // the lines of one second are of one day
  if (first.line == r.line || r.stamp != prev_stamp_) {
    // Only the last entry is compared, so a clock that went back can list a day twice; put_periods
    // gathers the days in a set, where the double falls away.
    const int64_t day = day_number(r.stamp);
    if (tapsim::clock_was_set(r.stamp) && (days_seen.empty() || days_seen.back() != day))
      days_seen.push_back(day);
  }
  prev_stamp_ = r.stamp;
  last = w;
  return w;
}

// Decides how the open spell ended and books it under the day of its first line, even if it ran
// past midnight. ended_at is the record that ended the session, or null when evidence found the
// next error too late to belong to this spell; a freeze without resets is then not cut, whatever
// the reason passed in.
void Health::close_spell(const When *ended_at, Outcome why) {
  if (!spell_open_) return;
  if (cur_.slots.empty()) cur_.slots = setting_slots(*this);
  if (cur_.good_signal) {
    // With resets made, the outcome of the last one decides. Without one, a session that ends
    // within kSpellGap of the last error line leaves open whether the error was over, so the
    // freeze is cut; after a longer quiet it counts as back by itself.
    const Outcome last_reset = cur_.resets ? spell_last_outcome_ : why;
    const bool cut_short =
        cur_.resets ? last_reset != Outcome::Recovered && last_reset != Outcome::NotRecovered
                    : ended_at && ended_at->t - cur_.last.t <= kSpellGap;
    if (cut_short) {
      cur_.end = FreezeEnd::Cut;
      cur_.cut = last_reset;
    } else if (cur_.resets == 0) {
      cur_.end = FreezeEnd::NoReset;
    } else {
      // A single reset is enough only if its outcome is Recovered. If the error was seen again
      // within the minute, the freeze goes to MoreResets although no second reset was made.
      cur_.end = cur_.resets == 1 && last_reset == Outcome::Recovered ? FreezeEnd::OneReset
                                                                      : FreezeEnd::MoreResets;
    }
  }
  spells.push_back(cur_);
  // The difference of the two counts is the number of weak stretches begun since the spell opened.
  if (cur_.good_signal && weak.count() - spell_weak_from_ > kSpellWeakHeld)
    long_weak_freezes.push_back(cur_.first.line);
  Verdict &day = per_day[day_number(cur_.first.stamp)];
  day.weak_seconds += cur_.weak_seconds;
  // A spell falls into one of three groups: a freeze if it ever showed a good signal, unacted if
  // it showed neither a good nor a bad one, and otherwise weak signal only, which gets no count of
  // its own here.
  if (cur_.good_signal) {
    count_freeze(cur_, &day);
    for (int32_t s : cur_.slots)
      count_freeze(cur_, &per_day_slot[{day_of(cur_.first.stamp), s}].freezes);
  } else if (!cur_.bad_signal) {
    ++day.unacted;
  }
  spell_open_ = false;
  weak_open_ = false;
}

// Takes a line that shows an error into the open spell, or closes that spell and starts an empty
// one when the gap is too long. Earlier resets must be settled before the call, as close_spell
// reads their outcome, and marks for this line must be set on cur_ after it, or they land on the
// old spell.
void Health::evidence(const When &w, bool weak_signal) {
  if (spell_open_ && w.t - cur_.last.t <= kSpellGap) {
    // Weak lines at t 0 and 5 and an error line on a good signal at 8 give 5 + 3 = 8 weak seconds.
    if (weak_open_) {
      // the signal stayed weak until this line showed otherwise
      cur_.weak_seconds += w.t - cur_.last.t;
      weak.back().last = w;
    }
    cur_.last = w;
  } else {
    close_spell(nullptr, Outcome::LogEnded);
    cur_ = Spell{};
    cur_.first = cur_.last = w;
    spell_open_ = true;
    // Taken before the push below, so that a weak stretch which opens the spell counts as its own.
    spell_weak_from_ = weak.count();
  }
  if (weak_signal && !weak_open_) weak.push_back({w, w});
  weak_open_ = weak_signal;
}

// Resets whose minute a line at `now` decides.
void Health::settle(const When &now, bool is_evidence) {
  size_t keep = 0;
  for (const Unsettled &u : unsettled_) {
    int64_t dt = now.t - u.t;
    if (is_evidence && dt <= kRecoveryWindow)
      set_outcome(u.reset, Outcome::NotRecovered);
    else if (dt > kRecoveryWindow)
      set_outcome(u.reset, Outcome::Recovered);
    else
      unsettled_[keep++] = u;
  }
  unsettled_.resize(keep);
}

// The list may no longer hold the reset, so its outcome is also kept for the spell and counted
// apart from the list. A reset must pass here once, or the totals count it twice.
void Health::set_outcome(uint64_t reset, Outcome o) {
  if (ResetSeen *r = resets.find(reset)) r->outcome = o;
  if (reset == spell_last_reset_) spell_last_outcome_ = o;
  ++outcomes[static_cast<int>(o)];
}

// The open resets get their outcome first, because close_spell reads that of the last one to tell
// whether the freeze was cut. The request, the open pair and the counter belong to one run of
// Quorvel and are cleared with it.
void Health::end_session(const When &at, Outcome why) {
  for (const Unsettled &u : unsettled_) set_outcome(u.reset, why);
  unsettled_.clear();
  close_spell(&at, why);
  pending_request_ = false;
  both_open_ = false;
  counter_ = 0;
}

// r is the reset line of the log, or null for a reset by key, whose slot then comes in key_slot.
// For a requested reset request_ must already hold the request it answers.
void Health::add_reset(const When &w, ResetKind kind, const rec::Reset *r, int32_t key_slot) {
  ResetSeen s;
  s.at = w;
  s.kind = kind;
  s.routine = have_settings ? settings.func : "Cam_ForcedReset";
  if (r) {
    s.slots = {r->slot};
    s.form = r->form == rec::ResetForm::Both       ? "both"
             : r->form == rec::ResetForm::Selected ? "selected " + std::to_string(r->slot)
                                                   : "slot " + std::to_string(r->slot);
  } else {
    s.slots = {key_slot};
    s.form = "slot " + std::to_string(key_slot);
  }
  if (kind == ResetKind::Requested) {
    s.caller = request_.caller;
    s.service = request_.service;
  }
  // An automatic reset is itself a sign of an error and may open a spell. One by key or on request
  // joins a spell only while its last line is near enough, and otherwise counts as made with no
  // error seen.
  bool in_spell = kind == ResetKind::Automatic || (spell_open_ && w.t - cur_.last.t <= kSpellGap);
  if (in_spell) {
    // The next sign of a standing error may come only after the 15-second
    // rest that every reset starts.
    evidence(w);
    // Counted after evidence, which may have put an empty spell into cur_. resets.count() is the
    // number this reset gets when it is pushed further down, so nothing else may be pushed to
    // resets in between.
    ++cur_.resets;
    spell_last_reset_ = resets.count();
    spell_last_outcome_ = Outcome::LogEnded;
    if (kind == ResetKind::Automatic) {
      cur_.good_signal = true;
      ++cur_.automatic_resets;
      for (int32_t sl : s.slots)
        if (std::find(cur_.slots.begin(), cur_.slots.end(), sl) == cur_.slots.end())
          cur_.slots.push_back(sl);
    }
    s.outcome = Outcome::LogEnded;  // until its minute is over
    unsettled_.push_back({resets.count(), w.t});
  } else {
    ++outcomes[static_cast<int>(Outcome::NoError)];
  }
  // The watchdog's counter: a countdown sets it to 0, every reset it makes
  // adds one, and a requested reset that brings it to 3 or more holds it.
  // Only a hold while an error stands keeps the watchdog from acting: with
  // no error its next idle event ends the hold.
  if (kind == ResetKind::Automatic) counter_ = 1;
  // After a countdown the third requested reset brings the counter from 0 to 3 and is a hold;
  // after an automatic reset, which leaves 1, the second one is. The test of in_spell stands last
  // so that requests outside a spell still raise the counter.
  if (kind == ResetKind::Requested && ++counter_ >= 3 && in_spell) {
    holds.push_back(w);
    ++per_day[day_number(w.stamp)].holds;
  }
  resets.push_back(s);
  ++kinds[static_cast<int>(kind)];
  if (kind == ResetKind::Requested) ++callers[s.caller][0];
  for (int32_t sl : s.slots) add_slot(s, sl);
}

// A reset of `slot` into the day's row and the slot's run of resets.
void Health::add_slot(const ResetSeen &r, int32_t slot) {
  DaySlot &row = per_day_slot[{day_of(r.at.stamp), slot}];
  (r.kind == ResetKind::Automatic ? row.automatic
   : r.kind == ResetKind::Key     ? row.key
                                  : row.requested)++;
  Run &run = runs_[slot];
  // A reset too long after the slot's last one closes the old run first, so that it becomes the
  // first of a new one. close_run clears the same entry in place, so the reference stays valid.
  if (run.resets && r.at.t - run.last.t > kBurstGap) close_run(slot);
  if (run.resets++ == 0) run.first = r.at;
  run.last = r.at;
}

// A burst is known only when its run closes, so it is booked under the day it began, not the day
// now being read. Shorter runs leave no entry.
void Health::close_run(int32_t slot) {
  Run &run = runs_[slot];
  if (run.resets >= kBurstLength) {
    bursts.push_back({slot, run.first, run.last, run.resets});
    ++per_day_slot[{day_of(run.first.stamp), slot}].bursts;
  }
  run = Run{};
}

void Health::add_refusal(const Refusal &f) {
  refusals.push_back(f);
  // A caller's three counts are served, refused and rejected, in this order; add_reset raises the
  // first. A rejected request names no reset service and so gets no day or slot row.
  ++callers[f.caller][f.rejected ? 2 : 1];
  if (f.rejected) return;
  ++per_day[day_number(f.at.stamp)].refused;
  for (int32_t s : service_slots(f.service)) ++per_day_slot[{day_of(f.at.stamp), s}].refused;
}

void Health::on_damage(const Damage &d) {
  ++damaged;
  // Blank lines are counted apart so that empty_log_text can tell an empty file from one that is
  // not a log.
  if (d.why == kEmptyLine) ++blank_lines;
  if (damage.size() < kKeptDamage) damage.push_back(d);
}

// Two cases that hang on the record before come first: the second line of a reset of both slots,
// and the answer to a request. What they do not use up is handled by its type in the visit below.
void Health::on_record(const Record &r) {
  ++records;
  const When w = when(r);
  const auto *reset = std::get_if<rec::Reset>(&r.body);

  // The second line of a reset of both slots belongs to the first.
  if (both_open_ && reset && reset->form == rec::ResetForm::Both && reset->slot == 1) {
    // Slot 1 is added to the reset already listed and to its own day row, with no new outcome and
    // no new count by kind: a reset of both slots is one in the totals and one in each slot's row.
    both_open_ = false;
    resets.back().slots.push_back(1);
    add_slot(resets.back(), 1);
    if (resets.back().kind == ResetKind::Automatic && spell_open_ &&
        std::find(cur_.slots.begin(), cur_.slots.end(), 1) == cur_.slots.end())
      cur_.slots.push_back(1);
    return;
  }
  both_open_ = false;

  // The record right after a good request tells what became of it. A reset or a TooEarly line ends
  // here, so that the first is not taken for an automatic reset nor the second for a sign of an
  // error; any other record means a refusal and then goes on to be handled in its own right.
  if (pending_request_) {
    pending_request_ = false;
    if (reset) {
      settle(w, false);
      add_reset(w, ResetKind::Requested, reset, 0);
      both_open_ = reset->form == rec::ResetForm::Both && reset->slot == 0;
      return;
    }
    bool countdown = std::holds_alternative<rec::TooEarly>(r.body);
    add_refusal({request_at_, request_.caller, request_.service,
                 countdown ? "a countdown was running (Reset request too early)"
                           : "within 15 seconds of the last reset",
                 false});
    if (countdown) {
      settle(w, false);
      return;
    }
  }

  std::visit(
      [&](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, rec::Settings>) {
          // Must come before the new settings are stored, as the freeze it closes may take its
          // slots from the old ones.
          end_session(w, Outcome::Restarted);
          ++starts;
          have_settings = true;
          settings = x;
        } else if constexpr (std::is_same_v<T, rec::BindFailed>) {
          end_session(w, Outcome::Restarted);
          ++bind_failures;
        } else if constexpr (std::is_same_v<T, rec::Goodbye>) {
          settle(w, false);  // the watchdog ran until this line; a restart tells nothing of the
                             // time before it
          end_session(w, Outcome::Stopped);
          ++stops;
        } else if constexpr (std::is_same_v<T, rec::StatusError>) {
          // With CheckSub off the watchdog lets a sub-service error be, and
          // writes nothing more about it: it is counted, not made a spell.
          const bool counts = x.bits != 0 && (x.main || (have_settings && settings.checksub != 0));
          // A line with no bits set is neither evidence nor an ignored error, yet it still settles
          // resets whose window is over.
          if (x.bits != 0 && !counts) ++ignored_sub_errors;
          settle(w, counts);
          if (counts) {
            evidence(w);
            (x.main ? cur_.main_bits : cur_.sub_bits) |= x.bits;
          }
        } else if constexpr (std::is_same_v<T, rec::BadSignal>) {
          settle(w, true);
          evidence(w, true);
          cur_.bad_signal = true;
        } else if constexpr (std::is_same_v<T, rec::CountdownStarted> ||
                             std::is_same_v<T, rec::ChannelChanged> ||
                             std::is_same_v<T, rec::TooEarly>) {
          // a countdown runs only on a signal good enough for a reset
          settle(w, true);
          evidence(w);
          cur_.good_signal = true;
          if (std::is_same_v<T, rec::CountdownStarted>) counter_ = 0;
        } else if constexpr (std::is_same_v<T, rec::Reset>) {
          settle(w, true);
          add_reset(w, ResetKind::Automatic, &x, 0);
          // Set only by the line of slot 0. The line of slot 1 must be the very next record to be
          // joined to it, since any other record clears the flag.
          both_open_ = x.form == rec::ResetForm::Both && x.slot == 0;
        } else if constexpr (std::is_same_v<T, rec::KeyReset>) {
          settle(w, false);
          add_reset(w, ResetKind::Key, nullptr, x.slot);
        } else if constexpr (std::is_same_v<T, rec::Request>) {
          settle(w, false);
          // The line of a good request does not say whether it was served, so the request is kept
          // until the next record.
          if (x.good) {
            pending_request_ = true;
            request_ = x;
            request_at_ = w;
          } else {
            add_refusal({w, x.caller, x.service, "not a reset service (Bad TAPCOM request)", true});
          }
        }
      },
      r.body);
}

// A request with no record after it is booked as refused, which has to happen before end_session
// clears pending_request_.
void Health::finish() {
  if (pending_request_)
    add_refusal({request_at_, request_.caller, request_.service,
                 "within 15 seconds of the last reset", false});
  end_session(last, Outcome::LogEnded);
  // A run otherwise closes only when a later reset of its slot comes. The slots looked up here
  // exist already, so the map does not grow during the loop.
  for (auto &[slot, run] : runs_) close_run(slot);
  // Bursts of different slots end in another order than they begin; a list
  // too long to hold is sorted at each end.
  bursts.sort([](const Burst &a, const Burst &b) {
    return std::tie(a.first.t, a.slot) < std::tie(b.first.t, b.slot);
  });
}

// ---- the verdict --------------------------------------------------------------

namespace {

std::string plural(int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "10 days", "2.5 days", "3 h 10 min": how long a stretch of the log is.
std::string span_text(int64_t seconds) {
  if (seconds < 86400) return tapsim::duration_text(seconds);
  char b[32];
  const double days = seconds / 86400.0;
  // 216000 seconds give 2.5 and are written with one decimal; 1036800 give 12 and are written with
  // none.
  if (days < 10)
    std::snprintf(b, sizeof b, "%.1f days", days);
  else
    std::snprintf(b, sizeof b, "%.0f days", days);
  return b;
}

// Less than a day counts as a whole one: 3 freezes in 6 hours are 3 a day, not 12, and a stretch
// of 0 seconds does not divide by zero.
double days_of(int64_t seconds) { return std::max(1.0, seconds / 86400.0); }

// The log's span as its first line says it, from the first to the last
// stamp of a set clock.
int64_t span_of(const Health &h) {
  // A clock set back can leave the last stamp below the first; the span is then 0, not negative.
  return std::max<int64_t>(0, h.clock.last_stamp - h.clock.first_stamp);
}

// Sums the days whose start stamp the keep test accepts and judges the sum. The length in seconds
// is passed in because quiet days have no entry in per_day but still lower the rate.
template <class Keep>
Verdict tally(const Health &h, int64_t seconds, Keep keep) {
  Verdict v;
  v.seconds = seconds;
  for (const auto &[day, d] : h.per_day) {
    if (!keep(day * 86400)) continue;
    v.freezes += d.freezes;
    v.one_reset += d.one_reset;
    v.more_resets += d.more_resets;
    v.no_reset += d.no_reset;
    v.cut += d.cut;
    v.holds += d.holds;
    v.refused += d.refused;
    v.unacted += d.unacted;
    v.cam_seconds += d.cam_seconds;
    v.longest_cam = std::max(v.longest_cam, d.longest_cam);
    v.weak_seconds += d.weak_seconds;
  }

  const double per_day = v.freezes / days_of(seconds);
  // Freezes that ended without a reset or were cut do not show whether one reset is enough, so
  // they stay out of the share tested below.
  const int reset = v.one_reset + v.more_resets;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f a day", per_day);
  const std::string froze =
      "the CAM froze " + plural(v.freezes, "time", "times") + " in " + span_text(seconds);
  const std::string not_ended = "one reset did not bring it back " +
                                plural(v.more_resets, "time", "times") + " of " +
                                std::to_string(reset);
  // The tests go from the worst to the mildest, and the first that holds gives both judgement and
  // reason. If none does, the judgement stays at Verdict's default.
  if (per_day > kFailingPerDay) {
    v.judgement = Judgement::Failing;
    v.why = froze + " (" + rate + ", more than " + std::to_string(int(kFailingPerDay)) + ")";
  } else if (v.more_resets >= kFailingMore && 3 * v.more_resets >= reset) {
    // The share must be at least a third, tested without division: 4 of 12 gives 12 >= 12 and is
    // failing if 4 reaches kFailingMore, while 4 of 13 gives 12 >= 13 and is not.
    v.judgement = Judgement::Failing;
    v.why = not_ended;
  } else if (per_day > kFlakyPerDay) {
    v.judgement = Judgement::Flaky;
    v.why = froze + " (" + rate + ", more than once a day)";
  } else if (v.more_resets > 0) {
    v.judgement = Judgement::Flaky;
    v.why = not_ended;
  } else if (v.freezes == 0) {
    v.why = "the CAM never froze on a good signal in " + span_text(seconds);
  } else {
    v.why = froze + ", and one reset or none brought it back each time";
  }
  return v;
}

}  // namespace

Verdict verdict(const Health &h) {
  // Takes in the days of an unset clock too, while the span is that of the set clock if there was
  // one.
  return tally(h, span_of(h), [](int64_t) { return true; });
}

// Days are taken whole by their start, so from_stamp should be a midnight for its day to count.
// to_stamp is left out, so periods laid end to end share no day, and a stretch after the log's end
// is 0 seconds long.
Verdict verdict(const Health &h, int64_t from_stamp, int64_t to_stamp) {
  // the part of the stretch that the log covers
  const int64_t from = std::max(from_stamp, h.clock.first_stamp),
                to = std::min(to_stamp, std::max(h.clock.last_stamp, from));
  // The days are tested against the bounds as given, not cut to the log: a log that begins at
  // 10:00 would otherwise lose its first day, whose start lies before the first stamp.
  return tally(h, std::max<int64_t>(0, to - from),
               [&](int64_t stamp) { return stamp >= from_stamp && stamp < to_stamp; });
}

std::string verdict_text(const Health &h) {
  if (h.records == 0) return empty_log_text(h);
  const Verdict v = verdict(h);
  std::ostringstream o;
  o << "Verdict: " << judgement_name(v.judgement) << ": " << v.why << "\n";
  o << "  The CAM froze (stopped decoding on a good signal): " << plural(v.freezes, "time", "times")
    << " in " << span_text(v.seconds);
  const double per_day = v.freezes / days_of(v.seconds);
  // Without freezes 1 / per_day would have no value. 2 freezes in 20 days are 0.1 a day, written
  // as one in 10 days; 30 in 20 days are written as 1.5 a day.
  if (v.seconds >= 86400 && v.freezes) {
    char b[48];
    if (per_day >= 0.95)
      std::snprintf(b, sizeof b, " (%.1f a day)", per_day);
    else
      std::snprintf(b, sizeof b, " (one in %.0f days)", 1 / per_day);
    o << b;
  }
  o << "\n"
    << "    one reset brought it back within a minute: " << v.one_reset << "\n"
    << "    it took more than one reset, or more than a minute: " << v.more_resets << "\n"
    << "    it came back before a reset was due: " << v.no_reset << "\n"
    << "    the log ended or the receiver was switched off before it was clear: " << v.cut << "\n"
    << "  The CAM not decoding on a good signal: " << tapsim::duration_text(v.cam_seconds)
    << " in all, the longest " << tapsim::duration_text(v.longest_cam) << "\n"
    << "  The signal too weak for a reset (weather or the dish, not the CAM): "
    << tapsim::duration_text(v.weak_seconds) << "\n"
    << "  The watchdog on hold after requested resets: " << plural(v.holds, "time", "times")
    << "; requests of other plug-ins refused: " << v.refused << "\n";
  if (v.unacted)
    o << "  Errors with no countdown (a channel without the watch flag, TimeOut=0, or gone at "
         "once): "
      << v.unacted << "\n";
  if (v.seconds < 86400)
    o << "  The log covers only " << tapsim::duration_text(v.seconds)
      << ": a log of some days or weeks tells more.\n";
  return o.str();
}

std::string empty_log_text(const Health &h) {
  std::ostringstream o;
  // Equal counts, 0 and 0 included, mean that no line but blank ones was met. Otherwise at least
  // one line was damaged, so there is a first one to quote.
  if (h.damaged == h.blank_lines)
    o << "The log is empty. Quorvel writes its log only while the setting Debug is 1: with\n"
         "Debug=0, as Quorvel comes, it makes an empty Quorvel.log at its start and writes\n"
         "nothing to it (it still watches and resets the CAM).\n";
  else
    o << "No line of this file is a line of Quorvel's log (line " << h.damage.front().line << ": "
      << h.damage.front().why
      << ").\n"
         "Is it Quorvel.log, from the folder /ProgramFiles/Settings/Quorvel of the receiver?\n";
  o << "For a report: in /ProgramFiles/Settings/Quorvel/Quorvel.ini change the line Debug=0 to\n"
       "Debug=1 (only the number 1 counts: Debug=yes is read as 0), restart Quorvel or the\n"
       "receiver, and copy Quorvel.log again after the days or weeks you want to see.\n";
  return o.str();
}

// ---- the report in words ----------------------------------------------------

namespace {

// The periods of the summary: days for a log of up to two weeks, weeks (from
// Monday) for one of up to three months, months beyond.
enum class Period { Day, Week, Month };
constexpr size_t kMostPeriods = 60;

int64_t period_start(Period p, int64_t day) {
  if (p == Period::Day) return day;
  // Adding 7 keeps the remainder from being negative for days before 1970. Day 0 gives 3 and so
  // starts at day -3, a Monday; day 4 gives 7 % 7 = 0 and is a Monday itself.
  if (p == Period::Week) return day - ((day + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  int y, m, d, wd;
  // 1970-01-01 is day 40587 of the Modified Julian Date, so the number is added before the call
  // and taken off the result.
  tapsim::date_from_mjd(static_cast<int32_t>(day + 40587), &y, &m, &d, &wd);
  return tapsim::mjd_from_date(y, m, 1) - 40587;
}

// The day after the period's last, which is the start of the next period; put_periods steps along
// with it.
int64_t period_end(Period p, int64_t start) {
  if (p == Period::Day) return start + 1;
  if (p == Period::Week) return start + 7;
  int y, m, d, wd;
  tapsim::date_from_mjd(static_cast<int32_t>(start + 40587), &y, &m, &d, &wd);
  return tapsim::mjd_from_date(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - 40587;
}

// A day or a week by its weekday and date, a month as "2024-03".
// The columns of the freezes in the tables: froze, 1 reset, more, before, cut.
std::vector<std::string> freeze_cells(const Verdict &v) {
  auto n = [](int i) { return std::to_string(i); };
  return {n(v.freezes), n(v.one_reset), n(v.more_resets), n(v.no_reset), n(v.cut)};
}

std::string period_name(Period p, int64_t start) {
  static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const std::string date = tapsim::clock_text(start * 86400).substr(0, 10);
  if (p == Period::Month) return date.substr(0, 7);
  // Day 19723 gives 19726 % 7 = 0 and reads Mon 2024-01-01.
  return std::string(weekdays[((start + 3) % 7 + 7) % 7]) + " " + date;
}

// Rows of cells as a table, each column as wide as its widest cell, so that
// it stays aligned whatever the counts and durations (a spell of days:
// "50 h 05 min"); the first column left-aligned, the others right. each(put)
// hands put the cells of every row under the head, and is called twice, for
// the widths and then to write them: a table of years of days is never held.
using Cells = std::vector<std::string>;
template <typename Each>
void put_table(std::ostringstream &o, const Cells &head, Each each) {
  // A row may have fewer cells than the head but not more. Both calls must hand over the same
  // rows, or a cell wider than its measured column makes the padding wrap round to a huge length.
  std::vector<size_t> width(head.size(), 0);
  auto measure = [&](const Cells &row) {
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  };
  auto write = [&](const Cells &row) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string pad(width[c] - row[c].size(), ' ');
      line += " " + (c == 0 ? row[c] + pad : pad + row[c]);
    }
    o << line << "\n";
  };
  measure(head);
  each(measure);
  write(head);
  each(write);
}

void put_periods(std::ostringstream &o, const Health &h) {
  const int64_t span = span_of(h);
  const Period p = span <= 14 * 86400   ? Period::Day
                   : span <= 92 * 86400 ? Period::Week
                                        : Period::Month;
  // The set sorts the periods and merges repeated ones, as the days seen can go back with the
  // clock.
  std::set<int64_t> starts;
  for (int64_t day : h.days_seen) starts.insert(period_start(p, day));
  if (starts.size() < 2) return;
  // A period without a line is a quiet one, shown as such; not so the
  // decades between an unset clock's dates and the true ones.
  std::vector<int64_t> every;
  // The loop stops at one start more than kMostPeriods, which tells the next line that the row of
  // periods without gaps is too long; then only those with a line in them are shown.
  for (int64_t at = *starts.begin(); at <= *starts.rbegin() && every.size() <= kMostPeriods;
       at = period_end(p, at))
    every.push_back(at);
  if (every.size() <= kMostPeriods) starts.insert(every.begin(), every.end());
  const char *name = p == Period::Day ? "day" : p == Period::Week ? "week from" : "month";
  o << "\nPer " << (p == Period::Week ? "week (from Monday)" : name) << "\n";
  std::vector<Cells> table;
  for (int64_t start : starts) {
    const Verdict v = verdict(h, start * 86400, period_end(p, start) * 86400);
    std::vector<std::string> row = {period_name(p, start)};
    for (auto &cell : freeze_cells(v)) row.push_back(cell);
    for (auto cell :
         {std::to_string(v.holds), std::to_string(v.refused), tapsim::duration_text(v.cam_seconds),
          tapsim::duration_text(v.weak_seconds), std::string(judgement_name(v.judgement))})
      row.push_back(cell);
    table.push_back(row);
  }
  put_table(o,
            {name, "froze", "1 reset", "more", "before", "cut", "on hold", "refused", "CAM time",
             "weak signal", "verdict"},
            [&](auto put) {
              for (const Cells &row : table) put(row);
            });
  o << "  (froze: the CAM stopped decoding on a good signal; 1 reset: one reset brought it back\n"
       "  within a minute; more: it took more resets, or longer; before: it came back before a\n"
       "  reset was due; cut: the log or Quorvel ended first; CAM time: how long it did not\n"
       "  decode on a good signal; weak signal: the signal below BadSQ, when Quorvel waits)\n";
}

// The first and the last kListEnds of a list, and how many between them
// are left out.
template <class T, class Put>
void put_list(std::ostringstream &o, const Kept<T> &list, const char *what, Put put) {
  const size_t n = list.size();
  // With kListEnds at 3 and 10 entries, the first 3 are put, then a line that tells of 4 more,
  // then the last 3. Up to 6 entries all are put and no such line is written.
  for (size_t i = 0; i < n; ++i) {
    if (i == kListEnds && list.count() > 2 * kListEnds)
      o << "  ... " << list.count() - 2 * kListEnds << " more " << what << " not listed; the first "
        << kListEnds << " and the last " << kListEnds << " are ...\n";
    if (i < kListEnds || i + kListEnds >= n) put(list[i]);
  }
}

const char *freeze_end_text(const Spell &sp) {
  switch (sp.end) {
    case FreezeEnd::OneReset: return "one reset brought it back within a minute";
    case FreezeEnd::MoreResets: return "it took more than one reset, or more than a minute";
    case FreezeEnd::NoReset: return "it came back (or the channel changed) before a reset was due";
    case FreezeEnd::Cut:
      return sp.cut == Outcome::Stopped     ? "Quorvel was stopped before it was clear"
             : sp.cut == Outcome::Restarted ? "the receiver was switched off before it was clear"
                                            : "the log ends before it was clear";
  }
  return "?";
}

}  // namespace

std::string text_report(const Health &h, const std::string &file) {
  std::ostringstream o;
  o << "Quorvel health report of " << file << "\n";
  if (h.records == 0) {
    o << empty_log_text(h);
    return o.str();
  }
  const auto &rows = h.per_day_slot;
  auto at = [](const When &w) {
    return tapsim::clock_text(w.stamp) + " (line " + std::to_string(w.line) + ")";
  };
  o << "Log from " << tapsim::clock_text(h.clock.first_stamp) << " to "
    << tapsim::clock_text(h.clock.last_stamp) << ": " << h.records << " records, " << h.damaged
    << " line" << (h.damaged == 1 ? "" : "s") << " not read\n";
  if (h.clock.unset_lines)
    o << plural(static_cast<int64_t>(h.clock.unset_lines), "record", "records")
      << " stamped before the receiver's clock was set (a date before 2001 or after 2038-04-22), "
         "the first at line "
      << h.clock.first_unset_line << " (" << tapsim::clock_text(h.clock.first_unset_stamp)
      << "); the span above leaves them out\n";
  o << "Quorvel started " << plural(h.starts, "time", "times") << ", stopped (Goodbye) "
    << plural(h.stops, "time", "times") << "; could not start "
    << plural(h.bind_failures, "time", "times") << " (the firmware lacked a part it needs)\n";
  if (h.have_settings)
    o << "Settings at the last start: Slot " << h.settings.slot << ", TimeOut "
      << h.settings.timeout << " s, CheckSub " << h.settings.checksub << ", reset routine "
      << h.settings.func << ", BadSQ " << h.settings.sq << " (the settings line's Func and SQ)\n";
  if (!h.jumps_back.empty())
    o << "The clock went back " << h.jumps_back.count() << " time"
      << (h.jumps_back.count() == 1 ? "" : "s") << ", first at line " << h.jumps_back[0].line
      << " (" << tapsim::clock_text(h.jumps_back[0].from) << " to "
      << tapsim::clock_text(h.jumps_back[0].to)
      << "); times are counted on as if it had stood still\n";
  if (h.ignored_sub_errors)
    o << "Sub-service errors with CheckSub off, which the watchdog does not act on: "
      << h.ignored_sub_errors << " line" << (h.ignored_sub_errors == 1 ? "" : "s") << "\n";

  o << "\n" << verdict_text(h);
  put_periods(o, h);

  const Verdict all = verdict(h);
  // Both arrays are read by number below, in the order of ResetKind and of Outcome, so a new
  // enumerator in the middle would shift the words against the counts.
  const auto &totals = h.kinds;
  const auto &outcomes = h.outcomes;
  uint64_t refused = 0, rejected = 0;
  for (auto &[c, n] : h.callers) refused += n[1], rejected += n[2];
  // Works because close_spell counts a spell as a freeze, as unacted or as neither, and because
  // this verdict takes in all days; a sum over fewer days would give too many.
  const uint64_t weak_only = h.spells.count() - all.freezes - all.unacted;
  o << "\nTotals\n"
    << "  resets: " << h.resets.count() << " (automatic " << totals[0] << ", by key " << totals[1]
    << ", requested " << totals[2] << ")\n"
    << "  freezes: " << all.freezes << " (one reset brought it back " << all.one_reset << ", more "
    << all.more_resets << ", back before a reset " << all.no_reset
    << ", the log or Quorvel ended first " << all.cut << ")\n"
    << "  after a reset in an error spell: recovered within a minute " << outcomes[0]
    << ", error seen again within a minute " << outcomes[1] << ", the log ended " << outcomes[2]
    << ", Quorvel stopped " << outcomes[3] << ", the receiver switched off " << outcomes[4] << "\n"
    << "  resets with no error seen before them: " << outcomes[5] << "\n"
    << "  requests refused: " << refused << ", rejected (not a reset service): " << rejected
    << "; on hold after requested resets: " << h.holds.count() << "\n"
    << "  error spells: " << h.spells.count() << " (freezes " << all.freezes
    << ", signal too weak only " << weak_only << ", no countdown " << all.unacted << ")\n"
    << "  bursts: " << h.bursts.count() << "\n";

  // Spells of weak signal only and errors with no countdown make no rows, so the list of spells
  // further down may still have entries.
  if (rows.empty()) {
    o << "\nNo freeze, reset or request in the log: nothing to list per day.\n";
  } else {
    o << "\nPer day and slot\n";
    auto n = [](int v) { return std::to_string(v); };
    put_table(
        o,
        {"day", "slot", "auto", "key", "req", "froze", "1 reset", "more", "before", "cut",
         "refused", "CAM time", "longest", "bursts"},
        [&](auto put) {
          for (auto &[k, r] : rows) {
            Cells row = {k.first, slot_text(k.second), n(r.automatic), n(r.key), n(r.requested)};
            for (auto &cell : freeze_cells(r.freezes)) row.push_back(cell);
            for (auto cell : {n(r.refused), tapsim::duration_text(r.freezes.cam_seconds),
                              tapsim::duration_text(r.freezes.longest_cam), n(r.bursts)})
              row.push_back(cell);
            put(row);
          }
        });
    o << "  (auto, key, req: resets made by Quorvel, by your reset key, asked for by another\n"
         "  plug-in; froze to cut: the freezes, as in the verdict; refused: requests refused;\n"
         "  CAM time, longest: the freezes' time, weak signal not counted; slot selected: the\n"
         "  slot the receiver had selected, which a refused request does not name)\n";
  }

  const auto &callers = h.callers;
  if (!callers.empty()) {
    o << "\nRequests by caller\n";
    for (auto &[c, n] : callers)
      o << "  caller " << tapsim::hex8(c) << ": " << n[0] << " served, " << n[1] << " refused, "
        << n[2] << " rejected\n";
  }

  if (!h.spells.empty()) {
    o << "\nError spells (from the first line that shows the error to the last)\n";
    put_list(o, h.spells, "spells", [&](const Spell &sp) {
      o << "  " << at(sp.first) << " to " << tapsim::clock_text(sp.last.stamp) << ": at least "
        << tapsim::duration_text(sp.seconds());
      // A spell without a good signal has no slots and no kind of end set by close_spell's freeze
      // branch, so it must leave here, before the freeze's words are put.
      if (!sp.good_signal) {
        o << (sp.bad_signal ? ", signal too weak (weather or the dish, not the CAM)"
                            : ", no countdown")
          << "\n";
        return;
      }
      std::string slots;
      for (int32_t s : sp.slots) slots += (slots.empty() ? "" : ",") + slot_text(s);
      o << ", slot " << slots << ", " << sp.automatic_resets << " automatic reset"
        << (sp.automatic_resets == 1 ? "" : "s");
      if (sp.bad_signal)
        o << ", bad signal quality at times (" << tapsim::duration_text(sp.weak_seconds)
          << " of it, not the CAM's)";
      o << ": " << freeze_end_text(sp) << "\n";
    });
  }
  if (!h.resets.empty()) {
    o << "\nResets\n";
    put_list(o, h.resets, "resets", [&](const ResetSeen &r) {
      o << "  " << at(r.at) << ": " << kind_name(r.kind) << ", " << r.form;
      if (r.kind == ResetKind::Requested)
        o << ", by caller " << tapsim::hex8(r.caller) << " (service " << tapsim::hex8(r.service)
          << ")";
      o << ": " << outcome_name(r.outcome) << "\n";
    });
  }
  if (!h.refusals.empty()) {
    o << "\nRequests refused\n";
    // Rejected requests are in this list too, told apart by their reason.
    put_list(o, h.refusals, "requests", [&](const Refusal &f) {
      o << "  " << at(f.at) << ": caller " << tapsim::hex8(f.caller) << ", service "
        << tapsim::hex8(f.service) << ": " << f.why << "\n";
    });
  }
  if (!h.bursts.empty()) {
    o << "\nBursts (" << kBurstLength << " or more resets of a slot, each within " << kBurstGap
      << " s of the one before)\n";
    put_list(o, h.bursts, "bursts", [&](const Burst &bu) {
      o << "  slot " << slot_text(bu.slot) << ": " << bu.resets << " resets from " << at(bu.first)
        << " to " << tapsim::clock_text(bu.last.stamp) << "\n";
    });
  }
  if (h.damaged) {
    o << "\nLines not read\n";
    for (auto &d : h.damage) o << "  line " << d.line << ": " << d.why << "\n";
    if (h.damaged > h.damage.size()) o << "  and " << h.damaged - h.damage.size() << " more\n";
  }
  return o.str();
}

}  // namespace quorvel_log
