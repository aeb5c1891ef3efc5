/*
 * Holds the shared stack of directories; a depth of -1 means empty.
 */
#include "tap_support.h"

char TAPDirStack[TAPDIR_STACK_ENTRIES][TAPDIR_ENTRY_SIZE];
int TAPDirStackDepth = -1;
