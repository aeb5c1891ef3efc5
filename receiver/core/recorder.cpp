/*
 * Sorts each event by its kind into the list of resets, violations, leaks or console text, stamped
 * with the event's tick; any other kind leaves no entry.
 */
#include "core/recorder.h"

#include <variant>

namespace tapsim {

void Recorder::on(const Event &e) {
  if (auto *r = std::get_if<event::Reset>(&e.body))
    resets_.push_back({std::string(r->routine), r->slot, e.tick, r->row, std::string(r->by)});
  else if (auto *v = std::get_if<event::Violation>(&e.body))
    violations_.push_back({e.tick, std::string(v->text)});
  else if (auto *l = std::get_if<event::Leaked>(&e.body))
    leaks_.push_back({e.tick, std::string(l->plugin), l->blocks, l->bytes});
  else if (auto *c = std::get_if<event::Console>(&e.body))
    console_.push_back({e.tick, std::string(c->printed)});
}

}  // namespace tapsim
