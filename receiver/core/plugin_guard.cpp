#include "core/plugin_guard.h"

#include <dlfcn.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/plugin_heap.h"
#include "core/source_line.h"
#include "observe/events.h"
#include "observe/text.h"
#include "platform/tap.h"
#include "signals_blocked.h"

namespace tapsim::plugin_guard {

namespace {

// The plug-in files, read by the signal handler: plain arrays, changed only
// while every signal is blocked.
constexpr int kSlots = 16;
constexpr int kSegments = PluginImage::kMostLoads;
struct Slot {
  volatile sig_atomic_t used;
  char name[256];
  char loaded_from[4096];
  char file[4096];
  PluginImage::Segment loads[kSegments];
  int nloads;
};
Slot g_slots[kSlots];

// What the handler saw, for the code that the jump leads back to.
struct Stop {
  int signal;  // 0: the time limit
  bool has_data_address;  // the memory that could not be used, when the kernel tells it
  uintptr_t data_address;
  int slot;  // whose code, -1: unknown
  uintptr_t offset;  // the instruction's link-time address in that file
  const char *why;  // not the limit: what the receiver saw
  Misuse misuse = Misuse::None;  // of a block the receiver gave (block)
  const plugin_heap::Block *block = nullptr;
  const char *place = nullptr;  // how offset was found, when it was not the default
  bool division_by_zero = false;  // what the signal means, on either processor
  bool no_code = false;  // the plug-in jumped to data_address, where there is no code
};

// How the place in the plug-in file was found, in the line's words.
constexpr const char *kCodeAt = "; its code at ";
constexpr const char *kCalledFrom = "; called from ";

bool g_installed = false;
unsigned g_limit = 0;
volatile sig_atomic_t g_depth = 0;  // 1 while a guarded call runs
const GuardedCall *g_current = nullptr;  // that call
// The time limit costs a delivery no system call: a clock of its own ticks
// every kTickMicros and counts how many ticks the same call has run.
constexpr long kTickMicros = 100000;
volatile uint32_t g_call = 0;  // the number of the guarded call
uint32_t g_call_seen = 0, g_ticks_seen = 0;
// The signal mask outside the receiver's short critical sections, which
// hold no plug-in call: a guarded call saves none and gets it back after a
// stop from the handler, which runs with every signal blocked.
sigset_t g_mask;
sigjmp_buf g_env;
Stop g_stop;
const link_map *g_link_head = nullptr;
struct sigaction g_previous[NSIG];

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

uintptr_t pc_of(const void *context) {
  const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__mips__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
#error "the instruction pointer of a signal context"
#endif
}

// The plug-in whose code holds pc, from the loader's own list of objects:
// it has the plug-in while dlopen still runs its initialisation, and walking
// it takes no lock.
int slot_at(uintptr_t pc, uintptr_t *offset) {
  for (const link_map *l = g_link_head; l; l = l->l_next) {
    if (!l->l_name) continue;
    for (int s = 0; s < kSlots; ++s) {
      const Slot &slot = g_slots[s];
      if (!slot.used || std::strcmp(l->l_name, slot.loaded_from) != 0) continue;
      const uintptr_t at = pc - l->l_addr;
      for (int i = 0; i < slot.nloads; ++i)
        if (at >= slot.loads[i].vaddr && at - slot.loads[i].vaddr < slot.loads[i].memsz) {
          *offset = at;
          return s;
        }
    }
  }
  return -1;
}

// A plug-in's call of code that is not its own (the C library's memset, a
// TAP routine) faulted there: the plug-in's place is where that call
// returns to, the first frame of its code that the unwinder reaches from
// the fault through the receiver's and the C library's frames, which carry
// unwind tables (a plug-in's carry none: its frame is the last one reached).
// On MIPS first the return register, which a routine that calls nothing
// keeps.
struct Unwound {
  int slot;
  uintptr_t offset;
};

_Unwind_Reason_Code each_frame(_Unwind_Context *frame, void *arg) {
  auto *u = static_cast<Unwound *>(arg);
  int before = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(frame, &before);
  u->slot = ip ? slot_at(ip, &u->offset) : -1;
  return u->slot >= 0 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

int caller_slot(const void *context, uintptr_t *offset) {
#if defined(__mips__)
  const uintptr_t ra =
      static_cast<uintptr_t>(static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[31]);
  if (int s = slot_at(ra, offset); s >= 0) return s;
#else
  (void)context;
#endif
  Unwound u{-1, 0};
  _Unwind_Backtrace(each_frame, &u);
  if (u.slot >= 0) *offset = u.offset;
  return u.slot;
}

// The fetch of the instruction itself faulted: the program counter lies
// where nothing is mapped or nothing may run, in no code at all (a call
// through a null or stale function pointer).
bool no_code_at_pc(int sig, const siginfo_t *info, uintptr_t pc) {
  return (sig == SIGSEGV || sig == SIGBUS) && info->si_code > 0 &&
         reinterpret_cast<uintptr_t>(info->si_addr) == pc;
}

// Where a jump to no code came from: on MIPS the return register, on the PC
// the word at the stack pointer, which a call just made pushed. The word is
// read by the kernel, so that a stack pointer gone wrong costs the place,
// not a second fault in this handler.
uintptr_t return_address(const void *context) {
  const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__mips__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[31]);
#else
#if defined(__i386__)
  const uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#else
  const uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#endif
  uintptr_t word = 0;
  iovec here{&word, sizeof word}, there{reinterpret_cast<void *>(sp), sizeof word};
  if (syscall(SYS_process_vm_readv, syscall(SYS_getpid), &here, 1, &there, 1, 0) !=
      static_cast<long>(sizeof word))
    return 0;
  return word;
#endif
}

// The slot of the plug-in that the guarded call called, or -1.
int called_slot() {
  if (!g_current || !g_current->plugin) return -1;
  for (int s = 0; s < kSlots; ++s)
    if (g_slots[s].used && *g_current->plugin == g_slots[s].name) return s;
  return -1;
}

// The main program heads the loader's list; plug-ins are added behind it.
const link_map *find_link_head() {
  struct link_map *head = nullptr;
  if (void *self = dlopen(nullptr, RTLD_NOW)) dlinfo(self, RTLD_DI_LINKMAP, &head);
  while (head && head->l_prev) head = head->l_prev;
  return head;
}

void start_clock() {
  struct itimerval t {};
  t.it_value.tv_usec = t.it_interval.tv_usec = kTickMicros;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// A fault of an instruction, or a signal that the process sent itself (a
// plug-in that calls the kernel itself); another process's kill -SEGV is
// no plug-in's doing.
bool raised_here(const siginfo_t *info) {
  return info->si_code > 0 || info->si_pid == static_cast<pid_t>(syscall(SYS_getpid));
}

// A division by zero: the PC's divide instruction faults (SIGFPE,
// FPE_INTDIV); a MIPS divide instruction does not, and the compiler puts a
// trap behind it, "teq divisor, $zero, 7" (or "break 7"), whose code 7 the
// kernel's headers call BRK_DIVZERO. qemu gives it as SIGTRAP at the trap.
bool division_by_zero(int sig, const siginfo_t *info, uintptr_t pc) {
#if defined(__mips__)
  if (sig != SIGTRAP || info->si_code <= 0) return false;
  uint32_t insn;
  std::memcpy(&insn, reinterpret_cast<const void *>(pc), sizeof insn);
  constexpr uint32_t kSpecial = 0xFC000000u, kFunct = 0x3F, kTeq = 0x34, kBreak = 0x0D;
  constexpr uint32_t kDivZero = 7;
  if (insn & kSpecial) return false;
  if ((insn & kFunct) == kTeq) return ((insn >> 6) & 0x3FF) == kDivZero;
  return (insn & kFunct) == kBreak && ((insn >> 16) & 0x3FF) == kDivZero;
#else
  (void)pc;
  return sig == SIGFPE && info->si_code == FPE_INTDIV;
#endif
}

void on_fatal(int sig, siginfo_t *info, void *context) {
  uintptr_t offset = 0;
  const bool in_call = g_depth && raised_here(info);
  int slot = in_call ? slot_at(pc_of(context), &offset) : -1;
  // A page around or of a block the receiver gave, which faults with
  // SIGSEGV: the plug-in's doing, whoever's code touched it on its behalf (a
  // SIGBUS in a block is the processor's: a word at an odd address on MIPS).
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  // (A jump into a block is no misuse of its bytes: a block holds no code.)
  const bool no_code = in_call && slot < 0 && no_code_at_pc(sig, info, pc_of(context));
  const plugin_heap::Block *b = in_call && !no_code && sig == SIGSEGV && info->si_code > 0
                                    ? plugin_heap::containing(at)
                                    : nullptr;
  if (b) {
    const char *place = kCodeAt;
    if (slot < 0) {
      slot = caller_slot(context, &offset);
      place = slot >= 0 ? kCalledFrom : nullptr;
    }
    if (slot < 0) slot = called_slot();
    if (slot >= 0) {
      const Misuse what = b->is_freed                                  ? Misuse::AfterFree
                          : at >= reinterpret_cast<uintptr_t>(b->data) ? Misuse::PastEnd
                                                                       : Misuse::BeforeStart;
      g_stop = {sig, true, at, slot, offset, nullptr, what, b, place};
      siglongjmp(g_env, 1);
    }
  }
  // A jump to where there is no code while a plug-in's call runs is the
  // plug-in's when it came from a call in the plug-in's own code. One that
  // came from elsewhere stays tapsim's crash: tapsim's own call, or a return
  // through a stack that something overwrote, below which the receiver's
  // frames may be overwritten too, so that going on from them is unsafe.
  if (no_code) {
    slot = slot_at(return_address(context), &offset);
    if (slot >= 0) {
      g_stop = {sig,     true,         pc_of(context), slot,       offset,
                nullptr, Misuse::None, nullptr,        kCalledFrom};
      g_stop.no_code = true;
      siglongjmp(g_env, 1);
    }
  }
  if (slot >= 0) {
    const bool data = (sig == SIGSEGV || sig == SIGBUS) && info->si_code > 0;
    g_stop = {sig,  data,   data ? reinterpret_cast<uintptr_t>(info->si_addr) : 0,
              slot, offset, nullptr};
    g_stop.division_by_zero = division_by_zero(sig, info, pc_of(context));
    siglongjmp(g_env, 1);
  }
  // Not a plug-in's: the receiver's own crash, as if it were not caught here.
  const struct sigaction &old = g_previous[sig];
  if (old.sa_flags & SA_SIGINFO) {
    old.sa_sigaction(sig, info, context);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);
    // A fault comes again as the instruction runs again; a signal sent is
    // sent again, delivered when this handler returns.
    if (info->si_code <= 0) raise(sig);
  }
}

void on_alarm(int, siginfo_t *, void *context) {
  if (!g_depth || g_call != g_call_seen) {
    g_call_seen = g_call;
    g_ticks_seen = 0;
    return;
  }
  if (++g_ticks_seen < g_limit * (1000000 / kTickMicros)) return;
  uintptr_t offset = 0;
  // In the receiver's code or the C library's, on the plug-in's behalf,
  // there is no place to leave from: at a later tick, in the plug-in's own.
  const int slot = slot_at(pc_of(context), &offset);
  if (slot < 0) return;
  g_stop = {0, false, 0, slot, offset, nullptr};
  siglongjmp(g_env, 1);
}

const char *signal_words(int sig, bool division_by_zero) {
  if (division_by_zero)
    return sig == SIGFPE ? "SIGFPE (integer division by zero)"
                         : "SIGTRAP (integer division by zero)";
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGTRAP: return "SIGTRAP (trap)";
    default: return "a signal";
  }
}

// The event as the scenario writes it.
std::string event_words(uint16_t code, uint32_t p1, uint32_t p2) {
  char b[96];
  const char *word = event_word(code);
  switch (code) {
    case EVT_IDLE:
    case EVT_STOP: return word;
    case EVT_KEY: std::snprintf(b, sizeof b, "%s 0x%X", word, p1); break;
    case EVT_SVCSTATUS: std::snprintf(b, sizeof b, "%s 0x%08X", word, p1); break;
    case EVT_TAPCOM_CONTROL: std::snprintf(b, sizeof b, "%s %u", word, p1); break;
    case EVT_TAPCOM:
      std::snprintf(b, sizeof b, "%s (event 0x%04X, block 0x%08X)", word, code, p1);
      break;
    default: std::snprintf(b, sizeof b, "%s 0x%04X 0x%X 0x%X", word, code, p1, p2);
  }
  return b;
}

std::string hex(uintptr_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(v));
  return b;
}

