// The firmware symbols the library binds by name, their caches, and the
// one-time initialisation, with the receiver hiding symbols where needed.
#include <dlfcn.h>

#include "probe_fixture.h"
#include "receiver/firmware/model.h"

namespace {

using probe::ProbeTest;

// The receiver's own view of its firmware objects. A lookup by name from the
// test program would tie their libraries to it for good, and a later
// receiver could no longer hide them.
void *firmware_symbol(const std::string &name) {
  if (name == "_tapTask") return tapsim::fw_tapTask;
  if (name == "_curTapTask") return tapsim::fw_curTapTask;
  if (name == "_svcStatus") return tapsim::fw_svcStatus;
  return nullptr;
}

class TaskTableTest : public ProbeTest {
 protected:
  // A first plug-in in row 0, so that the probe runs in row 1 and a row
  // number read from the firmware can't be mistaken for a zero left alone.
  void before_load() override { ASSERT_EQ(load_probe_copy("First", 0x8E0A0100), 0); }
};

TEST_F(TaskTableTest, FoundSymbolsAreLookedUpOnce) {
  ASSERT_EQ(row, 1);
  EXPECT_EQ(LIB(FIS_vTAPTable)(), firmware_symbol("_tapTask"));
  EXPECT_EQ(LIB(FIS_vCurTapTask)(), firmware_symbol("_curTapTask"));
  EXPECT_EQ(LIB(TryResolve)("_svcStatus"), firmware_symbol("_svcStatus"));
  // With the firmware image gone, only a cached address can still come back.
  rx().set_firmware_unavailable(true);
  EXPECT_EQ(LIB(FIS_vTAPTable)(), firmware_symbol("_tapTask"));
  EXPECT_EQ(LIB(FIS_vCurTapTask)(), firmware_symbol("_curTapTask"));
  EXPECT_EQ(LIB(TryResolve)("_svcStatus"), nullptr);
  EXPECT_EQ(rx().firmware_handles(), 0);  // every handle opened was closed
}

TEST_F(TaskTableTest, InitialisesOnceFromTheCallersRow) {
  int *initialized = sym<int>("LibInitialized");
  word *appl_id = sym<word>("ApplID");
  int *table_index = sym<int>("TAP_TableIndex");
  EXPECT_EQ(*initialized, 0);
  EXPECT_EQ(LIB(InitTAPex)(), 1);
  EXPECT_EQ(*initialized, 1);
  EXPECT_EQ(*appl_id, tapsim::Defaults::tap_version);
  EXPECT_EQ(*table_index, 1);

  // A second call neither asks for the version nor reads the index again,
  // even when the probe's code runs under another row's index.
  *appl_id = 0x1234;
  int again = 0;
  auto init = reinterpret_cast<int (*)()>(rx().rows().symbol(row, "InitTAPex"));
  rx().as_plugin(0, [&] { again = init(); });
  EXPECT_EQ(again, 1);
  EXPECT_EQ(*appl_id, 0x1234);
  EXPECT_EQ(*table_index, 1);
}

TEST_F(TaskTableTest, SystemIdIsItsLow16BitsAndInitialisesFirst) {
  rx().set(tapsim::Setting::sysid, 0x12345);
  EXPECT_EQ(LIB(GetSysID)(), 0x2345);
  EXPECT_EQ(*sym<int>("LibInitialized"), 1);
  rx().set(tapsim::Setting::sysid, 22010);
  EXPECT_EQ(LIB(GetSysID)(), 22010);
}

class HiddenTableTest : public ProbeTest {
 protected:
  void before_load() override {
    ASSERT_TRUE(rx().hide_symbol("_tapTask"));
    ASSERT_TRUE(rx().hide_symbol("_curTapTask"));
  }
};

TEST_F(HiddenTableTest, MissingSymbolsAreLookedUpOnEveryCall) {
  EXPECT_EQ(LIB(FIS_vTAPTable)(), nullptr);
  EXPECT_EQ(LIB(FIS_vTAPTable)(), nullptr);
  EXPECT_EQ(LIB(FIS_vCurTapTask)(), nullptr);
  EXPECT_EQ(rx().firmware_handles(), 0);
  // The symbols appear: a routine that had cached the failure would miss them.
  tapsim::publish_firmware_symbols(TAPSIM_BIN_DIR, {});
  EXPECT_EQ(LIB(FIS_vTAPTable)(), firmware_symbol("_tapTask"));
  EXPECT_EQ(LIB(FIS_vCurTapTask)(), firmware_symbol("_curTapTask"));
}

TEST_F(HiddenTableTest, InitialisationCompletesWithoutTheIndex) {
  int *table_index = sym<int>("TAP_TableIndex");
  EXPECT_EQ(LIB(InitTAPex)(), 1);
  EXPECT_EQ(*sym<int>("LibInitialized"), 1);
  EXPECT_EQ(*table_index, 0);
}

TEST_F(HiddenTableTest, EveryTableUserGivesItsNeutralResult) {
  char dir[TAPDIR_ENTRY_SIZE] = "stale";
  EXPECT_EQ(LIB(HDD_TAP_GetCurrentDir)(dir), -3);
  EXPECT_STREQ(dir, "");
  EXPECT_EQ(LIB(HDD_TAP_GetCurrentDir)(nullptr), -3);
  EXPECT_EQ(LIB(HDD_TAP_PushDir)(), 0);
  EXPECT_EQ(depth(), -1);
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(0, 0, 0x1234, 5, 6), 0u);
  EXPECT_EQ(*sym<int>("probe_event_count"), 0);
  EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(0), 0u);
  EXPECT_EQ(LIB(HDD_TAP_isRunning)(probe::kProbeId), 0);
  EXPECT_EQ(LIB(KeyTranslate)(1, reinterpret_cast<TAP_EventHandlerFn>(
                                     rx().rows().symbol(row, "TAP_EventHandler"))),
            0);
}

// An error the loader still holds from an earlier failed lookup is not
// taken for a miss of the next one.
TEST_F(TaskTableTest, LeftOverLoaderErrorIsNoMiss) {
  auto lookup = reinterpret_cast<void *(*)(const char *)>(rx().rows().symbol(row, "TryResolve"));
  void *found = nullptr;
  rx().as_plugin(row, [&] {
    EXPECT_EQ(lookup("no_such_firmware_symbol"), nullptr);
    void *self = dlopen(nullptr, RTLD_LAZY);
    dlsym(self, "no_such_symbol_either");  // its error stays for dlerror
    dlclose(self);
    found = lookup("_svcStatus");
  });
  EXPECT_EQ(found, firmware_symbol("_svcStatus"));
}

}  // namespace
