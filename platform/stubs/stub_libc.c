/* The plain C library functions a plug-in may import: names only. */
/* clang-format off */
#define F(name) int name(void) { return 0; }
F(strlen) F(strcpy) F(strncpy) F(strcat) F(strncat) F(strcmp) F(strncmp)
F(strcasecmp) F(strncasecmp) F(strchr) F(strrchr) F(strpbrk) F(strstr)
F(memcpy) F(memmove) F(memset) F(memcmp) F(memchr)
F(strtoul) F(strtol) F(atoi)
F(open) F(read) F(write) F(lseek) F(close)
