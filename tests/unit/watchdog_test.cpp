// The watchdog plug-in as the receiver loads it: settings turned into timing,
// thresholds and slots, the log's side effects, and what a stopped watchdog
// still answers. Everything is observed from outside the plug-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/receiver.h"
#include "core/task_table.h"
#include "model/firmware_model.h"
#include "model/plugin.h"
#include "platform/tapcom.h"

namespace {

constexpr const char *kIni = "/ProgramFiles/Settings/Quorvel/Quorvel.ini";
constexpr const char *kLog = "/ProgramFiles/Settings/Quorvel/Quorvel.log";
constexpr uint32_t kMainError = 0x11000000;  // bit 28: main status; bit 24: error

using Handler = uint32_t (*)(uint16_t, uint32_t, uint32_t);

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { report_violations(); }

  void report_violations() {
    if (!rx_) return;
    for (auto &v : rx_->violations()) ADD_FAILURE() << "receiver violation: " << v.text;
  }
  // A new receiver for the next case of a table; the old one goes first, as
  // only one receiver can be the current one.
  void fresh() {
    report_violations();
    rx_.reset();
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    rx_ = std::make_unique<tapsim::Receiver>(o);
    row = -1;
  }

  // Loads the watchdog with `ini` as its settings file (none when nullopt).
  int start(std::optional<std::string> ini) {
    if (ini) {
      EXPECT_TRUE(rx_->write_file(kIni, *ini));
    }
    std::string err;
    row = rx_->load("Quorvel", &err);
    EXPECT_GE(row, 0) << err;
    EXPECT_TRUE(rx_->loaded("Quorvel"));
    return row;
  }

  // The log's messages, each without its 20-character stamp and blank.
  std::vector<std::string> log_messages(const char *path = kLog) {
    std::vector<std::string> out;
    std::istringstream s(rx_->read_file(path).value_or(""));
    std::string line;
    while (std::getline(s, line)) {
      EXPECT_GE(line.size(), 20u) << line;
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }

  std::vector<int32_t> reset_slots() {
    std::vector<int32_t> v;
    for (auto &r : rx_->resets()) v.push_back(r.slot);
    return v;
  }

  std::string cwd_of_watchdog() { return rx_->rows().plugin(row)->cwd; }

  tapsim::Receiver &rx() { return *rx_; }
  std::unique_ptr<tapsim::Receiver> rx_;
  int row = -1;
};

// ---- settings turned into behaviour ----------------------------------------

struct TimeoutCase {
  const char *ini;  // nullptr: no settings file
  uint32_t countdown;  // ticks from the countdown's start to the reset; 0: never
};

TEST_F(WatchdogTest, TimeOutSettingGivesTheCountdownLength) {
  const TimeoutCase cases[] = {
      {nullptr, 500},           {"TimeOut=1\r\n", 200},     {"TimeOut=2\r\n", 200},
      {"TimeOut=7\r\n", 700},   {"TimeOut=300\r\n", 30000}, {"TimeOut=301\r\n", 30000},
      {"TimeOut=abc\r\n", 500}, {"TimeOut= 7\r\n", 500},    {"TimeOut=\r\n", 500},
      {"TimeOut=0\r\n", 0},     {"TimeOut=-4\r\n", 0},      {"timeout=3\r\n", 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no settings file)");
    fresh();
    start(c.ini ? std::optional<std::string>(c.ini) : std::nullopt);
    rx().wait(100);
    rx().event(0x0400, kMainError);
    rx().run(1);  // the countdown starts at this tick
    const uint32_t begin = rx().tick();
    if (c.countdown == 0) {
      rx().run(1000);
      rx().wait(40000);
      rx().run(2);
      EXPECT_TRUE(rx().resets().empty());
      continue;
    }
    rx().wait(c.countdown - 2);
    rx().run(1);  // one tick before the end: refused
    EXPECT_TRUE(rx().resets().empty());
    rx().run(1);
    ASSERT_EQ(rx().resets().size(), 1u);
    EXPECT_EQ(rx().resets()[0].tick, begin + c.countdown);
  }
}

struct SignalCase {
  const char *ini;
  int signal;
  bool resets;
};

TEST_F(WatchdogTest, BadSQIsTheLowestQualityThatStillResets) {
  const SignalCase cases[] = {
      {"", 25, true},
      {"", 24, false},
      {"BadSQ=30\r\n", 30, true},
      {"BadSQ=30\r\n", 29, false},
      {"BadSQ=99\r\n", 60, true},
      {"BadSQ=99\r\n", 59, false},
      {"BadSQ=0\r\n", 0, true},
      {"BadSQ=-5\r\n", 0, true},
      {"BadSQ=3x\r\n", 24, false},
      {"", -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ini) + " signal " + std::to_string(c.signal));
    fresh();
    start(std::string(c.ini));
    rx().set(tapsim::Setting::signal, c.signal);
    rx().event(0x0400, kMainError);
    rx().run(502);
    EXPECT_EQ(rx().resets().size(), c.resets ? 1u : 0u);
  }
}

