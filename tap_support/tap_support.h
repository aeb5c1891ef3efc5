// The TAP support library carried by every plug-in: one unit per routine.
#ifndef QUORVEL_TAP_SUPPORT_H
#define QUORVEL_TAP_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/firmware.h"
#include "platform/firmware_dat.h"
#include "platform/tap.h"
#include "platform/tapcom.h"

// Routines stay inside the plug-in; only the variables below that other
// plug-ins or the firmware may look at leave it. A test build of the library
// (TAP_SUPPORT_VISIBLE) exports the routines too, so that a probe plug-in can
// hand them to the tests.
#ifdef TAP_SUPPORT_VISIBLE
#define TAPLIB __attribute__((visibility("default")))
#else
#define TAPLIB __attribute__((visibility("hidden")))
#endif
#define TAPLIB_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- TAPCOM channels (the block: platform/tapcom.h) -----------------------

typedef void *TAPCOM_Channel;

TAPLIB TAPCOM_Channel TAPCOM_OpenChannel(dword serverID, dword serviceID, dword param1,
                                         dword param2);
TAPLIB void TAPCOM_CloseChannel(TAPCOM_Channel channel);
TAPLIB TAPCOM_Channel TAPCOM_GetChannel(dword block, dword *callerID, dword *serviceID,
                                        dword *param1, dword *param2);
TAPLIB void TAPCOM_Finish(TAPCOM_Channel channel, dword returnValue);
TAPLIB void TAPCOM_Reject(TAPCOM_Channel channel);
TAPLIB int isValidChannel(TAPCOM_Channel channel);

// ---- Task table access ----------------------------------------------------
TAPLIB void *TryResolve(const char *name);
TAPLIB dword *FIS_vTAPTable(void);
TAPLIB dword *FIS_vCurTapTask(void);
TAPLIB int InitTAPex(void);
TAPLIB word GetSysID(void);
extern TAPLIB_EXPORT int LibInitialized;
extern TAPLIB_EXPORT word ApplID;
extern TAPLIB_EXPORT int TAP_TableIndex;

// ---- Plug-in frame ----------------------------------------------------------
// The metadata objects; each plug-in defines its own values.
extern TAPLIB_EXPORT const char __tap_Header__[32];
extern TAPLIB_EXPORT const dword __tap_ud__;
extern TAPLIB_EXPORT const char __tap_program_name__[64];
extern TAPLIB_EXPORT const char __tap_author_name__[64];
extern TAPLIB_EXPORT const char __tap_description__[128];
extern TAPLIB_EXPORT const char __tap_etc_str__[64];

TAPLIB_EXPORT int TAP_Main(void);
TAPLIB_EXPORT dword TAP_EventHandler(word event, dword param1, dword param2);
TAPLIB_EXPORT int __TAP_Init_(TAP_RegistrationRecord *record);
TAPLIB_EXPORT void _init(void);
TAPLIB_EXPORT void _finit(void);

// ---- Working-directory stack and paths -------------------------------------
enum { TAPDIR_STACK_ENTRIES = 16, TAPDIR_ENTRY_SIZE = 200 };
extern TAPLIB_EXPORT char TAPDirStack[TAPDIR_STACK_ENTRIES][TAPDIR_ENTRY_SIZE];
extern TAPLIB_EXPORT int TAPDirStackDepth;

// dest holds TAPDIR_ENTRY_SIZE bytes; a deeper directory is cut to fit.
TAPLIB int HDD_TAP_GetCurrentDir(char *dest);
TAPLIB int HDD_TAP_PushDir(void);
TAPLIB int HDD_TAP_PopDir(void);
TAPLIB int HDD_ChangeDir(const char *path);
TAPLIB void StrToUTF8(const char *source, char *dest);
TAPLIB word CharToUTF8(const char *c);

// ---- INI settings reader ----------------------------------------------------
typedef enum {
  INILOCATION_NotFound = 0,
  INILOCATION_NewFile = 1,
  INILOCATION_AtCurrentDir = 2,
  INILOCATION_AtAppDir = 3,
  INILOCATION_AtSettingsDir = 4,
  INILOCATION_AtProgramFilesDir = 5,
} INILOCATION;

extern TAPLIB_EXPORT char *INIBuffer;
extern TAPLIB_EXPORT dword BufferSize;

