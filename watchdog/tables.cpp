// The watchdog's name tables and the lookups over them.
//
// Row order is part of the behaviour: the text lookups take the first row
// whose field is a case-insensitive prefix of the argument, so a later row
// whose field starts with an earlier one ("Yellow2" after "Yellow") is never
// found by its text. Keep the rows as they are.
#include "tables.h"

#include "platform/tap.h"

namespace {

// A sub-state's constant name is "SUBSTATE_" and its text. Building it here
// keeps the 106 names from drifting from their texts; a name of exactly 32
// characters fills its field without a terminator, as the firmware's own
// table has it. A text too long for its field (23 characters and the
// terminator; the name then needs at most 32) is a write past the field,
// which makes the table's constant initialisation fail to compile.
constexpr StateRow SubState(const char *text, int32_t value) {
  StateRow row{};
  const char prefix[] = "SUBSTATE_";
  size_t n = 0;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    row.text[i] = text[i];
    row.text[i + 1] = '\0';  // the text keeps its terminator
  }
  for (size_t i = 0; prefix[i] != '\0'; ++i) row.name[n++] = prefix[i];
  for (size_t i = 0; text[i] != '\0'; ++i) row.name[n++] = text[i];
  row.value = value;
  return row;
}

// Field length bounded by the field's width: a name may fill its field.
size_t FieldLength(const char *field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return n;
}

// The argument begins with the field's characters, ignoring case; whatever
// follows them does not matter. The scans stop before an empty field.
bool IsPrefixOf(const char *field, size_t width, const char *argument) {
  return TAP_StrNCaseCmp(field, argument, FieldLength(field, width)) == 0;
}

// The scans give the index of the first row that matches, or -1. A row
// whose end-marker field is empty closes the table early.
int FindKeyByName(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < TASTEN_ROWS; ++i) {
    const TastenRow &row = Tasten[i];
    if (row.name[0] == '\0') break;
    if (IsPrefixOf(row.name, TASTEN_NAME_SIZE, name)) return i;
  }
  return -1;
}

int FindKeyByText(const char *text) {
  if (text == nullptr) return -1;
  for (int i = 0; i < TASTEN_ROWS; ++i) {
    const TastenRow &row = Tasten[i];
    if (row.text[0] == '\0') break;
    if (IsPrefixOf(row.text, TASTEN_TEXT_SIZE, text)) return i;
  }
  return -1;
}

int FindKeyByCode(dword code) {
  for (int i = 0; i < TASTEN_ROWS; ++i) {
    const TastenRow &row = Tasten[i];
    if (row.name[0] == '\0') break;
    if (row.code == code) return i;
  }
  return -1;
}

template <size_t Rows>
int FindStateByName(const StateRow (&table)[Rows], const char *name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < Rows; ++i) {
    const StateRow &row = table[i];
    if (row.name[0] == '\0') break;
    if (IsPrefixOf(row.name, STATE_NAME_SIZE, name)) return static_cast<int>(i);
  }
  return -1;
}

