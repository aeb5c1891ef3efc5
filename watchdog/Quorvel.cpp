// Quorvel, the CAM watchdog: it follows the firmware's service status, resets
// the CAM when the picture stays scrambled, and serves reset requests from
// other plug-ins.
//
// Several module variables carry the names of firmware symbols (_svcStatus,
// Cam_ForcedReset, _currentSelectedCam). They are all static: a plug-in that
// exported them would shadow the firmware's own objects for everyone who
// looks them up by name, this plug-in's BindFirmware included.
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/firmware.h"
#include "platform/reset_service.h"
#include "platform/tap.h"
#include "tables.h"
#include "tap_support/tap_support.h"

namespace {

enum WatchState { WATCH_Idle = 0, WATCH_Countdown = 1, WATCH_Hold = 2 };

// Flag of the channel record: the watchdog may reset for this service.
constexpr word SVC_FLAG_WATCHED = 0x0004u;
// The CAM gets this long to come back after any reset: 15 s.
constexpr dword RESET_PAUSE_TICKS = 1500;
// Resets without a countdown in between before the watchdog holds off.
constexpr int RESETS_BEFORE_HOLD = 3;

// Service IDs of the reset service, as the 32-bit words a client sends.
constexpr dword SERVICE_SLOT0 = RESET_SERVICE_SLOT0;
constexpr dword SERVICE_SLOT1 = RESET_SERVICE_SLOT1;
constexpr dword SERVICE_BOTH = RESET_SERVICE_BOTH;
constexpr dword SERVICE_SELECTED = RESET_SERVICE_SELECTED;

// Slot values of DoReset besides a plain slot number.
constexpr int SLOT_BOTH = -1;
constexpr int SLOT_SELECTED = -2;

constexpr char PROGRAM_NAME[] = "Quorvel";
constexpr char SETTINGS_FOLDER_FORMAT[] = "/ProgramFiles/Settings/%s";
constexpr char LOG_FILE[] = "Quorvel.log";
constexpr char INI_FILE[] = "Quorvel.ini";
constexpr int TIMESTAMP_FORMAT = 5;  // "YYYY-MM-DD hh:mm:ss"

}  // namespace

// ---- Module state ------------------------------------------------------------

static dword _svcStatus[2];  // [0] sub, [1] main: the last status seen of each
static int _state = WATCH_Idle;

// A stretch of ticks, measured as the ticks elapsed since its start modulo
// 2^32, as TAP_DiffTick measures them: a stretch across the wrap of the tick
// counter (every 497 days) lasts as long as any other. The first look that
// finds it over ends it for good, so that it cannot come back when the
// counter comes round to it again; a tick compared with an end tick could.
// A running stretch is idle work (IdleWork below): idle events, which come at
// the firmware's idle rate, look at it until it ends, however long no error,
// key or request comes, and only then is the idle event's fast path back.
struct Stretch {
  dword start;
  dword length;  // 0: none runs
};

static Stretch _countdown;  // until its end no reset is made
static Stretch _resetWait;  // the 15 seconds after a reset
static int counter;  // resets since the last countdown start
static int _svcType = -1;  // the watched channel
static int _svcNum = -1;
static int _timeout = 5;  // seconds until TAP_Main makes ticks of it
static int _badsq = 25;
static int _slot = 0;
static int _checksub = 0;
static int _debug = 0;
static dword _key0code = 0;
static dword _key1code = 0;
static int _end = 0;

// The fast-path words. The idle and status events come at the firmware's idle
// rate, so the dispatcher decides them from these words alone. Each is a
// function of other module state, given once by the formula of its name
// below, and DeriveFastPath writes them all; it runs after every change of
// _svcStatus, _checksub, _debug, _end or a stretch's length. The status
// event's short way changes _svcStatus alone and rewrites the one word that
// depends on it.
//   _subErrorMask   the sub status's error bits that count (CheckSub);
//   _idleWork       non-zero while the error condition holds or a stretch
//                   runs;
//   _statusShortWay the event code whose status event is a store and nothing
//                   else: EVT_SVCSTATUS while neither debugging is on nor the
//                   plug-in has stopped, else a value no 16-bit code has.
constexpr dword NO_EVENT_CODE = 0x10000u;
static dword _subErrorMask = 0;
static dword _idleWork = 0;
static dword _statusShortWay = EVT_SVCSTATUS;

