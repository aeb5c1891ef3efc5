/* One firmware object per library: the receiver puts each into the global
   symbol scope that dlopen(NULL) shows the plug-ins, or leaves it out when a
   scenario says the firmware lacks it. A wrapped dlsym could do the same, but
   the sanitizer run-times resolve their own symbols through dlsym with
   RTLD_NEXT before anything is set up, and a wrapper cannot forward that. */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

#if defined(FW__tapTask)
EXPORT uint32_t _tapTask[16 * 11];
#elif defined(FW__curTapTask)
EXPORT uint32_t _curTapTask;
#elif defined(FW__svcStatus)
EXPORT uint32_t _svcStatus;
#elif defined(FW__currentSelectedCam)
EXPORT int8_t _currentSelectedCam;
#else
/* The reset routines tell the receiver, which records every call. */
extern void tapsim_cam_reset(const char *routine, int slot);
#if defined(FW_Cam_ForcedReset)
EXPORT void Cam_ForcedReset(int slot) { tapsim_cam_reset("Cam_ForcedReset", slot); }
#elif defined(FW_Cam_Init)
EXPORT void Cam_Init(int slot) { tapsim_cam_reset("Cam_Init", slot); }
#endif
#endif