// When a block was got or freed, as the line tells the call it stopped.
std::string moment_words(const plugin_heap::Moment &m) {
  std::string text;
  if (m.guarded)
    text = m.step ? "in " + std::string(m.step) + " "
                  : "in the event " + event_words(m.code, m.p1, m.p2) + " ";
  return text + "at tick " + std::to_string(m.tick);
}

// The block a misuse was of, and whose it was: the plug-in's own, the
// receiver's (lent for one call) or another plug-in's.
std::string block_words(const plugin_heap::Block &b, int slot) {
  std::string whose = b.owner == slot                     ? "its"
                      : b.owner == plugin_heap::kReceiver ? "the receiver's"
                      : b.owner >= 0 && b.owner < kSlots && g_slots[b.owner].used
                          ? std::string(g_slots[b.owner].name) + "'s"
                          : std::string("another plug-in's");
  std::string text = whose + " " + std::to_string(b.size) + "-byte block (from " + b.source + " " +
                     moment_words(b.got);
  if (b.is_freed) text += ", freed " + moment_words(b.freed);
  return text + ")";
}

// What a plug-in did to memory the receiver gave it.
std::string misuse_words(const Stop &s) {
  const plugin_heap::Block *b = s.block;
  const std::string offset =
      b ? "offset " + std::to_string(
                          static_cast<long>(s.data_address - reinterpret_cast<uintptr_t>(b->data)))
        : std::string();
  switch (s.misuse) {
    case Misuse::PastEnd: return "overran a block: " + offset + " of " + block_words(*b, s.slot);
    case Misuse::BeforeStart:
      return "underran a block: " + offset + " of " + block_words(*b, s.slot);
    case Misuse::WrotePastEnd:
      return "overran a block: " + offset + " of " + block_words(*b, s.slot) + " was written";
    case Misuse::WroteBeforeStart:
      return "underran a block: " + offset + " of " + block_words(*b, s.slot) + " was written";
    case Misuse::AfterFree:
      return "used a block after it was freed: " + offset + " of " + block_words(*b, s.slot);
    case Misuse::FreedTwice: return "freed a block twice: " + block_words(*b, s.slot);
    case Misuse::NotHeld:
      if (!b)
        return "freed a block it does not hold: address " + hex8(s.data_address) +
               ", no block the receiver gave";
      return "freed a block it does not hold: " +
             (s.data_address != reinterpret_cast<uintptr_t>(b->data) ? offset + " of "
                                                                     : std::string()) +
             block_words(*b, s.slot);
    case Misuse::None: break;
  }
  return {};
}

