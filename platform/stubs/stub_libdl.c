/* Names only; the receiver's own loader provides the code. */
/* clang-format off */
#define F(name) int name(void) { return 0; }
F(dlopen) F(dlsym) F(dlerror) F(dlclose)
