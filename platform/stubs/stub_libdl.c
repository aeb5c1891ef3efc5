/* Names only; the receiver's own loader provides the code. The comment is
 * the plug-in writer's reference for them (the developer's guide is made
 * from it). */
/* clang-format off */
#define F(name) int name(void) { return 0; }
/* The loader: dlopen(NULL, ...) and dlsym find the firmware's own symbols (platform/firmware.h),
 * dlclose gives the handle back; tapsim: `firmware without NAME` hides one. */
F(dlopen) F(dlsym) F(dlerror) F(dlclose)
