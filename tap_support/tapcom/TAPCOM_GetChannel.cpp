#include "task_table.h"

TAPCOM_Channel TAPCOM_GetChannel(dword block, dword *callerID, dword *serviceID, dword *param1,
                                 dword *param2) {
  TapcomBlock *b = static_cast<TapcomBlock *>(TAPAddress(block));
  if (!isValidChannel(b)) return NULL;

  // An older client may lay out its request differently: answer with our
  // version and take nothing out of it.
  if (b->Version < TAPCOM_VERSION) {
    b->Status = TAPCOM_Status_VersionMismatch;
    b->ReturnValue = TAPCOM_VERSION;
    b->TimeStamp = TAP_GetTick();
    return b;
  }

  if (b->ServerID != 0 && b->ServerID != __tap_ud__) return NULL;

  if (callerID) *callerID = b->CallerID;
  if (serviceID) *serviceID = b->ServiceID;
  if (param1) *param1 = b->Param1;
  if (param2) *param2 = b->Param2;

  // A request to any server stays pending for the others it reaches.
  if (b->ServerID != 0) b->Status = TAPCOM_Status_Accepted;
  b->TimeStamp = TAP_GetTick();
  return b;
}
