/*
 * The plug-in's own row, taken in InitTAPex; it stays 0, also a valid row, if the firmware's index
 * is not found.
 */
#include "tap_support.h"

int TAP_TableIndex;
