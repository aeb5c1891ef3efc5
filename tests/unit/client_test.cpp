// The test client against a server that records what it is sent: a copy of
// the probe carrying the watchdog's TAP ID, in place of the watchdog.
#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

struct Request {
  uint32_t server, service, param1, param2, caller;
};
std::vector<Request> g_requests;

void recording_hook(word event, dword param1, dword) {
  if (event != 0x0FFF) return;
  const auto *b = reinterpret_cast<const TapcomBlock *>(static_cast<uintptr_t>(param1));
  g_requests.push_back({b->ServerID, b->ServiceID, b->Param1, b->Param2, b->CallerID});
}

class ClientTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    g_requests.clear();
    server = load_probe_copy("Server", 0x8E0AFFFF);
    ASSERT_GE(server, 0);
    *sym<void (*)(word, dword, dword)>("probe_hook", server) = recording_hook;
    rx().subscribe(&started);
    client = load("TestQuorvel_TAPCOM");
    rx().unsubscribe(&started);
    ASSERT_GE(client, 0);
  }
  void TearDown() override {
    *sym<void (*)(word, dword, dword)>("probe_hook", server) = nullptr;
    ProbeTest::TearDown();
  }
  int server = -1, client = -1;
  // What the client's entry routine returned.
  struct MainResult : tapsim::Subscriber {
    int32_t result = -1;
    void on(const tapsim::Event &e) override {
      if (auto *s = std::get_if<tapsim::event::Started>(&e.body)) {
        if (s->plugin == "TestQuorvel_TAPCOM") result = s->result;
      }
    }
  } started;
};

// The client's entry routine returns exactly 1, the firmware's answer for a
// plug-in that stays resident.
TEST_F(ClientTest, EntryRoutineReturnsOne) {
  EXPECT_EQ(started.result, 1);
  EXPECT_TRUE(rx().loaded("TestQuorvel_TAPCOM"));
}

// Five requests to the watchdog's TAP ID alone, with no parameters, in the
// order of the timetable; nobody else is asked.
TEST_F(ClientTest, RequestsGoToTheWatchdogOnly) {
  int &probe_count = *sym<int>("probe_event_count", row);
  for (int i = 0; i < 7000 && rx().loaded("TestQuorvel_TAPCOM"); ++i) {
    probe_count = 0;
    rx().run(1);
    for (int k = 0; k < probe_count; ++k)
      EXPECT_NE(sym<dword[4]>("probe_events", row)[k][0], 0x0FFFu) << "a broadcast";
  }
  EXPECT_FALSE(rx().loaded("TestQuorvel_TAPCOM"));
  const uint32_t id = 0x8E0A4711;
  const std::vector<uint32_t> services = {0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 1};
  ASSERT_EQ(g_requests.size(), services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_requests[i].server, 0x8E0AFFFFu);
    EXPECT_EQ(g_requests[i].service, services[i]);
    EXPECT_EQ(g_requests[i].param1, 0u);
    EXPECT_EQ(g_requests[i].param2, 0u);
    EXPECT_EQ(g_requests[i].caller, id);
  }
}

// The client consumes nothing: every event it gets passes on with its param1.
TEST_F(ClientTest, EveryEventPassesOn) {
  for (uint16_t event : {0x0000, 0x0100, 0x0400, 0x0900, 0x0FFE}) {
    for (uint32_t p1 : {0x1234u, 0x0u, 0xFFFFFFFFu})
      EXPECT_EQ(rx().deliver(client, event, p1, 7), p1) << std::hex << event << " " << p1;
  }
}

}  // namespace
