// What the receiver reports, as it happens: each event stamped with the tick
// and the clock, to the recorder first and then to every subscriber in the
// order they came.
#pragma once

#include <string>
#include <vector>

#include "core/recorder.h"
#include "core/timekeeper.h"
#include "observe/events.h"

namespace tapsim {

class EventStream {
 public:
  explicit EventStream(const Timekeeper &time) : time_(time) {}
  EventStream(const EventStream &) = delete;
  EventStream &operator=(const EventStream &) = delete;

  void subscribe(Subscriber *s);
  void unsubscribe(Subscriber *s);
  // Someone besides the recorder watches: the events of which the recorder
  // keeps nothing (deliveries, a terminal's bytes) are made only then.
  bool watched() const { return !subscribers_.empty(); }
  void publish_body(const EventBody &body);
  template <typename E>
  void publish(const E &e) {
    if constexpr (!Recorder::keeps<E>())
      if (!watched()) return;
    publish_body(EventBody(e));
  }
  void violation(const std::string &plugin, const std::string &text) {
    publish(event::Violation{plugin, text});
  }

  Recorder &recorder() { return recorder_; }
  const Recorder &recorder() const { return recorder_; }

 private:
  const Timekeeper &time_;
  Recorder recorder_;
  std::vector<Subscriber *> subscribers_;
};

}  // namespace tapsim
