/*
 * Finds search in text without regard to case: strpbrk jumps to the next possible first letter,
 * then strncasecmp compares the rest.
 */
#include <string.h>

#include "tap_support.h"

char *stricstr(const char *text, const char *search) {
  // An empty search finds nothing here, whereas strstr would return text.
  if (text == NULL || search == NULL || search[0] == '\0') return NULL;
  int first = static_cast<unsigned char>(search[0]);
  const char set[3] = {static_cast<char>(tap_toupper(first)), static_cast<char>(tap_tolower(first)),
                       '\0'};
  const char *rest = search + 1;
  size_t restLen = strlen(rest);
  for (const char *p = strpbrk(text, set); p != NULL; p = strpbrk(p + 1, set)) {
    if (strncasecmp(p + 1, rest, restLen) == 0) return const_cast<char *>(p);
    if (p[1] == '\0') return NULL;
  }
  return NULL;
}
