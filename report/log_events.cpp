#include "report/log_events.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "observe/service_words.h"
#include "observe/timeline.h"
#include "platform/firmware.h"
#include "platform/reset_service.h"
#include "platform/tapcom.h"

namespace quorvel_log {

namespace {
constexpr const char *kWatchdog = "Quorvel";

// The plug-in that asked, as far as the log names it: by its TAP ID.
std::string caller_name(uint32_t caller) {
  char b[32];
  std::snprintf(b, sizeof b, "plug-in 0x%08X", caller);
  return b;
}

// What waits to be told is what a second of the log holds; a log of a clock
// stuck on one second for longer is told as it comes past this.
constexpr size_t kMostWaiting = 1 << 16;
}  // namespace

tapsim::Timeline::Options picture_options(const std::string &file) {
  tapsim::Timeline::Options o{"Quorvel log " + file, false};
  o.ticks_per_second = 1;
  o.clock_axis = true;
  o.owner = true;
  return o;
}

LogEvents::LogEvents(const ClockLine &clock, const std::string &file, std::vector<uint64_t> freezes)
    : clock_(clock),
      from_(shown_from(clock)),
      picture_(picture_options(file)),
      long_weak_freezes_(std::move(freezes)) {}

int64_t LogEvents::shown_from(const ClockLine &clock) {
  return std::max<int64_t>(0, clock.last_tick() - kMaxSeconds);
}

uint32_t LogEvents::text_index(std::string_view text) {
  auto [it, fresh] = text_at_.try_emplace(std::string(text), static_cast<uint32_t>(texts_.size()));
  if (fresh) texts_.push_back(it->first);
  return it->second;
}

void LogEvents::add(int64_t t, uint8_t rank, What what, uint8_t part, uint32_t text, int64_t stamp,
                    size_t finding) {
  waiting_.push_back({t, rank, seq_++, what, part, text, stamp, finding});
}

void LogEvents::on_record(const Record &r) {
  health_.on_record(r);
  const When &w = health_.last;
  const int64_t t = tick_of(w);
  if (std::holds_alternative<rec::Settings>(r.body)) add(t, 0, Start, 0, text_index(""));
  if (std::holds_alternative<rec::Goodbye>(r.body)) add(t, 0, Stop, 0, text_index("Goodbye"));
  if (auto *b = std::get_if<rec::BindFailed>(&r.body)) add(t, 0, Stop, 0, text_index(b->what));
  // A run of one message (a countdown's idle events, rain fade) is drawn as
  // one bar by the timeline anyway; its first line stands for it.
  if (r.message != last_message_) {
    last_message_.assign(r.message);
    add(t, 0, Line, 0, text_index(last_message_), w.stamp);
  }
  take_findings(false);
  // The log's ticks never run back in the order of its lines, and what this
  // record leaves open (a reset, a request) is at its own tick: all before
  // it is whole.
  flush(waiting_.size() > kMostWaiting ? INT64_MAX : t);
}

void LogEvents::finish() {
  health_.finish();
  take_findings(true);
  flush(INT64_MAX);
}

void LogEvents::take_findings(bool all) {
  // a reset is whole on the line after it (the second line of a reset of both slots)
  const uint64_t resets = all ? health_.resets.count() : resets_seen_;
  for (; resets_taken_ < resets; ++resets_taken_) {
    const ResetSeen &r = *health_.resets.find(resets_taken_);
    const int64_t t = tick_of(r.at);
    const size_t i = resets_taken_;
    resets_[i] = r;
    if (r.kind == ResetKind::Key) {
      add(t, 2, Key, 0, 0, 0, i);
      add(t, 2, KeyBroadcast, 0, 0, 0, i);
      add(t, 2, KeyTaken, 0, 0, 0, i);
    }
    for (size_t k = 0; k < r.slots.size(); ++k)
      add(t, 2, SlotReset, static_cast<uint8_t>(k), 0, 0, i);
    if (r.kind == ResetKind::Requested) add(t, 2, Served, 0, 0, 0, i);
  }
  resets_seen_ = health_.resets.count();
  for (; refusals_taken_ < health_.refusals.count(); ++refusals_taken_) {
    const quorvel_log::Refusal &f = *health_.refusals.find(refusals_taken_);
    refusals_[refusals_taken_] = f;
    add(tick_of(f.at), 3, Refused, 0, 0, 0, refusals_taken_);
  }
  // The stretch of weak signal found last grows while its spell goes on; a
  // spell ends before the next one's first stretch is found.
  const uint64_t weak = health_.weak.count();
  if (weak == weak_taken_ && !weak_.empty()) weak_.back() = *health_.weak.find(weak - 1);
  for (; spells_taken_ < health_.spells.count(); ++spells_taken_)
    spell_ended(*health_.spells.find(spells_taken_));
  for (; weak_taken_ < weak; ++weak_taken_) weak_.push_back(*health_.weak.find(weak_taken_));
  // Rain fade that comes and goes for days in one spell is drawn as it
  // goes: the time between its stretches is the CAM's if the spell is a
  // freeze, which the first reading told when its countdown came late.
  const Spell *open = health_.open_spell();
  if (open && weak_.size() > kSpellWeakHeld)
    draw_weak(*open, weak_.size() - 1,
              open->good_signal || std::binary_search(long_weak_freezes_.begin(),
                                                      long_weak_freezes_.end(), open->first.line));
}

void LogEvents::spell_ended(const Spell &sp) {
  // A spell is the CAM's error but for its stretches of weak signal, which
  // are the weather's and drawn apart; the weather alone is no error of it.
  const int64_t a = tick_of(sp.first), b = tick_of(sp.last);
  const bool cam = !sp.bad_signal || sp.good_signal;
  size_t weak = 0;
  while (weak < weak_.size() && tick_of(weak_[weak].first) <= b) ++weak;
  draw_weak(sp, weak, cam);
  if (cam && (cam_at_ < b || !sp.bad_signal)) cam_error(sp, cam_at_, b);
  if (sp.good_signal && a >= from_) picture_.freeze(static_cast<uint32_t>(a - from_));
  spell_drawn_ = false;
  if (sp.good_signal) {
    Day &d =
        days_[sp.first.stamp >= 0 ? sp.first.stamp / 86400 : -((-sp.first.stamp + 86399) / 86400)];
    if (d.freezes++ == 0) d.first = a - from_;
    d.seconds += sp.cam_seconds();
  }
}

void LogEvents::draw_weak(const Spell &sp, size_t n, bool cam) {
  const int64_t a = tick_of(sp.first);
  if (!spell_drawn_) cam_at_ = a;
  spell_drawn_ = true;
  for (size_t i = 0; i < n; ++i) {
    const int64_t wa = tick_of(weak_[i].first), wb = tick_of(weak_[i].last);
    if (wb < a) continue;
    if (cam && wa > cam_at_) cam_error(sp, cam_at_, wa);
    cam_at_ = std::max(cam_at_, wb);
  }
  for (size_t i = 0; i < n; ++i) {
    const int64_t wa = tick_of(weak_[i].first), wb = tick_of(weak_[i].last);
    if (wb >= from_)
      picture_.weak_signal(static_cast<uint32_t>(std::max(wa, from_) - from_),
                           static_cast<uint32_t>(wb - from_));
  }
  weak_.erase(weak_.begin(), weak_.begin() + static_cast<std::ptrdiff_t>(n));
}

// An error the log shows only by what the watchdog did about it: drawn as a
// main-service error of any code.
void LogEvents::cam_error(const Spell &sp, int64_t from, int64_t to) {
  const uint32_t main = sp.main_bits ? sp.main_bits : SVC_STATUS_ERROR_BITS;
  if (sp.main_bits || !sp.sub_bits) {
    event(from, tapsim::event::Broadcast{EVT_SVCSTATUS, SVC_STATUS_MAIN_FLAG | main, 0});
    event(to, tapsim::event::Broadcast{EVT_SVCSTATUS, SVC_STATUS_MAIN_FLAG, 0});
  }
  if (sp.sub_bits) {
    event(from, tapsim::event::Broadcast{EVT_SVCSTATUS, sp.sub_bits, 0});
    event(to, tapsim::event::Broadcast{EVT_SVCSTATUS, 0, 0});
  }
}

void LogEvents::flush(int64_t before) {
  auto later = [](const Out &x, const Out &y) {
    return std::tie(x.t, x.rank, x.seq) > std::tie(y.t, y.rank, y.seq);
  };
  std::sort(waiting_.begin(), waiting_.end(), later);
  while (!waiting_.empty() && waiting_.back().t < before) {
    tell(waiting_.back());
    waiting_.pop_back();
  }
}

void LogEvents::event(int64_t t, tapsim::EventBody body) {
  if (t < from_) return;
  const uint32_t tick = static_cast<uint32_t>(t - from_);
  picture_.on(tapsim::Event{tick, tapsim::Clock{clock_.clock_at(t), tick}, body});
}

// One entry of the stream as the event it stands for.
void LogEvents::tell(const Out &o) {
  using namespace tapsim::event;
  std::string text;  // what the event's views point at
  switch (o.what) {
    case Start: event(o.t, Loaded{kWatchdog, QUORVEL_TAP_ID, 0}); break;
    case Stop: event(o.t, Ended{kWatchdog, texts_[o.text]}); break;
    case Line:
      text = tapsim::clock_text(o.stamp) + " Quorvel: " + texts_[o.text] + "\n";
      event(o.t, PtsWrite{kWatchdog, 0, text});
      break;
    case Key:
      // the watchdog took the key: it was its reset key
      text = "reset key of slot " + std::to_string(resets_[o.finding].slots.front());
      event(o.t, KeyPressed{text, 0});
      break;
    case KeyBroadcast: event(o.t, Broadcast{EVT_KEY, 0, 0}); break;
    case KeyTaken: event(o.t, Delivered{EVT_KEY, 0, 0, 0, kWatchdog, 0}); break;
    case SlotReset: {
      const ResetSeen &r = resets_[o.finding];
      event(o.t, Reset{r.routine, r.slots[o.part], 0, kWatchdog});
      // the last event told of a reset
      if (r.kind != ResetKind::Requested && o.part + 1u == r.slots.size()) resets_.erase(o.finding);
      break;
    }
    case Served: {
      const ResetSeen &r = resets_[o.finding];
      text = caller_name(r.caller);
      event(o.t, TapcomClosed{text, QUORVEL_TAP_ID, r.service, TAPCOM_Status_Finished,
                              RESET_SERVICE_DONE});
      resets_.erase(o.finding);
      break;
    }
    case Refused: {
      const quorvel_log::Refusal &f = refusals_[o.finding];
      text = caller_name(f.caller);
      event(o.t, TapcomClosed{text, QUORVEL_TAP_ID, f.service,
                              f.rejected ? TAPCOM_Status_Rejected : TAPCOM_Status_Finished,
                              RESET_SERVICE_REFUSED});
      refusals_.erase(o.finding);
      break;
    }
  }
}

int64_t LogEvents::worst_day() const {
  const Day *worst = nullptr;
  for (const auto &[day, d] : days_)
    if (!worst || std::tie(d.freezes, d.seconds) > std::tie(worst->freezes, worst->seconds))
      worst = &d;
  return worst ? std::max<int64_t>(0, worst->first) : -1;
}

}  // namespace quorvel_log
