#include "core/recorder.h"

#include <variant>

namespace tapsim {

void Recorder::on(const Event &e) {
  if (auto *r = std::get_if<event::Reset>(&e.body))
    resets_.push_back({std::string(r->routine), r->slot, e.tick, r->row, std::string(r->by)});
  else if (auto *v = std::get_if<event::Violation>(&e.body))
    violations_.push_back({e.tick, std::string(v->plugin), std::string(v->text)});
  else if (auto *l = std::get_if<event::Leaked>(&e.body))
    at_end_[std::string(l->plugin)] =
        leaks_.emplace_back(Leak{e.tick, std::string(l->plugin), l->blocks, l->bytes});
  // the end comes before what was left at it, which a clean end does not tell
  else if (auto *d = std::get_if<event::Ended>(&e.body))
    at_end_[std::string(d->plugin)] = Leak{e.tick, std::string(d->plugin), 0, 0};
  else if (auto *c = std::get_if<event::Console>(&e.body))
    console_.push_back({e.tick, std::string(c->printed)});
}

const Leak *Recorder::left_at_end(const std::string &plugin) const {
  auto it = at_end_.find(plugin);
  return it == at_end_.end() ? nullptr : &it->second;
}

}  // namespace tapsim
