/*
 * Answers a request: stores the return value and marks the channel finished; an invalid channel is
 * ignored.
 */
#include "tap_support.h"

void TAPCOM_Finish(TAPCOM_Channel channel, dword returnValue) {
  if (!isValidChannel(channel)) return;
  TapcomBlock *b = static_cast<TapcomBlock *>(channel);
  b->ReturnValue = returnValue;
  b->Status = TAPCOM_Status_Finished;
  b->TimeStamp = TAP_GetTick();
}
