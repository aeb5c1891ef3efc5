#include "tap_support.h"

void TAPCOM_CloseChannel(TAPCOM_Channel channel) {
  if (!isValidChannel(channel)) return;
  TapcomBlock *b = static_cast<TapcomBlock *>(channel);
  // Only the opener owns the block; a server must not free it under it.
  if (b->CallerID != __tap_ud__) return;
  b->Magic = 0;
  TAP_MemFree(b);
}
