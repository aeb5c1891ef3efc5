/*
 * Copies the setting's text, or the default when the lookup finds none, into dest, cut to size - 1
 * characters and terminated.
 */
#include <string.h>

#include "tap_support.h"

int INIGetString(const char *key, char *dest, const char *defaultValue, dword size) {
  if (key == NULL || dest == NULL || defaultValue == NULL || size == 0) return 0;
  char search[INI_SEARCH_SIZE];
  dword k = INIFormSearch(key, search);

  char *start = NULL;
  char *last = NULL;
  // The limit covers the key and its "=" as well, and saturates where a huge size would wrap it.
  dword maxLen = size > 0xFFFFFFFFu - k ? 0xFFFFFFFFu : k + size;
  INIFindStartEnd(search, &start, &last, maxLen);

  const char *from = defaultValue;
  size_t n;
  if (start != NULL && last != NULL && last >= start + k) {
    from = start + k;
    n = static_cast<size_t>(last - from) + 1;
  } else {
    n = strlen(defaultValue);
  }
  if (n > size - 1) n = size - 1;
  memcpy(dest, from, n);
  dest[n] = '\0';
  return 1;
}
