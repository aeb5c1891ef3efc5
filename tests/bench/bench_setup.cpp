#include "bench_setup.h"

#include <filesystem>
#include <memory>

#include "platform/tap.h"
#include "platform/tapcom.h"

namespace bench {
namespace {

using tapsim::Receiver;

constexpr uint32_t STATUS_MAIN_OK = 0x10000000;
constexpr uint32_t STATUS_MAIN_ERROR = 0x11000000;
// A key that no setting names and that remote type 2 does not translate:
// the hook scans its whole table for it.
constexpr uint32_t KEY_PLAIN = 0x10001;
constexpr uint32_t RESET_PAUSE = 1500;
constexpr uint32_t TAPCOM_CALLER = 0x8E0A0001;

const char *const INI_PATH = "/ProgramFiles/Settings/Quorvel/Quorvel.ini";
const char *const FWDAT_PATH = "/ProgramFiles/Settings/FirmwareTMS.dat";

// The floor and the probe by their files, in the tests' own folder; the
// delivered plug-ins by name, beside tapsim.
std::string load(Receiver &rx, const char *name) {
  std::string error;
  const std::string fixture = std::string(TAPSIM_FIXTURE_DIR) + "/" + name + ".tap";
  if (rx.load(std::filesystem::exists(fixture) ? fixture : name, &error) < 0) return error;
  if (!rx.loaded(name)) return std::string(name) + " ended in its TAP_Main";
  return {};
}

// Quorvel first, the floor after it: every event reaches both, and the
// profile tells their costs apart by file.
std::string watchdog_and_floor(Receiver &rx, const std::string &ini) {
  rx.write_file(INI_PATH, ini);
  std::string e = load(rx, "Quorvel");
  if (e.empty()) e = load(rx, "Floor");
  return e;
}

std::string no_resets(Receiver &rx, int) {
  return rx.resets().empty() ? std::string() : "the watchdog reset the CAM";
}

// The memory fixture still holds that many blocks.
std::function<std::string(Receiver &, int)> holding(size_t blocks) {
  return [blocks](Receiver &rx, int) {
    const size_t held = rx.memory_of("MemoryFaults").blocks;
    return held == blocks ? std::string()
                          : "MemoryFaults holds " + std::to_string(held) + " blocks";
  };
}

// A reset made by a request at tick 100, the status given after it: the
// measured events come in the very tick of the reset.
std::string reset_by_request(Receiver &rx, uint32_t status) {
  std::string e = watchdog_and_floor(rx, "Debug=0\r\n");
  if (!e.empty()) return e;
  rx.set_tick(100);
  const Receiver::TapcomAnswer a = rx.tapcom(QUORVEL_ID, 0, 0, 0, TAPCOM_CALLER, TAPCOM_VERSION);
  if (a.status != TAPCOM_Status_Finished || a.return_value != 1) return "the request did not reset";
  rx.event(EVT_SVCSTATUS, status, 0);
  return {};
}

// The 15 seconds still ran: a request is refused, and nothing was reset.
std::string still_waiting(Receiver &rx, int) {
  const Receiver::TapcomAnswer a = rx.tapcom(QUORVEL_ID, 0, 0, 0, TAPCOM_CALLER, TAPCOM_VERSION);
  if (a.status != TAPCOM_Status_Finished || a.return_value != 0)
    return "the 15 seconds were not running";
  return rx.resets().size() == 1 ? std::string() : std::string("reset within the 15 seconds");
}

// The client carries the same library units as the test client; the probe
// has them exported, so the request is made exactly where the client makes it.
struct Client {
  using Open = void *(*)(uint32_t, uint32_t, uint32_t, uint32_t);
  using Close = void (*)(void *);
  int row = -1;
  Open open = nullptr;
  Close close = nullptr;
  uint32_t last_status = 0xFFFFFFFF;
};

std::shared_ptr<Client> tapcom_client() { return std::make_shared<Client>(); }

std::string tapcom_setup(Receiver &rx, Client &c, int floors) {
  rx.write_file(INI_PATH, "Debug=0\r\n");
  std::string e = load(rx, "TapProbe");
  for (int i = 0; i < floors && e.empty(); ++i) e = load(rx, "Floor");
  if (e.empty()) e = load(rx, "Quorvel");
  if (!e.empty()) return e;
  c.row = rx.row_of("TapProbe");
  c.open = reinterpret_cast<Client::Open>(rx.rows().symbol(c.row, "TAPCOM_OpenChannel"));
  c.close = reinterpret_cast<Client::Close>(rx.rows().symbol(c.row, "TAPCOM_CloseChannel"));
  if (!c.open || !c.close) return "the probe does not export the TAPCOM routines";
  if (rx.row_of("Quorvel") != floors + 1) return "the server is not in the last row";
  // The first request resets slot 0 and starts the pause; every request
  // measured after it is the common one, answered Finished with 0.
  rx.set_tick(100);
  return {};
}

void tapcom_request(Receiver &rx, Client &c) {
  rx.as_plugin(c.row, [&] {
    void *channel = c.open(QUORVEL_ID, 0, 0, 0);
    if (channel) c.last_status = static_cast<const uint32_t *>(channel)[5];
    c.close(channel);
  });
}

Scene tapcom_scene(const char *name, const char *label, int floors) {
  auto c = tapcom_client();
  return {name,
          label,
          100,
          [c, floors](Receiver &rx) {
            std::string e = tapcom_setup(rx, *c, floors);
            if (e.empty()) tapcom_request(rx, *c);
            if (e.empty() && rx.resets().size() != 1) e = "the first request did not reset";
            return e;
          },
          [c](Receiver &rx) { tapcom_request(rx, *c); },
          [c](Receiver &rx, int) {
            if (c->last_status != 4) return std::string("the request was not answered Finished");
            if (rx.resets().size() != 1) return std::string("a measured request reset the CAM");
            if (rx.memory_of("TapProbe").blocks != 0)
              return std::string("the client leaked its block");
            return std::string();
          }};
}

}  // namespace

Receiver::Options receiver_options() {
  Receiver::Options o;
  o.bin_dir = TAPSIM_BIN_DIR;
  return o;
}

std::vector<Scene> scenes() {
  std::vector<Scene> s;
  s.push_back({"idle", "idle event, no error (through the key hook)", 1000,
               [](Receiver &rx) { return watchdog_and_floor(rx, "Debug=0\r\n"); },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); }, no_resets});

  // What the receiver itself spends on an idle event, the plug-ins' own
  // instructions left out: with the watchdog alone, and with the test
  // client beside it as an owner runs them (its timetable waits on the tick,
  // which these events leave as it is).
  s.push_back({"receiver1", "idle event, Quorvel alone", 1000,
               [](Receiver &rx) {
                 rx.write_file(INI_PATH, "Debug=0\r\n");
                 return load(rx, "Quorvel");
               },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); }, no_resets});
  s.push_back({"receiver2", "idle event, Quorvel and TestQuorvel_TAPCOM", 1000,
               [](Receiver &rx) {
                 rx.write_file(INI_PATH, "Debug=0\r\n");
                 std::string e = load(rx, "Quorvel");
                 return e.empty() ? load(rx, "TestQuorvel_TAPCOM") : e;
               },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); },
               [](Receiver &rx, int) {
                 if (!rx.loaded("TestQuorvel_TAPCOM")) return std::string("the client ended");
                 return no_resets(rx, 0);
               }});

  // The memory guard's check after every call into a plug-in, as tapsim runs
  // it (bench_events --guarded installs the crash guard): the receiver's own
  // cost of an idle event with no block held, and with 100 blocks of 16 bytes
  // held by the plug-in.
  s.push_back({"guard0", "idle event, no block held", 1000,
               [](Receiver &rx) { return load(rx, "MemoryFaults"); },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); }, holding(0)});
  s.push_back({"guard100", "idle event, 100 blocks held", 1000,
               [](Receiver &rx) {
                 std::string e = load(rx, "MemoryFaults");
                 if (e.empty()) rx.event(EVT_TAPCOM_CONTROL, 12, 0);
                 return e;
               },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); }, holding(100)});

  s.push_back({"countdown", "idle event during a countdown", 1000,
               [](Receiver &rx) {
                 std::string e = watchdog_and_floor(rx, "Debug=0\r\nTimeOut=10\r\n");
                 if (!e.empty()) return e;
                 rx.event(EVT_SVCSTATUS, STATUS_MAIN_ERROR, 0);
                 rx.event(EVT_IDLE, 0, 0);  // starts the countdown
                 return std::string();
               },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); },
               [](Receiver &rx, int) {
                 if (!rx.resets().empty()) return std::string("reset during the countdown");
                 // The countdown was running: at its end the CAM is reset.
                 rx.run(1000);
                 return rx.resets().size() == 1 ? std::string()
                                                : std::string("no reset at the countdown's end");
               }});

  s.push_back({"wait", "idle event in the 15 seconds after a reset, the error standing", 1000,
               [](Receiver &rx) { return reset_by_request(rx, STATUS_MAIN_ERROR); },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); },
               [](Receiver &rx, int) {
                 if (rx.resets().size() != 1) return std::string("reset within the 15 seconds");
                 // The error stood: once they are over, a countdown and its reset.
                 rx.run(RESET_PAUSE + 500);
                 return rx.resets().size() == 2 ? std::string()
                                                : std::string("no reset after the 15 seconds");
               }});

  s.push_back({"wait_clear", "idle event in the 15 seconds after a reset, no error", 1000,
               [](Receiver &rx) { return reset_by_request(rx, STATUS_MAIN_OK); },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); }, still_waiting});

  // The 15 seconds, once over, take nothing from the idle event's fast way.
  s.push_back({"after_wait", "idle event, no error, the 15 seconds after a reset over", 1000,
               [](Receiver &rx) {
                 std::string e = reset_by_request(rx, STATUS_MAIN_OK);
                 if (e.empty()) rx.run(RESET_PAUSE);
                 return e;
               },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); },
               [](Receiver &rx, int) {
                 const Receiver::TapcomAnswer a =
                     rx.tapcom(QUORVEL_ID, 0, 0, 0, TAPCOM_CALLER, TAPCOM_VERSION);
                 return a.return_value == 1 ? std::string()
                                            : std::string("the 15 seconds were still running");
               }});

  s.push_back({"status", "service-status event", 1000,
               [](Receiver &rx) { return watchdog_and_floor(rx, "Debug=0\r\n"); },
               [](Receiver &rx) { rx.event(EVT_SVCSTATUS, STATUS_MAIN_OK, 0); }, no_resets});

  s.push_back({"key1", "key event, key not configured, remote type 1", 1000,
               [](Receiver &rx) { return watchdog_and_floor(rx, "Debug=0\r\nResetKey0=Red\r\n"); },
               [](Receiver &rx) { rx.event(EVT_KEY, KEY_PLAIN, 0); },
               [](Receiver &rx, int) {
                 return rx.last_result_valid() && rx.last_result() == KEY_PLAIN
                            ? std::string()
                            : std::string("the key did not pass");
               }});

  s.push_back({"key2", "key event, key not configured, remote type 2", 1000,
               [](Receiver &rx) {
                 rx.write_file(FWDAT_PATH, Receiver::firmware_dat(
                                               {{static_cast<uint16_t>(rx.firmware().sysid), 2}}));
                 return watchdog_and_floor(rx, "Debug=0\r\nResetKey0=Red\r\n");
               },
               [](Receiver &rx) { rx.event(EVT_KEY, KEY_PLAIN, 0); },
               [](Receiver &rx, int) {
                 return rx.last_result_valid() && rx.last_result() == KEY_PLAIN
                            ? std::string()
                            : std::string("the key did not pass");
               }});

  s.push_back(tapcom_scene("tapcom2", "TAPCOM request, 2 plug-ins loaded", 0));
  s.push_back(tapcom_scene("tapcom16", "TAPCOM request, 16 plug-ins loaded", 14));

  // The floor's side of a TAPCOM request: the server's handler gets the block.
  s.push_back({"tapcom_floor", "TAPCOM delivery to the floor", 1000,
               [](Receiver &rx) { return load(rx, "Floor"); },
               [](Receiver &rx) { rx.tapcom(FLOOR_ID, 0, 0, 0, 0x8E0A0001, 1); },
               [](Receiver &rx, int) {
                 return rx.last_result_valid() ? std::string() : std::string("not delivered");
               }});

  // Below the threshold every idle event with the error standing logs
  // "Bad signal quality": one message each.
  s.push_back({"log", "one diagnostic log message", 100,
               [](Receiver &rx) {
                 rx.set_pts({0});
                 rx.set(tapsim::Setting::signal, 10);
                 std::string e = watchdog_and_floor(rx, "Debug=1\r\n");
                 if (e.empty()) rx.event(EVT_SVCSTATUS, STATUS_MAIN_ERROR, 0);
                 return e;
               },
               [](Receiver &rx) { rx.event(EVT_IDLE, 0, 0); },
               [](Receiver &rx, int delivered) {
                 const std::string out = rx.pts_output(0);
                 int n = 0;
                 for (size_t at = 0; (at = out.find("Bad signal quality", at)) != std::string::npos;
                      ++at)
                   ++n;
                 return n == delivered ? std::string()
                                       : "logged " + std::to_string(n) + " messages for " +
                                             std::to_string(delivered) + " events";
               }});
  return s;
}

}  // namespace bench
