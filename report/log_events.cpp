#include "report/log_events.h"

#include <algorithm>
#include <cstdio>

#include "platform/reset_service.h"
#include "platform/tapcom.h"
#include "receiver/tapsim/service_words.h"
#include "receiver/tapsim/timeline.h"

namespace quorvel_log {

namespace {
using tapsim::kErrorMask;
using tapsim::kMainFlag;
constexpr const char *kWatchdog = "Quorvel";

// The plug-in that asked, as far as the log names it.
std::string caller_name(uint32_t caller) {
  char b[32];
  std::snprintf(b, sizeof b, "caller 0x%08X", caller);
  return b;
}
}  // namespace

void LogEvents::on_record(const Record &r, const When &w) {
  if (std::holds_alternative<rec::Settings>(r.body))
    items_.push_back({w.t, w.stamp, Item::Start, ""});
  if (std::holds_alternative<rec::Goodbye>(r.body))
    items_.push_back({w.t, w.stamp, Item::Stop, "Goodbye"});
  if (auto *b = std::get_if<rec::BindFailed>(&r.body))
    items_.push_back({w.t, w.stamp, Item::Stop, b->what});
  // A run of one message (a countdown's idle events, rain fade) is drawn as
  // one bar by the timeline anyway; its first line stands for it.
  if (r.message != last_message_) {
    last_message_.assign(r.message);
    items_.push_back({w.t, w.stamp, Item::Line, last_message_});
  }
}

int64_t LogEvents::shown_from(const Health &h) {
  return std::max(h.first.t, h.last.t - kMaxSeconds);
}

void LogEvents::publish(const Health &h, tapsim::Subscriber &to) const {
  using namespace tapsim::event;
  // Everything is gathered first and told in time order: the log's own lines
  // come in file order, the findings by kind.
  struct Out {
    int64_t t;
    size_t seq;
    tapsim::EventBody body;
    std::string s1, s2;  // what the body's views point at
  };
  std::vector<Out> out;
  auto add = [&](int64_t t, tapsim::EventBody b, std::string s1 = {}, std::string s2 = {}) {
    out.push_back({t, out.size(), std::move(b), std::move(s1), std::move(s2)});
  };
  for (auto &i : items_) {
    if (i.kind == Item::Start)
      add(i.t, Loaded{kWatchdog, QUORVEL_TAP_ID, 0});
    else if (i.kind == Item::Stop)
      add(i.t, Ended{kWatchdog, {}}, i.text);
    else
      add(i.t, PtsWrite{kWatchdog, 0, {}}, stamp_text(i.stamp) + " Quorvel: " + i.text + "\n");
  }
  for (auto &sp : h.spells) {
    // An error the log shows only by what the watchdog did about it: drawn
    // as a main-service error of any code.
    uint32_t main = sp.main_bits || !sp.sub_bits ? (sp.main_bits ? sp.main_bits : kErrorMask) : 0;
    if (main) {
      add(sp.first.t, Broadcast{0x0400, kMainFlag | main, 0});
      add(sp.last.t, Broadcast{0x0400, kMainFlag, 0});
    }
    if (sp.sub_bits) {
      add(sp.first.t, Broadcast{0x0400, sp.sub_bits, 0});
      add(sp.last.t, Broadcast{0x0400, 0, 0});
    }
  }
  for (auto &r : h.resets) {
    if (r.kind == ResetKind::Key) {
      // the watchdog took the key: it was its reset key
      add(r.at.t, KeyPressed{{}, 0}, "reset key of slot " + std::to_string(r.slots.front()));
      add(r.at.t, Broadcast{0x0100, 0, 0});
      add(r.at.t, Delivered{0x0100, 0, 0, 0, kWatchdog, 0});
    }
    for (int32_t slot : r.slots) add(r.at.t, Reset{{}, slot, 0, kWatchdog}, r.routine);
    if (r.kind == ResetKind::Requested)
      add(r.at.t,
          TapcomClosed{{}, QUORVEL_TAP_ID, r.service, TAPCOM_Status_Finished, RESET_SERVICE_DONE},
          caller_name(r.caller));
  }
  for (auto &f : h.refusals)
    add(f.at.t,
        TapcomClosed{{},
                     QUORVEL_TAP_ID,
                     f.service,
                     f.rejected ? TAPCOM_Status_Rejected : TAPCOM_Status_Finished,
                     RESET_SERVICE_REFUSED},
        caller_name(f.caller));
  std::sort(out.begin(), out.end(),
            [](const Out &a, const Out &b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; });

  // A tick is a second of the log's own time line from the picture's left
  // edge; the receiver's clock at each event is the log's first stamp and
  // that time line.
  const int64_t from = LogEvents::shown_from(h);
  for (auto &o : out) {
    if (o.t < from) continue;
    const uint32_t tick = static_cast<uint32_t>(o.t - from);
    tapsim::Event e{tick, tapsim::Clock{h.first.stamp + (o.t - h.first.t), tick}, o.body};
    // the views point into this item's own strings
    std::visit(
        [&](auto &x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Ended>)
            x.why = o.s1;
          else if constexpr (std::is_same_v<T, PtsWrite>)
            x.bytes = o.s1;
          else if constexpr (std::is_same_v<T, KeyPressed>)
            x.name = o.s1;
          else if constexpr (std::is_same_v<T, Reset>)
            x.routine = o.s1;
          else if constexpr (std::is_same_v<T, TapcomClosed>)
            x.plugin = o.s1;
        },
        e.body);
    to.on(e);
  }
}

tapsim::Timeline::Options picture_options(const std::string &file) {
  tapsim::Timeline::Options o{"Quorvel log " + file, false};
  o.ticks_per_second = 1;
  o.clock_axis = true;
  return o;
}

std::string svg_report(const Health &h, const LogEvents &events, const std::string &file) {
  tapsim::Timeline picture(picture_options(file));
  events.publish(h, picture);
  return picture.svg();
}

}  // namespace quorvel_log