struct SlotCase {
  const char *ini;
  int8_t selected;
  std::vector<int32_t> slots;
};

TEST_F(WatchdogTest, SlotSettingPicksTheSlotsOfTheAutomaticReset) {
  const SlotCase cases[] = {
      {"", 1, {0}},
      {"Slot=1\r\n", 0, {1}},
      {"Slot=-1\r\n", 1, {0, 1}},
      {"Slot=-2\r\n", 1, {1}},
      {"Slot=-2\r\n", 0, {0}},
      {"Slot=-3\r\n", 1, {1}},
      {"Slot=5\r\n", 0, {1}},
      {"Slot=one\r\n", 1, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ini) + " selected " + std::to_string(c.selected));
    fresh();
    rx().set(tapsim::Setting::selectedcam, c.selected);
    start(std::string(c.ini));
    rx().event(0x0400, kMainError);
    rx().run(501);
    EXPECT_EQ(reset_slots(), c.slots);
  }
}

struct LineCase {
  const char *ini;
  const char *line;
};

// The settings line shows what each key became; it is logged before the
// binding's two lines.
TEST_F(WatchdogTest, SettingsLineShowsEveryKeyAsRead) {
  const LineCase cases[] = {
      {"Debug=1\r\nBadSQ=30\r\nSlot=-1\r\nTimeOut=10\r\nResetType=init\r\nCheckSub=yes\r\n"
       "ResetKey0=Red\r\nResetKey1=Green\r\n",
       "Slot -1 TimeOut 10 Key0 1003f Key1 10024 CheckSub 1 Func Cam_Init SQ 30"},
      {"Debug=1\r\n", "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nTimeOut=1\r\n",
       "Slot 0 TimeOut 2 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nSlot=-3\r\nBadSQ=99\r\n",
       "Slot -2 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 60"},
      {"Debug=1\r\nSlot=5\r\n",
       "Slot 1 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nResetType=INIT\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_Init SQ 25"},
      {"Debug=1\r\nResetType=initialise\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_Init SQ 25"},
      {"Debug=1\r\nResetType=ini\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nResetType=\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nCheckSub=YES\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 1 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nCheckSub=yes please\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 1 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nCheckSub=y\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nCheckSub=yep\r\nResetType=inix\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nCheckSub=ye\r\nResetType=inert\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nCheckSub=1\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nResetKey0=Yellow2\r\nResetKey1=Re\r\n",
       "Slot 0 TimeOut 5 Key0 10025 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {"Debug=1\r\nResetKey0=menu\r\nResetKey1=Mute\r\n",
       "Slot 0 TimeOut 5 Key0 1001c Key1 1000c CheckSub 0 Func Cam_ForcedReset SQ 25"},
      {";Debug=0\r\nDebug=1\r\n#Slot=1\r\n",
       "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ini);
    fresh();
    start(std::string(c.ini));
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{c.line, "svcStatus Err Main 0", "svcStatus Err Sub 0"}));
  }
}