static inline dword SubErrorMask(void) { return _checksub != 0 ? SVC_STATUS_ERROR_BITS : 0; }

// Both always inlined: the status event's short way makes no call, on the
// receiver's CPU either, where -Os would otherwise call them.
__attribute__((always_inline)) static inline dword ErrorBits(void) {
  return (_svcStatus[1] & SVC_STATUS_ERROR_BITS) | (_svcStatus[0] & _subErrorMask);
}

__attribute__((always_inline)) static inline dword IdleWork(void) {
  return ErrorBits() | _countdown.length | _resetWait.length;
}

static inline dword StatusShortWay(void) {
  return (_debug | _end) == 0 ? static_cast<dword>(EVT_SVCSTATUS) : NO_EVENT_CODE;
}

static void DeriveFastPath(void) {
  _subErrorMask = SubErrorMask();
  _idleWork = IdleWork();
  _statusShortWay = StatusShortWay();
}

static bool Running(Stretch &s, dword now) {
  if (now - s.start < s.length) return true;
  if (s.length != 0) {
    s.length = 0;
    DeriveFastPath();
  }
  return false;
}

static void Begin(Stretch &s, dword now, dword length) {
  s.start = now;
  s.length = length;
  DeriveFastPath();
}

static void *pvr;
static CamResetFn Cam_ForcedReset;
static const int8_t *_currentSelectedCam;

// The log's buffers.
static char debugpuffer[2000];
static char *debugTS;
static TYPE_File *debugfile;
static byte Sec;

// ---- Diagnostic log ----------------------------------------------------------

// puffer is the library's; a message longer than it is cut, never overrun.
static void Echo(const char *text) {
  size_t n = 0;
  while (n + 1 < sizeof puffer && text[n] != '\0') {
    puffer[n] = text[n];
    ++n;
  }
  puffer[n] = '\0';
  PrintNet(puffer);
}

// Everything of a message that comes before the message text itself: the
// folder, the stamp, and the echo of stamp, name and separator. The result
// says whether a directory was saved, so that the end pops only its own entry.
static int DebugLogBegin(void) {
  const int pushed = HDD_TAP_PushDir();
  TAP_SPrint(debugpuffer, SETTINGS_FOLDER_FORMAT, PROGRAM_NAME);
  TAP_Hdd_ChangeDir(debugpuffer);
  // Sec is written by Now and read by TimeFormat: two statements, not one
  // call with both as arguments, whose order would be unspecified.
  const dword now = Now(&Sec);
  debugTS = TimeFormat(now, Sec, TIMESTAMP_FORMAT);
  if (debugTS[0] != '\0') strcat(debugTS, " ");
  Echo(debugTS);
  Echo(PROGRAM_NAME);
  Echo(": ");
  return pushed;
}

// The message, formatted into debugpuffer, goes to the terminal and the file.
// A log file that cannot be opened (removed while we run) costs the file
// record of this message only. So does one whose end cannot be reached (past
// 2 GiB): a handle left at the start would write over the oldest records.
static void DebugLogEnd(int pushed) {
  Echo(debugpuffer);
  debugfile = TAP_Hdd_Fopen(LOG_FILE);
  if (debugfile != nullptr) {
    if (TAP_Hdd_Fseek(debugfile, 0, 2) != TAP_HDD_SEEK_FAILED) {
      TAP_Hdd_Fwrite(debugTS, strlen(debugTS), 1, debugfile);
      TAP_Hdd_Fwrite(debugpuffer, strlen(debugpuffer), 1, debugfile);
    }
    TAP_Hdd_Fclose(debugfile);
    debugfile = nullptr;
  }
  if (pushed) HDD_TAP_PopDir();
}

