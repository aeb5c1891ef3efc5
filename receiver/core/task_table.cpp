// The rows and the loader: a plug-in file loaded as the firmware loads it,
// into the first free row of the task table, and ended.
#include "core/task_table.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/plugin_file.h"
#include "core/plugin_guard.h"
#include "core/plugin_heap.h"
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

TaskTable::TaskTable(FirmwareModel &model, const FirmwareObjects &objects, EventStream &events,
                     const Timekeeper &time, const Disk &disk, HostFiles &host, std::string bin_dir,
                     std::string work_dir)
    : model_(model),
      words_(objects.task_table),
      events_(events),
      time_(time),
      disk_(disk),
      host_(host),
      bin_dir_(std::move(bin_dir)),
      work_dir_(std::move(work_dir)) {
  std::memset(words_, 0, TAP_MAX * TAP_ROW_SIZE);
}

int TaskTable::row_of(const std::string &name) const {
  const std::string n = without_tap_suffix(name);
  for (const auto &p : loaded_)
    if (p->name == n) return p->row;
  return -1;
}

uint32_t TaskTable::tap_id(int row) const {
  const Plugin *p = plugin(row);
  return p ? p->tap_id : 0;
}

void *TaskTable::symbol(int row, const char *name) const {
  const Plugin *p = plugin(row);
  return p ? model_.library_symbol(p->handle, name) : nullptr;
}

bool TaskTable::hide_symbol(const std::string &name) {
  if (loaded_once_) return false;
  hidden_.insert(name);
  return true;
}

int TaskTable::firmware_handles() const {
  int n = 0;
  for (const auto &p : loaded_) n += p->firmware_handles;
  return n;
}

namespace {

// The file `load` names: a path as it is; a name the built plug-in of that
// name, or else a file of that name in the current folder.
std::string source_file(const std::string &bin_dir, const std::string &name_or_path) {
  if (name_or_path.find('/') != std::string::npos) return name_or_path;
  std::error_code ec;
  std::string src = bin_dir + "/" + name_or_path;
  if (src.size() < 4 || src.compare(src.size() - 4, 4, ".tap") != 0) src += ".tap";
  if (!fs::is_regular_file(src, ec))
    for (const std::string &here : {name_or_path, fs::path(src).filename().string()})
      if (fs::is_regular_file(here, ec)) return here;
  return src;
}

// The plug-in file in /ProgramFiles of the disk, where the firmware runs it
// from.
struct DiskCopy {
  std::string file;  // the disk's copy on the host
  bool copied = false;  // put there by this load (and taken away if it fails)
  std::string shown;  // the file that is loaded, as messages name it
};

// A disk kept with --disk holds the copy of an earlier build: the build
// made since is the one the developer means to run. A file newer than the
// build was put there on purpose (by the scenario, by hand) and is kept.
bool copy_to_disk(const std::string &src, const std::string &tap_path, DiskCopy *copy,
                  std::string *error) {
  std::error_code ec;
  const std::string &disk_file = copy->file;
  fs::create_directories(fs::path(disk_file).parent_path(), ec);
  const bool there = fs::exists(disk_file, ec);
  const bool same = there && same_content(src, disk_file);
  const bool older =
      there && !same && fs::last_write_time(disk_file, ec) < fs::last_write_time(src, ec);
  if (!there || older) {
    fs::copy_file(src, disk_file, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *error = "cannot copy " + src + " to the disk: " + ec.message();
      return false;
    }
    copy->copied = !there;
    if (older)
      std::fprintf(stderr, "tapsim: the disk's %s (%s) was an older copy of %s: replaced\n",
                   tap_path.c_str(), disk_file.c_str(), src.c_str());
  } else if (!same) {
    std::fprintf(stderr,
                 "tapsim: warning: the disk's %s (%s) differs from %s and is newer; the disk's "
                 "copy is loaded (remove it to load the other)\n",
                 tap_path.c_str(), disk_file.c_str(), src.c_str());
  }
  // the disk's own copy is not the file that was named
  copy->shown = !there || same || older ? src : disk_file;
  return true;
}

// The plug-in as its row keeps it, with the records the row points to.
std::unique_ptr<Plugin> new_plugin(int row, const std::string &name, const std::string &tap_path,
                                   const std::string &load_from, void *handle, FirmwareModel &model,
                                   uint32_t tick) {
  auto p = std::make_unique<Plugin>();
  p->row = row;
  p->name = name;
  p->tap_path = tap_path;
  p->loaded_from = load_from;
  p->handle = handle;
  if (auto id = static_cast<const uint32_t *>(model.library_symbol(handle, "__tap_ud__")))
    p->tap_id = *id;
  p->dir_depth = static_cast<int *>(model.library_symbol(handle, "TAPDirStackDepth"));
  p->records = static_cast<PluginRecords *>(
      plugin_heap::allocate_apart(sizeof(PluginRecords), alignof(PluginRecords),
                                  "the records of its row", plugin_heap::moment(nullptr, tick)));
  if (!p->records) throw std::runtime_error("no address space left for a plug-in's records");
  PluginRecords &r = *p->records;
  std::snprintf(r.abs_path, sizeof r.abs_path, "%s%s", TAP_MOUNT_POINT, tap_path.c_str());
  fill_decoys(r.path_record, sizeof r.path_record);
  fill_decoys(r.file_record, sizeof r.file_record);
  fill_decoys(r.dir_record, sizeof r.dir_record);
  r.path_record[PATH_RECORD_PATH / 4] = addr(r.abs_path);
  r.file_record[FILE_RECORD_PATH_RECORD / 4] = addr(r.path_record);
  p->set_cwd("/ProgramFiles");
  r.dir_record[CURDIR_RECORD_PATH / 4] = addr(r.cwd_abs);
  return p;
}

}  // namespace