// The file shipped beside the plug-in holds the built-in values; with its
// Debug line switched on, the settings line shows them. Its reset keys stand
// as commented examples, taken once their semicolons go, as the owner's
// guide says: an empty key line would win over any line added after it.
TEST_F(WatchdogTest, ShippedSettingsFileHoldsTheDefaults) {
  std::ifstream f(std::string(TAPSIM_SOURCE_DIR) + "/watchdog/Quorvel.ini", std::ios::binary);
  ASSERT_TRUE(f.good());
  std::ostringstream s;
  s << f.rdbuf();
  const std::string shipped = s.str();

  start(shipped);
  EXPECT_EQ(rx().read_file(kLog), std::optional<std::string>(""));
  rx().event(0x0400, kMainError);
  rx().run(501);
  EXPECT_EQ(reset_slots(), std::vector<int32_t>{0});
  EXPECT_EQ(rx().resets()[0].routine, "Cam_ForcedReset");
  EXPECT_EQ(rx().resets()[0].tick, 501u);
  EXPECT_EQ(rx().read_file(kLog), std::optional<std::string>(""));

  std::string debug = shipped;
  const size_t at = debug.find("\nDebug=0");
  ASSERT_NE(at, std::string::npos);
  debug[at + 7] = '1';
  fresh();
  start(debug);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{
                "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25",
                "svcStatus Err Main 0", "svcStatus Err Sub 0"}));

  for (const char *example : {"\n;ResetKey0=", "\n;ResetKey1="}) {
    const size_t line = debug.find(example);
    ASSERT_NE(line, std::string::npos) << example;
    debug.erase(line + 1, 1);
  }
  fresh();
  start(debug + "ResetKey0=Blue\r\n");  // a line added at the end is not seen
  EXPECT_EQ(log_messages().at(0),
            "Slot 0 TimeOut 5 Key0 1003f Key1 10024 CheckSub 0 Func Cam_ForcedReset SQ 25");
}

// ---- the log's side effects ------------------------------------------------

