// --trace: one line per observable action, the tick first.
#pragma once

#include <cstdio>

#include "observe/events.h"

namespace tapsim {

class TracePrinter : public Subscriber {
 public:
  explicit TracePrinter(std::FILE *out) : out_(out) {}
  void on(const Event &e) override;

 private:
  // @@tell TracePrinter
  void print(const Event &e, const std::string &text);
  std::FILE *out_;
};

}  // namespace tapsim
