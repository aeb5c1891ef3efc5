/* One firmware object per library (FW_NAME of kind FW_KIND_*, from the
   list in platform/firmware.h): the receiver puts each into the global
   symbol scope that dlopen(NULL) shows the plug-ins, or leaves it out when a
   scenario says the firmware lacks it. A wrapped dlsym could do the same, but
   the sanitizer run-times resolve their own symbols through dlsym with
   RTLD_NEXT before anything is set up, and a wrapper cannot forward that. */
#include <stdint.h>

#include "platform/firmware.h"

#define EXPORT __attribute__((visibility("default")))
#define TEXT(x) #x
#define NAME_TEXT(x) TEXT(x)

#if defined(FW_KIND_table)
EXPORT uint32_t FW_NAME[TAP_MAX * TAP_ROW_SIZE / 4];
#elif defined(FW_KIND_word)
EXPORT uint32_t FW_NAME;
#elif defined(FW_KIND_byte)
EXPORT int8_t FW_NAME;
#elif defined(FW_KIND_routine)
/* The reset routines tell the receiver, which records every call. */
extern void tapsim_cam_reset(const char *routine, int slot);
EXPORT void FW_NAME(int slot) { tapsim_cam_reset(NAME_TEXT(FW_NAME), slot); }
#else
#error "a firmware object of no kind"
#endif
