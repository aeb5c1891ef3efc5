#include "tap_support.h"

// Latin-1 is the first 256 code points, so two UTF-8 bytes cover it all.
word CharToUTF8(const char *c) {
  if (c == NULL) return 0;
  unsigned int ch = static_cast<unsigned char>(*c);
  if (ch < 0x80) return static_cast<word>(ch);
  return static_cast<word>(((0xC0 | (ch >> 6)) << 8) | (0x80 | (ch & 0x3F)));
}
