/*
 * Holds the one INI text that the INI functions share, NULL when there is none.
 */
#include "tap_support.h"

char *INIBuffer;
dword BufferSize;
