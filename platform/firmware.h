// Firmware objects outside the TAP interface, found by name in the running
// firmware image with dlopen(NULL, 5) and dlsym, and the layouts behind them.
#ifndef QUORVEL_PLATFORM_FIRMWARE_H
#define QUORVEL_PLATFORM_FIRMWARE_H

#include "tap.h"

// Every firmware object a plug-in may look up, with what it is: routine (a
// reset routine of one int argument), word (32 bits), byte (signed 8 bits) or
// table (the task table's rows). The build makes a library of each from this
// list and the stand-in receiver shows or hides them by it.
#define FIRMWARE_SYMBOL_LIST(X) \
  X(Cam_ForcedReset, routine)   \
  X(Cam_Init, routine)          \
  X(_svcStatus, word)           \
  X(_currentSelectedCam, byte)  \
  X(_tapTask, table)            \
  X(_curTapTask, word)

#define FW_SYM_NAME(name, kind) #name
#define FW_SYM_CAM_FORCED_RESET FW_SYM_NAME(Cam_ForcedReset, routine)
#define FW_SYM_CAM_INIT FW_SYM_NAME(Cam_Init, routine)
#define FW_SYM_SVC_STATUS FW_SYM_NAME(_svcStatus, word)
#define FW_SYM_SELECTED_CAM FW_SYM_NAME(_currentSelectedCam, byte)
#define FW_SYM_TAP_TASK FW_SYM_NAME(_tapTask, table)
#define FW_SYM_CUR_TAP_TASK FW_SYM_NAME(_curTapTask, word)

// RTLD_LAZY | RTLD_GLOBAL in the numbering of the receiver's C library.
#define FW_DLOPEN_MODE 5

enum {
  TAP_MAX = 16,  // rows of the task table
  TAP_ROW_SIZE = 44,  // bytes per row, all 32-bit words
  TAP_ROW_FILE_RECORD = 8,  // -> file record of the plug-in's own file
  TAP_ROW_HANDLER = 20,  // -> event handler, 0 = none
  TAP_ROW_CURDIR = 40,  // -> current-directory record
  FILE_RECORD_PATH_RECORD = 144,  // file record -> path record
  PATH_RECORD_PATH = 8,  // path record -> "/mnt/hd/..." of the file
  CURDIR_RECORD_PATH = 4,  // directory record -> "/mnt/hd/..." path
  MOUNT_POINT_LEN = 7,  // strlen("/mnt/hd")
};

#define TAP_MOUNT_POINT "/mnt/hd"

// The firmware's service-status word (_svcStatus, and param1 of a status
// event): error bits, and the flag of the main service.
#define SVC_STATUS_ERROR_BITS 0x0F000000u
#define SVC_STATUS_MAIN_FLAG 0x10000000u

#ifdef __cplusplus
extern "C" {
#endif
typedef void (*CamResetFn)(int slot);
#ifdef __cplusplus
}
#endif

// Row words are read as 32-bit values; a pointer fits in one on both builds.
#ifdef __cplusplus
static_assert(sizeof(void *) == 4, "the TAP world is 32-bit");
#else
_Static_assert(sizeof(void *) == 4, "the TAP world is 32-bit");
#endif

#endif