// The place of the instruction: its source line when the plug-in carries
// debug information, and always its address in the plug-in file. A return
// address is the place of the call before it.
std::string place(const Slot &slot, uintptr_t offset, bool return_address) {
  const std::string line =
      source_line_in(slot.loaded_from, slot.file, return_address ? offset - 1 : offset);
  return (line.empty() ? "" : line + ", ") + hex(offset) + " of " + slot.file;
}

// One line: whose code, what happened, what the receiver was doing at
// which tick, and where in the plug-in's source and file.
std::string describe(const GuardedCall &c, const Stop &s) {
  const Slot &slot = g_slots[s.slot];
  std::string text = "plug-in " + std::string(slot.name);
  if (s.misuse != Misuse::None) {
    text += " " + misuse_words(s);
  } else if (s.signal) {
    text += " crashed: " + std::string(signal_words(s.signal, s.division_by_zero));
    if (s.no_code)
      text += ", called address " + hex8(s.data_address) + ", where there is no code";
    else if (s.has_data_address)
      text += " at address " + hex8(s.data_address);
  } else if (s.why) {
    text += " does not return: " + std::string(s.why);
  } else {
    text += " did not return within " + std::to_string(g_limit) + " s";
  }
  text +=
      c.step ? ", in " + std::string(c.step) : ", in the event " + event_words(c.code, c.p1, c.p2);
  if (c.plugin && *c.plugin != slot.name) text += " to " + *c.plugin;
  text += " at tick " + std::to_string(c.tick);
  if (s.misuse != Misuse::None && !s.place)
    return text + "; seen as the call returned, no place in " + slot.file + " known";
  const char *how = s.place ? s.place : s.signal ? kCodeAt : s.why ? kCalledFrom : "; stopped at ";
  return text + how + place(slot, s.offset, how == kCalledFrom);
}

