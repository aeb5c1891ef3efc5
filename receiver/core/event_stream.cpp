/*
 * Stamps each event once, so the recorder and all subscribers get the same tick and clock; a
 * subscriber added twice is called twice.
 */
#include "core/event_stream.h"

namespace tapsim {

void EventStream::subscribe(Subscriber *s) { subscribers_.push_back(s); }

void EventStream::unsubscribe(Subscriber *s) {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it)
    if (*it == s) {
      subscribers_.erase(it);
      return;
    }
}

void EventStream::publish_body(const EventBody &body) {
  const Event ev{time_.tick(), time_.clock(), body};
  recorder_.on(ev);
  for (Subscriber *s : subscribers_) s->on(ev);
}

}  // namespace tapsim