// TAP_SPrint has no form that takes a va_list, so the log is a macro that
// hands its arguments to TAP_SPrint as they are. With debugging off it costs
// one test and touches nothing.
#define DebugLog(...)                       \
  do {                                      \
    if (_debug != 0) {                      \
      const int pushed_ = DebugLogBegin();  \
      TAP_SPrint(debugpuffer, __VA_ARGS__); \
      DebugLogEnd(pushed_);                 \
    }                                       \
  } while (0)

// ---- Firmware binding and resets -------------------------------------------

// A symbol found by name may still sit at address 0 (an absolute symbol);
// such a firmware gets no reset rather than a jump to 0.
static void CallReset(int slot) {
  if (Cam_ForcedReset != nullptr) Cam_ForcedReset(slot);
}

static int SelectedCam(void) { return _currentSelectedCam != nullptr ? *_currentSelectedCam : 0; }

// Whether a symbol is there is the loader's verdict, read from dlerror; an
// error left over from someone else's lookup is cleared first.
static void *Lookup(const char *name, bool *found) {
  (void)dlerror();
  void *address = dlsym(pvr, name);
  *found = dlerror() == nullptr;
  return address;
}

static int BindFirmware(const char *name) {
  pvr = dlopen(nullptr, FW_DLOPEN_MODE);
  if (pvr == nullptr) return 0;

  bool found = false;
  Cam_ForcedReset = reinterpret_cast<CamResetFn>(Lookup(name, &found));
  if (!found) {
    DebugLog("reset function not found!\n");
    dlclose(pvr);
    pvr = nullptr;
    return 0;
  }
  const dword *status = static_cast<const dword *>(Lookup(FW_SYM_SVC_STATUS, &found));
  if (!found) {
    DebugLog("_svcStatus not found!\n");
    return 0;
  }
  _currentSelectedCam = static_cast<const int8_t *>(Lookup(FW_SYM_SELECTED_CAM, &found));
  if (!found) {
    DebugLog("_currentSelectedCam not found!\n");
    return 0;
  }

  // The firmware keeps the main service's error code in bits 8-11 and the
  // sub service's in bits 24-27; events carry both in bits 24-27.
  const dword w = status != nullptr ? *status : 0;
  _svcStatus[1] = (w << 16) & SVC_STATUS_ERROR_BITS;
  _svcStatus[0] = w & SVC_STATUS_ERROR_BITS;
  DebugLog("svcStatus Err Main %x\n", _svcStatus[1]);
  DebugLog("svcStatus Err Sub %x\n", _svcStatus[0]);
  return 1;
}

static int DoReset(int slot) {
  const dword now = TAP_GetTick();
  if (Running(_countdown, now)) {
    DebugLog("Reset request too early\n");
    return 0;
  }
  if (slot == SLOT_BOTH) {
    CallReset(0);
    DebugLog("Reset (Both, this was slot 0)! Waiting 15 seconds.\n");
    CallReset(1);
    DebugLog("Reset (Both, this was slot 1)! Waiting 15 seconds.\n");
  } else if (slot == SLOT_SELECTED) {
    CallReset(SelectedCam());
    // Read again: the reset may have moved the firmware's selection.
    DebugLog("Reset (Selected %ld)! Waiting 15 seconds.\n", static_cast<long>(SelectedCam()));
  } else {
    CallReset(slot);
    DebugLog("Reset (Slot %ld)! Waiting 15 seconds.\n", static_cast<long>(slot));
  }
  Begin(_resetWait, now, RESET_PAUSE_TICKS);
  ++counter;
  _state = counter < RESETS_BEFORE_HOLD ? WATCH_Idle : WATCH_Hold;
  return 1;
}

// ---- Service status and idle -------------------------------------------------

