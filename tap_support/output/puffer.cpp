/*
 * Shared scratch text; TAP_MemAlloc_Chk overwrites it when an allocation fails.
 */
#include "tap_support.h"

char puffer[1024];
