/*
 * Packs MJD, hour and minute the way TimeFormat unpacks them; 13:45 gives a low half of 0x0D2D.
 */
#include "tap_support.h"

dword Now(byte *sec) {
  word mjd = 0;
  byte hour = 0;
  byte min = 0;
  byte ignored = 0;
  TAP_GetTime(&mjd, &hour, &min, sec ? sec : &ignored);
  return (static_cast<dword>(mjd) << 16) + (static_cast<dword>(hour) << 8) + min;
}
