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

#include "core/plugin_guard.h"
#include "core/temp_dirs.h"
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
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path().string();
}

// A temporary folder, or the end of the run: nothing works without one.
std::string temp_dir_or_exit(const char *tag) {
  std::string error, dir = make_temp_dir(tag, &error);
  if (dir.empty()) {
    std::fprintf(stderr, "tapsim: %s\n", error.c_str());
    std::exit(2);
  }
  return dir;
}

}  // namespace

class Receiver::Context final : public ModelContext {
 public:
  explicit Context(Receiver &rx) : rx_(rx) {}
  Plugin *current_plugin() const override { return rx_.current_plugin(); }
  bool in_plugin_code() const override { return rx_.in_plugin_code(); }
  uint32_t tick() const override { return rx_.tick(); }
  void set_tick(uint32_t t) override { rx_.set_tick(t); }
  int64_t clock_seconds() const override { return rx_.clock_seconds(); }
  uint32_t &sleeps() override { return rx_.sleeps_in_delivery_; }
  const std::string &disk_dir() const override { return rx_.disk_dir(); }
  const std::string &work_dir() const override { return rx_.work_dir(); }
  std::optional<std::string> resolve(const std::string &tap_path,
                                     const std::string &cwd) const override {
    return rx_.resolve(tap_path, cwd);
  }
  std::optional<std::string> host_path(const std::string &tap_path) const override {
    return rx_.host_path(tap_path);
  }
  uint64_t disk_size() const override { return rx_.disk_size(); }
  uint64_t disk_used() const override { return rx_.disk_used(); }
  bool should_fail(FaultKind k) override { return rx_.should_fail(k); }
  FirmwareState &firmware() override { return rx_.fw_; }
  HostFiles &host() override { return rx_.host_; }
  void violation(const std::string &text) override { rx_.violation(text); }
  bool watched() const override { return rx_.watched(); }
  void publish(const EventBody &e) override { rx_.publish_body(e); }
  void stop_plugin(const char *why, const void *return_address) override {
    plugin_guard::stop_call(why, return_address);
  }

 private:
  Receiver &rx_;
};

Receiver::Receiver() : Receiver(Options{}) {}

Receiver::Receiver(Options options) : options_(std::move(options)) {
  if (g_receiver_alive) {
    std::fprintf(stderr, "tapsim: only one receiver per process\n");
    std::exit(2);
  }
  g_receiver_alive = true;
  bin_dir_ = options_.bin_dir.empty() ? self_dir() : options_.bin_dir;
  work_dir_ = temp_dir_or_exit("work");
  disk_.open(options_.disk_dir.empty() ? temp_dir_or_exit("disk") : options_.disk_dir,
             options_.disk_dir.empty());
  const std::string clock = Defaults::clock;
  set_clock(clock.substr(0, 10), clock.substr(11));
  fw_.pts = {0};
  fw_.channel_info[{fw_.channel_type, fw_.channel_num}] = Defaults::channel_flags;
  context_ = std::make_unique<Context>(*this);
  model_ = make_firmware_model(*context_);
  fw_objects_ = model_->load_symbols(bin_dir_);
  std::memset(fw_objects_.task_table, 0, TAP_MAX * TAP_ROW_SIZE);
  current_task() = kNoRow;
  *fw_objects_.svc_status = 0;
  *fw_objects_.selected_cam = 0;

  // libtap's soname names the firmware's path; loading it first by its file
  // lets every plug-in's need of that name be met by this copy.
  for (const char *shim : {"libtap.so", "libdl.so.0", "libc.so.0"}) {
    std::string p = bin_dir_ + "/" + shim;
    void *h = model_->open_library(p.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
      std::fprintf(stderr, "tapsim: cannot load %s: %s\n", p.c_str(), dlerror());
      std::exit(2);
    }
    if (std::strcmp(shim, "libtap.so") == 0) libtap_ = h;
  }
  model_->install_routines(libtap_);
}

void Receiver::shutdown() {
  for (int r = 0; r < TAP_MAX; ++r)
    if (plugins_[r]) end_plugin(r, "receiver shut down");
}

