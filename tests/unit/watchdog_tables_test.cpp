// The watchdog's name tables through every lookup, as the probe carries
// them: which row wins when several match, what a miss gives, and the
// 32-character sub-state name that fills its field.
#include "platform/remote_keys.h"
#include "probe_fixture.h"
#include "watchdog/tables.h"

namespace {

using probe::ProbeTest;

class TablesTest : public ProbeTest {
 protected:
  // A text result bounded by its field, as every reader of a name must read it.
  static std::string field(const char *p, size_t width) {
    return p ? std::string(p, strnlen(p, width)) : std::string("<null>");
  }
};

struct NameCase {
  const char *arg;
  dword key_by_text, key_by_name;
  int key_index, state, substate;
};

TEST_F(TablesTest, LookupsByTextTakeTheFirstRowThatIsAPrefix) {
  const NameCase cases[] = {
      // argument              by text   by name  index state sub
      {"Red", 0x1003F, 0, 0, 0, 0},
      {"rED", 0x1003F, 0, 0, 0, 0},
      {"Red ; the left one", 0x1003F, 0, 0, 0, 0},
      {"Yellow2", 0x10025, 0, 0, 0, 0},
      {"Blue2", 0x10026, 0, 0, 0, 0},
      {"Fav2", 0x10020, 0, 0, 0, 0},
      {"0x10019", 0x10000, 0, 0, 0, 0},
      {"0x1001b", 0x10000, 0, 0, 0, 0},
      {"Edit2", 0x1003E, 0, 0, 0, 0},
      {"Menu", 0x1001C, 0, 0, 0, 0},
      {"mosaic", 0x10022, 0, 0, 0, 0},
      {"Mute", 0x1000C, 0, 0, 0, 0},
      {"Edit", 0x1003E, 0, 0, 0, 0},
      {"Check", 0x10026, 0, 0, 0, 0},
      {"Re", 0, 0, 0, 0, 0},
      {"NoKey", 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0},
      {"RKEY_Fav2", 0, 0x10020, 53, 0, 0},
      {"rkey_fav", 0, 0x10020, 53, 0, 0},
      {"RKEY_Fa", 0, 0, 0, 0, 0},
      {"RKEY_Ab2", 0, 0x1003E, 49, 0, 0},
      {"RKEY_Yellow2", 0, 0x10049, 61, 0, 0},
      {"RKEY_Blue2", 0, 0x1004A, 62, 0, 0},
      {"RKEY_Mute", 0, 0x1000C, 1, 0, 0},
      {"RKEY_0x1001b", 0, 0x10000, 2, 0, 0},  // row "RKEY_0" is a prefix of it
      {"STATE_Ttx", 0, 0, 0, 4, 0},
      {"state_tap", 0, 0, 0, 7, 0},
      {"STATE_FileList", 0, 0, 0, 6, 0},
      {"Teletext", 0x10037, 0, 0, 0, 0},  // a key text, no state name
      {"SUBSTATE_CiSlotMenu", 0, 0, 0, 0, 24},
      {"SUBSTATE_TtxEmul", 0, 0, 0, 0, 38},
      {"SUBSTATE_SatTpEditMenu", 0, 0, 0, 0, 35},
      {"SUBSTATE_SatelliteSettingMenu", 0, 0, 0, 0, 35},
      {"SUBSTATE_EpgSetting", 0, 0, 0, 0, 33},
      {"SUBSTATE_FrontDisplaySettingMenu", 0, 0, 0, 0, 99},
      {"SUBSTATE_PinCode", 0, 0, 0, 0, 0},
      {"SUBSTATE_PinCode,   ", 0, 0, 0, 0, 87},
      {"SUBSTATE_Weather", 0, 0, 0, 0, 103},
      {"SUBSTATE_EpgSettingX", 0, 0, 0, 0, 33},
      {"SUBSTATE_Normal", 0, 0, 0, 0, 31},
      {"SUBSTATE_MainMenu", 0, 0, 0, 0, 0},
      {"SUBSTATE_TimeMenu", 0, 0, 0, 0, 1},
      {nullptr, 0, 0, 0, 0, 0},  // no argument: no row, not the first one
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg ? c.arg : "(null)");
    EXPECT_EQ(LIB(GetKeyValueByText)(c.arg), c.key_by_text);
    EXPECT_EQ(LIB(GetKeyValue)(c.arg), c.key_by_name);
    EXPECT_EQ(LIB(GetKeyIndex)(c.arg), c.key_index);
    EXPECT_EQ(LIB(GetStateValue)(c.arg), c.state);
    EXPECT_EQ(LIB(GetSubStateValue)(c.arg), c.substate);
  }
}

struct CodeCase {
  dword code;
  const char *text, *name;
};

