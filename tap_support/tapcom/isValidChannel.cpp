/*
 * A channel counts as valid while it carries the magic that TAPCOM_CloseChannel clears.
 */
#include "tap_support.h"

int isValidChannel(TAPCOM_Channel channel) {
  const TapcomBlock *b = static_cast<const TapcomBlock *>(channel);
  return b != NULL && b->Magic == TAPCOM_MAGIC;
}