Receiver::~Receiver() {
  shutdown();
  model_->unload_symbols();
  model_.reset();
  remove_temp_dir(work_dir_);
  if (disk_.temporary()) remove_temp_dir(disk_.dir());
  g_receiver_alive = false;
}

void Receiver::subscribe(Subscriber *s) { subscribers_.push_back(s); }

void Receiver::unsubscribe(Subscriber *s) {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it)
    if (*it == s) {
      subscribers_.erase(it);
      return;
    }
}

void Receiver::publish_body(const EventBody &body) {
  const Event ev{tick_, clock_, body};
  recorder_.on(ev);
  for (Subscriber *s : subscribers_) s->on(ev);
}

void Receiver::violation(const std::string &text) { publish(event::Violation{text}); }

// ---- clock ----

void Receiver::set_tick(uint32_t t) {
  tick_ = t;
  publish(event::TickSet{t});
}

void Receiver::wait(uint32_t n) {
  publish(event::Waited{n});
  tick_ += n;
}

bool Receiver::set_clock(const std::string &date, const std::string &time) {
  int64_t t;
  if (!parse_clock(date, time, &t)) return false;
  clock_ = Clock{t, tick_};
  publish(event::ClockSet{t});
  return true;
}

int64_t Receiver::clock_seconds() const { return clock_.at(tick_); }

std::string Receiver::clock_text() const { return tapsim::clock_text(clock_seconds()); }

// ---- firmware settings ----

void Receiver::set_channel(int type, int num, std::optional<uint16_t> flags) {
  fw_.channel_type = type;
  fw_.channel_num = num;
  fw_.channel_info[{type, num}] = flags;
  publish(event::ChannelSet{type, num, flags});
}

void Receiver::set_signal(int v) {
  fw_.signal = v;
  publish(event::SignalSet{v});
}

void Receiver::set_state(uint32_t state, uint32_t sub) {
  fw_.state = state;
  fw_.substate = sub;
  publish(event::StateSet{state, sub});
}

void Receiver::set_playback(Playback p) {
  fw_.playback = p;
  publish(event::PlaybackSet{p});
}

void Receiver::set_svcstatus(uint32_t w) {
  *fw_objects_.svc_status = w;
  publish(event::SvcStatusSet{w});
}

void Receiver::set_selectedcam(int8_t v) {
  *fw_objects_.selected_cam = v;
  publish(event::SelectedCamSet{v});
}

void Receiver::set_pts(const std::set<int> &present) { fw_.pts = present; }

bool Receiver::is_firmware_symbol(const std::string &name) {
#define FW_SYMBOL_IS(sym, kind) name == #sym ||
  return FIRMWARE_SYMBOL_LIST(FW_SYMBOL_IS) false;
#undef FW_SYMBOL_IS
}

bool Receiver::hide_symbol(const std::string &name) {
  if (loaded_once_ || !is_firmware_symbol(name)) return false;
  hidden_.insert(name);
  return true;
}

// ---- disk ----

bool Receiver::write_file(const std::string &tap_path, const std::string &bytes) {
  if (!disk_.write_file(tap_path, bytes)) return false;
  publish(event::DiskWritten{tap_path, bytes});
  return true;
}

// ---- observation ----

void Receiver::clear_records() {
  recorder_.clear();
  // the terminals stay open in the plug-ins, appending
  for (auto &t : host_.pts_files)
    if (truncate(t.second.c_str(), 0) != 0)
      std::fprintf(stderr, "tapsim: cannot clear %s: %s\n", t.second.c_str(), std::strerror(errno));
}

std::string Receiver::pts_output(int n) const {
  auto it = host_.pts_files.find(n);
  if (it == host_.pts_files.end()) return {};
  std::ifstream f(it->second, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Receiver::should_fail(FaultKind k) {
  if (!faults_.next_fails(k)) return false;
  publish(event::FaultInjected{k, faults_.calls(k)});
  return true;
}

}  // namespace tapsim
