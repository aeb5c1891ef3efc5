// The delivery of events: every resident plug-in in row order, with
// _curTapTask naming its row for the call, and the harness's TAPCOM requests.
#include "core/plugin_guard.h"
#include "core/receiver.h"
#include "model/plugin.h"
#include "platform/firmware.h"
#include "platform/tapcom.h"
#include "words.h"

namespace tapsim {

// ---- events ----

void Receiver::check_after_delivery(int row) {
  if (current_task() != static_cast<uint32_t>(row))
    violation("_curTapTask is " + std::to_string(current_task()) + " after the delivery to row " +
              std::to_string(row));
  for (auto &p : plugins_)
    if (p && p->dir_depth && *p->dir_depth != -1)
      violation(p->name + " left its directory stack at depth " + std::to_string(*p->dir_depth));
}

uint32_t Receiver::call_handler(int row, uint16_t code, uint32_t p1, uint32_t p2) {
  uint32_t word = task_row(row)[TAP_ROW_HANDLER / 4];
  auto fn = reinterpret_cast<TAP_EventHandlerFn>(static_cast<uintptr_t>(word));
  uint32_t r;
  {
    CurrentRow in_row(*this, row, true);
    const std::string *called = plugins_[row] ? &plugins_[row]->name : nullptr;
    r = plugin_guard::call(GuardedCall{nullptr, code, p1, p2, tick_, called},
                           [&] { return fn(code, p1, p2); });
  }
  last_result_ = r;
  last_result_valid_ = true;
  if (watched())
    publish(event::Delivered{code, p1, p2, row,
                             plugins_[row] ? std::string_view(plugins_[row]->name) : "?", r});
  return r;
}

uint32_t Receiver::deliver(int row, uint16_t code, uint32_t p1, uint32_t p2) {
  if (row < 0 || row >= TAP_MAX || !plugins_[row] || task_row(row)[TAP_ROW_HANDLER / 4] == 0)
    return 0;
  uint32_t r = call_handler(row, code, p1, p2);
  end_requested();
  return r;
}

uint32_t Receiver::event(uint16_t code, uint32_t p1, uint32_t p2) {
  publish(event::Broadcast{code, p1, p2});
  last_result_valid_ = false;
  uint32_t result = p1;
  for (int r = 0; r < TAP_MAX; ++r) {
    if (!plugins_[r] || task_row(r)[TAP_ROW_HANDLER / 4] == 0) continue;
    result = call_handler(r, code, p1, p2);
    end_requested();
    if (code == EVT_KEY && result == 0) break;  // the key was consumed
  }
  return result;
}

uint32_t Receiver::key(const std::string &name, uint32_t code) {
  publish(event::KeyPressed{name, code});
  return event(EVT_KEY, code, 0);
}

void Receiver::run(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ++tick_;
    event(EVT_IDLE, 0, 0);
  }
}

void Receiver::as_plugin(int row, const std::function<void()> &fn) {
  {
    CurrentRow in_row(*this, row, false);
    fn();
  }
  end_requested();
}

Receiver::CurrentRow::CurrentRow(Receiver &rx, int row, bool checked)
    : rx_(rx), row_(row), checked_(checked), saved_(rx.current_task()) {
  rx_.current_task() = static_cast<uint32_t>(row);
  if (++rx_.plugin_depth_ == 1) rx_.sleeps_in_delivery_ = 0;
}

Receiver::CurrentRow::~CurrentRow() {
  --rx_.plugin_depth_;
  if (checked_) rx_.check_after_delivery(row_);
  rx_.current_task() = saved_;
}

Receiver::TapcomAnswer Receiver::tapcom(uint32_t server, uint32_t service, uint32_t p1, uint32_t p2,
                                        uint32_t caller, uint32_t version) {
  TapcomBlock block{};
  block.Magic = TAPCOM_MAGIC;
  block.Version = version;
  block.CallerID = caller;
  block.ServerID = server;
  block.Status = TAPCOM_Status_Pending;
  block.ServiceID = service;
  block.Param1 = p1;
  block.Param2 = p2;
  publish(event::TapcomRequest{server, service, p1, p2, caller, version});
  bool delivered = false;
  last_result_valid_ = false;
  if (server == 0) {
    for (int r = 0; r < TAP_MAX; ++r) {
      if (!plugins_[r] || task_row(r)[TAP_ROW_HANDLER / 4] == 0) continue;
      call_handler(r, TAPCOM_EVENT, addr(&block), 0);
      delivered = true;
      end_requested();
    }
  } else {
    int row = -1;
    for (int r = 0; r < TAP_MAX && row < 0; ++r)
      if (plugins_[r] && plugins_[r]->tap_id == server) row = r;
    if (row < 0) {
      block.Status = TAPCOM_Status_NoServer;
    } else if (task_row(row)[TAP_ROW_HANDLER / 4] != 0) {
      call_handler(row, TAPCOM_EVENT, addr(&block), 0);
      delivered = true;
      end_requested();
    }
  }
  publish(event::TapcomAnswer{block.Status, block.ReturnValue});
  block.Magic = 0;
  return {delivered, block.Status, block.ReturnValue};
}

}  // namespace tapsim
