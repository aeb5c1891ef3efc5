// The firmware's task table: TAP_MAX rows, each holding a plug-in loaded as
// the firmware loads it (the file copied to the disk, its ELF checked, mapped
// by the host's loader, __TAP_Init_ called, the row's words and records
// filled), and ended again, with what it left behind released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/disk.h"
#include "core/event_stream.h"
#include "core/plugin_file.h"
#include "core/timekeeper.h"
#include "model/firmware_model.h"
#include "model/plugin.h"

namespace tapsim {

class TaskTable {
 public:
  // The rows are the words of `objects.task_table`, cleared here.
  TaskTable(FirmwareModel &model, const FirmwareObjects &objects, EventStream &events,
            const Timekeeper &time, const Disk &disk, HostFiles &host, std::string bin_dir,
            std::string work_dir);
  TaskTable(const TaskTable &) = delete;
  TaskTable &operator=(const TaskTable &) = delete;

  // Loads a plug-in into the first free row, up to its registration: the
  // row, and in *main its entry routine (null when it has none) still to be
  // run; or -1 with *error set and no trace of it left. The row is named
  // `as`, or when empty after its file.
  int load(const std::string &name_or_path, std::string *error, int (**main)(),
           const std::string &as = {});
  // Ends the plug-in of the row, if any, and frees the row.
  void end(int row, const char *why);
  // Ends every plug-in that called TAP_Exit.
  void end_exited() {
    for (size_t i = 0; i < loaded_.size();)
      if (loaded_[i]->exit_requested)
        end(loaded_[i]->row, "TAP_Exit");  // which takes it out of loaded_
      else
        ++i;
  }

  // null for an empty row or none
  Plugin *plugin(int row) const {
    for (const auto &p : loaded_)
      if (p->row >= row) return p->row == row ? p.get() : nullptr;
    return nullptr;
  }
  // The plug-in of the first row after `row` that holds one, null when none
  // does: a walk that asks it afresh for every step sees the rows that an
  // earlier step ended or filled.
  Plugin *first_after(int row) const {
    for (const auto &p : loaded_)
      if (p->row > row) return p.get();
    return nullptr;
  }
  // The plug-ins in row order.
  const std::vector<std::unique_ptr<Plugin>> &loaded() const { return loaded_; }
  int row_of(const std::string &name) const;  // -1: not loaded
  int count() const { return static_cast<int>(loaded_.size()); }
  uint32_t tap_id(int row) const;  // 0 for an empty row
  void *symbol(int row, const char *name) const;  // dlsym in the row's plug-in
  // The row's words, as the plug-ins read them through _tapTask.
  uint32_t *words(int row) const { return &words_[row * TAP_ROW_SIZE / 4]; }
  // The handler the row's words name, as the firmware calls it; null: none.
  TAP_EventHandlerFn handler(int row) const {
    return reinterpret_cast<TAP_EventHandlerFn>(
        static_cast<uintptr_t>(words(row)[TAP_ROW_HANDLER / 4]));
  }

  // Before the first load only: the named firmware object cannot be found.
  bool hide_symbol(const std::string &name);
  int firmware_handles() const;  // dlopen(NULL) handles the plug-ins hold

 private:
  FirmwareModel &model_;
  uint32_t *words_;
  EventStream &events_;
  const Timekeeper &time_;
  const Disk &disk_;
  HostFiles &host_;
  const std::string bin_dir_, work_dir_;
  // Only the rows that hold a plug-in, in row order: a delivery visits these
  // and not the empty rows of the table.
  std::vector<std::unique_ptr<Plugin>> loaded_;
  bool loaded_once_ = false;
  std::set<std::string> hidden_;  // firmware objects the plug-ins do not find
};

}  // namespace tapsim