// The messages of a status event, out of line: without debugging the status
// event is handled in the dispatcher without a call.
__attribute__((noinline)) static dword LogServiceStatus(dword param1) {
  if ((_svcStatus[1] & SVC_STATUS_ERROR_BITS) != 0)
    DebugLog("svcStatus Err Main %x\n", _svcStatus[1] & SVC_STATUS_ERROR_BITS);
  if ((_svcStatus[0] & SVC_STATUS_ERROR_BITS) != 0)
    DebugLog("svcStatus Err Sub %x\n", _svcStatus[0] & SVC_STATUS_ERROR_BITS);
  return param1;
}

// Also the short way's: no call.
__attribute__((always_inline)) static inline void StoreServiceStatus(dword param1) {
  _svcStatus[(param1 & SVC_STATUS_MAIN_FLAG) != 0 ? 1 : 0] = param1;
  _idleWork = IdleWork();
}

// A stopped watchdog no longer follows the status; a debugging one logs it.
__attribute__((noinline)) static dword OnServiceStatusWithWork(dword param1) {
  if (_end != 0) return param1;
  StoreServiceStatus(param1);
  return LogServiceStatus(param1);
}

static void NoteCurrentChannel(void) {
  int type = -1;
  int number = -1;
  TAP_Channel_GetCurrent(&type, &number);
  _svcType = type;
  _svcNum = number;
}

// A channel the firmware does not report stays (-1, -1), the value that
// marks "no channel" in the watched pair too.
static bool StillWatchedChannel(void) {
  int type = -1;
  int number = -1;
  TAP_Channel_GetCurrent(&type, &number);
  return type == _svcType && number == _svcNum;
}

// Without a channel record the watchdog cannot tell whether the service is
// one it may reset for; it assumes it is, as a missing record is no reason
// to leave a dark screen alone.
static bool ChannelIsWatched(void) {
  dword info[TAP_CHANNEL_INFO_SIZE / sizeof(dword)] = {};
  if (TAP_Channel_GetInfo(_svcType, _svcNum, info) == 0) return true;
  word flags;
  memcpy(&flags, reinterpret_cast<const byte *>(info) + TAP_CHANNEL_INFO_FLAGS_OFFSET,
         sizeof flags);
  return (flags & SVC_FLAG_WATCHED) != 0;
}

// The first idle event of an error decides whether to count down. Out of
// line, with its channel record and its messages, so that the countdown's
// idle events run in a small frame.
__attribute__((noinline)) static void StartCountdown(dword now) {
  if (_timeout == 0) return;
  if (TAP_GetSignalQuality() < _badsq) {
    DebugLog("Bad signal quality\n");
    return;
  }
  if (Running(_resetWait, now)) return;
  TAP_Channel_GetCurrent(&_svcType, &_svcNum);
  if (ChannelIsWatched()) {
    DebugLog("Start counter\n");
    _state = WATCH_Countdown;
    Begin(_countdown, now, static_cast<dword>(_timeout));
    counter = 0;
  } else {
    _state = WATCH_Hold;
  }
}

// The new channel is examined on the next idle event. No wait runs in a
// countdown, so none is cut short.
__attribute__((noinline)) static void ChannelChangedInCountdown(void) {
  DebugLog("Channel changed before Reset\n");
  _state = WATCH_Idle;
}

// Ends the stretches that are over. Idle events call it while one runs, so
// that none is left unseen until the counter comes round to it; a countdown's
// idle events look at the countdown alone, as no wait runs in a countdown:
// it starts only once the wait is over, and every reset ends it.
static void LookAtStretches(dword now) {
  (void)Running(_countdown, now);
  (void)Running(_resetWait, now);
}