// Debug=0: whatever the watchdog decides, no file is opened and nothing echoed.
TEST_F(WatchdogTest, WithoutDebugNothingIsOpenedOrEchoed) {
  start(std::string("Debug=0\r\nTimeOut=2\r\nResetKey0=Red\r\n"));
  const uint64_t opens = rx().fault_calls(tapsim::FaultKind::Fopen);
  const std::string cwd = cwd_of_watchdog();
  rx().event(0x0400, kMainError);
  rx().event(0x0400, 0x04000000);
  rx().set(tapsim::Setting::signal, 0);
  rx().run(3);
  rx().set(tapsim::Setting::signal, 70);
  rx().run(300);
  rx().tapcom(0x8E0AFFFF, 5, 0, 0, 0xABCD, 14);
  rx().wait(1500);
  rx().event(0x0100, 0x1003F);
  EXPECT_EQ(reset_slots(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(rx().fault_calls(tapsim::FaultKind::Fopen), opens);
  EXPECT_EQ(rx().pts_output(0), "");
  EXPECT_EQ(cwd_of_watchdog(), cwd);
  EXPECT_EQ(rx().read_file(kLog), std::optional<std::string>(""));
}

// Debug=1: one open per message, the working directory as it was.
TEST_F(WatchdogTest, EachMessageOpensTheLogOnceAndKeepsTheDirectory) {
  start(std::string("Debug=1\r\nTimeOut=2\r\n"));
  EXPECT_EQ(cwd_of_watchdog(), "/ProgramFiles/Settings/Quorvel");
  const uint64_t opens = rx().fault_calls(tapsim::FaultKind::Fopen);
  rx().event(0x0400, kMainError);  // one message
  rx().run(1);  // "Start counter"
  rx().run(1);  // "Reset request too early"
  EXPECT_EQ(rx().fault_calls(tapsim::FaultKind::Fopen), opens + 3);
  EXPECT_EQ(cwd_of_watchdog(), "/ProgramFiles/Settings/Quorvel");
  EXPECT_EQ(log_messages().size(), 6u);
}

// Without a settings folder the log lives where the watchdog stands, and the
// messages go there, the directory unchanged.
TEST_F(WatchdogTest, MissingSettingsFolderKeepsTheLogInTheStartFolder) {
  start(std::nullopt);
  EXPECT_EQ(cwd_of_watchdog(), "/ProgramFiles");
  EXPECT_EQ(rx().read_file("/ProgramFiles/Quorvel.log"), std::optional<std::string>(""));
  EXPECT_FALSE(rx().read_file(kLog).has_value());
}

// ---- the firmware binding --------------------------------------------------

// A binding that fails on the reset routine closes the firmware handle before
// TAP_Main returns; one that succeeds keeps it for the stop. The receiver
// forgets a plug-in's handles when it ends, so they are counted at the moment
// TAP_Main returns.
TEST_F(WatchdogTest, FirmwareHandleIsHeldOnlyByABindingThatSucceeded) {
  struct HandlesAtStart : tapsim::Subscriber {
    tapsim::Receiver *rx = nullptr;
    int handles = -1;
    int32_t result = -1;
    void on(const tapsim::Event &e) override {
      if (auto *s = std::get_if<tapsim::event::Started>(&e.body)) {
        if (s->plugin != "Quorvel") return;
        handles = rx->firmware_handles();
        result = s->result;
      }
    }
  };
  struct BindCase {
    const char *hidden;  // nullptr: every symbol there
    int32_t result;
    int handles;
  };
  const BindCase cases[] = {{nullptr, 1, 1}, {"Cam_ForcedReset", 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hidden ? c.hidden : "(all symbols)");
    fresh();
    if (c.hidden) {
      ASSERT_TRUE(rx().hide_symbol(c.hidden));
    }
    HandlesAtStart seen;
    seen.rx = &rx();
    rx().subscribe(&seen);
    std::string err;
    rx().load("Quorvel", &err);
    rx().unsubscribe(&seen);
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.handles, c.handles);
  }
}

// ---- a stopped watchdog ----------------------------------------------------

// Between the stop and the end of the delivery it happened in, the watchdog
// still answers control requests and the reset service, ignores everything
// else, and a second stop does not close the firmware handle again.
TEST_F(WatchdogTest, AfterStopOnlyControlAndTapcomAreAnswered) {
  start(std::string("Debug=1\r\nResetKey0=Red\r\n"));
  EXPECT_EQ(rx().firmware_handles(), 1);
  auto handler = reinterpret_cast<Handler>(rx().rows().symbol(row, "TAP_EventHandler"));
  ASSERT_NE(handler, nullptr);
  rx().event(0x0400, kMainError);
  TapcomBlock block{};
  block.Magic = TAPCOM_MAGIC;
  block.Version = TAPCOM_VERSION;
  block.CallerID = 0xABCD;
  block.ServerID = 0x8E0AFFFF;
  uint32_t r_stop = 99, r3 = 0, r5 = 0, r2 = 9, r_key = 0, r_idle = 7, r_status = 0, r1 = 0;
  rx().as_plugin(row, [&] {
    r_stop = handler(0x0900, 0, 0);
    r3 = handler(0x0B00, 3, 0);
    r5 = handler(0x0B00, 5, 0);
    r2 = handler(0x0B00, 2, 0);
    r_key = handler(0x0100, 0x1003F, 0);
    r_status = handler(0x0400, 0x10000000, 0);
    for (int i = 0; i < 3; ++i) r_idle = handler(0x0000, 0, 0);
    handler(TAPCOM_EVENT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&block)), 0);
    r1 = handler(0x0B00, 1, 0);
  });
  EXPECT_EQ(r_stop, 0u);
  EXPECT_EQ(r3, 0x01000002u);
  EXPECT_EQ(r5, 1u);
  EXPECT_EQ(r2, 0u);
  EXPECT_EQ(r_key, 0x1003Fu);  // passed on, no key reset
  EXPECT_EQ(r_status, 0x10000000u);
  EXPECT_EQ(r_idle, 0u);
  EXPECT_EQ(block.Status, static_cast<dword>(TAPCOM_Status_Finished));
  EXPECT_EQ(block.ReturnValue, 1u);  // the requested reset was made
  EXPECT_EQ(r1, 1u);
  EXPECT_EQ(reset_slots(), std::vector<int32_t>{0});  // the request's, nothing else
  EXPECT_FALSE(rx().loaded("Quorvel"));
  EXPECT_EQ(rx().firmware_handles(), 0);
  auto log = log_messages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
            (std::vector<std::string>{
                "svcStatus Err Main 1000000", "Goodbye.",
                "Good TAPCOM request received from CallerID 0x0000ABCD with ServiceID 0x00000000",
                "Reset (Slot 0)! Waiting 15 seconds.", "Goodbye."}));
}

