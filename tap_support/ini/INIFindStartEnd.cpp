#include <string.h>

#include "tap_support.h"

void INIFindStartEnd(const char *search, char **start, char **end, dword maxEntryLen) {
  if (start == NULL || end == NULL || maxEntryLen == 0) return;
  if (INIBuffer == NULL || search == NULL) {
    *start = NULL;
    return;
  }
  *end = NULL;

  // "#key=" and ";key=" are entries switched off by hand; look further on.
  char *p = stricstr(INIBuffer, search);
  while (p != NULL) {
    char before = p == INIBuffer ? *p : p[-1];
    if (before != '#' && before != ';') break;
    p = stricstr(p + 1, search);
  }
  *start = p;
  if (p == NULL) return;

  char *cr = strchr(p, '\r');
  char *lf = strchr(p, '\n');
  char *last;
  if (cr == NULL && lf == NULL)
    last = NULL;
  else if (cr != NULL && (lf == NULL || lf == cr + 1))
    last = cr - 1;
  else
    last = lf - 1;

  // Without a line end the entry runs to the end of the text; it then has
  // an end only where the length cap places one inside the text.
  if (last == NULL) {
    dword n = 0;
    while (n < maxEntryLen && p[n] != '\0') ++n;
    if (n == maxEntryLen) last = p + (maxEntryLen - 1);
  } else if (last >= p && static_cast<dword>(last - p) >= maxEntryLen) {
    last = p + (maxEntryLen - 1);
  }
  *end = last;
}
