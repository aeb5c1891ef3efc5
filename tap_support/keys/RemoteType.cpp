#include "tap_support.h"

// Until the firmware data file says otherwise, keys pass untranslated.
int RemoteType = 1;
