#include "core/receiver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/delivery.h"
#include "core/plugin_guard.h"
#include "core/plugin_heap.h"
#include "core/task_table.h"
#include "core/temp_dirs.h"
#include "model/firmware_model.h"
#include "model/plugin.h"
#include "observe/calendar.h"
#include "platform/firmware.h"
#include "platform/firmware_dat.h"
#include "platform/tapcom.h"

namespace fs = std::filesystem;

namespace tapsim {

namespace {
// The firmware objects and libtap's pointers are one set per process.
bool g_receiver_alive = false;

std::string self_dir() {
  char buf[4096];
  // readlink writes no terminating zero; the byte held back keeps buf[n] inside the array even
  // when the path fills the rest.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path().string();
}

// A temporary folder: nothing works without one.
std::string temp_dir(const char *tag) {
  std::string error, dir = make_temp_dir(tag, &error);
  if (dir.empty()) throw ReceiverError(error);
  return dir;
}

}  // namespace

struct Receiver::Parts {
  FirmwareState fw;
  HostFiles host;
  std::unique_ptr<Context> context;
  std::unique_ptr<FirmwareModel> model;
  FirmwareObjects objects;
  void *libtap = nullptr;
  // Made once the model has given the firmware objects they live in.
  std::unique_ptr<TaskTable> rows;
  std::unique_ptr<Delivery> delivery;
};

class Receiver::Context final : public ModelContext {
 public:
  explicit Context(Receiver &rx) : rx_(rx) {}
  Plugin *current_plugin() const override { return rx_.parts_->delivery->current_plugin(); }
  bool in_plugin_code() const override { return rx_.parts_->delivery->in_plugin_code(); }
  uint32_t tick() const override { return rx_.time_.tick(); }
  void set_tick(uint32_t t) override { rx_.set_tick(t); }
  int64_t clock_seconds() const override { return rx_.time_.seconds(); }
  uint32_t &sleeps() override { return rx_.parts_->delivery->sleeps(); }
  const std::string &disk_dir() const override { return rx_.disk_.dir(); }
  const std::string &work_dir() const override { return rx_.work_dir_; }
  std::optional<std::string> resolve(const std::string &tap_path,
                                     const std::string &cwd) const override {
    return Disk::resolve(tap_path, cwd);
  }
  std::optional<std::string> host_path(const std::string &tap_path) const override {
    return rx_.disk_.host_path(tap_path);
  }
  uint64_t disk_size() const override { return rx_.disk_.size(); }
  uint64_t disk_used() const override { return rx_.disk_.used(); }
  bool should_fail(FaultKind k) override {
    if (!rx_.faults_.next_fails(k)) return false;
    rx_.events_.publish(event::FaultInjected{k, rx_.faults_.calls(k)});
    return true;
  }
  FirmwareState &firmware() override { return rx_.parts_->fw; }
  HostFiles &host() override { return rx_.parts_->host; }
  void violation(const std::string &plugin, const std::string &text) override {
    rx_.events_.violation(plugin, text);
  }
  bool watched() const override { return rx_.events_.watched(); }
  void publish(const EventBody &e) override { rx_.events_.publish_body(e); }
  void stop_plugin(const char *why, const void *return_address, const void *stack) override {
    plugin_guard::stop_call(why, return_address, stack);
  }
  void *allocate_block(size_t size) override {
    const Plugin *p = current_plugin();
    return p ? plugin_heap::allocate(size, kBlockAlign, p->row, "TAP_MemAlloc", now()) : nullptr;
  }
  std::optional<size_t> held_block(const void *block) const override {
    const Plugin *p = current_plugin();
    const plugin_heap::Block *b = plugin_heap::live(block);
    if (!p || !b || b->owner != p->row) return std::nullopt;
    return b->size;
  }
  void free_block(void *block, const void *return_address) override {
    const Plugin *p = current_plugin();
    const int row = p ? p->row : plugin_heap::kReceiver - 1;
    const plugin_heap::Block *b = plugin_heap::live(block);
    const char *at = static_cast<const char *>(block);
    Misuse what;
    if (b && b->owner == row) {
      const plugin_heap::Damage d = plugin_heap::damage(*b, true, &at);
      if (d == plugin_heap::Damage::None) return plugin_heap::release(*b, now());
      what = d == plugin_heap::Damage::After ? Misuse::WrotePastEnd : Misuse::WroteBeforeStart;
    } else if (const plugin_heap::Block *f = plugin_heap::freed(block); f && f->owner == row) {
      b = f;
      what = Misuse::FreedTwice;
    } else {
      // the middle of a block, or one freed: the block it lies in
      if (!b) b = plugin_heap::containing(reinterpret_cast<uintptr_t>(block));
      what = Misuse::NotHeld;
    }
    plugin_guard::stop_misuse(what, b, at, return_address);
    // No plug-in call to stop (a test drives the routine itself).
    const std::string who = p ? p->name : "a caller outside every plug-in";
    if (what == Misuse::NotHeld) {
      violation(who, who + " called TAP_MemFree with a block that it does not hold");
    } else if (what == Misuse::FreedTwice) {
      violation(who, who + " called TAP_MemFree with a block that it freed already");
    } else {
      violation(who, who + " wrote over the guard bytes of a block that it frees");
      plugin_heap::release(*b, now());
    }
  }

