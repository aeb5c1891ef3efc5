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

// Client: asks the plug-in with TAP ID serverID (0: every plug-in) for the service serviceID with
// two parameters, delivering the request at once as a nested TAPCOM event; when it returns, the
// block's Status and ReturnValue hold the answer (Status NoServer when no running plug-in carries
// serverID). The channel (the block's address), or null without memory. Close it with
// TAPCOM_CloseChannel in every case.
TAPLIB TAPCOM_Channel TAPCOM_OpenChannel(dword serverID, dword serviceID, dword param1,
                                         dword param2);
// Client: closes a channel of TAPCOM_OpenChannel and frees its block; anything that is not a valid
// channel is left alone.
TAPLIB void TAPCOM_CloseChannel(TAPCOM_Channel channel);
// Server: takes the request whose block address is the TAPCOM event's param1; the caller's TAP ID,
// the service ID and the two parameters into the out-pointers (each may be null). The channel, or
// null when the block is not valid or is addressed to another server.
TAPLIB TAPCOM_Channel TAPCOM_GetChannel(dword block, dword *callerID, dword *serviceID,
                                        dword *param1, dword *param2);
// Server: answers the request as done (Status Finished) with returnValue.
TAPLIB void TAPCOM_Finish(TAPCOM_Channel channel, dword returnValue);
// Server: answers the request as refused (Status Rejected), the service being one it does not
// offer.
TAPLIB void TAPCOM_Reject(TAPCOM_Channel channel);
// 1 when channel is an open TAPCOM block (its magic and version), else 0.
TAPLIB int isValidChannel(TAPCOM_Channel channel);

// ---- Task table access ----------------------------------------------------
// The address of the symbol name in the running firmware image, or null.
TAPLIB void *TryResolve(const char *name);
// Row 0 of the firmware's task table (16 rows of 44 bytes), or null when the firmware has no
// _tapTask.
TAPLIB dword *FIS_vTAPTable(void);
// The firmware's current-row word, or null when the firmware has no _curTapTask.
TAPLIB dword *FIS_vCurTapTask(void);
// Finds this plug-in's row in the task table (TAP_TableIndex) and the system ID (ApplID); sets
// LibInitialized. Returns 1 in every case.
TAPLIB int InitTAPex(void);
// The receiver's system ID: the low 16 bits of TAP_GetSystemId.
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

// Yours: the entry routine, called once after loading; 1 keeps the plug-in resident, 0 ends it.
TAPLIB_EXPORT int TAP_Main(void);
// Yours: called for every event (codes EVT_*); return param1 to let it pass on, 0 to take a key.
TAPLIB_EXPORT dword TAP_EventHandler(word event, dword param1, dword param2);
// The frame's registration routine, which the loader calls: it puts TAP_Main and TAP_EventHandler
// into the record.
TAPLIB_EXPORT int __TAP_Init_(TAP_RegistrationRecord *record);
// The frame's start and end routines of the loader (INIT and FINI); nothing for a plug-in to call.
TAPLIB_EXPORT void _init(void);
TAPLIB_EXPORT void _finit(void);

// ---- Working-directory stack and paths -------------------------------------
enum { TAPDIR_STACK_ENTRIES = 16, TAPDIR_ENTRY_SIZE = 200 };
extern TAPLIB_EXPORT char TAPDirStack[TAPDIR_STACK_ENTRIES][TAPDIR_ENTRY_SIZE];
extern TAPLIB_EXPORT int TAPDirStackDepth;

// The plug-in's working directory, as the firmware keeps it in its row, into dest (it holds
// TAPDIR_ENTRY_SIZE bytes; a deeper directory is cut to fit) as a TAP path; 0 when done, -3 when
// the task table or the current row cannot be found.
TAPLIB int HDD_TAP_GetCurrentDir(char *dest);
// Saves the working directory on the stack (TAPDIR_STACK_ENTRIES deep); 1 when saved, 0 when the
// stack is full or the directory cannot be read. Every push needs its pop before the event handler
// returns (an unbalanced stack is a receiver violation).
TAPLIB int HDD_TAP_PushDir(void);
// Changes back to the directory saved last and drops it; 1 when changed, 0 when the stack is empty
// or the change failed.
TAPLIB int HDD_TAP_PopDir(void);
// Changes the working directory to path (absolute, or relative to the working directory, ".."
// included); 1 when changed, 0 otherwise, whatever value TAP_Hdd_ChangeDir gives for success.
TAPLIB int HDD_ChangeDir(const char *path);
// Converts the 8-bit text source to UTF-8 in dest, which holds twice its length plus 1.
TAPLIB void StrToUTF8(const char *source, char *dest);
// The UTF-8 form of one 8-bit character as a 16-bit value (one or two bytes); 0 for a null
// address.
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