TAPLIB int INIOpenFile(const char *fileName, const char *appName);
TAPLIB int INILocateFile(const char *fileName, const char *appName);
TAPLIB void INIFindStartEnd(const char *search, char **start, char **end, dword maxEntryLen);
TAPLIB int INIGetInt(const char *key, int defaultValue, int minValue, int maxValue);
TAPLIB int INIGetString(const char *key, char *dest, const char *defaultValue, dword size);
TAPLIB void INICloseFile(void);
enum { INI_KEY_MAX = 78, INI_SEARCH_SIZE = INI_KEY_MAX + 2 };
// The text the lookups search for: the key cut to INI_KEY_MAX characters and
// "="; returns its length.
TAPLIB dword INIFormSearch(const char *key, char search[INI_SEARCH_SIZE]);
TAPLIB char *stricstr(const char *text, const char *search);

// ---- Remote key translation and firmware data file --------------------------
// (the file's layout: platform/firmware_dat.h)

extern TAPLIB int RemoteType;
extern TAPLIB TAP_EventHandlerFn Original_TAP_EventHandler;
extern TAPLIB void *FWDATBin;

TAPLIB int KeyTranslate(int install, TAP_EventHandlerFn handler);
TAPLIB dword KeyTranslateHook(word event, dword param1, dword param2);
TAPLIB int LoadFirmwareDat(void **image, void **records, void **end);

// ---- Time stamps and diagnostic output ---------------------------------------
extern TAPLIB_EXPORT char puffer[1024];

TAPLIB dword Now(byte *sec);
TAPLIB char *TimeFormat(dword dateTime, byte sec, dword format);
TAPLIB void PrintNet(const char *text);
TAPLIB void *TAP_MemAlloc_Chk(const char *name, dword size);

// ---- Plug-in file info reader ------------------------------------------------
typedef struct {
  dword TAPID;
  dword Date;
  char TAPName[64];
  char Author[64];
  char Description[128];
} TapFileInfo;

TAPLIB int HDD_TAP_GetInfo(const char *fileName, TapFileInfo *info);
TAPLIB int ELFOpenFile(const char *fileName);
TAPLIB int ELFOpenAbsFile(const char *path);
TAPLIB int ELFReadELFHeader(void);
TAPLIB int ELFReadSectionHeaders(void);
TAPLIB int ELFReadShstrtabSection(void);
TAPLIB dword ELFGetSectionIndex(const char *name);
TAPLIB int ELFReadDWORD(dword index, dword *value);
// buffer holds the whole section (its sh_size bytes).
TAPLIB int ELFReadData(dword index, void *buffer);
TAPLIB void ELFCleanup(void);
// Opens the file and reads its headers and TAP ID; the file stays open on
// success, and the reader is cleaned up on failure.
TAPLIB int ELFOpenTapFile(const char *fileName, dword *tapID);
// HDD_TAP_GetInfo without the date, name, author and description.
TAPLIB int HDD_TAP_GetIDOnly(const char *fileName, TapFileInfo *info);

// ---- TAP-to-TAP events and plug-in identification ----------------------------
// Size of the buffer HDD_GetAbsolutePathByTypeFile fills: the longest
// absolute plug-in path is TAP_PATH_SIZE - 1 characters.
enum { TAP_PATH_SIZE = 512 };

TAPLIB dword HDD_TAP_SendEvent(dword tapID, int stopAtZero, word event, dword param1, dword param2);
TAPLIB int HDD_TAP_isRunning(dword tapID);
TAPLIB int HDD_TAP_GetIndexByID(dword tapID);
TAPLIB dword HDD_TAP_GetIDByIndex(dword index);
TAPLIB int HDD_TAP_GetInfoByAbsPath(char *absPath, TapFileInfo *info);
// HDD_TAP_GetInfoByAbsPath with the file read by `reader` in its folder.
typedef int (*TapFileReader)(const char *fileName, TapFileInfo *info);
TAPLIB int HDD_TAP_ReadInFolder(char *absPath, TapFileInfo *info, TapFileReader reader);
// out holds TAP_PATH_SIZE bytes; a longer path counts as none.
TAPLIB int HDD_GetAbsolutePathByTypeFile(const void *fileRecord, char *out);

// ---- Character classes of the C locale -------------------------------------
// The receiver's C library has no glibc ctype tables, so these are ours.
static inline int tap_isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int tap_isupper(int c) { return c >= 'A' && c <= 'Z'; }
static inline int tap_islower(int c) { return c >= 'a' && c <= 'z'; }
static inline int tap_toupper(int c) { return tap_islower(c) ? c - 32 : c; }
static inline int tap_tolower(int c) { return tap_isupper(c) ? c + 32 : c; }

#ifdef __cplusplus
}
#endif

static_assert(sizeof(TapcomBlock) == 44, "TapcomBlock layout");
static_assert(offsetof(TapcomBlock, Status) == 20, "TapcomBlock layout");
static_assert(offsetof(TapcomBlock, ReturnValue) == 36, "TapcomBlock layout");
static_assert(sizeof(TapFileInfo) == 264, "TapFileInfo layout");

#endif
