/*
 * Keeps chosen events as records with their own copies of the texts, and for each plug-in name
 * what its latest end left allocated.
 */
#include "core/recorder.h"

#include <variant>

namespace tapsim {

void Recorder::on(const Event &e) {
  std::visit(
      [&](const auto &body) {
        // Kinds that keeps() rejects are discarded at compile time, so they need no overload of
        // keep.
        if constexpr (keeps<std::decay_t<decltype(body)>>()) keep(e, body);
      },
      e.body);
}

void Recorder::keep(const Event &e, const event::Reset &r) {
  resets_.push_back({std::string(r.routine), r.slot, e.tick, r.row, std::string(r.by)});
}

void Recorder::keep(const Event &e, const event::Violation &v) {
  violations_.push_back({e.tick, std::string(v.plugin), std::string(v.text)});
}

void Recorder::keep(const Event &e, const event::Leaked &l) {
  // Replaces the zeros stored by the Ended event before it: 0 blocks become, say, 2.
  at_end_[std::string(l.plugin)] =
      leaks_.emplace_back(Leak{e.tick, std::string(l.plugin), l.blocks, l.bytes});
}

// the end comes before what was left at it, which a clean end does not tell
void Recorder::keep(const Event &e, const event::Ended &d) {
  at_end_[std::string(d.plugin)] = Leak{e.tick, std::string(d.plugin), 0, 0};
}

void Recorder::keep(const Event &e, const event::Console &c) {
  console_.push_back({e.tick, std::string(c.printed)});
}

// Null means no end was recorded; a clean end gives an entry with 0 blocks.
const Leak *Recorder::left_at_end(const std::string &plugin) const {
  auto it = at_end_.find(plugin);
  return it == at_end_.end() ? nullptr : &it->second;
}

}  // namespace tapsim
