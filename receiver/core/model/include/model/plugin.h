// A loaded plug-in as the stand-in firmware keeps it, with the records that
// its task-table row points to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "platform/firmware.h"

namespace tapsim {

struct FileHandle;

// Row word 8 -> file_record; its byte 144 -> path_record; its byte 8 ->
// abs_path. Row word 40 -> dir_record; its byte 4 -> cwd_abs. The receiver
// hands them to the plug-in: they live apart from its own memory, guarded, the
// last of them against a page that nothing may touch.
struct PluginRecords {
  uint32_t file_record[40];
  uint32_t path_record[4];
  char abs_path[1024];
  uint32_t dir_record[2];
  char cwd_abs[2048];
};

struct Plugin {
  int row = -1;
  std::string name;  // file name without ".tap"
  std::string tap_path;  // "/ProgramFiles/<name>.tap"
  std::string loaded_from;  // the host file that was dlopen'ed
  void *handle = nullptr;
  uint32_t tap_id = 0;
  TAP_EventHandlerFn handler = nullptr;
  std::string cwd;  // TAP path of the working directory, "" for the root
  bool exit_requested = false;
  int *dir_depth = nullptr;  // the plug-in's TAPDirStackDepth, if it has one
  std::set<FileHandle *> files;
  int firmware_handles = 0;

  // What its row's words lead to, in memory of its own (the core's).
  PluginRecords *records = nullptr;

  // The working directory, in the plug-in's view and in its row's record.
  // Here, beside the record, because the core and the model both move it.
  void set_cwd(const std::string &tap_dir) {
    cwd = tap_dir;
    std::snprintf(records->cwd_abs, sizeof records->cwd_abs, "%s%s", TAP_MOUNT_POINT,
                  tap_dir.c_str());
  }
};

static_assert(sizeof(void *) == 4, "row words hold addresses");

}  // namespace tapsim