// The idle event's work while an error stands or a stretch runs, kept out of
// line so that the idle event without either costs the dispatcher a few
// tests and nothing more.
__attribute__((noinline)) static dword OnIdleWork(dword param1) {
  if (_end != 0) return param1;
  if (ErrorBits() == 0) {
    _state = WATCH_Idle;
    LookAtStretches(TAP_GetTick());
    return param1;
  }
  switch (_state) {
    case WATCH_Idle: {
      const dword now = TAP_GetTick();
      LookAtStretches(now);
      StartCountdown(now);
      return param1;
    }
    case WATCH_Countdown:
      if (StillWatchedChannel()) {
        // Refuses, with a message, until the countdown is over; a refusal
        // without debugging does nothing, and the countdown's idle events
        // are spared the call.
        if (_debug == 0 && Running(_countdown, TAP_GetTick())) return param1;
        (void)DoReset(_slot);
      } else {
        ChannelChangedInCountdown();
      }
      return param1;
    case WATCH_Hold:
      LookAtStretches(TAP_GetTick());
      if (!StillWatchedChannel()) _state = WATCH_Idle;
      return param1;
    default: return param1;
  }
}

// ---- Keys, stop and control requests ---------------------------------------

static bool NormalViewing(void) {
  dword state = 0;
  dword subState = 0;
  TAP_GetState(&state, &subState);
  if (state != STATE_Normal || subState != SUBSTATE_Normal) return false;
  byte play[TAP_PLAYINFO_SIZE] = {};
  if (TAP_Hdd_GetPlayInfo(play) == 0) return false;
  return play[0] == 0;  // nothing is being played back
}

__attribute__((noinline)) static dword OnKey(dword param1) {
  int slot;
  if (_key1code != 0 && _key1code == param1) {
    slot = 1;  // wins when both settings name the same key
  } else if (_key0code != 0 && _key0code == param1) {
    slot = 0;
  } else {
    return param1;
  }
  const dword now = TAP_GetTick();
  // The user keeps pressing while the CAM comes back: swallow the key so the
  // firmware does not act on it either.
  if (Running(_resetWait, now)) return 0;
  if (!NormalViewing()) return param1;
  _state = WATCH_Idle;
  CallReset(slot);
  Begin(_resetWait, now, RESET_PAUSE_TICKS);
  DebugLog("Key reset (Slot %d)! Waiting 15 seconds.\n", slot);
  return 0;
}

// The handle is closed at most once: a control request 1 may still come
// after the stop event.
__attribute__((noinline)) static void Stop(void) {
  DebugLog("Goodbye.\n");
  if (pvr != nullptr) {
    dlclose(pvr);
    pvr = nullptr;
  }
  _end = 1;
  DeriveFastPath();
  TAP_Exit();
}

static dword OnControl(dword request) {
  switch (request) {
    case 1: Stop(); return 1;
    case 3: return 0x01000002u;
    case 5: return 1;
    default: return 0;
  }
}

// ---- Reset request service --------------------------------------------------

static bool IsResetService(dword service) {
  return service == SERVICE_SLOT0 || service == SERVICE_SLOT1 || service == SERVICE_BOTH ||
         service == SERVICE_SELECTED;
}

__attribute__((noinline)) static void OnTapcom(dword block) {
  dword caller = 0;
  dword service = 0;
  TAPCOM_Channel channel = TAPCOM_GetChannel(block, &caller, &service, nullptr, nullptr);
  if (channel == nullptr) return;
  // An old client got its answer from TAPCOM_GetChannel already, and no
  // request fields with it.
  if (static_cast<const TapcomBlock *>(channel)->Status == TAPCOM_Status_VersionMismatch) return;
  if (!IsResetService(service)) {
    DebugLog(
        "Bad TAPCOM request received from CallerID 0x%08X with ServiceID "
        "0x%08X\n",
        caller, service);
    TAPCOM_Reject(channel);
    return;
  }
  DebugLog(
      "Good TAPCOM request received from CallerID 0x%08X with ServiceID "
      "0x%08X\n",
      caller, service);
  // Within the pause after a reset the answer is a quiet no; DoReset only
  // speaks up about a countdown that has not run out.
  if (Running(_resetWait, TAP_GetTick())) {
    TAPCOM_Finish(channel, 0);
    return;
  }
  const int made = DoReset(static_cast<int>(service));
  // A hold that these resets lead to lasts until the viewer leaves the
  // channel they were made on. Without a countdown before them (rain fade,
  // TimeOut=0) nothing else notes that channel, and the hold would end on the
  // next idle event by comparing with a channel never watched or long left.
  if (made != 0) NoteCurrentChannel();
  TAPCOM_Finish(channel, static_cast<dword>(made));
}

