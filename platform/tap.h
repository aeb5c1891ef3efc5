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

// Each routine's comment is the plug-in writer's reference for it (the
// developer's guide is made from these): what it does, its arguments and
// result, and where tapsim stands in for the receiver, what it does and the
// scenario command that changes it.
#define TAP_API_LIST(X)                                                                      \
  /* The tick counter: 100 ticks a second, unsigned 32-bit, wrapping after about 497 days    \
   * (compare ticks with TAP_DiffTick). tapsim: 0 at the start (`tick N` sets it); `run      \
   * N` adds one per idle event. */                                                          \
  X(dword, TAP_GetTick, (void))                                                              \
  /* Ticks from start to now, across a wrap of the counter (now - start, unsigned). */       \
  X(dword, TAP_DiffTick, (dword start, dword now))                                           \
  /* Returns after that many ticks. tapsim: the clock goes on by the ticks at once;          \
   * 100000 calls in one delivery are a plug-in that sleeps without end (status 4). */       \
  X(void, TAP_Sleep, (dword ticks))                                                          \
  /* Ends the calling plug-in once its current handler call (or TAP_Main) returns; its       \
   * row is freed then. */                                                                   \
  X(void, TAP_Exit, (void))                                                                  \
  /* The TAP interface version. tapsim: 0x0114. */                                           \
  X(dword, TAP_GetVersion, (void))                                                           \
  /* The receiver model's system ID (low 16 bits). tapsim: 22010 (`sysid N`). */             \
  X(dword, TAP_GetSystemId, (void))                                                          \
  /* The receiver's state and sub-state into *state and *subState (either may be null).      \
   * tapsim: 0 and 0x1F, normal viewing (`state STATE SUBSTATE`). */                         \
  X(void, TAP_GetState, (dword * state, dword * subState))                                   \
  /* The signal quality of the current service, 0 to 100. tapsim: 70 (`signal N`). */        \
  X(int, TAP_GetSignalQuality, (void))                                                       \
  /* The current service's type and number into *svcType and *svcNum (either may be          \
   * null); returns non-zero. tapsim: type 0, number 1 (`channel TYPE NUM FLAGS`). */        \
  X(int, TAP_Channel_GetCurrent, (int *svcType, int *svcNum))                                \
  /* Fills the TAP_CHANNEL_INFO_SIZE-byte channel record at info; non-zero when filled, 0    \
   * for an unknown service or a null info. Its 16-bit flags word lies at                    \
   * TAP_CHANNEL_INFO_FLAGS_OFFSET. tapsim: only the flags word is set (0x0004 for the       \
   * first service, `channel ... noinfo` makes it fail); the rest is zero. */                \
  X(int, TAP_Channel_GetInfo, (int svcType, int svcNum, void *info))                         \
  /* Fills the TAP_PLAYINFO_SIZE-byte playback record at info; non-zero when filled. Its     \
   * first byte is 0 while nothing is played back. tapsim: nothing played back (`playback    \
   * on|off|fail`). */                                                                       \
  X(int, TAP_Hdd_GetPlayInfo, (void *info))                                                  \
  /* Makes path (a TAP path, absolute or relative to the plug-in's working directory) the    \
   * plug-in's working directory, kept in its task-table row. The value on success is the    \
   * firmware's own: tapsim returns 1 (`chdir-ok VALUE` changes it) and a value other        \
   * than that on failure (a missing folder, a file). */                                     \
  X(dword, TAP_Hdd_ChangeDir, (const char *path))                                            \
  /* Non-zero when the file or folder name (relative to the working directory) exists. */    \
  X(int, TAP_Hdd_Exist, (const char *name))                                                  \
  /* Creates name in an existing folder: an empty file with ATTR_NORMAL (0xD0), emptying     \
   * one that is there; a folder with ATTR_FOLDER (0xF0). Non-zero on success. */            \
  X(dword, TAP_Hdd_Create, (const char *name, byte attr))                                    \
  /* Opens an existing file for reading and writing (for reading only when it cannot be      \
   * written) at its start; the handle, or null for a missing file, a folder or a            \
   * failure. Every open file must be closed with TAP_Hdd_Fclose before the plug-in ends. */ \
  X(TYPE_File *, TAP_Hdd_Fopen, (const char *name))                                          \
  /* The length of the open file in bytes; 0 for a handle that is not open. */               \
  X(dword, TAP_Hdd_Flen, (TYPE_File * file))                                                 \
  /* Reads up to count blocks of size bytes into buf; the number of whole blocks read, 0     \
   * at the end of the file or on failure. */                                                \
  X(dword, TAP_Hdd_Fread, (void *buf, dword size, dword count, TYPE_File *file))             \
  /* Writes count blocks of size bytes from buf at the file's position; the number of        \
   * whole blocks written (fewer when the disk is full or the file would pass 2 GiB). */     \
  X(dword, TAP_Hdd_Fwrite, (const void *buf, dword size, dword count, TYPE_File *file))      \
  /* Moves the file's position to pos from where: 0 the start, 1 the current position, 2     \
   * the end. Returns the new position, or TAP_HDD_SEEK_FAILED (0xFFFFFFFF) when it          \
   * cannot be reached or told (beyond 2 GiB): the position stays where it was, and a        \
   * write through that handle before a seek that works is a receiver violation. */          \
  X(dword, TAP_Hdd_Fseek, (TYPE_File * file, long pos, long where))                          \
  /* Closes an open file. A handle that is not open (closed already, never opened, null)     \
   * is a receiver violation. */                                                             \
  X(void, TAP_Hdd_Fclose, (TYPE_File * file))                                                \
  /* A block of size bytes from the receiver's heap, or null when there is none (more        \
   * than 32 MiB is never given). Accounted per plug-in: give each back with TAP_MemFree     \
   * before the plug-in ends. tapsim: guarded on both sides; an overrun, a double free or    \
   * a use after free ends the run like a crash (`memfail N` makes allocations fail). */     \
  X(void *, TAP_MemAlloc, (dword size))                                                      \
  /* Gives back a block of TAP_MemAlloc; null is ignored. Only a block the plug-in holds     \
   * may be freed. */                                                                        \
  X(void, TAP_MemFree, (void *block))                                                        \
  /* Sets size bytes at buf to value, as memset. */                                          \
  X(void, TAP_MemSet, (void *buf, byte value, dword size))                                   \
  /* printf formatting into dest, which must hold the whole text (nothing limits it); the    \
   * length written. */                                                                      \
  X(int, TAP_SPrint, (char *dest, const char *format, ...))                                  \
  /* printf formatting to the receiver's console (tapsim: `expect console`, --trace); the    \
   * length printed. */                                                                      \
  X(int, TAP_Print, (const char *format, ...))                                               \
  /* The length of text, as strlen; 0 for null. */                                           \
  X(dword, TAP_StrLen, (const char *text))                                                   \
  /* Compares at most n characters ignoring ASCII case, as strncasecmp: 0 when equal. */     \
  X(int, TAP_StrNCaseCmp, (const char *a, const char *b, dword n))                           \
  /* The receiver's local date as a Modified Julian Day and its time of day, into the        \
   * four variables (each may be null); returns non-zero. tapsim: 2024-01-01 00:00:00 at     \
   * tick 0 (`clock`), going on with the ticks. */                                           \
  X(int, TAP_GetTime, (word * mjd, byte * hour, byte * min, byte * sec))                     \
  /* The calendar date of an MJD into the variables (each may be null); weekday 0 is         \
   * Monday. */                                                                              \
  X(void, TAP_ExtractMjd, (word mjd, word * year, byte * month, byte * day, byte * weekday)) \
  /* The MJD of a date; 0 for a month or day out of range. */                                \
  X(word, TAP_MakeMjd, (word year, byte month, byte day))

#define TAP_DECLARE_POINTER(ret, name, args) extern ret(*name) args;
TAP_API_LIST(TAP_DECLARE_POINTER)
#undef TAP_DECLARE_POINTER

#ifdef __cplusplus
}
#endif

#endif
