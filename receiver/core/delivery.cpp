// The delivery of events: every resident plug-in in row order, with
// _curTapTask naming its row for the call, and the harness's TAPCOM requests.
#include "core/delivery.h"

#include <stdexcept>

#include "core/plugin_guard.h"
#include "core/plugin_heap.h"
#include "platform/firmware.h"
#include "platform/tapcom.h"
#include "words.h"

namespace tapsim {

Delivery::Delivery(TaskTable &rows, EventStream &events, Timekeeper &time, uint32_t &current_task)
    : rows_(rows), events_(events), time_(time), current_task_(current_task) {
  current_task_ = kNoRow;
}

void Delivery::start(int row, int (*main)()) {
  Plugin *p = rows_.plugin(row);
  // the name the guard tells if the plug-in's code is stopped
  const std::string name = p->name;
  int result = 0;
  if (main) {
    CurrentRow in_row(*this, row);
    try {
      result = plugin_guard::call(GuardedCall{"TAP_Main", 0, 0, 0, time_.tick(), &name}, main);
      in_row.returned();
    } catch (const PluginStopped &) {
      if (!rows_.plugin(row)) plugin_guard::remove(row);
      throw;
    }
  }
  events_.publish(event::Started{p->name, result});
  if (result == 0) {
    rows_.end(row, "TAP_Main returned 0");
  } else if (p->exit_requested) {
    rows_.end(row, "TAP_Exit");
  }
  end_exited();
}

// What the checks find is told out of line: the checks themselves, made
// after every delivery, stay a few compares.
void Delivery::wrong_current_task(int row) {
  const Plugin *p = rows_.plugin(row);
  const std::string who = p ? p->name : "row " + std::to_string(row);
  events_.violation(who, who + " left _curTapTask at " + std::to_string(current_task_) +
                             " after its delivery in row " + std::to_string(row));
}

void Delivery::left_dir_stack(const Plugin &p) {
  events_.violation(p.name,
                    p.name + " left its directory stack at depth " + std::to_string(*p.dir_depth));
}

void Delivery::check_after_delivery(int row) {
  if (current_task_ != static_cast<uint32_t>(row)) wrong_current_task(row);
  // Every plug-in's, not only the one called: it may have called another's
  // handler itself, as a TAPCOM client calls its server's.
  for (const auto &p : rows_.loaded())
    if (p->dir_depth && *p->dir_depth != -1) left_dir_stack(*p);
}

uint32_t Delivery::call_handler(const Plugin &called, uint16_t code, uint32_t p1, uint32_t p2) {
  const int row = called.row;
  TAP_EventHandlerFn fn = rows_.handler(row);
  uint32_t r;
  {
    CurrentRow in_row(*this, row);
    r = plugin_guard::call(GuardedCall{nullptr, code, p1, p2, time_.tick(), &called.name},
                           [&] { return fn(code, p1, p2); });
    in_row.returned();
  }
  last_result_ = r;
  last_result_valid_ = true;
  // the plug-in may have ended in its own handler's call (the row then tells no name)
  if (events_.watched()) {
    const Plugin *p = rows_.plugin(row);
    events_.publish(event::Delivered{code, p1, p2, row, p ? std::string_view(p->name) : "?", r});
  }
  return r;
}

// A nested delivery leaves the work to the outermost one, since a plug-in ended here could still
// have code to return to.
void Delivery::end_exited() {
  if (depth_ == 0) rows_.end_exited();
}

uint32_t Delivery::deliver(int row, uint16_t code, uint32_t p1, uint32_t p2) {
  const Plugin *p = resident(row);
  if (!p) return 0;
  uint32_t r = call_handler(*p, code, p1, p2);
  end_exited();
  return r;
}

uint32_t Delivery::event(uint16_t code, uint32_t p1, uint32_t p2) {
  events_.publish(event::Broadcast{code, p1, p2});
  last_result_valid_ = false;
  uint32_t result = p1;
  for (int r = -1; const Plugin *p = rows_.first_after(r);) {
    r = p->row;
    if (!rows_.handler(r)) continue;
    result = call_handler(*p, code, p1, p2);
    end_exited();
    if (code == EVT_KEY && result == 0) break;  // the key was consumed
  }
  return result;
}

uint32_t Delivery::key(const std::string &name, uint32_t code) {
  events_.publish(event::KeyPressed{name, code});
  return event(EVT_KEY, code, 0);
}

void Delivery::run(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // The tick moves first: run(3) at tick 10 sends idle events at 11, 12 and 13.
    time_.advance(1);
    event(EVT_IDLE, 0, 0);
  }
}

