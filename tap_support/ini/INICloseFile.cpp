/*
 * Frees the shared INI text and clears its pointer, so a second call does nothing.
 */
#include "tap_support.h"

void INICloseFile(void) {
  if (INIBuffer == NULL) return;
  TAP_MemFree(INIBuffer);
  INIBuffer = NULL;
  BufferSize = 0;
}
