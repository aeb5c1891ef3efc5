#include "receiver/core/receiver.h"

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

#include "platform/firmware_dat.h"
#include "platform/tapcom.h"
#include "receiver/core/plugin.h"
#include "receiver/core/plugin_file.h"
#include "receiver/core/plugin_guard.h"
#include "receiver/core/temp_dirs.h"
#include "receiver/firmware/model.h"

namespace fs = std::filesystem;

namespace tapsim {

namespace {
Receiver *g_current = nullptr;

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

// Compared piece by piece in buffers of its own: a plug-in file read whole
// into the heap would take the address range that the plug-in unloaded just
// before leaves free, and a fuzzer that keeps the plug-in's coverage
// counters there would write into that heap block.
bool same_content(const std::string &a, const std::string &b) {
  std::error_code ea, eb;
  const auto na = fs::file_size(a, ea), nb = fs::file_size(b, eb);
  if (ea || eb || na != nb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char pa[4096], pb[4096];
  while (fa && fb) {
    fa.read(pa, sizeof pa);
    fb.read(pb, sizeof pb);
    if (fa.gcount() != fb.gcount() || std::memcmp(pa, pb, static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The words of a row or record that the plug-ins have no business reading
// hold these: not 0, so that a wrong offset does not read a harmless
// "nothing", and below the first page, so that one taken for an address
// faults at once. Each word's value tells its offset.
void fill_decoys(uint32_t *words, size_t bytes) {
  for (size_t i = 0; i < bytes / 4; ++i) words[i] = 0xB00u + static_cast<uint32_t>(i) * 4;
}

}  // namespace

void Plugin::set_cwd(const std::string &tap_dir) {
  cwd = tap_dir;
  std::snprintf(cwd_abs, sizeof cwd_abs, "%s%s", TAP_MOUNT_POINT, tap_dir.c_str());
}

Receiver::Receiver() : Receiver(Options{}) {}

Receiver::Receiver(Options options) : options_(std::move(options)) {
  if (g_current) {
    std::fprintf(stderr, "tapsim: only one receiver per process\n");
    std::exit(2);
  }
  g_current = this;
  bin_dir_ = options_.bin_dir.empty() ? self_dir() : options_.bin_dir;
  work_dir_ = temp_dir_or_exit("work");
  if (options_.disk_dir.empty()) {
    disk_dir_ = temp_dir_or_exit("disk");
    remove_disk_ = true;
  }
  bool fresh = remove_disk_;
  if (!remove_disk_) {
    disk_dir_ = options_.disk_dir;
    std::error_code ec;
    fresh = !fs::exists(disk_dir_, ec);
    fs::create_directories(disk_dir_, ec);
  }
  disk_dir_ = fs::absolute(disk_dir_).lexically_normal().string();
  if (disk_dir_.size() > 1 && disk_dir_.back() == '/') disk_dir_.pop_back();
  // A disk that exists already is used as it is.
  if (fresh) {
    make_dir("/ProgramFiles");
    make_dir("/ProgramFiles/Settings");
  }
  set_clock("2024-01-01", "00:00:00");
  fw_.pts = {0};
  fw_.channel_info[{fw_.channel_type, fw_.channel_num}] = Defaults::channel_flags;
  load_firmware_symbols(bin_dir_);
  std::memset(_tapTask, 0, 16 * TAP_ROW_SIZE);
  _curTapTask = kNoRow;
  _svcStatus = 0;
  _currentSelectedCam = 0;

  // libtap's soname names the firmware's path; loading it first by its file
  // lets every plug-in's need of that name be met by this copy.
  for (const char *shim : {"libtap.so", "libdl.so.0", "libc.so.0"}) {
    std::string p = bin_dir_ + "/" + shim;
    void *h = real_dlopen(p.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
      std::fprintf(stderr, "tapsim: cannot load %s: %s\n", p.c_str(), dlerror());
      std::exit(2);
    }
    if (std::strcmp(shim, "libtap.so") == 0) libtap_ = h;
  }
  install_firmware_routines();
}

void Receiver::shutdown() {
  for (int r = 0; r < 16; ++r)
    if (plugins_[r]) end_plugin(r, "receiver shut down");
}

Receiver::~Receiver() {
  shutdown();
  unload_firmware_symbols();
  remove_temp_dir(work_dir_);
  if (remove_disk_) remove_temp_dir(disk_dir_);
  g_current = nullptr;
}

Receiver *Receiver::current() { return g_current; }

void Receiver::subscribe(Subscriber *s) { subscribers_.push_back(s); }

void Receiver::unsubscribe(Subscriber *s) {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it)
    if (*it == s) {
      subscribers_.erase(it);
      return;
    }
}

void Receiver::violation(const std::string &text) {
  records_.violations.push_back({tick_, text});
  publish(event::Violation{text});
}

// ---- clock ----

void Receiver::set_tick(uint32_t t) {
  tick_ = t;
  publish(event::TickSet{t});
}

void Receiver::wait(uint32_t n) {
  publish(event::Waited{n});
  tick_ += n;
}

bool parse_clock(const std::string &date, const std::string &time, int64_t *seconds) {
  int y, mo, d, h, mi, s;
  char tail;
  if (date.size() != 10 || time.size() != 8) return false;
  if (std::sscanf(date.c_str(), "%d-%d-%d%c", &y, &mo, &d, &tail) != 3) return false;
  if (std::sscanf(time.c_str(), "%d:%d:%d%c", &h, &mi, &s, &tail) != 3) return false;
  if (y < 1858 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59)
    return false;
  // a day the month does not have (2024-02-30) is no date, not 2024-03-01
  int cy, cm, cd, weekday;
  date_from_mjd(mjd_from_date(y, mo, d), &cy, &cm, &cd, &weekday);
  if (cy != y || cm != mo || cd != d) return false;
  int64_t days = mjd_from_date(y, mo, d) - 40587;
  if (seconds) *seconds = days * 86400 + h * 3600 + mi * 60 + s;
  return true;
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
  _svcStatus = w;
  publish(event::SvcStatusSet{w});
}

void Receiver::set_selectedcam(int8_t v) {
  _currentSelectedCam = v;
  publish(event::SelectedCamSet{v});
}

void Receiver::set_pts(const std::set<int> &present) { fw_.pts = present; }

bool Receiver::hide_symbol(const std::string &name) {
  if (loaded_once_ || !is_firmware_symbol(name)) return false;
  hidden_.insert(name);
  return true;
}

// ---- disk ----

std::optional<std::string> Receiver::resolve(const std::string &tap_path,
                                             const std::string &cwd) const {
  // Built in place, one component after the other: every file routine of the
  // plug-ins comes through here.
  std::string out;  // "" is the root
  auto push = [&](std::string_view p) -> bool {
    while (true) {
      const size_t j = p.find('/');
      const std::string_view c = p.substr(0, j);
      if (c == "..") {
        if (out.empty()) return false;  // would leave the disk
        out.erase(out.rfind('/'));
      } else if (!c.empty() && c != ".") {
        out += '/';
        out += c;
      }
      if (j == std::string_view::npos) return true;
      p.remove_prefix(j + 1);
    }
  };
  if (tap_path.empty() || tap_path[0] != '/')
    if (!push(cwd)) return std::nullopt;
  if (!push(tap_path)) return std::nullopt;
  return out;
}

std::optional<std::string> Receiver::host_path(const std::string &tap_path) const {
  auto r = resolve(tap_path, "");
  if (!r) return std::nullopt;
  return disk_dir_ + *r;
}

bool Receiver::write_file(const std::string &tap_path, const std::string &bytes) {
  auto h = host_path(tap_path);
  if (!h || *h == disk_dir_) return false;
  // The fuzz targets write a file for every input: a folder that is there is
  // not made again.
  const std::string parent = h->substr(0, h->rfind('/'));
  struct stat st;
  if (stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  FILE *f = std::fopen(h->c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) return false;
  publish(event::DiskWritten{tap_path, bytes});
  return true;
}

bool Receiver::make_dir(const std::string &tap_path) {
  auto h = host_path(tap_path);
  if (!h) return false;
  std::error_code ec;
  fs::create_directories(*h, ec);
  return fs::is_directory(*h, ec);
}

bool Receiver::remove_path(const std::string &tap_path) {
  auto h = host_path(tap_path);
  if (!h || *h == disk_dir_) return false;
  std::error_code ec;
  return fs::remove_all(*h, ec) > 0;
}

std::optional<std::string> Receiver::read_file(const std::string &tap_path) const {
  auto h = host_path(tap_path);
  std::error_code ec;
  if (!h || !fs::is_regular_file(*h, ec)) return std::nullopt;
  std::ifstream f(*h, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

uint64_t Receiver::disk_used() const {
  uint64_t used = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(disk_dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat64 st;
    if (lstat64(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      used += static_cast<uint64_t>(st.st_size);
  }
  return used;
}

bool Receiver::extend_file(const std::string &tap_path, uint64_t bytes) {
  auto h = host_path(tap_path);
  if (!h || *h == disk_dir_) return false;
  std::error_code ec;
  fs::create_directories(fs::path(*h).parent_path(), ec);
  const int fd = ::open64(h->c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate64(fd, static_cast<off64_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

std::optional<uint64_t> Receiver::file_size(const std::string &tap_path) const {
  auto h = host_path(tap_path);
  struct stat64 st;
  if (!h || stat64(h->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string Receiver::firmware_dat(const std::vector<std::pair<uint16_t, int32_t>> &records) {
  std::string out(FWDAT_HEADER_SIZE + records.size() * FWDAT_RECORD_SIZE, '\0');
  auto put = [&](size_t off, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[off + i] = static_cast<char>(v >> (8 * i));
  };
  put(FWDAT_HEADER_SIGNATURE, FWDAT_SIGNATURE, 4);
  put(FWDAT_HEADER_COUNT, static_cast<uint32_t>(records.size()), 4);
  for (size_t i = 0; i < records.size(); ++i) {
    size_t r = FWDAT_HEADER_SIZE + i * FWDAT_RECORD_SIZE;
    put(r + FWDAT_RECORD_SYSID, records[i].first, 2);
    put(r + FWDAT_RECORD_REMOTE_TYPE, static_cast<uint32_t>(records[i].second), 4);
  }
  return out;
}

// ---- plug-ins ----

int Receiver::plugin_count() const {
  int n = 0;
  for (auto &p : plugins_) n += p != nullptr;
  return n;
}

int Receiver::row_of(const std::string &name) const {
  std::string n = name;
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tap") == 0) n.resize(n.size() - 4);
  for (int r = 0; r < 16; ++r)
    if (plugins_[r] && plugins_[r]->name == n) return r;
  return -1;
}

bool Receiver::loaded(const std::string &name) const { return row_of(name) >= 0; }

std::string Receiver::name_of_row(int row) const {
  return row >= 0 && row < 16 && plugins_[row] ? plugins_[row]->name : std::string();
}

uint32_t Receiver::tap_id_of_row(int row) const {
  return row >= 0 && row < 16 && plugins_[row] ? plugins_[row]->tap_id : 0;
}

void *Receiver::plugin_symbol(int row, const char *symbol) const {
  if (row < 0 || row >= 16 || !plugins_[row]) return nullptr;
  return real_dlsym(plugins_[row]->handle, symbol);
}

uint32_t *Receiver::task_row(int row) { return &_tapTask[row * 11]; }

Plugin *Receiver::current_plugin() const {
  uint32_t r = _curTapTask;
  return r < 16 ? plugins_[r].get() : nullptr;
}

int Receiver::load(const std::string &name_or_path, std::string *error) {
  auto fail = [&](const std::string &msg) {
    if (error) *error = msg;
    return -1;
  };
  std::error_code ec;
  std::string src;
  bool is_path = name_or_path.find('/') != std::string::npos;
  if (is_path) {
    src = name_or_path;
  } else {
    src = bin_dir_ + "/" + name_or_path;
    if (src.size() < 4 || src.compare(src.size() - 4, 4, ".tap") != 0) src += ".tap";
    // not one of the built plug-ins: a file of that name in the current folder
    if (!fs::is_regular_file(src, ec))
      for (const std::string &here : {name_or_path, fs::path(src).filename().string()})
        if (fs::is_regular_file(here, ec)) {
          src = here;
          break;
        }
  }
  if (!fs::is_regular_file(src, ec)) return fail("plug-in file not found: " + src);
  PluginImage image;
  if (std::string bad = check_plugin_file(src, &image); !bad.empty())
    return fail("cannot load " + src + ": " + bad);
  std::string name = fs::path(src).filename().string();
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tap") == 0)
    name.resize(name.size() - 4);

  int row = -1;
  for (int r = 0; r < 16; ++r)
    if (!plugins_[r]) {
      row = r;
      break;
    }
  if (row < 0) return fail("the task table is full (16 plug-ins): cannot load " + name);

  std::string tap_path = "/ProgramFiles/" + name + ".tap";
  std::string disk_file = *host_path(tap_path);
  fs::create_directories(fs::path(disk_file).parent_path(), ec);
  bool copied = false;
  const bool there = fs::exists(disk_file, ec);
  // A disk kept with --disk holds the copy of an earlier build: the build
  // made since is the one the developer means to run. A file newer than the
  // build was put there on purpose (by the scenario, by hand) and is kept.
  const bool same = there && same_content(src, disk_file);
  const bool older =
      there && !same && fs::last_write_time(disk_file, ec) < fs::last_write_time(src, ec);
  if (!there || older) {
    fs::copy_file(src, disk_file, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + src + " to the disk: " + ec.message());
    copied = !there;
    if (older)
      std::fprintf(stderr, "tapsim: the disk's %s (%s) was an older copy of %s: replaced\n",
                   tap_path.c_str(), disk_file.c_str(), src.c_str());
  } else if (!same) {
    std::fprintf(stderr,
                 "tapsim: warning: the disk's %s (%s) differs from %s and is newer; the disk's "
                 "copy is loaded (remove it to load the other)\n",
                 tap_path.c_str(), disk_file.c_str(), src.c_str());
  }
  // a load that fails leaves the disk as it found it
  auto refuse = [&](const std::string &msg) {
    if (copied) fs::remove(disk_file, ec);
    return fail(msg);
  };
  // The firmware gives every load a code image of its own; the host loader
  // would share one for the same file, so a second load runs from a copy.
  std::string load_from = disk_file;
  for (auto &p : plugins_)
    if (p && p->loaded_from == disk_file) {
      load_from = work_dir_ + "/row" + std::to_string(row) + "-" + name + ".tap";
      fs::copy_file(disk_file, load_from, fs::copy_options::overwrite_existing, ec);
      break;
    }
  // the disk's own copy is not the file that was named
  const std::string shown = !there || same || older ? src : disk_file;
  if (std::string bad = check_plugin_file(load_from, &image); !bad.empty())
    return refuse("cannot load " + shown + ": " + bad);
  plugin_guard::add(row, name, load_from, shown, image);
  // The plug-in's own code runs from here on: its initialisation in dlopen,
  // __TAP_Init_, TAP_Main. What stops it before it has its row leaves no
  // trace of it in the receiver.
  auto guarded = [&](const char *step, auto fn) {
    try {
      return plugin_guard::call(GuardedCall{step, 0, 0, 0, tick_, &name}, fn);
    } catch (const PluginStopped &) {
      if (!plugins_[row]) plugin_guard::remove(row);
      throw;
    }
  };
  void *h =
      guarded("dlopen", [&] { return real_dlopen(load_from.c_str(), RTLD_NOW | RTLD_LOCAL); });
  if (!h) {
    plugin_guard::remove(row);
    // the host's reason, without the path of the disk's copy
    std::string why = dlerror();
    if (why.compare(0, load_from.size() + 2, load_from + ": ") == 0)
      why.erase(0, load_from.size() + 2);
    return refuse("cannot load " + shown + ": " + why);
  }
  // called with its own type: the sanitizers check a call through a pointer
  auto init = reinterpret_cast<int (*)(TAP_RegistrationRecord *)>(real_dlsym(h, "__TAP_Init_"));
  if (!init) {
    plugin_guard::remove(row);
    real_dlclose(h);
    return refuse("cannot load " + shown + ": no __TAP_Init_ in it, so not a TAP plug-in");
  }
  if (!loaded_once_) publish_firmware_symbols(bin_dir_, hidden_);
  loaded_once_ = true;
  auto p = std::make_unique<Plugin>();
  p->row = row;
  p->name = name;
  p->tap_path = tap_path;
  p->loaded_from = load_from;
  p->handle = h;
  if (auto id = static_cast<const uint32_t *>(real_dlsym(h, "__tap_ud__"))) p->tap_id = *id;
  p->dir_depth = static_cast<int *>(real_dlsym(h, "TAPDirStackDepth"));
  std::snprintf(p->abs_path, sizeof p->abs_path, "%s%s", TAP_MOUNT_POINT, tap_path.c_str());
  fill_decoys(p->path_record, sizeof p->path_record);
  fill_decoys(p->file_record, sizeof p->file_record);
  fill_decoys(p->dir_record, sizeof p->dir_record);
  p->path_record[PATH_RECORD_PATH / 4] = addr(p->abs_path);
  p->file_record[FILE_RECORD_PATH_RECORD / 4] = addr(p->path_record);
  p->set_cwd("/ProgramFiles");
  p->dir_record[CURDIR_RECORD_PATH / 4] = addr(p->cwd_abs);

  TAP_RegistrationRecord reg = {nullptr, nullptr};
  guarded("__TAP_Init_", [&] { return init(&reg); });
  p->handler = reinterpret_cast<TAP_EventHandlerFn>(reg.TAP_EventHandler);
  auto main_fn = reinterpret_cast<int (*)()>(reg.TAP_Main);
  uint32_t *w = task_row(row);
  fill_decoys(w, TAP_ROW_SIZE);
  w[TAP_ROW_FILE_RECORD / 4] = addr(p->file_record);
  w[TAP_ROW_HANDLER / 4] = addr(reinterpret_cast<void *>(p->handler));
  w[TAP_ROW_CURDIR / 4] = addr(p->dir_record);
  Plugin *pp = p.get();
  plugins_[row] = std::move(p);
  publish(event::Loaded{pp->name, pp->tap_id, row});

  int result = 0;
  if (main_fn) {
    CurrentRow in_row(*this, row, true);
    result = guarded("TAP_Main", main_fn);
  }
  publish(event::Started{pp->name, result});
  if (result == 0) {
    end_plugin(row, "TAP_Main returned 0");
  } else if (pp->exit_requested) {
    end_plugin(row, "TAP_Exit");
  }
  end_requested();
  return row;
}

void Receiver::end_plugin(int row, const char *why) {
  auto &p = plugins_[row];
  if (!p) return;
  publish(event::Ended{p->name, why});
  if (!p->blocks.empty()) {
    size_t bytes = 0;
    for (auto &b : p->blocks) bytes += b.second;
    publish(event::Leaked{p->name, p->blocks.size(), bytes});
    records_.leaks.push_back({tick_, p->name, p->blocks.size(), bytes});
    for (auto &b : p->blocks) std::free(b.first);
  }
  for (auto it = host_.plugin_fds.begin(); it != host_.plugin_fds.end();) {
    if (it->second == row) {
      violation(p->name + " left descriptor " + std::to_string(it->first) + " open");
      real_close(it->first);
      host_.pts_fds.erase(it->first);
      it = host_.plugin_fds.erase(it);
    } else {
      ++it;
    }
  }
  close_files_of(*p);
  std::memset(task_row(row), 0, TAP_ROW_SIZE);
  plugin_guard::remove(row);
  real_dlclose(p->handle);
  p.reset();
}

void Receiver::end_requested() {
  if (plugin_depth_ > 0) return;
  for (int r = 0; r < 16; ++r)
    if (plugins_[r] && plugins_[r]->exit_requested) end_plugin(r, "TAP_Exit");
}

bool Receiver::unload(const std::string &name) {
  int r = row_of(name);
  if (r < 0) return false;
  end_plugin(r, "unloaded");
  return true;
}

Receiver::MemoryUse Receiver::memory_of(const std::string &name) const {
  MemoryUse m;
  int r = row_of(name);
  if (r < 0) return m;
  for (auto &b : plugins_[r]->blocks) {
    ++m.blocks;
    m.bytes += b.second;
  }
  return m;
}

size_t Receiver::open_files_of(const std::string &name) const {
  int r = row_of(name);
  return r < 0 ? 0 : plugins_[r]->files.size();
}

int Receiver::open_descriptors() const { return static_cast<int>(host_.plugin_fds.size()); }

int Receiver::firmware_handles() const {
  int n = 0;
  for (auto &p : plugins_)
    if (p) n += p->firmware_handles;
  return n;
}

// ---- events ----

void Receiver::check_after_delivery(int row) {
  if (_curTapTask != static_cast<uint32_t>(row))
    violation("_curTapTask is " + std::to_string(_curTapTask) + " after the delivery to row " +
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
  if (!subscribers_.empty())
    publish(event::Delivered{code, p1, p2, row,
                             plugins_[row] ? std::string_view(plugins_[row]->name) : "?", r});
  return r;
}

uint32_t Receiver::deliver(int row, uint16_t code, uint32_t p1, uint32_t p2) {
  if (row < 0 || row >= 16 || !plugins_[row] || task_row(row)[TAP_ROW_HANDLER / 4] == 0) return 0;
  uint32_t r = call_handler(row, code, p1, p2);
  end_requested();
  return r;
}

uint32_t Receiver::event(uint16_t code, uint32_t p1, uint32_t p2) {
  publish(event::Broadcast{code, p1, p2});
  last_result_valid_ = false;
  uint32_t result = p1;
  for (int r = 0; r < 16; ++r) {
    if (!plugins_[r] || task_row(r)[TAP_ROW_HANDLER / 4] == 0) continue;
    result = call_handler(r, code, p1, p2);
    end_requested();
    if (code == 0x0100 && result == 0) break;  // the key was consumed
  }
  return result;
}

uint32_t Receiver::key(const std::string &name, uint32_t code) {
  publish(event::KeyPressed{name, code});
  return event(0x0100, code, 0);
}

void Receiver::run(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ++tick_;
    event(0x0000, 0, 0);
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
    : rx_(rx), row_(row), checked_(checked), saved_(_curTapTask) {
  _curTapTask = static_cast<uint32_t>(row);
  if (++rx_.plugin_depth_ == 1) rx_.sleeps_in_delivery_ = 0;
}

Receiver::CurrentRow::~CurrentRow() {
  --rx_.plugin_depth_;
  if (checked_) rx_.check_after_delivery(row_);
  _curTapTask = saved_;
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
    for (int r = 0; r < 16; ++r) {
      if (!plugins_[r] || task_row(r)[TAP_ROW_HANDLER / 4] == 0) continue;
      call_handler(r, TAPCOM_EVENT, addr(&block), 0);
      delivered = true;
      end_requested();
    }
  } else {
    int row = -1;
    for (int r = 0; r < 16 && row < 0; ++r)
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

// ---- observation ----

void Receiver::clear_records() {
  records_ = Records{};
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

void Receiver::fail_call(FaultKind k, uint64_t nth, FaultMode mode) {
  fail_at_[static_cast<int>(k)] = nth;
  fail_mode_[static_cast<int>(k)] = mode;
}

bool Receiver::should_fail(FaultKind k) {
  int i = static_cast<int>(k);
  ++calls_[i];
  const bool hit =
      fail_mode_[i] == FaultMode::Once ? calls_[i] == fail_at_[i] : calls_[i] >= fail_at_[i];
  if (fail_at_[i] != 0 && hit) {
    ++faults_injected_;
    publish(event::FaultInjected{k, calls_[i]});
    return true;
  }
  return false;
}

}  // namespace tapsim
