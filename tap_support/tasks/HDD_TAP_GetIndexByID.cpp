#include "tap_support.h"

// Nothing is cached: rows come and go as plug-ins start and end.
int HDD_TAP_GetIndexByID(dword tapID) {
  for (dword row = 0; row < TAP_MAX; ++row)
    if (HDD_TAP_GetIDByIndex(row) == tapID) return static_cast<int>(row);
  return -1;
}
