// Constant name tables of the watchdog: remote keys, firmware states and
// sub-states, weekdays, and the lookups between names and codes.
#ifndef QUORVEL_WATCHDOG_TABLES_H
#define QUORVEL_WATCHDOG_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "platform/tap.h"

// The lookups stay inside the plug-in; a test build may export them.
#ifdef TAP_SUPPORT_VISIBLE
#define QV_TABLES_API __attribute__((visibility("default")))
#else
#define QV_TABLES_API __attribute__((visibility("hidden")))
#endif

enum {
  TASTEN_ROWS = 64,
  TASTEN_TEXT_SIZE = 12,
  TASTEN_NAME_SIZE = 16,
  STATES_ROWS = 8,
  SUBSTATES_ROWS = 106,
  STATE_TEXT_SIZE = 24,
  STATE_NAME_SIZE = 32,
};

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  char text[TASTEN_TEXT_SIZE];
  dword code;
  char name[TASTEN_NAME_SIZE];
} TastenRow;

// A name field need not hold a terminator: a name that fills its 32 bytes
// ends at the field's end, so every reader bounds it to STATE_NAME_SIZE.
typedef struct {
  char text[STATE_TEXT_SIZE];
  int32_t value;
  char name[STATE_NAME_SIZE];
} StateRow;

extern QV_TABLES_API const TastenRow Tasten[TASTEN_ROWS];
extern QV_TABLES_API const StateRow States[STATES_ROWS];
extern QV_TABLES_API const StateRow SubStates[SUBSTATES_ROWS];
extern QV_TABLES_API const char Weekdays[7][3];
extern QV_TABLES_API const char Wochentage[7][3];

QV_TABLES_API const char *GetKeyText(dword code);
QV_TABLES_API const char *GetKeyName(dword code);
QV_TABLES_API dword GetKeyValue(const char *name);
QV_TABLES_API dword GetKeyValueByText(const char *text);
QV_TABLES_API int GetKeyIndex(const char *name);
QV_TABLES_API const char *GetStateText(dword value);
QV_TABLES_API const char *GetStateName(dword value);
QV_TABLES_API int GetStateValue(const char *name);
QV_TABLES_API const char *GetSubStateText(dword value);
QV_TABLES_API const char *GetSubStateName(dword value);
QV_TABLES_API int GetSubStateValue(const char *name);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(TastenRow) == 32, "key table row layout");
static_assert(offsetof(TastenRow, code) == 12, "key table row layout");
static_assert(offsetof(TastenRow, name) == 16, "key table row layout");
static_assert(sizeof(StateRow) == 60, "state table row layout");
static_assert(offsetof(StateRow, value) == 24, "state table row layout");
static_assert(offsetof(StateRow, name) == 28, "state table row layout");

#endif
