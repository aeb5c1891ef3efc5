/*
 * Set as InitTAPex's last step, so later calls return at once.
 */
#include "tap_support.h"

int LibInitialized;
