/*
 * Turns the log's records into findings and prints them. on_record() puts each record on a time
 * line that never runs backwards, lets settle() decide earlier resets whose minute is running, and
 * then extends the error spell, adds a reset or notes a refusal. A good request and the first half
 * of a reset of both slots wait for the next record, so records must come in file order. finish()
 * closes what is still open and searches for bursts, so it has to run before text_report(), which
 * only reads the findings and formats them.
 */
#include "report/health.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <tuple>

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
  // Reached only for a value outside the enum; the report then prints a question mark.
  return "?";
}

const char *outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Recovered: return "recovered within a minute";
    case Outcome::NotRecovered: return "error seen again within a minute";
    case Outcome::Unknown: return "unknown, the log or the plug-in ended within the minute";
    case Outcome::NoError: return "no error seen before it";
  }
  return "?";
}

namespace {

constexpr int32_t kSelected = -2;  // the firmware's selected slot, not named in the log
// Stands in for the configured slot as long as no settings line has been read.
constexpr int32_t kUnknownSlot = -99;

// Maps a request's service to the rows it counts in. A service not listed here gives an empty
// list, so its refusal appears in no row of the table.
std::vector<int32_t> service_slots(uint32_t service) {
  switch (service) {
    case RESET_SERVICE_SLOT0: return {0};
    case RESET_SERVICE_SLOT1: return {1};
    case RESET_SERVICE_BOTH: return {0, 1};
    case RESET_SERVICE_SELECTED: return {kSelected};
    default: return {};
  }
}

// The slots the watchdog was set to, for a spell in which no automatic reset named one. A setting
// of -1 covers both slots.
std::vector<int32_t> setting_slots(const Health &h) {
  if (!h.have_settings) return {kUnknownSlot};
  if (h.settings.slot == -1) return {0, 1};
  return {h.settings.slot};
}

std::string slot_text(int32_t s) {
  if (s == kSelected) return "sel";
  if (s == kUnknownSlot) return "?";
  return std::to_string(s);
}

// Ten characters and the terminating zero fit the buffer with room to spare.
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

std::string day_of(int64_t stamp) { return tapsim::clock_text(stamp).substr(0, 10); }

}  // namespace

// Must run once for each record, because it advances the time line. Stamps of 100, 90 and 95 give
// t = 0, 0 and 5: the step back adds nothing and is kept in jumps_back.
When Health::when(const Record &r) {
  When w;
  w.line = r.line;
  w.stamp = r.stamp;
  if (!seen_) {
    seen_ = true;
    first = w;
  } else {
    int64_t step = r.stamp - prev_stamp_;
    if (step < 0) jumps_back.push_back({r.line, prev_stamp_, r.stamp});
    w.t = last.t + std::max<int64_t>(0, step);
  }
  // Takes the stamp even after a jump back, so the next step is measured on the new clock and not
  // against the old, higher one.
  prev_stamp_ = r.stamp;
  last = w;
  return w;
}

void Health::close_spell() {
  if (!spell_open_) return;
  // No automatic reset named a slot, so the settings decide. This reads the current settings, so a
  // spell has to be closed before new ones are stored.
  if (cur_.slots.empty()) cur_.slots = setting_slots(*this);
  spells.push_back(cur_);
  spell_open_ = false;
}

// Extends the open spell or starts another. Signs at t = 100, 115 and 131 form one spell, as no
// gap exceeds 16 seconds; the next at 148 comes 17 seconds later and opens a new one.
void Health::evidence(const When &w) {
  if (spell_open_ && w.t - cur_.last.t <= kSpellGap) {
    cur_.last = w;
    return;
  }
  close_spell();
  cur_ = Spell{};
  cur_.first = cur_.last = w;
  spell_open_ = true;
}

// Resets whose minute a line at `now` decides.
void Health::settle(const When &now, bool is_evidence) {
  // Compacts unsettled_ in place: indexes still undecided move to the front. For a reset at t =
  // 100, evidence at 160 means not recovered, a line of either sort at 161 means recovered, and a
  // harmless line at 130 leaves it waiting.
  size_t keep = 0;
  for (size_t i : unsettled_) {
    int64_t dt = now.t - resets[i].at.t;
    if (is_evidence && dt <= kRecoveryWindow)
      resets[i].outcome = Outcome::NotRecovered;
    else if (dt > kRecoveryWindow)
      resets[i].outcome = Outcome::Recovered;
    else
      unsettled_[keep++] = i;
  }
  unsettled_.resize(keep);
}