int TaskTable::load(const std::string &name_or_path, std::string *error, int (**main)(),
                    const std::string &as) {
  auto fail = [&](const std::string &msg) {
    if (error) *error = msg;
    return -1;
  };
  std::error_code ec;
  const std::string src = source_file(bin_dir_, name_or_path);
  if (!fs::is_regular_file(src, ec)) return fail("plug-in file not found: " + src);
  PluginImage image;
  if (std::string bad = check_plugin_file(src, &image); !bad.empty())
    return fail("cannot load " + src + ": " + bad);
  const std::string file_name = without_tap_suffix(fs::path(src).filename().string());
  // the row's name; its file on the disk keeps the file's
  const std::string name = as.empty() ? file_name : as;

  // the first row that holds no plug-in
  int row = 0;
  while (row < TAP_MAX && plugin(row)) ++row;
  if (row == TAP_MAX)
    return fail("the task table is full (" + std::to_string(TAP_MAX) + " plug-ins): cannot load " +
                name);

  const std::string tap_path = "/ProgramFiles/" + file_name + ".tap";
  DiskCopy copy;
  copy.file = *disk_.host_path(tap_path);
  if (std::string why; !copy_to_disk(src, tap_path, &copy, &why)) return fail(why);
  // a load that fails leaves the disk as it found it
  auto refuse = [&](const std::string &msg) {
    if (copy.copied) fs::remove(copy.file, ec);
    return fail(msg);
  };
  // The firmware gives every load a code image of its own; the host loader
  // would share one for the same file, so a second load runs from a copy.
  std::string load_from = copy.file;
  for (const auto &p : loaded_)
    if (p->loaded_from == copy.file) {
      load_from = work_dir_ + "/row" + std::to_string(row) + "-" + file_name + ".tap";
      fs::copy_file(copy.file, load_from, fs::copy_options::overwrite_existing, ec);
      break;
    }
  const std::string &shown = copy.shown;
  if (std::string bad = check_plugin_file(load_from, &image); !bad.empty())
    return refuse("cannot load " + shown + ": " + bad);
  plugin_guard::add(row, name, load_from, shown, image);
  // The plug-in's own code runs from here on: its initialisation in dlopen,
  // __TAP_Init_ (and TAP_Main, which the delivery runs). What stops it before
  // it has its row leaves no trace of it in the receiver.
  auto guarded = [&](const char *step, auto fn) {
    try {
      return plugin_guard::call(GuardedCall{step, 0, 0, 0, time_.tick(), &name}, fn);
    } catch (const PluginStopped &) {
      if (!plugin(row)) plugin_guard::remove(row);
      throw;
    }
  };
  void *h = guarded("dlopen",
                    [&] { return model_.open_library(load_from.c_str(), RTLD_NOW | RTLD_LOCAL); });
  if (!h) {
    plugin_guard::remove(row);
    // the host's reason, without the path of the disk's copy
    std::string why = dlerror();
    if (why.compare(0, load_from.size() + 2, load_from + ": ") == 0)
      why.erase(0, load_from.size() + 2);
    return refuse("cannot load " + shown + ": " + why);
  }
  // called with its own type: the sanitizers check a call through a pointer
  auto init =
      reinterpret_cast<int (*)(TAP_RegistrationRecord *)>(model_.library_symbol(h, "__TAP_Init_"));
  if (!init) {
    plugin_guard::remove(row);
    model_.close_library(h);
    return refuse("cannot load " + shown + ": no __TAP_Init_ in it, so not a TAP plug-in");
  }
  if (!loaded_once_) model_.publish_symbols(bin_dir_, hidden_);
  loaded_once_ = true;
  std::unique_ptr<Plugin> p = new_plugin(row, name, tap_path, load_from, h, model_, time_.tick());

  TAP_RegistrationRecord reg = {nullptr, nullptr};
  guarded("__TAP_Init_", [&] { return init(&reg); });
  p->handler = reinterpret_cast<TAP_EventHandlerFn>(reg.TAP_EventHandler);
  uint32_t *w = words(row);
  fill_decoys(w, TAP_ROW_SIZE);
  w[TAP_ROW_FILE_RECORD / 4] = addr(p->records->file_record);
  w[TAP_ROW_HANDLER / 4] = addr(reinterpret_cast<void *>(p->handler));
  w[TAP_ROW_CURDIR / 4] = addr(p->records->dir_record);
  const Plugin &loaded = **loaded_.insert(
      std::find_if(loaded_.begin(), loaded_.end(), [&](const auto &q) { return q->row > row; }),
      std::move(p));
  events_.publish(event::Loaded{loaded.name, loaded.tap_id, row});
  *main = reinterpret_cast<int (*)()>(reg.TAP_Main);
  return row;
}

void TaskTable::end(int row, const char *why) {
  const auto at =
      std::find_if(loaded_.begin(), loaded_.end(), [&](const auto &q) { return q->row == row; });
  if (at == loaded_.end()) return;
  const std::unique_ptr<Plugin> &p = *at;
  events_.publish(event::Ended{p->name, why});
  if (const plugin_heap::Held held = plugin_heap::held_by(row); held.blocks) {
    events_.publish(event::Leaked{p->name, held.blocks, held.bytes});
    plugin_heap::release_all(row);
  }
  for (auto it = host_.plugin_fds.begin(); it != host_.plugin_fds.end();) {
    if (it->second == row) {
      events_.violation(p->name,
                        p->name + " left descriptor " + std::to_string(it->first) + " open");
      model_.close_descriptor(it->first);
      host_.pts_fds.erase(it->first);
      it = host_.plugin_fds.erase(it);
    } else {
      ++it;
    }
  }
  model_.close_files_of(*p);
  std::memset(words(row), 0, TAP_ROW_SIZE);
  plugin_guard::remove(row);
  model_.close_library(p->handle);
  plugin_heap::release_apart(p->records);
  loaded_.erase(at);
}

}  // namespace tapsim
