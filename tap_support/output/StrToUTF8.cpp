#include "tap_support.h"

// The caller's buffer must hold twice the source length plus one.
void StrToUTF8(const char *source, char *dest) {
  if (source == NULL || dest == NULL) return;
  for (; *source; ++source) {
    if (static_cast<unsigned char>(*source) < 0x80) {
      *dest++ = *source;
    } else {
      word u = CharToUTF8(source);
      *dest++ = static_cast<char>(u >> 8);
      *dest++ = static_cast<char>(u & 0xFF);
    }
  }
  *dest = '\0';
}