TEST_F(TablesTest, LookupsByCodeTakeTheFirstRowWithIt) {
  const CodeCase keys[] = {
      {0x10024, "Green", "RKEY_F2"},    {0x10025, "Yellow", "RKEY_F3"},
      {0x10026, "Blue", "RKEY_F4"},     {0x10049, "White", "RKEY_White"},
      {0x1003E, "Edit", "RKEY_Ab"},     {0, "NoKey", "NoKey"},
      {0x1000C, "Mute", "RKEY_Mute"},   {0x1003F, "Red", "RKEY_NewF1"},
      {0x1004A, "Blue2", "RKEY_Blue2"}, {0x1001B, "0x1001b", "RKEY_0x1001b"},
      {5, "<null>", "<null>"},          {0x1004B, "<null>", "<null>"},
  };
  for (const auto &c : keys) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(field(LIB(GetKeyText)(c.code), TASTEN_TEXT_SIZE), c.text);
    EXPECT_EQ(field(LIB(GetKeyName)(c.code), TASTEN_NAME_SIZE), c.name);
  }
  const CodeCase states[] = {
      {0, "Normal", "STATE_Normal"}, {4, "Teletext", "STATE_Ttx"},     {7, "TAP", "STATE_Tap"},
      {8, "<null>", "<null>"},       {0xFFFFFFFF, "<null>", "<null>"},
  };
  for (const auto &c : states) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(field(LIB(GetStateText)(c.code), STATE_TEXT_SIZE), c.text);
    EXPECT_EQ(field(LIB(GetStateName)(c.code), STATE_NAME_SIZE), c.name);
  }
  const CodeCase substates[] = {
      {0, "MainMenu", "SUBSTATE_MainMenu"},
      {31, "Normal", "SUBSTATE_Normal"},
      {87, "PinCode,   ", "SUBSTATE_PinCode,   "},
      {99, "FrontDisplaySettingMenu", "SUBSTATE_FrontDisplaySettingMenu"},
      {105, "EpgSetting", "SUBSTATE_EpgSetting"},
      {106, "<null>", "<null>"},
  };
  for (const auto &c : substates) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(field(LIB(GetSubStateText)(c.code), STATE_TEXT_SIZE), c.text);
    EXPECT_EQ(field(LIB(GetSubStateName)(c.code), STATE_NAME_SIZE), c.name);
  }
  // The name that fills its 32 bytes has no terminator inside its field.
  const char *full = LIB(GetSubStateName)(99);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(std::memchr(full, '\0', STATE_NAME_SIZE), nullptr);
}

// A text result points into the table itself: the row's text field, and for
// the state lookups by value the row's start.
TEST_F(TablesTest, TextResultsPointIntoTheTables) {
  const auto *tasten = sym<const TastenRow>("Tasten");
  const auto *states = sym<const StateRow>("States");
  const auto *subs = sym<const StateRow>("SubStates");
  EXPECT_EQ(LIB(GetKeyText)(0x10024), tasten[28].text);
  EXPECT_EQ(LIB(GetKeyName)(0x10024), tasten[28].name);
  EXPECT_EQ(LIB(GetStateText)(4), reinterpret_cast<const char *>(&states[4]));
  EXPECT_EQ(LIB(GetStateName)(4), states[4].name);
  EXPECT_EQ(LIB(GetSubStateText)(87), reinterpret_cast<const char *>(&subs[87]));
  EXPECT_EQ(LIB(GetSubStateName)(87), subs[87].name);
  const char *weekdays = sym<const char>("Weekdays");
  const char *german = sym<const char>("Wochentage");
  EXPECT_EQ(std::string(weekdays, 21), std::string("Mo\0Tu\0We\0Th\0Fr\0Sa\0Su\0", 21));
  EXPECT_EQ(std::string(german, 21), std::string("Mo\0Di\0Mi\0Do\0Fr\0Sa\0So\0", 21));
}

// The key table row by row against the firmware's own list of its keys: the
// texts users write in the settings, the codes the firmware reports for those
// keys, and the keys' constant names. The state and sub-state values are
// their row numbers.
TEST_F(TablesTest, EveryRowAsTheFirmwareNumbersIt) {
  static_assert(TASTEN_ROWS == kRemoteKeyCount, "a row for every key of the remote");
  const auto *tasten = sym<const TastenRow>("Tasten");
  for (int i = 0; i < TASTEN_ROWS; ++i) {
    SCOPED_TRACE(i);
    const RemoteKey &key = kRemoteKeys[i];
    EXPECT_EQ(field(tasten[i].text, TASTEN_TEXT_SIZE), key.text);
    EXPECT_EQ(tasten[i].code, key.code);
    EXPECT_EQ(field(tasten[i].name, TASTEN_NAME_SIZE), key.constant);
  }
  const auto *states = sym<const StateRow>("States");
  const auto *subs = sym<const StateRow>("SubStates");
  for (dword v = 0; v < STATES_ROWS; ++v)
    EXPECT_EQ(LIB(GetStateText)(v), reinterpret_cast<const char *>(&states[v])) << v;
  for (dword v = 0; v < SUBSTATES_ROWS; ++v)
    EXPECT_EQ(LIB(GetSubStateText)(v), reinterpret_cast<const char *>(&subs[v])) << v;
}

}  // namespace
