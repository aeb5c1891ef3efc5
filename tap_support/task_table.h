// Private to the library: how its units walk firmware records.
#ifndef QUORVEL_TAP_SUPPORT_TASK_TABLE_H
#define QUORVEL_TAP_SUPPORT_TASK_TABLE_H

#include <string.h>

#include "tap_support.h"

// Firmware records hold addresses as 32-bit words; both builds are 32-bit.
static inline void *TAPAddress(dword w) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(w));
}

static inline dword TAPDword(const volatile void *p) {
  return static_cast<dword>(reinterpret_cast<uintptr_t>(p));
}

// A word of a firmware record; records are ours only to read.
static inline dword TAPRecordWord(const void *record, dword offset) {
  dword w;
  memcpy(&w, static_cast<const byte *>(record) + offset, sizeof w);
  return w;
}

// The word at byte offset `offset` of task-table row `index`.
static inline dword *TAPRowWord(dword *table, dword index, dword offset) {
  return table + (index * TAP_ROW_SIZE + offset) / sizeof(dword);
}

#endif
