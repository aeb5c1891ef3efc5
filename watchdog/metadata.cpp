/*
 * Supplies the plug-in's ID, versioned name, author and description through one macro.
 */
#include "platform/reset_service.h"
#include "tap_support/tap_metadata.h"

TAP_METADATA(QUORVEL_TAP_ID, "Quorvel V1.8", "The Quorvel team", "Magically resets your CAM")
