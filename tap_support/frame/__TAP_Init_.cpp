/*
 * Fills the caller's record with the addresses of TAP_Main and TAP_EventHandler.
 */
#include "tap_support.h"

int __TAP_Init_(TAP_RegistrationRecord *record) {
  record->TAP_Main = reinterpret_cast<void *>(&TAP_Main);
  record->TAP_EventHandler = reinterpret_cast<void *>(&TAP_EventHandler);
  return 0;
}
