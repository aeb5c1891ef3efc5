/*
 * The firmware data image LoadFirmwareDat keeps between calls; NULL until loaded.
 */
#include "tap_support.h"

void *FWDATBin;