 private:
  // A plug-in's blocks as the box's allocator aligns them: for any type.
  static constexpr size_t kBlockAlign = 8;
  plugin_heap::Moment now() const { return plugin_heap::moment(plugin_guard::current(), tick()); }
  Receiver &rx_;
};

Receiver::Receiver() : Receiver(Options{}) {}

Receiver::OnlyOne::OnlyOne() {
  if (g_receiver_alive) throw ReceiverError("only one receiver per process");
  g_receiver_alive = true;
}
Receiver::OnlyOne::~OnlyOne() { g_receiver_alive = false; }

Receiver::Receiver(Options options)
    : options_(std::move(options)), parts_(std::make_unique<Parts>()) {
  try {
    start();
  } catch (const std::runtime_error &e) {
    // what did start is let go, as at the end of a run
    release();
    throw ReceiverError(e.what());
  }
}

void Receiver::start() {
  bin_dir_ = options_.bin_dir.empty() ? self_dir() : options_.bin_dir;
  work_dir_ = temp_dir("work");
  disk_.open(options_.disk_dir.empty() ? temp_dir("disk") : options_.disk_dir,
             options_.disk_dir.empty());
  const std::string clock = Defaults::clock;
  set_clock(clock.substr(0, 10), clock.substr(11));
  parts_->fw.pts = {0};
  parts_->fw.channel_info[{parts_->fw.channel_type, parts_->fw.channel_num}] =
      Defaults::channel_flags;
  parts_->context = std::make_unique<Context>(*this);
  parts_->model = make_firmware_model(*parts_->context);
  parts_->objects = parts_->model->load_symbols(bin_dir_);
  parts_->rows = std::make_unique<TaskTable>(*parts_->model, parts_->objects, events_, time_, disk_,
                                             parts_->host, bin_dir_, work_dir_);
  parts_->delivery =
      std::make_unique<Delivery>(*parts_->rows, events_, time_, *parts_->objects.current_task);
  *parts_->objects.svc_status = 0;
  *parts_->objects.selected_cam = 0;

  // libtap's soname names the firmware's path; loading it first by its file
  // lets every plug-in's need of that name be met by this copy.
  for (const char *shim : {"libtap.so", "libdl.so.0", "libc.so.0"}) {
    std::string p = bin_dir_ + "/" + shim;
    void *h = parts_->model->open_library(p.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) throw ReceiverError("cannot load " + p + ": " + dlerror());
    if (std::strcmp(shim, "libtap.so") == 0) parts_->libtap = h;
  }
  parts_->model->install_routines(parts_->libtap);
}

void Receiver::shutdown() {
  for (int r = 0; r < TAP_MAX; ++r) parts_->rows->end(r, "receiver shut down");
}

Receiver::~Receiver() { release(); }

// The end of a receiver, or of one that could not start: whatever of it is there.
void Receiver::release() {
  if (parts_->rows) shutdown();
  plugin_heap::clear();
  if (parts_->model) parts_->model->unload_symbols();
  parts_->model.reset();
  if (!work_dir_.empty()) remove_temp_dir(work_dir_);
  if (disk_.temporary()) remove_temp_dir(disk_.dir());
}

// ---- clock ----

void Receiver::set_tick(uint32_t t) {
  time_.set_tick(t);
  events_.publish(event::TickSet{t});
}

// Published before the time moves, so subscribers hear of the wait at the tick where it starts.
void Receiver::wait(uint32_t n) {
  events_.publish(event::Waited{n});
  time_.advance(n);
}

// A date or time that is refused publishes nothing.
bool Receiver::set_clock(const std::string &date, const std::string &time) {
  if (!time_.set_clock(date, time)) return false;
  events_.publish(event::ClockSet{time_.clock().base});
  return true;
}

// ---- firmware settings ----

void Receiver::set_channel(int type, int num, std::optional<uint16_t> flags) {
  parts_->fw.channel_type = type;
  parts_->fw.channel_num = num;
  parts_->fw.channel_info[{type, num}] = flags;
  events_.publish(event::ChannelSet{type, num, flags});
}

void Receiver::set_state(uint32_t state, uint32_t sub) {
  parts_->fw.state = state;
  parts_->fw.substate = sub;
  events_.publish(event::StateSet{state, sub});
}

void Receiver::set_playback(Playback p) {
  parts_->fw.playback = p;
  events_.publish(event::PlaybackSet{p});
}

void Receiver::set(Setting s, int64_t v) {
  switch (s) {
#define TAPSIM_SET_STATE(name, type, ...)       \
  case Setting::name:                           \
    v = parts_->fw.name = static_cast<type>(v); \
    break;
#define TAPSIM_SET_OBJECT(name, object, type, ...) \
  case Setting::name: v = *parts_->objects.object = static_cast<type>(v); break;
    RECEIVER_SETTING_LIST(TAPSIM_SET_STATE, TAPSIM_SET_OBJECT)
#undef TAPSIM_SET_STATE
#undef TAPSIM_SET_OBJECT
    case Setting::Count: return;
  }
  events_.publish(event::SettingSet{s, v});
}

const FirmwareState &Receiver::firmware() const { return parts_->fw; }
void Receiver::set_pts(const std::set<int> &present) { parts_->fw.pts = present; }
void Receiver::set_firmware_unavailable(bool v) { parts_->fw.firmware_unavailable = v; }

bool Receiver::hide_symbol(const std::string &name) {
  return is_firmware_symbol(name) && parts_->rows->hide_symbol(name);
}

bool Receiver::is_firmware_symbol(const std::string &name) {
// Each symbol adds a comparison ending in ||, as in name == "a" || name == "b" ||, and the false
// after the list closes the chain.
#define FW_SYMBOL_IS(sym, kind) name == #sym ||
  return FIRMWARE_SYMBOL_LIST(FW_SYMBOL_IS) false;
#undef FW_SYMBOL_IS
}

// ---- plug-ins ----

int Receiver::load(const std::string &name_or_path, std::string *error, const std::string &as) {
  int (*main)() = nullptr;
  const int row = parts_->rows->load(name_or_path, error, &main, as);
  if (row >= 0) parts_->delivery->start(row, main);
  return row;
}

bool Receiver::unload(const std::string &name) {
  int r = parts_->rows->row_of(name);
  if (r < 0) return false;
  parts_->rows->end(r, "unloaded");
  return true;
}

int Receiver::row_of(const std::string &name) const { return parts_->rows->row_of(name); }
TaskTable &Receiver::rows() { return *parts_->rows; }
const TaskTable &Receiver::rows() const { return *parts_->rows; }

void Receiver::stopped(const PluginStopped &e) {
  const bool crashed = e.status() == kStatusPluginCrashed;
  events_.publish(event::Stopped{e.plugin(), crashed, e.what()});
  // a plug-in stopped in its loading has no row yet
  if (e.row() >= 0 && e.row() < TAP_MAX)
    parts_->rows->end(e.row(), crashed ? "it crashed" : "it hung");
}

// ---- events ----

uint32_t Receiver::event(uint16_t code, uint32_t p1, uint32_t p2) {
  return parts_->delivery->event(code, p1, p2);
}
uint32_t Receiver::deliver(int row, uint16_t code, uint32_t p1, uint32_t p2) {
  return parts_->delivery->deliver(row, code, p1, p2);
}
void Receiver::run(uint32_t n) { parts_->delivery->run(n); }
uint32_t Receiver::key(const std::string &name, uint32_t code) {
  return parts_->delivery->key(name, code);
}
bool Receiver::last_result_valid() const { return parts_->delivery->last_result_valid(); }
uint32_t Receiver::last_result() const { return parts_->delivery->last_result(); }
void Receiver::as_plugin(int row, const std::function<void()> &fn) {
  parts_->delivery->as_plugin(row, fn);
}
TapcomAnswer Receiver::tapcom(uint32_t server, uint32_t service, uint32_t p1, uint32_t p2,
                              uint32_t caller, uint32_t version) {
  return parts_->delivery->tapcom(server, service, p1, p2, caller, version);
}

// ---- what the plug-ins hold ----

Receiver::MemoryUse Receiver::memory_of(const std::string &name) const {
  MemoryUse m;
  const Plugin *p = parts_->rows->plugin(parts_->rows->row_of(name));
  if (!p) {
    // an ended plug-in holds what it held when it ended: the receiver took it back
    if (const Leak *l = recorder().left_at_end(without_tap_suffix(name))) m = {l->blocks, l->bytes};
    return m;
  }
  const plugin_heap::Held held = plugin_heap::held_by(p->row);
  m.blocks = held.blocks;
  m.bytes = held.bytes;
  return m;
}

size_t Receiver::open_files_of(const std::string &name) const {
  const Plugin *p = parts_->rows->plugin(parts_->rows->row_of(name));
  return p ? p->files.size() : 0;
}

int Receiver::open_descriptors() const { return static_cast<int>(parts_->host.plugin_fds.size()); }
int Receiver::firmware_handles() const { return parts_->rows->firmware_handles(); }
uint64_t Receiver::plugin_bytes_read() const { return parts_->host.bytes_read; }
uint64_t Receiver::plugin_syscalls() const { return parts_->host.syscalls; }

// ---- disk ----

bool Receiver::write_file(const std::string &tap_path, const std::string &bytes) {
  if (!disk_.write_file(tap_path, bytes)) return false;
  events_.publish(event::DiskWritten{tap_path, bytes});
  return true;
}

// ---- observation ----

void Receiver::clear_records() {
  events_.recorder().clear();
  // the terminals stay open in the plug-ins, appending
  for (auto &t : parts_->host.pts_files)
    if (truncate(t.second.c_str(), 0) != 0)
      std::fprintf(stderr, "tapsim: cannot clear %s: %s\n", t.second.c_str(), std::strerror(errno));
}

std::string Receiver::pts_output(int n) const {
  auto it = parts_->host.pts_files.find(n);
  if (it == parts_->host.pts_files.end()) return {};
  std::ifstream f(it->second, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace tapsim