void Delivery::as_plugin(int row, const std::function<void()> &fn) {
  {
    CurrentRow in_row(*this, row);
    fn();
  }
  end_exited();
}

Delivery::CurrentRow::CurrentRow(Delivery &d, int row) : d_(d), row_(row), saved_(d.current_task_) {
  d_.current_task_ = static_cast<uint32_t>(row);
  if (++d_.depth_ == 1) d_.sleeps_ = 0;
}

Delivery::CurrentRow::~CurrentRow() {
  --d_.depth_;
  if (returned_) d_.check_after_delivery(row_);
  d_.current_task_ = saved_;
}

namespace {

// The block the receiver lends a server for one request: guarded as a
// plug-in's own blocks are, so that a server writing past it is found and
// the receiver's memory is not touched; freed as the request ends, kept
// without access after it as freed blocks are.
class LentBlock {
 public:
  explicit LentBlock(uint32_t tick)
      : block_(static_cast<TapcomBlock *>(
            plugin_heap::allocate(sizeof(TapcomBlock), alignof(TapcomBlock), plugin_heap::kReceiver,
                                  "the TAPCOM request", plugin_heap::moment(nullptr, tick)))),
        tick_(tick) {
    if (!block_) throw std::runtime_error("no address space left for a TAPCOM block");
  }
  ~LentBlock() {
    if (const plugin_heap::Block *b = plugin_heap::live(block_))
      plugin_heap::release(*b, plugin_heap::moment(nullptr, tick_));
  }
  LentBlock(const LentBlock &) = delete;
  LentBlock &operator=(const LentBlock &) = delete;
  TapcomBlock &operator*() const { return *block_; }

 private:
  TapcomBlock *block_;
  uint32_t tick_;
};

}  // namespace

TapcomAnswer Delivery::tapcom(uint32_t server, uint32_t service, uint32_t p1, uint32_t p2,
                              uint32_t caller, uint32_t version) {
  LentBlock lent(time_.tick());
  TapcomBlock &block = *lent;
  block = TapcomBlock{};
  block.Magic = TAPCOM_MAGIC;
  block.Version = version;
  block.CallerID = caller;
  block.ServerID = server;
  block.Status = TAPCOM_Status_Pending;
  block.ServiceID = service;
  block.Param1 = p1;
  block.Param2 = p2;
  events_.publish(event::TapcomRequest{server, service, p1, p2, caller, version});
  bool delivered = false;
  last_result_valid_ = false;
  if (server == 0) {
    for (int r = -1; const Plugin *p = rows_.first_after(r);) {
      r = p->row;
      if (!rows_.handler(r)) continue;
      call_handler(*p, TAPCOM_EVENT, addr(&block), 0);
      delivered = true;
      end_exited();
    }
  } else {
    const Plugin *to = nullptr;
    for (const auto &p : rows_.loaded())
      if (p->tap_id == server) {
        to = p.get();
        break;
      }
    if (!to) {
      block.Status = TAPCOM_Status_NoServer;
    } else if (rows_.handler(to->row)) {
      call_handler(*to, TAPCOM_EVENT, addr(&block), 0);
      delivered = true;
      end_exited();
    }
  }
  events_.publish(event::TapcomAnswer{block.Status, block.ReturnValue});
  block.Magic = 0;
  return {delivered, block.Status, block.ReturnValue};
}

}  // namespace tapsim
