/* The plain C library functions a plug-in may import: names only. Each
 * group's comment is the plug-in writer's reference for it (the developer's
 * guide is made from these). */
/* clang-format off */
#define F(name) int name(void) { return 0; }
/* Strings, as every C library has them (no locale: the C locale's ASCII). */
F(strlen) F(strcpy) F(strncpy) F(strcat) F(strncat) F(strcmp) F(strncmp)
F(strcasecmp) F(strncasecmp) F(strchr) F(strrchr) F(strpbrk) F(strstr)
/* Memory, as every C library has it. */
F(memcpy) F(memmove) F(memset) F(memcmp) F(memchr)
/* Numbers from text, as every C library has them. */
F(strtoul) F(strtol) F(atoi)
/* The plug-in's own file calls, for the pseudo terminals /dev/pts/N and files by their absolute
 * path /mnt/hd/...; tapsim takes these to its terminals (`pts N`) and to the simulated disk, never
 * to the host's. A descriptor still open when the plug-in ends is a receiver violation. */
F(open) F(read) F(write) F(lseek) F(close)
