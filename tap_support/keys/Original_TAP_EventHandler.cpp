/*
 * Where KeyTranslateHook passes events on to; NULL while no hook is installed.
 */
#include "tap_support.h"

TAP_EventHandlerFn Original_TAP_EventHandler;
