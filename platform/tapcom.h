// The TAPCOM block: what a client hands a server through event 0x0FFF and
// reads the answer from. One layout for the library, the plug-ins, the
// receiver and the tests.
#ifndef QUORVEL_PLATFORM_TAPCOM_H
#define QUORVEL_PLATFORM_TAPCOM_H

#include "tap.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TAPCOM_MAGIC = 0x14011965,
  TAPCOM_VERSION = 14,
  TAPCOM_EVENT = 0x0FFF,  // the event code that carries a block
};

typedef enum {
  TAPCOM_Status_Pending = 0,
  TAPCOM_Status_NoServer = 1,
  TAPCOM_Status_Accepted = 2,
  TAPCOM_Status_Rejected = 3,
  TAPCOM_Status_Finished = 4,
  TAPCOM_Status_VersionMismatch = 5,
} TAPCOM_Status;

typedef struct {
  dword Magic;
  dword Version;
  dword TimeStamp;
  dword CallerID;
  dword ServerID;
  dword Status;
  dword ServiceID;
  dword Param1;
  dword Param2;
  dword ReturnValue;
  dword Reserved;
} TapcomBlock;

#ifdef __cplusplus
}
#endif

// The block crosses between plug-ins built apart: its words must not move.
#ifdef __cplusplus
static_assert(sizeof(TapcomBlock) == 44, "eleven words");
#else
_Static_assert(sizeof(TapcomBlock) == 44, "eleven words");
#endif

#endif