// ---- what every event answers ---------------------------------------------

// The firmware passes an event on unless the handler answers 0, so every
// event the watchdog does not consume answers its own param1, on every path:
// an unknown code (also one a 16-bit code can reach only while debugging),
// idle events with no error, in the countdown and on hold.
TEST_F(WatchdogTest, EventsPassOnWithTheirParam1) {
  for (const char *ini : {"TimeOut=2\r\n", "Debug=1\r\nTimeOut=2\r\n"}) {
    SCOPED_TRACE(ini);
    fresh();
    start(std::string(ini));
    auto handler = reinterpret_cast<Handler>(rx().rows().symbol(row, "TAP_EventHandler"));
    auto call = [&](uint16_t event, uint32_t p1) {
      uint32_t r = 0;
      rx().as_plugin(row, [&] { r = handler(event, p1, 0); });
      return r;
    };
    rx().wait(10);
    EXPECT_EQ(call(0x0000, 0x1234), 0x1234u) << "idle without an error";
    for (uint16_t unknown : {0x0001, 0x0200, 0x0FFE, 0xFFFF})
      EXPECT_EQ(call(unknown, kMainError), kMainError) << std::hex << unknown;
    EXPECT_EQ(call(0x0000, 0x77), 0x77u);
    rx().run(700);
    EXPECT_TRUE(rx().resets().empty()) << "an unknown code was taken for a status";
    EXPECT_EQ(call(0x0400, kMainError), kMainError);
    alignas(4) uint32_t block[11] = {0x14011965, 14, 0, 0xABCD, 0x12345678, 0, 0, 0, 0, 0, 0};
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    EXPECT_EQ(call(0x0FFF, address), address) << "a request for another server";
    EXPECT_EQ(call(0x0000, 0x55), 0x55u) << "idle starting the countdown";
    rx().wait(1);
    EXPECT_EQ(call(0x0000, 0x66), 0x66u) << "idle in the countdown";
    rx().wait(200);
    EXPECT_EQ(call(0x0000, 0x88), 0x88u) << "idle making the reset";
    EXPECT_EQ(reset_slots(), std::vector<int32_t>{0});
    EXPECT_EQ(call(0x0000, 0x99), 0x99u) << "idle in the 15 seconds";
  }
}

