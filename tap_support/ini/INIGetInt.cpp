#include <stdlib.h>
#include <string.h>

#include "tap_support.h"

enum { INI_INT_DIGITS = 11 };

int INIGetInt(const char *key, int defaultValue, int minValue, int maxValue) {
  if (key == NULL) return 0;
  char search[INI_SEARCH_SIZE];
  dword k = INIFormSearch(key, search);

  char *start = NULL;
  char *last = NULL;
  INIFindStartEnd(search, &start, &last, k + INI_INT_DIGITS);
  if (start == NULL || last == NULL) return defaultValue;
  const char *value = start + k;
  if (last < value) return defaultValue;

  for (const char *p = value; p <= last; ++p) {
    if (p == value && *p == '-' && p < last) continue;
    if (!tap_isdigit(static_cast<unsigned char>(*p))) return defaultValue;
  }

  // strtoul saturates and wraps "-" the way the settings have always been
  // read; the cast keeps the 32-bit pattern.
  int v = static_cast<int>(static_cast<dword>(strtoul(value, NULL, 10)));
  if (v < minValue) v = minValue;
  if (v > maxValue) v = maxValue;
  return v;
}
