/*
 * Names the test client; its ID must be unique, as a search by ID stops at the first matching row.
 */
#include "tap_support/tap_metadata.h"

TAP_METADATA(0x8E0A4711, "TestQuorvel_TAPCOM", "The Quorvel team", "Tests Quorvels TAPCOM function")