// Likewise the reactions that consume nothing: a status event while
// debugging, a key that resets nothing or comes outside normal viewing, idle
// events on hold, and everything after a stop, the stop event included.
TEST_F(WatchdogTest, ReactionsPassOnWithTheirParam1) {
  start(std::string("Debug=1\r\nResetKey0=Red\r\n"));
  auto handler = reinterpret_cast<Handler>(rx().rows().symbol(row, "TAP_EventHandler"));
  auto call = [&](uint16_t event, uint32_t p1) {
    uint32_t r = 0;
    rx().as_plugin(row, [&] { r = handler(event, p1, 0); });
    return r;
  };
  EXPECT_EQ(call(0x0400, kMainError), kMainError);
  EXPECT_EQ(call(0x0100, 0x10024), 0x10024u);  // not a reset key
  rx().set_state(1, 0);  // a menu is open
  EXPECT_EQ(call(0x0100, 0x1003F), 0x1003Fu);
  rx().set_state(0, 0x1F);
  EXPECT_TRUE(rx().resets().empty());
  rx().set_channel(0, 1, 0x0000);  // a channel not watched: the error puts it on hold
  EXPECT_EQ(call(0x0000, 0x31), 0x31u);
  EXPECT_EQ(call(0x0000, 0x32), 0x32u) << "idle on hold";
  EXPECT_EQ(call(0x0000, 0x33), 0x33u);
  EXPECT_TRUE(rx().resets().empty());
  uint32_t r_stop = 0, r_idle = 0, r_key = 0;
  int handles_after_stop = -1;
  ASSERT_EQ(rx().firmware_handles(), 1);
  rx().as_plugin(row, [&] {
    r_stop = handler(0x0900, 0x4321, 0);
    handles_after_stop = rx().firmware_handles();
    r_idle = handler(0x0000, 0x44, 0);
    r_key = handler(0x0100, 0x1003F, 0);
  });
  EXPECT_EQ(r_stop, 0x4321u);
  EXPECT_EQ(handles_after_stop, 0) << "the stop closes the firmware handle itself";
  EXPECT_EQ(r_idle, 0x44u);
  EXPECT_EQ(r_key, 0x1003Fu);
}

// The 15 seconds after a reset end for good at the first look that finds
// them over: 2^32 ticks later, when the counter comes round to the same
// stretch (its first tick, inside it, its last tick), a reset key is not
// swallowed as if the wait ran again.
TEST_F(WatchdogTest, AWaitThatEndedStaysOverAcrossTheWrap) {
  for (uint32_t again : {1000u, 1100u, 2499u}) {
    SCOPED_TRACE(again);
    fresh();
    start(std::string("ResetKey0=Red\r\n"));
    rx().set_tick(1000);
    EXPECT_EQ(rx().event(0x0100, 0x1003F), 0u);  // the key reset; the wait starts
    ASSERT_EQ(reset_slots(), std::vector<int32_t>{0});
    rx().set_state(1, 0);  // a menu: keys now pass, and nothing starts a new wait
    rx().set_tick(1000 + 1600);
    EXPECT_EQ(rx().event(0x0100, 0x1003F), 0x1003Fu);  // the look that ends it
    rx().set_tick(again);  // 2^32 - 1600 + (again - 1000) ticks on
    EXPECT_EQ(rx().event(0x0100, 0x1003F), 0x1003Fu);
    EXPECT_EQ(reset_slots(), std::vector<int32_t>{0});
  }
}

// Settings that cannot be read leave the built-in values: no log, slot 0,
// 5 seconds, quality 25, no sub status, no reset keys.
TEST_F(WatchdogTest, UnreadableSettingsLeaveTheBuiltInValues) {
  for (tapsim::FaultKind fault : {tapsim::FaultKind::Fopen, tapsim::FaultKind::MemAlloc}) {
    SCOPED_TRACE(tapsim::fault_kind_name(fault));
    for (int signal : {25, 24}) {
      fresh();
      rx().write_file(kIni,
                      "Debug=1\r\nSlot=1\r\nBadSQ=0\r\nTimeOut=3\r\nCheckSub=yes\r\n"
                      "ResetKey0=Red\r\nResetKey1=Blue\r\n");
      rx().set(tapsim::Setting::signal, signal);
      // the first counted call of that kind in TAP_Main is the settings file's
      rx().fail_call(fault, rx().fault_calls(fault) + 1);
      start(std::nullopt);
      ASSERT_GT(rx().faults_injected(), 0u);
      for (uint32_t key : {0x1003Fu, 0x10026u, 0x1u}) rx().event(0x0100, key);
      EXPECT_TRUE(rx().resets().empty()) << "a key reset without reset keys";
      rx().event(0x0400, 0x01000000);  // an error of the sub status only
      rx().run(2000);
      EXPECT_TRUE(rx().resets().empty()) << "the sub status counted";
      rx().event(0x0400, kMainError);
      rx().run(1);
      const uint32_t begin = rx().tick();
      rx().run(600);
      if (signal == 25) {
        ASSERT_EQ(reset_slots(), std::vector<int32_t>{0});
        EXPECT_EQ(rx().resets()[0].tick, begin + 500);
      } else {
        EXPECT_TRUE(rx().resets().empty()) << "a signal below 25 reset";
      }
      EXPECT_EQ(rx().pts_output(0), "");
      EXPECT_EQ(rx().read_file(kLog).value_or(""), "");
    }
  }
}

