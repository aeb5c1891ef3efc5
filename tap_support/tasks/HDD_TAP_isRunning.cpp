/*
 * Searches the table afresh on each call; row 0 is a valid find, hence >= 0.
 */
#include "tap_support.h"

int HDD_TAP_isRunning(dword tapID) { return HDD_TAP_GetIndexByID(tapID) >= 0 ? 1 : 0; }
