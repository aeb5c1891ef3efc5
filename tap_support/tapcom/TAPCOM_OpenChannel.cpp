/*
 * Builds a request block, sends its address as an EVT_TAPCOM event and returns it as the channel,
 * which the opener releases with TAPCOM_CloseChannel. NULL means the allocation failed; a server
 * that is not running shows only in Status.
 */
#include "task_table.h"

TAPCOM_Channel TAPCOM_OpenChannel(dword serverID, dword serviceID, dword param1, dword param2) {
  if (!LibInitialized) InitTAPex();

  TapcomBlock *b =
      static_cast<TapcomBlock *>(TAP_MemAlloc_Chk("TAPCOM_OpenChannel", sizeof(TapcomBlock)));
  if (b == NULL) return NULL;

  b->Magic = TAPCOM_MAGIC;
  b->Version = TAPCOM_VERSION;
  b->TimeStamp = 0;
  b->CallerID = __tap_ud__;
  b->ServerID = serverID;
  b->Status = TAPCOM_Status_Pending;
  b->ServiceID = serviceID;
  b->Param1 = param1;
  b->Param2 = param2;
  b->ReturnValue = 0;
  b->Reserved = 0;

  // Delivery is a nested call: when it returns the server has answered.
  if (serverID == 0 || HDD_TAP_isRunning(serverID))
    HDD_TAP_SendEvent(serverID, 0, EVT_TAPCOM, TAPDword(b), 0);
  else
    b->Status = TAPCOM_Status_NoServer;
  return b;
}