// Each message enters the settings folder by its name, whatever the
// working directory is when the message comes and whatever was logged last.
TEST_F(WatchdogTest, EveryMessageFindsTheLogFromAnywhere) {
  start(std::string("Debug=1\r\nTimeOut=2\r\n"));
  ASSERT_TRUE(rx().make_dir("/Elsewhere"));
  const size_t before = log_messages().size();
  auto fw_chdir = reinterpret_cast<uint32_t (*)(const char *)>(
      *static_cast<void **>(rx().rows().symbol(row, "TAP_Hdd_ChangeDir")));
  rx().as_plugin(row, [&] { fw_chdir("/Elsewhere"); });
  rx().event(0x0400, kMainError);
  rx().as_plugin(row, [&] { fw_chdir("/Elsewhere"); });
  rx().run(1);
  auto log = log_messages();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before], "svcStatus Err Main 1000000");
  EXPECT_EQ(log[before + 1], "Start counter");
  EXPECT_FALSE(rx().read_file("/Elsewhere/Quorvel.log").has_value());
  EXPECT_EQ(cwd_of_watchdog(), "/Elsewhere");
}

// A message whose folder cannot be saved (the watchdog's own stack is full)
// takes no entry from the stack afterwards.
TEST_F(WatchdogTest, MessageOnAFullStackPopsNothing) {
  start(std::string("Debug=1\r\n"));
  int *depth = static_cast<int *>(rx().rows().symbol(row, "TAPDirStackDepth"));
  ASSERT_NE(depth, nullptr);
  ASSERT_EQ(*depth, -1);
  auto handler = reinterpret_cast<Handler>(rx().rows().symbol(row, "TAP_EventHandler"));
  const size_t before = log_messages().size();
  int after = 0;
  rx().as_plugin(row, [&] {
    *depth = 15;
    handler(0x0400, kMainError, 0);
    after = *depth;
    *depth = -1;  // the receiver checks the stack when the call is over
  });
  EXPECT_EQ(after, 15);
  EXPECT_EQ(log_messages().size(), before + 1);
}

// ---- the test client -------------------------------------------------------

// The client measures from its own start with the tick difference, so a start
// just before the counter wraps keeps the timetable.
TEST_F(WatchdogTest, ClientTimetableSurvivesTheTickWrap) {
  const char *ini = "Debug=1\r\n";
  rx().set_tick(0xFFFFF000u);
  start(std::string(ini));
  std::string err;
  ASSERT_GE(rx().load("TestQuorvel_TAPCOM", &err), 0) << err;
  const uint32_t t0 = rx().tick();
  std::vector<uint32_t> at;
  size_t seen = log_messages().size();
  for (int i = 0; i < 7000 && rx().loaded("TestQuorvel_TAPCOM"); ++i) {
    rx().run(1);
    auto log = log_messages();
    for (size_t k = seen; k < log.size(); ++k)
      if (log[k].rfind("Good TAPCOM request", 0) == 0) at.push_back(rx().tick() - t0);
    seen = log.size();
  }
  EXPECT_EQ(at, (std::vector<uint32_t>{1, 2001, 4001, 6001, 6501}));
  EXPECT_FALSE(rx().loaded("TestQuorvel_TAPCOM"));
}

}  // namespace