void copy(char *to, size_t size, const std::string &from) {
  std::snprintf(to, size, "%s", from.c_str());
}

}  // namespace

void install(unsigned limit_seconds) {
  if (g_installed) return;
  g_installed = true;
  g_limit = limit_seconds;
  sigprocmask(SIG_SETMASK, nullptr, &g_mask);
  g_link_head = find_link_head();
  // A plug-in that overflows its stack still gets its line: the handler runs
  // on a stack of its own (unless a sanitizer has set one up already).
  stack_t old;
  if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE)) {
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (int sig : kFatal) sigaction(sig, &sa, &g_previous[sig]);
  if (!g_limit) return;
  sa.sa_sigaction = on_alarm;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  start_clock();
}

bool under_debugger() {
  const char *env = std::getenv("TAPSIM_DEBUGGER");
  if (env && *env) return true;
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  std::fclose(f);
  return tracer != 0;
}

void add(int slot, const std::string &name, const std::string &loaded_from, const std::string &file,
         const PluginImage &image) {
  if (slot < 0 || slot >= kSlots) return;
  SignalsBlocked blocked;
  Slot &s = g_slots[slot];
  copy(s.name, sizeof s.name, name);
  copy(s.loaded_from, sizeof s.loaded_from, loaded_from);
  copy(s.file, sizeof s.file, file);
  s.nloads = 0;
  for (const auto &seg : image.loads)
    if (s.nloads < kSegments) s.loads[s.nloads++] = seg;
  s.used = 1;
}

