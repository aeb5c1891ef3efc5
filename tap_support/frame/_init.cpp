/*
 * Defines _init with an empty body, so calling it has no effect.
 */
#include "tap_support.h"

void _init(void) {}
