// The firmware's own names of its remote's keys: the text a user writes, the
// code the firmware reports, the constant's name. The scenario language names
// keys by them, and a plug-in's key table is checked against them.
#ifndef QUORVEL_PLATFORM_REMOTE_KEYS_H
#define QUORVEL_PLATFORM_REMOTE_KEYS_H

#ifndef __cplusplus
#error "the key names are for the receiver's C++ code"
#endif

#include <cstdint>

// Within the table below a text occurs once but a code may not, so a search by text finds one row
// while a search by code can match two.
struct RemoteKey {
  // Not to be parsed as a number: "0" to "9" name the codes 0x10000 to 0x10009, and "0x10019" is
  // itself a text.
  const char *text;
  // 0 is a listed code, that of "NoKey", so it cannot also tell that a search found nothing.
  uint32_t code;
  // Cannot be derived from the text: "Red" goes with RKEY_NewF1, "OldF1" with RKEY_F1, and "NoKey"
  // has no prefix.
  const char *constant;
};

// Change it together with the rows: one row too many does not compile, but one too few leaves a
// last row of null pointers and code 0.
constexpr int kRemoteKeyCount = 64;
// Five codes stand in two rows each, such as 0x10024 for "Green" and "Bookmark". A search from the
// front answers "Green", so reordering rows can change the name found for a code.
inline constexpr RemoteKey kRemoteKeys[kRemoteKeyCount] = {
    {"NoKey", 0x00000, "NoKey"},
    {"Mute", 0x1000C, "RKEY_Mute"},
    {"0", 0x10000, "RKEY_0"},
    {"1", 0x10001, "RKEY_1"},
    {"2", 0x10002, "RKEY_2"},
    {"3", 0x10003, "RKEY_3"},
    {"4", 0x10004, "RKEY_4"},
    {"5", 0x10005, "RKEY_5"},
    {"6", 0x10006, "RKEY_6"},
    {"7", 0x10007, "RKEY_7"},
    {"8", 0x10008, "RKEY_8"},
    {"9", 0x10009, "RKEY_9"},
    {"Recall", 0x1000B, "RKEY_Recall"},
    {"Info", 0x10014, "RKEY_Info"},
    {"Left", 0x1000F, "RKEY_Left"},
    {"Right", 0x10015, "RKEY_Right"},
    {"Up", 0x10012, "RKEY_Up"},
    {"Down", 0x1001D, "RKEY_Down"},
    {"V+", 0x10047, "RKEY_VolUp"},
    {"V-", 0x10048, "RKEY_VolDown"},
    {"Ch+", 0x10045, "RKEY_ChUp"},
    {"Ch-", 0x10046, "RKEY_ChDown"},
    {"OK", 0x1001E, "RKEY_Ok"},
    {"Menu", 0x1001C, "RKEY_Menu"},
    {"Guide", 0x10016, "RKEY_Guide"},
    {"PlayList", 0x10042, "RKEY_PlayList"},
    {"Exit", 0x10017, "RKEY_Exit"},
    {"Red", 0x1003F, "RKEY_NewF1"},
    {"Green", 0x10024, "RKEY_F2"},
    {"Yellow", 0x10025, "RKEY_F3"},
    {"Blue", 0x10026, "RKEY_F4"},
    {"White", 0x10049, "RKEY_White"},
    {"Subtitle", 0x10021, "RKEY_Subt"},
    {"Teletext", 0x10037, "RKEY_Teletext"},
    {"AudioTrk", 0x10013, "RKEY_AudioTrk"},
    {"VF", 0x10044, "RKEY_VFormat"},
    {"AR", 0x1000E, "RKEY_Uhf"},
    {"Sleep", 0x10010, "RKEY_Sleep"},
    {"TvRadio", 0x10018, "RKEY_TvRadio"},
    {"Record", 0x1003D, "RKEY_Record"},
    {"Stop", 0x1003C, "RKEY_Stop"},
    {"SAT", 0x10040, "RKEY_Sat"},
    {"M", 0x10022, "RKEY_TvSat"},
    {"Rewind", 0x10038, "RKEY_Rewind"},
    {"Pause", 0x1001A, "RKEY_Pause"},
    {"Play", 0x10039, "RKEY_Play"},
    {"Forward", 0x1003A, "RKEY_Forward"},
    {"Prev", 0x10041, "RKEY_Prev"},
    {"Slow", 0x1003B, "RKEY_Slow"},
    {"Edit", 0x1003E, "RKEY_Ab"},
    {"Next", 0x10043, "RKEY_Next"},
    {"Power", 0x1000A, "RKEY_Power"},
    {"Easy", 0x10011, "RKEY_Easy"},
    {"Fav", 0x10020, "RKEY_Fav"},
    {"OldF1", 0x10023, "RKEY_F1"},
    {"Bookmark", 0x10024, "RKEY_Bookmark"},
    {"Goto", 0x10025, "RKEY_Goto"},
    {"Check", 0x10026, "RKEY_Check"},
    {"Fav2", 0x1000D, "RKEY_Fav2"},
    {"0x10019", 0x10019, "RKEY_0x10019"},
    {"0x1001b", 0x1001B, "RKEY_0x1001b"},
    {"Yellow2", 0x10049, "RKEY_Yellow2"},
    {"Blue2", 0x1004A, "RKEY_Blue2"},
    {"Edit2", 0x1003E, "RKEY_Ab2"},
};

#endif