bool code_place(uintptr_t address, CodePlace *out) {
  if (!g_link_head) g_link_head = find_link_head();
  uintptr_t offset = 0;
  const int slot = slot_at(address, &offset);
  if (slot < 0) return false;
  *out = {g_slots[slot].loaded_from, g_slots[slot].file, offset};
  return true;
}

void remove(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  SignalsBlocked blocked;
  g_slots[slot].used = 0;
}

const GuardedCall *current() { return g_current; }

namespace {

// The guard bytes of b changed in the call that just returned: told as that
// call's finding, without a place (no instruction was caught at it).
[[gnu::noinline, gnu::cold]] void stop_damaged(const GuardedCall &call,
                                               const plugin_heap::Block &b) {
  const int slot = called_slot();
  g_current = nullptr;
  if (slot < 0) return;
  const char *at = nullptr;
  const Misuse what = plugin_heap::damage(b, false, &at) == plugin_heap::Damage::After
                          ? Misuse::WrotePastEnd
                          : Misuse::WroteBeforeStart;
  const Stop stop{0, true, reinterpret_cast<uintptr_t>(at), slot, 0, nullptr, what, &b, nullptr};
  throw PluginStopped(kStatusPluginCrashed, describe(call, stop), slot, g_slots[slot].name);
}

}  // namespace

void run(const GuardedCall &call, void (*thunk)(void *), void *fn) {
  if (!g_installed || g_depth) return thunk(fn);  // a call inside a guarded one: guarded already
  if (sigsetjmp(g_env, 0)) {
    g_depth = 0;
    g_current = nullptr;
    sigprocmask(SIG_SETMASK, &g_mask, nullptr);
    const Stop stop = g_stop;
    throw PluginStopped(
        stop.signal || stop.misuse != Misuse::None ? kStatusPluginCrashed : kStatusPluginHung,
        describe(call, stop), stop.slot, g_slots[stop.slot].name);
  }
  g_call = g_call + 1;
  g_current = &call;
  g_depth = 1;
  thunk(fn);
  g_depth = 0;
  // What no page showed, the guard bytes show now.
  if (const plugin_heap::Block *b = plugin_heap::first_damaged()) stop_damaged(call, *b);
  g_current = nullptr;
}

void stop_misuse(Misuse what, const plugin_heap::Block *block, const void *address,
                 const void *return_address) {
  uintptr_t offset = 0;
  const int slot =
      g_installed && g_depth ? slot_at(reinterpret_cast<uintptr_t>(return_address), &offset) : -1;
  if (slot < 0) return;
  g_stop = {0,     true,       reinterpret_cast<uintptr_t>(address), slot, offset, nullptr, what,
            block, kCalledFrom};
  siglongjmp(g_env, 1);
}

void stop_call(const char *why, const void *return_address, const void *stack) {
  // read now: the stack of the plug-in's call is gone after the jump
  if (g_installed && g_depth)
    if (const void *caller = caller_of_abort(return_address, stack)) return_address = caller;
  uintptr_t offset = 0;
  const int slot =
      g_installed && g_depth ? slot_at(reinterpret_cast<uintptr_t>(return_address), &offset) : -1;
  if (slot < 0) return;
  g_stop = {0, false, 0, slot, offset, why};
  siglongjmp(g_env, 1);
}

}  // namespace tapsim::plugin_guard