// Reads the settings file fileName into INIBuffer: from the working directory when it is there,
// else from the deepest of /ProgramFiles/Settings/appName (appName may be null),
// /ProgramFiles/Settings and /ProgramFiles that holds it. The place it was read from
// (INILOCATION_AtCurrentDir, AtAppDir, AtSettingsDir, AtProgramFilesDir), INILOCATION_NewFile with
// an empty text when it is nowhere, or 0 on failure (no memory, a read error). INICloseFile frees
// the text.
TAPLIB int INIOpenFile(const char *fileName, const char *appName);
// Where INIOpenFile would find fileName (INILOCATION_*, 0 when nowhere), leaving the working
// directory in the folder that holds it.
TAPLIB int INILocateFile(const char *fileName, const char *appName);
// The first and last character of the line of INIBuffer that starts with search (a key and "=",
// letter case ignored) into *start and *end, at most maxEntryLen characters; *start null when
// there is none.
TAPLIB void INIFindStartEnd(const char *search, char **start, char **end, dword maxEntryLen);
// The value of key as a decimal integer (an optional minus sign, then digits only), brought into
// minValue..maxValue; defaultValue when the key is missing or its value is anything else, a
// hexadecimal 0x1003F included.
TAPLIB int INIGetInt(const char *key, int defaultValue, int minValue, int maxValue);
// The value of key (up to the line's end) into dest of size bytes, cut to fit; defaultValue when
// the key is missing. 1 when dest holds one or the other, 0 when an argument is null or size is 0.
TAPLIB int INIGetString(const char *key, char *dest, const char *defaultValue, dword size);
// Frees INIBuffer.
TAPLIB void INICloseFile(void);
enum { INI_KEY_MAX = 78, INI_SEARCH_SIZE = INI_KEY_MAX + 2 };
// The text the lookups search for: the key cut to INI_KEY_MAX characters and
// "="; returns its length.
TAPLIB dword INIFormSearch(const char *key, char search[INI_SEARCH_SIZE]);
// The first place of search in text, letter case ignored (ASCII), or null.
TAPLIB char *stricstr(const char *text, const char *search);

// ---- Remote key translation and firmware data file --------------------------
// (the file's layout: platform/firmware_dat.h)

extern TAPLIB int RemoteType;
extern TAPLIB TAP_EventHandlerFn Original_TAP_EventHandler;
extern TAPLIB void *FWDATBin;

// Installs (install non-zero) or removes (0) KeyTranslateHook in the plug-in's task-table row, in
// place of handler, the handler the row holds; first sets RemoteType from the firmware data file's
// record of this receiver. 1 when installed or removed, 0 when the row holds something else.
TAPLIB int KeyTranslate(int install, TAP_EventHandlerFn handler);
// The hook KeyTranslate installs: hands every event on to the plug-in's handler, translating key
// codes first when RemoteType is 2.
TAPLIB dword KeyTranslateHook(word event, dword param1, dword param2);
// Loads /ProgramFiles/Settings/FirmwareTMS.dat once into FWDATBin (kept until the plug-in ends)
// and gives the image, its first record and the byte after its last into the out-pointers (each
// may be null); 1 when a valid image is there, 0 otherwise (the out-pointers then untouched).
TAPLIB int LoadFirmwareDat(void **image, void **records, void **end);

// ---- Time stamps and diagnostic output ---------------------------------------
extern TAPLIB_EXPORT char puffer[1024];