// ---- Entry routine and event handler ----------------------------------------

int TAP_Main(void) {
  char path[256];
  TAP_SPrint(path, SETTINGS_FOLDER_FORMAT, PROGRAM_NAME);
  TAP_Hdd_ChangeDir(path);
  if (TAP_Hdd_Exist(LOG_FILE) == 0) TAP_Hdd_Create(LOG_FILE, ATTR_NORMAL);
  KeyTranslate(1, TAP_EventHandler);

  const char *resetFunction = FW_SYM_CAM_FORCED_RESET;
  if (INIOpenFile(INI_FILE, PROGRAM_NAME) != 0) {
    char buffer[32] = {};
    _debug = INIGetInt("Debug", 0, 0, 1);
    _badsq = INIGetInt("BadSQ", 25, 0, 60);
    _slot = INIGetInt("Slot", 0, -2, 1);
    const int timeout = INIGetInt("TimeOut", _timeout, 0, 300);
    // One second is too short for a CAM to answer at all.
    _timeout = timeout == 1 ? 2 : timeout;
    if (INIGetString("ResetType", buffer, "reset", sizeof buffer) != 0 &&
        strncasecmp(buffer, "init", 4) == 0)
      resetFunction = FW_SYM_CAM_INIT;
    if (INIGetString("CheckSub", buffer, "no", sizeof buffer) != 0 &&
        strncasecmp(buffer, "yes", 3) == 0)
      _checksub = 1;
    if (INIGetString("ResetKey0", buffer, "", sizeof buffer) != 0)
      _key0code = GetKeyValueByText(buffer);
    if (INIGetString("ResetKey1", buffer, "", sizeof buffer) != 0)
      _key1code = GetKeyValueByText(buffer);
    if (_debug != 0)
      DebugLog("Slot %d TimeOut %d Key0 %x Key1 %x CheckSub %ld Func %s SQ %ld\n", _slot, _timeout,
               _key0code, _key1code, static_cast<long>(_checksub), resetFunction,
               static_cast<long>(_badsq));
  }
  INICloseFile();
  _timeout *= 100;  // seconds to ticks of 10 ms
  const int bound = BindFirmware(resetFunction);
  DeriveFastPath();
  return bound;
}

// Every event but the idle one. Control and TAPCOM requests are answered even
// after a stop request.
__attribute__((noinline)) static dword OnEvent(word event, dword param1) {
  switch (event) {
    case EVT_TAPCOM_CONTROL: return OnControl(param1);
    case EVT_TAPCOM: OnTapcom(param1); return param1;
    default: break;
  }
  if (_end != 0) return param1;
  switch (event) {
    case EVT_KEY: return OnKey(param1);
    case EVT_STOP: Stop(); return param1;
    default: return param1;
  }
}

// Status and idle events come at the firmware's idle rate and are neither
// of the two requests that must be seen before the stop test; on their way
// without an error, a running stretch or debugging there is no call and no
// stack frame. The status event goes first: its store is the longer of the
// two paths, and the idle event has room under its bound for the one test
// more. The others follow the same order as OnEvent lays down.
dword TAP_EventHandler(word event, dword param1, dword param2) {
  if (event == _statusShortWay) {
    StoreServiceStatus(param1);
    return param1;
  }
  if (event == EVT_IDLE) {
    if (_idleWork != 0) return OnIdleWork(param1);
    _state = WATCH_Idle;
    return param1;
  }
  if (event == EVT_SVCSTATUS) return OnServiceStatusWithWork(param1);
  return OnEvent(event, param1);
}