template <size_t Rows>
int FindStateByValue(const StateRow (&table)[Rows], dword value) {
  for (size_t i = 0; i < Rows; ++i) {
    const StateRow &row = table[i];
    if (row.name[0] == '\0') break;
    if (static_cast<dword>(row.value) == value) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

constexpr TastenRow Tasten[TASTEN_ROWS] = {
    {"NoKey", 0x00000, "NoKey"},  // 0
    {"Mute", 0x1000C, "RKEY_Mute"},  // 1
    {"0", 0x10000, "RKEY_0"},  // 2
    {"1", 0x10001, "RKEY_1"},  // 3
    {"2", 0x10002, "RKEY_2"},  // 4
    {"3", 0x10003, "RKEY_3"},  // 5
    {"4", 0x10004, "RKEY_4"},  // 6
    {"5", 0x10005, "RKEY_5"},  // 7
    {"6", 0x10006, "RKEY_6"},  // 8
    {"7", 0x10007, "RKEY_7"},  // 9
    {"8", 0x10008, "RKEY_8"},  // 10
    {"9", 0x10009, "RKEY_9"},  // 11
    {"Recall", 0x1000B, "RKEY_Recall"},  // 12
    {"Info", 0x10014, "RKEY_Info"},  // 13
    {"Left", 0x1000F, "RKEY_Left"},  // 14
    {"Right", 0x10015, "RKEY_Right"},  // 15
    {"Up", 0x10012, "RKEY_Up"},  // 16
    {"Down", 0x1001D, "RKEY_Down"},  // 17
    {"V+", 0x10047, "RKEY_VolUp"},  // 18
    {"V-", 0x10048, "RKEY_VolDown"},  // 19
    {"Ch+", 0x10045, "RKEY_ChUp"},  // 20
    {"Ch-", 0x10046, "RKEY_ChDown"},  // 21
    {"OK", 0x1001E, "RKEY_Ok"},  // 22
    {"Menu", 0x1001C, "RKEY_Menu"},  // 23
    {"Guide", 0x10016, "RKEY_Guide"},  // 24
    {"PlayList", 0x10042, "RKEY_PlayList"},  // 25
    {"Exit", 0x10017, "RKEY_Exit"},  // 26
    {"Red", 0x1003F, "RKEY_NewF1"},  // 27
    {"Green", 0x10024, "RKEY_F2"},  // 28
    {"Yellow", 0x10025, "RKEY_F3"},  // 29
    {"Blue", 0x10026, "RKEY_F4"},  // 30
    {"White", 0x10049, "RKEY_White"},  // 31
    {"Subtitle", 0x10021, "RKEY_Subt"},  // 32
    {"Teletext", 0x10037, "RKEY_Teletext"},  // 33
    {"AudioTrk", 0x10013, "RKEY_AudioTrk"},  // 34
    {"VF", 0x10044, "RKEY_VFormat"},  // 35
    {"AR", 0x1000E, "RKEY_Uhf"},  // 36
    {"Sleep", 0x10010, "RKEY_Sleep"},  // 37
    {"TvRadio", 0x10018, "RKEY_TvRadio"},  // 38
    {"Record", 0x1003D, "RKEY_Record"},  // 39
    {"Stop", 0x1003C, "RKEY_Stop"},  // 40
    {"SAT", 0x10040, "RKEY_Sat"},  // 41
    {"M", 0x10022, "RKEY_TvSat"},  // 42
    {"Rewind", 0x10038, "RKEY_Rewind"},  // 43
    {"Pause", 0x1001A, "RKEY_Pause"},  // 44
    {"Play", 0x10039, "RKEY_Play"},  // 45
    {"Forward", 0x1003A, "RKEY_Forward"},  // 46
    {"Prev", 0x10041, "RKEY_Prev"},  // 47
    {"Slow", 0x1003B, "RKEY_Slow"},  // 48
    {"Edit", 0x1003E, "RKEY_Ab"},  // 49
    {"Next", 0x10043, "RKEY_Next"},  // 50
    {"Power", 0x1000A, "RKEY_Power"},  // 51
    {"Easy", 0x10011, "RKEY_Easy"},  // 52
    {"Fav", 0x10020, "RKEY_Fav"},  // 53
    {"OldF1", 0x10023, "RKEY_F1"},  // 54
    {"Bookmark", 0x10024, "RKEY_Bookmark"},  // 55
    {"Goto", 0x10025, "RKEY_Goto"},  // 56
    {"Check", 0x10026, "RKEY_Check"},  // 57
    {"Fav2", 0x1000D, "RKEY_Fav2"},  // 58
    {"0x10019", 0x10019, "RKEY_0x10019"},  // 59
    {"0x1001b", 0x1001B, "RKEY_0x1001b"},  // 60
    {"Yellow2", 0x10049, "RKEY_Yellow2"},  // 61
    {"Blue2", 0x1004A, "RKEY_Blue2"},  // 62
    {"Edit2", 0x1003E, "RKEY_Ab2"},  // 63
};

constexpr StateRow States[STATES_ROWS] = {
    {"Normal", 0, "STATE_Normal"},     {"Menu", 1, "STATE_Menu"},    {"EPG", 2, "STATE_Epg"},
    {"List", 3, "STATE_List"},         {"Teletext", 4, "STATE_Ttx"}, {"Game", 5, "STATE_Game"},
    {"Filelist", 6, "STATE_FileList"}, {"TAP", 7, "STATE_Tap"},
};

constexpr StateRow SubStates[SUBSTATES_ROWS] = {
    SubState("MainMenu", 0),
    SubState("TimeMenu", 1),
    SubState("TimeSettingMenu", 2),
    SubState("InstallationMenu", 3),
    SubState("SysRecoverMenu", 4),
    SubState("FirmUpgradeMenu", 5),
    SubState("TransferMenu", 6),
    SubState("TimerMenu", 7),
    SubState("LanguageMenu", 8),
    SubState("RecordingSetMenu", 9),
    SubState("PlaybackMenu", 10),
    SubState("OsdSettingMenu", 11),
    SubState("ParentMenu", 12),
    SubState("ParentLockMenu", 13),
    SubState("AvMenu", 14),
    SubState("OtherSettingMenu", 15),
    SubState("EditServiceListMenu", 16),
    SubState("EditFavoriteListMenu", 17),
    SubState("SearchMenu", 18),
    SubState("SearchModeMenu", 19),
    SubState("LnbSettingMenu", 20),
    SubState("Diseqc12SettingMenu", 21),
    SubState("USALSMenu", 22),
    SubState("CiMenu", 23),
    SubState("Ci", 24),
    SubState("CiSlotMenu", 25),
    SubState("SatSearch", 26),
    SubState("TpSearch", 27),
    SubState("QuickSearch", 28),
    SubState("SmatvSearch", 29),
    SubState("FastScan", 30),
    SubState("Normal", 31),
    SubState("ServiceList", 32),
    SubState("Epg", 33),
    SubState("Fav", 34),
    SubState("Sat", 35),
    SubState("Audio", 36),
    SubState("Subt", 37),
    SubState("Ttx", 38),
    SubState("SystemStatus", 39),
    SubState("InformationMenu", 40),
    SubState("SettingMenu", 41),
    SubState("GameMenu", 42),
    SubState("CanalEpgMenu", 43),
    SubState("Game", 44),
    SubState("AntenaSettingMenu", 45),
    SubState("PositionSettingMenu", 46),
    SubState("PvrList", 47),
    SubState("PvrRecord", 48),
    SubState("PvrTimeSearch", 49),
    SubState("PvrPlayingSearch", 50),
    SubState("PvrRecSearch", 51),
    SubState("Exec", 52),
    SubState("PipList", 53),
    SubState("EditServicesMenu", 54),
    SubState("TtxEmul", 55),
    SubState("ConaxMenu", 56),
    SubState("NorConax", 57),
    SubState("ConaxSubscription", 58),
    SubState("EventSts", 59),
    SubState("ConaxCaPin", 60),
    SubState("ConaxSignPin", 61),
    SubState("MatRating", 62),
    SubState("CaInfo", 63),
    SubState("RateLock", 64),
    SubState("TokenSts", 65),
    SubState("DebitSts", 66),
    SubState("CreditSts", 67),
    SubState("TokenPPV", 68),
    SubState("MailBox", 69),
    SubState("OtaFirmUpMenu", 70),
    SubState("NetSettingMenu", 71),
    SubState("IPSettingMenu", 72),
    SubState("NetFirmUpMenu", 73),
    SubState("LANMenu", 74),
    SubState("LANStatusMenu", 75),
    SubState("LANIPConfigMenu", 76),
    SubState("ServiceCopyMenu", 77),
    SubState("Multifeed", 78),
    SubState("NVOD", 79),
    SubState("GetBer", 80),
    SubState("SimpleLang", 81),
    SubState("SSUMenu", 82),
    SubState("CheckSSU", 83),
    SubState("TimerModify", 84),
    SubState("CanalEpgRetrieve", 85),
    SubState("QuickRecWin", 86),
    SubState("PinCode,   ", 87),
    SubState("EXTSignalBar", 88),
    SubState("DelTimerEntry", 89),
    SubState("SysMsg", 90),
    SubState("SysConfirmMsg", 91),
    SubState("StopRecordMsg", 92),
    SubState("ExtEvtInfo", 93),
    SubState("SatTpEditMenu", 94),
    SubState("SatelliteSettingMenu", 95),
    SubState("DCMSearch", 96),
    SubState("RecordingMenu", 97),
    SubState("EntertainmentMenu", 98),
    SubState("FrontDisplaySettingMenu", 99),
    SubState("PhotoAlbumList", 100),
    SubState("UCCList", 101),
    SubState("SnapShot", 102),
    SubState("Weather", 103),
    SubState("Flickr", 104),
    SubState("EpgSetting", 105),
};

namespace {

// A short initialiser list would leave zero rows at the end unnoticed.
constexpr bool SubStatesNumbered() {
  for (int i = 0; i < SUBSTATES_ROWS; ++i)
    if (SubStates[i].value != i || SubStates[i].name[0] != 'S') return false;
  return true;
}

}  // namespace

static_assert(Tasten[TASTEN_ROWS - 1].code == 0x1003E, "key table complete");
static_assert(States[STATES_ROWS - 1].value == 7, "state table complete");
static_assert(SubStatesNumbered(), "sub-state table complete and in order");
static_assert(SubStates[99].name[STATE_NAME_SIZE - 1] == 'u',
              "a 32-character name fills its field");

extern "C" {

const char Weekdays[7][3] = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};
const char Wochentage[7][3] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};

const char *GetKeyText(dword code) {
  const int i = FindKeyByCode(code);
  return i < 0 ? nullptr : Tasten[i].text;
}

const char *GetKeyName(dword code) {
  const int i = FindKeyByCode(code);
  return i < 0 ? nullptr : Tasten[i].name;
}

dword GetKeyValue(const char *name) {
  const int i = FindKeyByName(name);
  return i < 0 ? 0 : Tasten[i].code;
}

dword GetKeyValueByText(const char *text) {
  const int i = FindKeyByText(text);
  return i < 0 ? 0 : Tasten[i].code;
}

// No hit and row 0 ("NoKey") give the same 0: callers cannot tell them
// apart, and for a key that means "no key" either way.
int GetKeyIndex(const char *name) {
  const int i = FindKeyByName(name);
  return i < 0 ? 0 : i;
}

const char *GetStateText(dword value) {
  const int i = FindStateByValue(States, value);
  return i < 0 ? nullptr : States[i].text;
}

const char *GetStateName(dword value) {
  const int i = FindStateByValue(States, value);
  return i < 0 ? nullptr : States[i].name;
}

int GetStateValue(const char *name) {
  const int i = FindStateByName(States, name);
  return i < 0 ? 0 : States[i].value;
}

const char *GetSubStateText(dword value) {
  const int i = FindStateByValue(SubStates, value);
  return i < 0 ? nullptr : SubStates[i].text;
}

// Row 99's name fills all 32 bytes of its field without a terminator; the
// caller reads at most STATE_NAME_SIZE bytes of what this returns.
const char *GetSubStateName(dword value) {
  const int i = FindStateByValue(SubStates, value);
  return i < 0 ? nullptr : SubStates[i].name;
}

int GetSubStateValue(const char *name) {
  const int i = FindStateByName(SubStates, name);
  return i < 0 ? 0 : SubStates[i].value;
}

}  // extern "C"
