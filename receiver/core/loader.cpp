// The loader and the rows: a plug-in file loaded as the firmware loads it,
// into the first free row of the task table, and ended.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/receiver.h"
#include "model/plugin.h"
#include "platform/firmware.h"
#include "words.h"

namespace fs = std::filesystem;

namespace tapsim {

namespace {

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

std::string without_tap_suffix(std::string file) {
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".tap") == 0)
    file.resize(file.size() - 4);
  return file;
}

// ---- plug-ins ----

int Receiver::plugin_count() const {
  int n = 0;
  for (auto &p : plugins_) n += p != nullptr;
  return n;
}

int Receiver::row_of(const std::string &name) const {
  const std::string n = without_tap_suffix(name);
  for (int r = 0; r < TAP_MAX; ++r)
    if (plugins_[r] && plugins_[r]->name == n) return r;
  return -1;
}

bool Receiver::loaded(const std::string &name) const { return row_of(name) >= 0; }

uint32_t Receiver::tap_id_of_row(int row) const {
  return row >= 0 && row < TAP_MAX && plugins_[row] ? plugins_[row]->tap_id : 0;
}

void *Receiver::plugin_symbol(int row, const char *symbol) const {
  if (row < 0 || row >= TAP_MAX || !plugins_[row]) return nullptr;
  return model_->library_symbol(plugins_[row]->handle, symbol);
}

uint32_t *Receiver::task_row(int row) { return &fw_objects_.task_table[row * TAP_ROW_SIZE / 4]; }

Plugin *Receiver::current_plugin() const {
  uint32_t r = *fw_objects_.current_task;
  return r < TAP_MAX ? plugins_[r].get() : nullptr;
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
    if (!fs::is_regular_file(src, ec) && fs::is_regular_file(name_or_path, ec)) src = name_or_path;
  }
  if (!fs::is_regular_file(src, ec)) return fail("plug-in file not found: " + src);
  const std::string name = without_tap_suffix(fs::path(src).filename().string());

  int row = -1;
  for (int r = 0; r < TAP_MAX; ++r)
    if (!plugins_[r]) {
      row = r;
      break;
    }
  if (row < 0)
    return fail("the task table is full (" + std::to_string(TAP_MAX) + " plug-ins): cannot load " +
                name);

  std::string tap_path = "/ProgramFiles/" + name + ".tap";
  std::string disk_file = *host_path(tap_path);
  fs::create_directories(fs::path(disk_file).parent_path(), ec);
  bool copied = false;
  if (!fs::exists(disk_file, ec)) {
    fs::copy_file(src, disk_file, ec);
    if (ec) return fail("cannot copy " + src + " to the disk: " + ec.message());
    copied = true;
  } else if (!same_content(src, disk_file)) {
    // a disk kept with --disk holds the plug-in of an earlier build
    std::fprintf(stderr,
                 "tapsim: warning: the disk's %s (%s) differs from %s; the disk's copy is "
                 "loaded (remove it to load the other)\n",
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
  void *h = model_->open_library(load_from.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return refuse(std::string("cannot load plug-in ") + name + ": " + dlerror());
  // called with its own type: the sanitizers check a call through a pointer
  auto init =
      reinterpret_cast<int (*)(TAP_RegistrationRecord *)>(model_->library_symbol(h, "__TAP_Init_"));
  if (!init) {
    model_->close_library(h);
    return refuse("plug-in " + name + " has no __TAP_Init_");
  }
  if (!loaded_once_) model_->publish_symbols(bin_dir_, hidden_);
  loaded_once_ = true;
  auto p = std::make_unique<Plugin>();
  p->row = row;
  p->name = name;
  p->tap_path = tap_path;
  p->loaded_from = load_from;
  p->handle = h;
  if (auto id = static_cast<const uint32_t *>(model_->library_symbol(h, "__tap_ud__")))
    p->tap_id = *id;
  p->dir_depth = static_cast<int *>(model_->library_symbol(h, "TAPDirStackDepth"));
  std::snprintf(p->abs_path, sizeof p->abs_path, "%s%s", TAP_MOUNT_POINT, tap_path.c_str());
  fill_decoys(p->path_record, sizeof p->path_record);
  fill_decoys(p->file_record, sizeof p->file_record);
  fill_decoys(p->dir_record, sizeof p->dir_record);
  p->path_record[PATH_RECORD_PATH / 4] = addr(p->abs_path);
  p->file_record[FILE_RECORD_PATH_RECORD / 4] = addr(p->path_record);
  p->set_cwd("/ProgramFiles");
  p->dir_record[CURDIR_RECORD_PATH / 4] = addr(p->cwd_abs);

  TAP_RegistrationRecord reg = {nullptr, nullptr};
  init(&reg);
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
    result = main_fn();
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
    for (auto &b : p->blocks) std::free(b.first);
  }
  for (auto it = host_.plugin_fds.begin(); it != host_.plugin_fds.end();) {
    if (it->second == row) {
      violation(p->name + " left descriptor " + std::to_string(it->first) + " open");
      model_->close_descriptor(it->first);
      host_.pts_fds.erase(it->first);
      it = host_.plugin_fds.erase(it);
    } else {
      ++it;
    }
  }
  model_->close_files_of(*p);
  std::memset(task_row(row), 0, TAP_ROW_SIZE);
  model_->close_library(p->handle);
  p.reset();
}

void Receiver::end_requested() {
  if (plugin_depth_ > 0) return;
  for (int r = 0; r < TAP_MAX; ++r)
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

}  // namespace tapsim
