#include "report/log_events.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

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
}  // namespace

uint32_t LogEvents::text_index(std::string_view text) {
  auto [it, fresh] = text_at_.try_emplace(std::string(text), static_cast<uint32_t>(texts_.size()));
  if (fresh) texts_.push_back(it->first);
  return it->second;
}

void LogEvents::on_record(const Record &r, const When &w) {
  if (std::holds_alternative<rec::Settings>(r.body))
    items_.push_back({w.line, w.stamp, Item::Start, text_index("")});
  if (std::holds_alternative<rec::Goodbye>(r.body))
    items_.push_back({w.line, w.stamp, Item::Stop, text_index("Goodbye")});
  if (auto *b = std::get_if<rec::BindFailed>(&r.body))
    items_.push_back({w.line, w.stamp, Item::Stop, text_index(b->what)});
  // A run of one message (a countdown's idle events, rain fade) is drawn as
  // one bar by the timeline anyway; its first line stands for it.
  if (r.message != last_message_) {
    last_message_.assign(r.message);
    items_.push_back({w.line, w.stamp, Item::Line, text_index(last_message_)});
  }
}

int64_t LogEvents::shown_from(const Health &h) {
  return std::max<int64_t>(0, h.clock.last_tick() - kMaxSeconds);
}

std::vector<LogEvents::Out> LogEvents::gather(const Health &h) const {
  // What is told when, gathered first and told in time order: the log's own
  // lines come in file order, the findings by kind. An entry only points at
  // what it tells, so that a log of millions of lines needs little more
  // memory for it; the event and its texts are made as it is told.
  std::vector<Out> out;
  auto add_at = [&](int64_t tick, What what, size_t index, uint8_t part = 0) {
    out.push_back(
        {tick, static_cast<uint32_t>(out.size()), what, part, static_cast<uint32_t>(index)});
  };
  auto add = [&](const When &w, What what, size_t index, uint8_t part = 0) {
    add_at(h.clock.tick(w.line, w.stamp), what, index, part);
  };
  auto tick_of = [&](const When &w) { return h.clock.tick(w.line, w.stamp); };
  for (size_t i = 0; i < items_.size(); ++i) add({items_[i].line, items_[i].stamp, 0}, Line, i);
  // A spell is the CAM's error but for its stretches of weak signal, which
  // are the weather's and drawn apart; the weather alone is no error of it.
  size_t weak = 0;
  for (size_t i = 0; i < h.spells.size(); ++i) {
    const Spell &sp = h.spells[i];
    const int64_t a = tick_of(sp.first), b = tick_of(sp.last);
    std::vector<std::pair<int64_t, int64_t>> cam;
    int64_t at = a;
    for (; weak < h.weak.size() && tick_of(h.weak[weak].first) <= b; ++weak) {
      const int64_t wa = tick_of(h.weak[weak].first), wb = tick_of(h.weak[weak].last);
      if (wb < a) continue;
      if (wa > at) cam.push_back({at, wa});
      at = std::max(at, wb);
    }
    if (at < b || (cam.empty() && !sp.bad_signal)) cam.push_back({at, b});
    if (sp.bad_signal && !sp.good_signal) cam.clear();
    for (const auto &[from, to] : cam) {
      if (sp.main_bits || !sp.sub_bits) {
        add_at(from, SpellEdge, i, 0);
        add_at(to, SpellEdge, i, 1);
      }
      if (sp.sub_bits) {
        add_at(from, SpellEdge, i, 2);
        add_at(to, SpellEdge, i, 3);
      }
    }
  }
  for (size_t i = 0; i < h.resets.size(); ++i) {
    const ResetSeen &r = h.resets[i];
    if (r.kind == ResetKind::Key) {
      add(r.at, Key, i);
      add(r.at, KeyBroadcast, i);
      add(r.at, KeyTaken, i);
    }
    for (size_t k = 0; k < r.slots.size(); ++k) add(r.at, SlotReset, i, static_cast<uint8_t>(k));
    if (r.kind == ResetKind::Requested) add(r.at, Served, i);
  }
  for (size_t i = 0; i < h.refusals.size(); ++i) add(h.refusals[i].at, Refusal, i);
  std::sort(out.begin(), out.end(),
            [](const Out &a, const Out &b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; });

  return out;
}

