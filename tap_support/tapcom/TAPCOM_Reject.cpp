/*
 * Marks a valid channel as rejected; ReturnValue keeps what it held.
 */
#include "tap_support.h"

void TAPCOM_Reject(TAPCOM_Channel channel) {
  if (!isValidChannel(channel)) return;
  TapcomBlock *b = static_cast<TapcomBlock *>(channel);
  b->Status = TAPCOM_Status_Rejected;
  b->TimeStamp = TAP_GetTick();
}