void Health::end_session() {
  // Less than the full minute was observed for these, so neither recovery nor failure can be
  // claimed.
  for (size_t i : unsettled_) resets[i].outcome = Outcome::Unknown;
  unsettled_.clear();
  close_spell();
  pending_request_ = false;
  both_open_ = false;
}

// With r given, the slot and form come from the reset line and key_slot is ignored; a key reset
// passes null and its slot instead. The caller runs settle() first, otherwise the new reset would
// be judged by its own line.
void Health::add_reset(const When &w, ResetKind kind, const rec::Reset *r, int32_t key_slot) {
  ResetSeen s;
  s.at = w;
  s.kind = kind;
  s.routine = have_settings ? settings.func : "Cam_ForcedReset";
  if (r) {
    // For a reset of both slots this is only the first one; on_record() appends slot 1 when its
    // line follows.
    s.slots = {r->slot};
    s.form = r->form == rec::ResetForm::Both       ? "both"
             : r->form == rec::ResetForm::Selected ? "selected " + std::to_string(r->slot)
                                                   : "slot " + std::to_string(r->slot);
  } else {
    s.slots = {key_slot};
    s.form = "slot " + std::to_string(key_slot);
  }
  if (kind == ResetKind::Requested) {
    // request_ still holds the good request that came just before this reset line.
    s.caller = request_.caller;
    s.service = request_.service;
  }
  // An automatic reset is itself a sign of an error. A key or requested reset belongs to a spell
  // only if the last sign is at most 16 seconds old; otherwise it keeps the outcome NoError and is
  // never put up for settling.
  bool in_spell = kind == ResetKind::Automatic || (spell_open_ && w.t - cur_.last.t <= kSpellGap);
  if (in_spell) {
    // The next sign of a standing error may come only after the 15-second
    // rest that every reset starts.
    evidence(w);
    if (kind == ResetKind::Automatic) {
      // Only automatic resets are counted in the spell and name its slots; a key or requested
      // reset merely prolongs it.
      ++cur_.automatic_resets;
      for (int32_t sl : s.slots)
        if (std::find(cur_.slots.begin(), cur_.slots.end(), sl) == cur_.slots.end())
          cur_.slots.push_back(sl);
    }
    s.outcome = Outcome::Unknown;
    // The reset is pushed below, so the present size is its index. Indexes stay valid when the
    // vector grows, which pointers would not.
    unsettled_.push_back(resets.size());
  }
  resets.push_back(s);
}

void Health::on_damage(const Damage &d) {
  // The count goes on after the list is full, so the report can say how many more there were.
  ++damaged;
  if (damage.size() < kKeptDamage) damage.push_back(d);
}

