/*
 * Low word of TAP_GetVersion(), zero until InitTAPex stores it.
 */
#include "tap_support.h"

word ApplID;
