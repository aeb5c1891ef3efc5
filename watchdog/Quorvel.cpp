#include "tap_support/tap_support.h"
int TAP_Main(void) { return 1; }
dword TAP_EventHandler(word event, dword param1, dword param2) { return param1; }
