#include "tap_support/tap_metadata.h"

TAP_METADATA(0x8E0AFFFF, "Quorvel V1.8", "The Quorvel team",
             "Magically resets your CAM")
