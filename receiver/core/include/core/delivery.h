// The delivery of events to the plug-ins: every resident plug-in in row
// order, with _curTapTask naming the row whose code runs and given back
// after it, a key event until a handler consumes it, TAPCOM requests to
// their server; and what the firmware checks after each call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/event_stream.h"
#include "core/tapcom_answer.h"
#include "core/task_table.h"
#include "core/timekeeper.h"
#include "model/plugin.h"

namespace tapsim {

class Delivery {
 public:
  // `current_task` is the firmware's _curTapTask, set to no row here.
  Delivery(TaskTable &rows, EventStream &events, Timekeeper &time, uint32_t &current_task);
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;

  // The entry routine of a plug-in just loaded into `row` (none: null), run
  // in its row; the plug-in ends if it returns 0 or called TAP_Exit.
  void start(int row, int (*main)());
  // Idle/status/stop/control/any event to every resident plug-in in row
  // order; key events stop at the first handler that returns 0.
  uint32_t event(uint16_t code, uint32_t p1, uint32_t p2);
  uint32_t deliver(int row, uint16_t code, uint32_t p1, uint32_t p2);
  uint32_t key(const std::string &name, uint32_t code);
  void run(uint32_t n);  // n times: tick + 1, one idle event
  TapcomAnswer tapcom(uint32_t server, uint32_t service, uint32_t p1, uint32_t p2, uint32_t caller,
                      uint32_t version);
  // Runs fn with _curTapTask naming the row, as if the plug-in's code ran.
  void as_plugin(int row, const std::function<void()> &fn);

  bool last_result_valid() const { return last_result_valid_; }
  uint32_t last_result() const { return last_result_; }
  // The plug-in that _curTapTask names, or null; whether plug-in code runs.
  Plugin *current_plugin() const { return rows_.plugin(static_cast<int>(current_task_)); }
  bool in_plugin_code() const { return depth_ > 0; }
  uint32_t &sleeps() { return sleeps_; }  // TAP_Sleep calls in this delivery

 private:
  // _curTapTask between deliveries: no row. A delivery that does not name its
  // row leaves the plug-in without a current row instead of with a stale one.
  static constexpr uint32_t kNoRow = TAP_MAX;
  // The one way plug-in code runs: _curTapTask names the row for the call and
  // gets its value back after it. A delivery whose call returned is checked
  // for what it left; one that a stop of the plug-in ended is not: it leaves
  // what its code had under way (a TAPCOM client's row switched to its
  // server's), no rule of the receiver's broken, and the stop tells what
  // happened.
  class CurrentRow {
   public:
    CurrentRow(Delivery &d, int row);
    ~CurrentRow();
    CurrentRow(const CurrentRow &) = delete;
    CurrentRow &operator=(const CurrentRow &) = delete;
    void returned() { returned_ = true; }

   private:
    Delivery &d_;
    int row_;
    uint32_t saved_;
    bool returned_ = false;
  };
  // The row's plug-in if the firmware would call it: it has a handler word.
  const Plugin *resident(int row) const {
    const Plugin *p = rows_.plugin(row);
    return p && rows_.handler(row) ? p : nullptr;
  }
  uint32_t call_handler(const Plugin &called, uint16_t code, uint32_t p1, uint32_t p2);
  void check_after_delivery(int row);
  [[gnu::noinline, gnu::cold]] void wrong_current_task(int row);
  [[gnu::noinline, gnu::cold]] void left_dir_stack(const Plugin &p);
  // The plug-ins that called TAP_Exit end once no plug-in code runs.
  void end_exited();

  TaskTable &rows_;
  EventStream &events_;
  Timekeeper &time_;
  uint32_t &current_task_;
  int depth_ = 0;
  uint32_t sleeps_ = 0;
  uint32_t last_result_ = 0;
  bool last_result_valid_ = false;
};

}  // namespace tapsim