void Health::on_record(const Record &r) {
  ++records;
  const When w = when(r);
  const auto *reset = std::get_if<rec::Reset>(&r.body);

  // The second line of a reset of both slots belongs to the first.
  if (both_open_ && reset && reset->form == rec::ResetForm::Both && reset->slot == 1) {
    // This line completes the reset already stored, so it adds no second reset and is no evidence
    // against the first. Without this, each automatic reset of both slots would mark itself as not
    // recovered.
    both_open_ = false;
    resets.back().slots.push_back(1);
    if (resets.back().kind == ResetKind::Automatic && spell_open_ &&
        std::find(cur_.slots.begin(), cur_.slots.end(), 1) == cur_.slots.end())
      cur_.slots.push_back(1);
    return;
  }
  // Slot 1 is accepted only on the record directly after slot 0; anything else ends the wait.
  both_open_ = false;

  // The record right after a good request is its answer: a reset means it was served, anything
  // else that it was refused.
  if (pending_request_) {
    pending_request_ = false;
    if (reset) {
      // The reset was asked for, so it does not show that the error stands; it only lets minutes
      // already over be decided.
      settle(w, false);
      add_reset(w, ResetKind::Requested, reset, 0);
      both_open_ = reset->form == rec::ResetForm::Both && reset->slot == 0;
      return;
    }
    bool countdown = std::holds_alternative<rec::TooEarly>(r.body);
    refusals.push_back({request_at_, request_.caller, request_.service,
                        countdown ? "a countdown was running (Reset request too early)"
                                  : "within 15 seconds of the last reset",
                        false});
    // Here the line answers the caller, so it is not taken as evidence as it would be without a
    // pending request. Other records go on below and are also handled for what they are.
    if (countdown) {
      settle(w, false);
      return;
    }
  }

  std::visit(
      [&](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, rec::Settings>) {
          // Comes before the new settings are stored, because close_spell() may need the old slot
          // for the spell that ends here.
          end_session();
          ++starts;
          have_settings = true;
          settings = x;
        } else if constexpr (std::is_same_v<T, rec::BindFailed>) {
          end_session();
          ++bind_failures;
        } else if constexpr (std::is_same_v<T, rec::Goodbye>) {
          settle(w, false);  // the watchdog ran until this line; a restart tells nothing of the
                             // time before it
          end_session();
          ++stops;
        } else if constexpr (std::is_same_v<T, rec::StatusError>) {
          // With CheckSub off the watchdog lets a sub-service error be, and
          // writes nothing more about it: it is counted, not made a spell.
          const bool counts = x.bits != 0 && (x.main || (have_settings && settings.checksub != 0));
          if (x.bits != 0 && !counts) ++ignored_sub_errors;
          // An ignored sub-service error still moves time on: it can confirm a recovery once the
          // minute is over, but never deny one.
          settle(w, counts);
          if (counts) {
            evidence(w);
            (x.main ? cur_.main_bits : cur_.sub_bits) |= x.bits;
          }
        } else if constexpr (std::is_same_v<T, rec::BadSignal>) {
          settle(w, true);
          evidence(w);
          cur_.bad_signal = true;
        } else if constexpr (std::is_same_v<T, rec::CountdownStarted> ||
                             std::is_same_v<T, rec::ChannelChanged> ||
                             std::is_same_v<T, rec::TooEarly>) {
          settle(w, true);
          evidence(w);
        } else if constexpr (std::is_same_v<T, rec::Reset>) {
          // Another automatic reset within the minute shows that the earlier one did not help.
          // Settling comes first so that the new reset, at a distance of 0 seconds, is not judged
          // too.
          settle(w, true);
          add_reset(w, ResetKind::Automatic, &x, 0);
          both_open_ = x.form == rec::ResetForm::Both && x.slot == 0;
        } else if constexpr (std::is_same_v<T, rec::KeyReset>) {
          settle(w, false);
          add_reset(w, ResetKind::Key, nullptr, x.slot);
        } else if constexpr (std::is_same_v<T, rec::Request>) {
          settle(w, false);
          if (x.good) {
            // The line does not tell the result, so the request and its time are held until the
            // next record, or finish(), decides.
            pending_request_ = true;
            request_ = x;
            request_at_ = w;
          } else {
            refusals.push_back(
                {w, x.caller, x.service, "not a reset service (Bad TAPCOM request)", true});
          }
        }
      },
      r.body);
}

void Health::finish() {
  // The log ended with a request unanswered. It is noted before end_session(), which clears the
  // flag.
  if (pending_request_)
    refusals.push_back({request_at_, request_.caller, request_.service,
                        "within 15 seconds of the last reset", false});
  end_session();
  // The pointers into resets stay valid because nothing is added to it from here on. A reset of
  // both slots enters both lists.
  std::map<int32_t, std::vector<const ResetSeen *>> by_slot;
  for (auto &r : resets)
    for (int32_t s : r.slots) by_slot[s].push_back(&r);
  for (auto &[slot, list] : by_slot) {
    // Each gap is measured from the reset before, not from the first of the run, so a burst may
    // last longer than a minute. Resets at t = 0, 50, 100 and 200 give one burst of three; the
    // last starts a run of its own, too short to count.
    for (size_t i = 0; i < list.size();) {
      size_t j = i + 1;
      while (j < list.size() && list[j]->at.t - list[j - 1]->at.t <= kBurstGap) ++j;
      if (static_cast<int>(j - i) >= kBurstLength)
        bursts.push_back({slot, list[i]->at, list[j - 1]->at, static_cast<int>(j - i)});
      i = j;
    }
  }
  // The bursts were found slot by slot; the report lists them by time, then by slot.
  std::sort(bursts.begin(), bursts.end(), [](const Burst &a, const Burst &b) {
    return std::tie(a.first.t, a.slot) < std::tie(b.first.t, b.slot);
  });
}

