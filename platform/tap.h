// The receiver firmware's plug-in interface as the plug-ins see it.
//
// libtap.so (needed as "/tapapi/TMS/libtap.so") exports every routine as a
// pointer object that the firmware fills before a plug-in is loaded; a
// plug-in calls through the pointer. Both sides are 32-bit little-endian, so
// every address fits a dword.
#ifndef QUORVEL_PLATFORM_TAP_H
#define QUORVEL_PLATFORM_TAP_H

#include <stdint.h>

typedef uint8_t byte;
typedef uint16_t word;
typedef uint32_t dword;

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handle of an open disk file.
typedef struct TYPE_File TYPE_File;

typedef dword (*TAP_EventHandlerFn)(word event, dword param1, dword param2);

// What a plug-in's __TAP_Init_ fills in for the firmware's loader.
typedef struct {
  void *TAP_Main;
  void *TAP_EventHandler;
} TAP_RegistrationRecord;

enum {
  EVT_IDLE = 0x0000,
  EVT_KEY = 0x0100,
  EVT_SVCSTATUS = 0x0400,
  EVT_STOP = 0x0900,
  EVT_TAPCOM_CONTROL = 0x0B00,
  EVT_TAPCOM = 0x0FFF,
};

enum {
  STATE_Normal = 0,
  SUBSTATE_Normal = 0x1F,
};

enum { ATTR_NORMAL = 0xD0, ATTR_FOLDER = 0xF0 };

// TAP_Hdd_Fseek's answer when the position cannot be reached or told, as for
// a file longer than a 32-bit signed offset reaches.
#define TAP_HDD_SEEK_FAILED 0xFFFFFFFFu

// Sizes of the records the firmware fills for the caller.
enum {
  TAP_CHANNEL_INFO_SIZE = 80,
  TAP_CHANNEL_INFO_FLAGS_OFFSET = 40,
  TAP_PLAYINFO_SIZE = 312,
};

#define TAP_API_LIST(X)                                                                      \
  X(dword, TAP_GetTick, (void))                                                              \
  X(dword, TAP_DiffTick, (dword start, dword now))                                           \
  X(void, TAP_Sleep, (dword ticks))                                                          \
  X(void, TAP_Exit, (void))                                                                  \
  X(dword, TAP_GetVersion, (void))                                                           \
  X(dword, TAP_GetSystemId, (void))                                                          \
  X(void, TAP_GetState, (dword * state, dword * subState))                                   \
  X(int, TAP_GetSignalQuality, (void))                                                       \
  X(int, TAP_Channel_GetCurrent, (int *svcType, int *svcNum))                                \
  X(int, TAP_Channel_GetInfo, (int svcType, int svcNum, void *info))                         \
  X(int, TAP_Hdd_GetPlayInfo, (void *info))                                                  \
  X(dword, TAP_Hdd_ChangeDir, (const char *path))                                            \
  X(int, TAP_Hdd_Exist, (const char *name))                                                  \
  X(dword, TAP_Hdd_Create, (const char *name, byte attr))                                    \
  X(TYPE_File *, TAP_Hdd_Fopen, (const char *name))                                          \
  X(dword, TAP_Hdd_Flen, (TYPE_File * file))                                                 \
  X(dword, TAP_Hdd_Fread, (void *buf, dword size, dword count, TYPE_File *file))             \
  X(dword, TAP_Hdd_Fwrite, (const void *buf, dword size, dword count, TYPE_File *file))      \
  X(dword, TAP_Hdd_Fseek, (TYPE_File * file, long pos, long where))                          \
  X(void, TAP_Hdd_Fclose, (TYPE_File * file))                                                \
  X(void *, TAP_MemAlloc, (dword size))                                                      \
  X(void, TAP_MemFree, (void *block))                                                        \
  X(void, TAP_MemSet, (void *buf, byte value, dword size))                                   \
  X(int, TAP_SPrint, (char *dest, const char *format, ...))                                  \
  X(int, TAP_Print, (const char *format, ...))                                               \
  X(dword, TAP_StrLen, (const char *text))                                                   \
  X(int, TAP_StrNCaseCmp, (const char *a, const char *b, dword n))                           \
  X(int, TAP_GetTime, (word * mjd, byte * hour, byte * min, byte * sec))                     \
  X(void, TAP_ExtractMjd, (word mjd, word * year, byte * month, byte * day, byte * weekday)) \
  X(word, TAP_MakeMjd, (word year, byte month, byte day))

#define TAP_DECLARE_POINTER(ret, name, args) extern ret(*name) args;
TAP_API_LIST(TAP_DECLARE_POINTER)
#undef TAP_DECLARE_POINTER

#ifdef __cplusplus
}
#endif

#endif