// One entry of the stream as the event it stands for.
void LogEvents::tell(const Health &h, const Out &o, int64_t from, tapsim::Timeline &to,
                     std::string &text) const {
  using namespace tapsim::event;
  const uint32_t tick = static_cast<uint32_t>(o.t - from);
  auto tell = [&](tapsim::EventBody body) {
    to.on(tapsim::Event{tick, tapsim::Clock{h.clock.clock_at(o.t), tick}, body});
  };
  switch (o.what) {
    case Line: {
      const Item &i = items_[o.index];
      if (i.kind == Item::Start) {
        tell(Loaded{kWatchdog, QUORVEL_TAP_ID, 0});
      } else if (i.kind == Item::Stop) {
        tell(Ended{kWatchdog, texts_[i.text]});
      } else {
        text = tapsim::clock_text(i.stamp) + " Quorvel: " + texts_[i.text] + "\n";
        tell(PtsWrite{kWatchdog, 0, text});
      }
      break;
    }
    case SpellEdge: {
      // An error the log shows only by what the watchdog did about it:
      // drawn as a main-service error of any code.
      const Spell &sp = h.spells[o.index];
      const uint32_t main = sp.main_bits ? sp.main_bits : SVC_STATUS_ERROR_BITS;
      const uint32_t words[] = {SVC_STATUS_MAIN_FLAG | main, SVC_STATUS_MAIN_FLAG, sp.sub_bits, 0};
      tell(Broadcast{EVT_SVCSTATUS, words[o.part], 0});
      break;
    }
    case Key:
      // the watchdog took the key: it was its reset key
      text = "reset key of slot " + std::to_string(h.resets[o.index].slots.front());
      tell(KeyPressed{text, 0});
      break;
    case KeyBroadcast: tell(Broadcast{EVT_KEY, 0, 0}); break;
    case KeyTaken: tell(Delivered{EVT_KEY, 0, 0, 0, kWatchdog, 0}); break;
    case SlotReset: {
      const ResetSeen &r = h.resets[o.index];
      tell(Reset{r.routine, r.slots[o.part], 0, kWatchdog});
      break;
    }
    case Served: {
      const ResetSeen &r = h.resets[o.index];
      text = caller_name(r.caller);
      tell(TapcomClosed{text, QUORVEL_TAP_ID, r.service, TAPCOM_Status_Finished,
                        RESET_SERVICE_DONE});
      break;
    }
    case Refusal: {
      const quorvel_log::Refusal &f = h.refusals[o.index];
      text = caller_name(f.caller);
      tell(TapcomClosed{text, QUORVEL_TAP_ID, f.service,
                        f.rejected ? TAPCOM_Status_Rejected : TAPCOM_Status_Finished,
                        RESET_SERVICE_REFUSED});
      break;
    }
  }
}

void LogEvents::publish(const Health &h, tapsim::Timeline &to) const {
  // A tick is a second of the log's clock line from the picture's left
  // edge; the receiver's clock at each event is its line's stamp.
  const int64_t from = LogEvents::shown_from(h);
  std::string text;  // what the event's views point at
  for (const Out &o : gather(h))
    if (o.t >= from) tell(h, o, from, to, text);
  auto tick_of = [&](const When &w) { return h.clock.tick(w.line, w.stamp); };
  for (const Spell &sp : h.spells) {
    const int64_t t = tick_of(sp.first);
    if (sp.good_signal && t >= from) to.freeze(static_cast<uint32_t>(t - from));
  }
  for (const WeakSignal &w : h.weak) {
    const int64_t a = h.clock.tick(w.first.line, w.first.stamp),
                  b = h.clock.tick(w.last.line, w.last.stamp);
    if (b >= from)
      to.weak_signal(static_cast<uint32_t>(std::max(a, from) - from),
                     static_cast<uint32_t>(b - from));
  }
}

std::vector<int64_t> LogEvents::moments(const Health &h) const {
  const int64_t from = shown_from(h);
  std::vector<int64_t> out;
  for (const Out &o : gather(h))
    if (o.what != Line || items_[o.index].kind != Item::Line) out.push_back(o.t - from);
  for (const WeakSignal &w : h.weak)
    out.push_back(h.clock.tick(w.first.line, w.first.stamp) - from);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.erase(out.begin(), std::lower_bound(out.begin(), out.end(), 0));
  return out;
}

int64_t LogEvents::worst_day(const Health &h) {
  struct Day {
    int freezes = 0;
    int64_t seconds = 0, first = 0;
  };
  std::map<int64_t, Day> days;
  for (const Spell &sp : h.spells) {
    if (!sp.good_signal) continue;
    Day &d =
        days[sp.first.stamp >= 0 ? sp.first.stamp / 86400 : -((-sp.first.stamp + 86399) / 86400)];
    if (d.freezes++ == 0) d.first = h.clock.tick(sp.first.line, sp.first.stamp) - shown_from(h);
    d.seconds += sp.cam_seconds();
  }
  const Day *worst = nullptr;
  for (const auto &[day, d] : days)
    if (!worst || std::tie(d.freezes, d.seconds) > std::tie(worst->freezes, worst->seconds))
      worst = &d;
  return worst ? std::max<int64_t>(0, worst->first) : -1;
}

tapsim::Timeline::Options picture_options(const std::string &file) {
  tapsim::Timeline::Options o{"Quorvel log " + file, false};
  o.ticks_per_second = 1;
  o.clock_axis = true;
  o.owner = true;
  return o;
}

std::string svg_report(const Health &h, const LogEvents &events, const std::string &file) {
  tapsim::Timeline picture(picture_options(file));
  events.publish(h, picture);
  return picture.svg();
}

}  // namespace quorvel_log
