// A plug-in's own faults are what tapsim is there to find: a fatal signal
// raised in a plug-in's code, or a call into a plug-in that does not return
// within a limit, ends that call with PluginStopped (plug-in, signal, the
// step or event, the tick, the place in the plug-in file) instead of ending
// the process. Whether the code is a plug-in's is decided by the address of
// the faulting instruction: a fault of the receiver itself stays a crash.
// Off until a front end installs it (the fuzz targets leave their crashes
// to libFuzzer).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/plugin_file.h"

namespace tapsim {

// The exit status of a run that a plug-in's crash or hang ended; a misuse
// of the memory the receiver gave it is a crash.
constexpr int kStatusPluginCrashed = 3;
constexpr int kStatusPluginHung = 4;

// What the receiver was doing when plug-in code ran: a loader step
// ("dlopen", "__TAP_Init_", "TAP_Main") or, with a null step, an event.
struct GuardedCall {
  const char *step;
  uint16_t code;
  uint32_t p1, p2;
  uint32_t tick;
  const std::string *plugin;  // the plug-in called
};

class PluginStopped : public std::runtime_error {
 public:
  PluginStopped(int status, const std::string &what, int row = -1, std::string plugin = {})
      : std::runtime_error(what), status_(status), row_(row), plugin_(std::move(plugin)) {}
  int status() const { return status_; }  // kStatusPluginCrashed or kStatusPluginHung
  // whose code was stopped: its row and name
  int row() const { return row_; }
  const std::string &plugin() const { return plugin_; }

 private:
  int status_;
  int row_;
  std::string plugin_;
};

namespace plugin_heap {
struct Block;
}

// What a plug-in did to memory the receiver gave it (plugin_heap).
enum class Misuse {
  None,
  PastEnd,  // touched the page after a block
  BeforeStart,  // touched the page before it
  WrotePastEnd,  // changed the guard bytes after it
  WroteBeforeStart,  // changed those before it
  AfterFree,  // touched a freed block
  FreedTwice,
  NotHeld,  // freed what is no block of its own
};

namespace plugin_guard {

// From now on fatal signals in plug-in code, and calls not returned after
// limit_seconds of wall time (0: no limit), stop the call.
void install(unsigned limit_seconds);
// A debugger stops time at its breakpoints: gdb on the PC (a tracer of this
// process) or tapsim-qemu --gdb (which says so in TAPSIM_DEBUGGER).
bool under_debugger();

// Plug-in code of `slot` (its row) is loaded from `loaded_from`, a copy of
// the user's `file`.
void add(int slot, const std::string &name, const std::string &loaded_from, const std::string &file,
         const PluginImage &image);
void remove(int slot);

// The plug-in whose loaded code holds `address`: the file the loader mapped,
// the file that `load` named and the address's link-time address in them;
// false when no plug-in's code holds it.
struct CodePlace {
  std::string loaded_from, file;
  uintptr_t link_address;
};
bool code_place(uintptr_t address, CodePlace *out);

void run(const GuardedCall &call, void (*thunk)(void *), void *fn);

// A receiver routine that the plug-in's code called sees that the call will
// never return (it sleeps without end): the call stops as if the limit had
// come, `why` told, the place the plug-in called from (`return_address`,
// `stack` the caller's stack pointer at the call) as where it was; when that
// is the frame's abort, the place that called abort(). Returns only where no
// guarded call of a plug-in can be stopped so.
void stop_call(const char *why, const void *return_address, const void *stack);

// The guarded call that runs, or null.
const GuardedCall *current();

// TAP_MemFree saw a misuse of block (null: no block the receiver gave) at
// address: the call stops as if it had crashed, the place the plug-in called
// from (`return_address`) as where it was. Returns only where no guarded
// call of a plug-in can be stopped so.
void stop_misuse(Misuse what, const plugin_heap::Block *block, const void *address,
                 const void *return_address);

// Runs fn, which runs plug-in code; throws PluginStopped.
template <typename F>
auto call(const GuardedCall &c, const F &fn) -> decltype(fn()) {
  using R = decltype(fn());
  struct Box {
    const F *fn;
    R result;
  } box{&fn, R{}};
  run(
      c,
      [](void *b) {
        Box *x = static_cast<Box *>(b);
        x->result = (*x->fn)();
      },
      &box);
  return box.result;
}

}  // namespace plugin_guard
}  // namespace tapsim