// The current date and time as a packed word (MJD << 16 | hour << 8 | minute) and the seconds into
// *sec (may be null).
TAPLIB dword Now(byte *sec);
// The packed time as text in one buffer shared by every call: format 1 "14:05", 2 "14:05:09", 3
// "2012-04-23", 4 "2012-04-23 14:05", 5 "2012-04-23 14:05:09", 6 "20120423_1405", any other the
// empty text; an MJD of 0 prints as year, month and day 0.
TAPLIB char *TimeFormat(dword dateTime, byte sec, dword format);
// Writes text to the first pseudo terminal /dev/pts/N that opens (tapsim: `pts N`, `expect pts`).
TAPLIB void PrintNet(const char *text);
// TAP_MemAlloc with a warning through PrintNet naming name and size when it fails.
TAPLIB void *TAP_MemAlloc_Chk(const char *name, dword size);

// ---- Plug-in file info reader ------------------------------------------------
typedef struct {
  dword TAPID;
  dword Date;
  char TAPName[64];
  char Author[64];
  char Description[128];
} TapFileInfo;

// The metadata of the plug-in file fileName (in the working directory) into *info; 1 when its TAP
// ID was read (the other fields as far as they are present), 0 otherwise.
TAPLIB int HDD_TAP_GetInfo(const char *fileName, TapFileInfo *info);
// Plug-in file reader: opens fileName in the working directory; 1 when open. The reader holds one
// file and its buffers until ELFCleanup.
TAPLIB int ELFOpenFile(const char *fileName);
// Plug-in file reader: opens the file at the absolute path (/mnt/hd/...); 1 when open.
TAPLIB int ELFOpenAbsFile(const char *path);
// Plug-in file reader: reads and checks the ELF32 header of the open file; 1 on success.
TAPLIB int ELFReadELFHeader(void);
// Plug-in file reader: reads the section headers; 1 on success.
TAPLIB int ELFReadSectionHeaders(void);
// Plug-in file reader: reads the section names; 1 on success.
TAPLIB int ELFReadShstrtabSection(void);
// Plug-in file reader: the index of the section name, 0 when there is none.
TAPLIB dword ELFGetSectionIndex(const char *name);
// Plug-in file reader: the first 32-bit word of section index into *value; 1 on success.
TAPLIB int ELFReadDWORD(dword index, dword *value);
// Plug-in file reader: the whole of section index into buffer, which holds its sh_size bytes;
// 1 on success.
TAPLIB int ELFReadData(dword index, void *buffer);
// Plug-in file reader: closes the file and frees its buffers.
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

// Delivers an event to the plug-in with TAP ID tapID (0: every plug-in, in row order, stopping at
// the first handler that returns 0 when stopAtZero is non-zero), as a nested call with the current
// row switched to the target's. The handler's result (the last one called for a broadcast), 0 when
// nothing was delivered.
TAPLIB dword HDD_TAP_SendEvent(dword tapID, int stopAtZero, word event, dword param1, dword param2);
// 1 when a row of the task table carries tapID, else 0.
TAPLIB int HDD_TAP_isRunning(dword tapID);
// The row (0 to 15) of the first plug-in that carries tapID, or -1.
TAPLIB int HDD_TAP_GetIndexByID(dword tapID);
// The TAP ID of the plug-in in row index, or 0.
TAPLIB dword HDD_TAP_GetIDByIndex(dword index);
// HDD_TAP_GetInfo of the plug-in file at absPath (/mnt/hd/...), which it cuts at its last "/"
// while it works; the same result.
TAPLIB int HDD_TAP_GetInfoByAbsPath(char *absPath, TapFileInfo *info);
typedef int (*TapFileReader)(const char *fileName, TapFileInfo *info);
// HDD_TAP_GetInfoByAbsPath with the file read by `reader` in its folder.
TAPLIB int HDD_TAP_ReadInFolder(char *absPath, TapFileInfo *info, TapFileReader reader);
// The absolute path (/mnt/hd/...) of the file that a firmware file record (a task-table row's
// word 8 leads to one) names, into out, which holds TAP_PATH_SIZE bytes; 1 when copied, 0 with
// out emptied otherwise (a longer path counts as none).
TAPLIB int HDD_GetAbsolutePathByTypeFile(const void *fileRecord, char *out);

// ---- Character classes of the C locale -------------------------------------
// Character classes and case of the C locale, for the receiver's C library has no glibc ctype
// tables.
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