// ---- the report in words ----------------------------------------------------

std::string text_report(const Health &h, const std::string &file) {
  struct Row {
    int automatic = 0, key = 0, requested = 0, recovered = 0, not_recovered = 0, unknown = 0;
    int refused = 0, spells = 0, bursts = 0;
    int64_t error_seconds = 0, longest = 0;
  };
  std::map<std::pair<std::string, int32_t>, Row> rows;
  for (auto &r : h.resets)
    for (int32_t s : r.slots) {
      // A reset of both slots counts in two rows, so the columns can add up to more than the
      // totals printed above the table.
      Row &row = rows[{day_of(r.at.stamp), s}];
      (r.kind == ResetKind::Automatic ? row.automatic
       : r.kind == ResetKind::Key     ? row.key
                                      : row.requested)++;
      if (r.outcome == Outcome::Recovered) ++row.recovered;
      if (r.outcome == Outcome::NotRecovered) ++row.not_recovered;
      if (r.outcome == Outcome::Unknown) ++row.unknown;
    }
  for (auto &f : h.refusals)
    if (!f.rejected)
      for (int32_t s : service_slots(f.service)) ++rows[{day_of(f.at.stamp), s}].refused;
  for (auto &sp : h.spells)
    for (int32_t s : sp.slots) {
      // A spell belongs wholly to the day it began, even if it runs past midnight, and its full
      // length goes to each of its slots.
      Row &row = rows[{day_of(sp.first.stamp), s}];
      ++row.spells;
      row.error_seconds += sp.seconds();
      row.longest = std::max(row.longest, sp.seconds());
    }
  for (auto &b : h.bursts) ++rows[{day_of(b.first.stamp), b.slot}].bursts;

  std::ostringstream o;
  auto at = [](const When &w) {
    return tapsim::clock_text(w.stamp) + " (line " + std::to_string(w.line) + ")";
  };
  o << "Quorvel health report of " << file << "\n";
  if (h.records == 0) {
    o << "No record of the watchdog in it.\n";
  } else {
    o << "Log from " << tapsim::clock_text(h.first.stamp) << " to "
      << tapsim::clock_text(h.last.stamp) << ": " << h.records << " records, " << h.damaged
      << " line" << (h.damaged == 1 ? "" : "s") << " not read\n";
  }
  o << "Plug-in starts " << h.starts << ", stops " << h.stops << ", failed bindings "
    << h.bind_failures;
  if (h.have_settings)
    o << "; last settings: Slot " << h.settings.slot << ", TimeOut " << h.settings.timeout
      << " s, CheckSub " << h.settings.checksub << ", Func " << h.settings.func << ", SQ "
      << h.settings.sq;
  o << "\n";
  if (!h.jumps_back.empty())
    o << "The clock went back " << h.jumps_back.size() << " time"
      << (h.jumps_back.size() == 1 ? "" : "s") << ", first at line " << h.jumps_back[0].line << " ("
      << tapsim::clock_text(h.jumps_back[0].from) << " to "
      << tapsim::clock_text(h.jumps_back[0].to)
      << "); times are counted on as if it had stood still\n";

  // Indexed by the numeric values of ResetKind and Outcome, so the enums' order and these sizes,
  // and the indexes in the text below, have to change together.
  int totals[3] = {0, 0, 0}, outcomes[4] = {0, 0, 0, 0};
  for (auto &r : h.resets) {
    ++totals[static_cast<int>(r.kind)];
    ++outcomes[static_cast<int>(r.outcome)];
  }
  size_t refused = 0, rejected = 0;
  for (auto &f : h.refusals) (f.rejected ? rejected : refused)++;
  if (h.ignored_sub_errors)
    o << "Sub-service errors with CheckSub off, which the watchdog does not act on: "
      << h.ignored_sub_errors << " line" << (h.ignored_sub_errors == 1 ? "" : "s") << "\n";
  o << "\nTotals\n"
    << "  resets: " << h.resets.size() << " (automatic " << totals[0] << ", by key " << totals[1]
    << ", requested " << totals[2] << ")\n"
    << "  after a reset in an error spell: recovered within a minute " << outcomes[0]
    << ", error seen again within a minute " << outcomes[1] << ", unknown " << outcomes[2] << "\n"
    << "  resets with no error seen before them: " << outcomes[3] << "\n"
    << "  requests refused: " << refused << ", rejected (not a reset service): " << rejected << "\n"
    << "  error spells: " << h.spells.size() << "\n"
    << "  bursts: " << h.bursts.size() << "\n";

  o << "\nPer day and slot (sel: the firmware's selected slot, not named in the log)\n";
  // Each column as wide as its widest cell, so that it stays aligned
  // whatever the counts and durations (a spell of days: "50 h 05 min").
  std::vector<std::vector<std::string>> table = {{"day", "slot", "auto", "key", "req", "recov",
                                                  "not", "unkn", "refused", "spells", "err time",
                                                  "longest", "bursts"}};
  for (auto &[k, r] : rows) {
    auto n = [](int v) { return std::to_string(v); };
    table.push_back({k.first, slot_text(k.second), n(r.automatic), n(r.key), n(r.requested),
                     n(r.recovered), n(r.not_recovered), n(r.unknown), n(r.refused), n(r.spells),
                     tapsim::duration_text(r.error_seconds), tapsim::duration_text(r.longest),
                     n(r.bursts)});
  }
  // Needs one entry for each column of the header row, as the loops below index it by cell.
  std::vector<size_t> width = {10, 4, 5, 4, 5, 5, 5, 5, 7, 6, 9, 9, 6};  // at the least
  for (auto &row : table)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  for (auto &row : table) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      // Cannot wrap below zero, since no cell is wider than the width found above.
      const std::string pad(width[c] - row[c].size(), ' ');
      line += " " + (c == 0 ? row[c] + pad : pad + row[c]);
    }
    o << line << "\n";
  }

  // For each caller the requests served, refused and rejected, in that order; a new entry starts
  // with zeros.
  std::map<uint32_t, std::array<int, 3>> callers;
  for (auto &r : h.resets)
    if (r.kind == ResetKind::Requested) ++callers[r.caller][0];
  for (auto &f : h.refusals) ++callers[f.caller][f.rejected ? 2 : 1];
  if (!callers.empty()) {
    o << "\nRequests by caller\n";
    for (auto &[c, n] : callers)
      o << "  caller " << hex8(c) << ": " << n[0] << " served, " << n[1] << " refused, " << n[2]
        << " rejected\n";
  }

  if (!h.spells.empty()) {
    o << "\nError spells (from the first line that shows the error to the last)\n";
    for (auto &sp : h.spells) {
      std::string slots;
      for (int32_t s : sp.slots) slots += (slots.empty() ? "" : ",") + slot_text(s);
      o << "  " << at(sp.first) << " to " << tapsim::clock_text(sp.last.stamp) << ": at least "
        << tapsim::duration_text(sp.seconds()) << ", slot " << slots << ", " << sp.automatic_resets
        << " automatic reset" << (sp.automatic_resets == 1 ? "" : "s")
        << (sp.bad_signal ? ", bad signal quality at times" : "") << "\n";
    }
  }
  if (!h.resets.empty()) {
    o << "\nResets\n";
    for (auto &r : h.resets) {
      o << "  " << at(r.at) << ": " << kind_name(r.kind) << ", " << r.form;
      if (r.kind == ResetKind::Requested)
        o << ", by caller " << hex8(r.caller) << " (service " << hex8(r.service) << ")";
      o << ": " << outcome_name(r.outcome) << "\n";
    }
  }
  if (!h.refusals.empty()) {
    o << "\nRequests refused\n";
    for (auto &f : h.refusals)
      o << "  " << at(f.at) << ": caller " << hex8(f.caller) << ", service " << hex8(f.service)
        << ": " << f.why << "\n";
  }
  if (!h.bursts.empty()) {
    o << "\nBursts (" << kBurstLength << " or more resets of a slot, each within " << kBurstGap
      << " s of the one before)\n";
    for (auto &bu : h.bursts)
      o << "  slot " << slot_text(bu.slot) << ": " << bu.resets << " resets from " << at(bu.first)
        << " to " << tapsim::clock_text(bu.last.stamp) << "\n";
  }
  if (h.damaged) {
    o << "\nLines not read\n";
    for (auto &d : h.damage) o << "  line " << d.line << ": " << d.why << "\n";
    // Only the first kKeptDamage lines were stored; the rest are given as a number.
    if (h.damaged > h.damage.size()) o << "  and " << h.damaged - h.damage.size() << " more\n";
  }
  return o.str();
}

}  // namespace quorvel_log
