// The receiver's plain settings, one row each, beside TAP_API_LIST and the
// firmware symbol list. From a row come its default (Defaults), its field of
// the firmware's state or the firmware object it is written to, the one way
// to set it (Receiver::set, which tells event::SettingSet), its scenario
// command with the one reading of its argument, and the words of the story.
// Settings of more than one value (the channel, the terminals, the clock,
// playback) keep code of their own.
#pragma once

#include <cstdint>
#include <cstring>

namespace tapsim {

// STATE(name, type, default, command, usage, what it is, reading, shown, story)
//   a field of the firmware's state that the TAP routines read;
// OBJECT(name, object, type, default, command, usage, what it is, reading, shown, story)
//   a firmware object that the plug-ins read (FirmwareObjects::object).
// reading: how the command's one word becomes the value: Number (a 32-bit
// number), Byte (8 bits, signed or not), Count (0 to 0x7FFFFFFF times).
// shown: how the story writes the value (Decimal, Hex8); an empty story:
// the setting is not told.
#define RECEIVER_SETTING_LIST(STATE, OBJECT)                                                    \
  STATE(sysid, uint32_t, 22010, "sysid", "sysid N", "what TAP_GetSystemId reports", Number,     \
        Decimal, "")                                                                            \
  STATE(signal, int32_t, 70, "signal", "signal N", "what TAP_GetSignalQuality reports", Number, \
        Decimal, "the signal quality is now ")                                                  \
  OBJECT(svcstatus, svc_status, uint32_t, 0, "svcstatus", "svcstatus WORD",                     \
         "the firmware's status word _svcStatus", Number, Hex8,                                 \
         "the firmware's status word _svcStatus is now ")                                       \
  OBJECT(selectedcam, selected_cam, int8_t, 0, "selectedcam", "selectedcam N",                  \
         "the firmware's selected slot _currentSelectedCam", Byte, Decimal,                     \
         "the firmware's selected CAM slot is now ")                                            \
  STATE(chdir_ok, uint32_t, 1, "chdir-ok", "chdir-ok VALUE",                                    \
        "what TAP_Hdd_ChangeDir returns on success", Number, Decimal, "")                       \
  STATE(memfail, int32_t, 0, "memfail", "memfail N",                                            \
        "the next N calls of TAP_MemAlloc return null", Count, Decimal, "")

#define TAPSIM_SETTING_STATE_NAME(name, ...) name,
#define TAPSIM_SETTING_OBJECT_NAME(name, ...) name,
enum class Setting {
  RECEIVER_SETTING_LIST(TAPSIM_SETTING_STATE_NAME, TAPSIM_SETTING_OBJECT_NAME) Count
};
#undef TAPSIM_SETTING_STATE_NAME
#undef TAPSIM_SETTING_OBJECT_NAME

struct SettingRow {
  enum Reading { Number, Byte, Count };
  enum Shown { Decimal, Hex8 };
  Setting setting;
  int64_t default_value;
  const char *command, *usage, *what;
  Reading reading;
  Shown shown;
  const char *story;
};

#define TAPSIM_SETTING_STATE_ROW(name, type, def, command, usage, what, reading, shown, story) \
  {Setting::name, def, command, usage, what, SettingRow::reading, SettingRow::shown, story},
#define TAPSIM_SETTING_OBJECT_ROW(name, object, type, def, ...) \
  TAPSIM_SETTING_STATE_ROW(name, type, def, __VA_ARGS__)
inline constexpr SettingRow kSettings[] = {
    RECEIVER_SETTING_LIST(TAPSIM_SETTING_STATE_ROW, TAPSIM_SETTING_OBJECT_ROW)};
#undef TAPSIM_SETTING_STATE_ROW
#undef TAPSIM_SETTING_OBJECT_ROW

constexpr const SettingRow &setting_row(Setting s) { return kSettings[static_cast<int>(s)]; }

// The row whose scenario command is `command`, or null.
inline const SettingRow *setting_of_command(const char *command) {
  for (const SettingRow &r : kSettings)
    if (std::strcmp(r.command, command) == 0) return &r;
  return nullptr;
}

}  // namespace tapsim
