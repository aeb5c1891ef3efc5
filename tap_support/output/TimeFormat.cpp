#include <string.h>

#include "tap_support.h"

// One buffer for every caller: a stamp lives until the next call.
static char sTimeStamp[25];

char *TimeFormat(dword dateTime, byte sec, dword format) {
  word mjd = static_cast<word>(dateTime >> 16);
  int hour = (dateTime >> 8) & 0xFF;
  int min = dateTime & 0xFF;
  word year = 0;
  byte month = 0;
  byte day = 0;
  byte weekday = 0;
  TAP_ExtractMjd(mjd, &year, &month, &day, &weekday);
  if (mjd == 0) {
    year = 0;
    month = 0;
    day = 0;
    weekday = 0;
  }

  // The firmware's date fields are not ours to trust: format in a room that
  // holds any values and keep what fits the stamp.
  char text[64];
  text[0] = '\0';
  switch (format) {
    case 1: TAP_SPrint(text, "%02d:%02d", hour, min); break;
    case 2: TAP_SPrint(text, "%02d:%02d:%02d", hour, min, sec); break;
    case 3: TAP_SPrint(text, "%02d-%02d-%02d", year, month, day); break;
    case 4: TAP_SPrint(text, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, min); break;
    case 5:
      TAP_SPrint(text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, min, sec);
      break;
    case 6: TAP_SPrint(text, "%04d%02d%02d_%02d%02d", year, month, day, hour, min); break;
    default: break;
  }
  const char *stop = static_cast<const char *>(memchr(text, '\0', sizeof sTimeStamp - 1));
  size_t n = stop ? static_cast<size_t>(stop - text) : sizeof sTimeStamp - 1;
  memcpy(sTimeStamp, text, n);
  sTimeStamp[n] = '\0';
  return sTimeStamp;
}
