// How the receiver delivers events: to every resident plug-in in row order,
// each called with _curTapTask naming its own row, seen from copies of the
// probe that record every event and the row they were called in.
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/tapcom.h"
#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

// A firmware object, found by name as the plug-ins find it.
void *firmware_object(const char *name) {
  void *self = dlopen(nullptr, RTLD_NOW);
  void *object = dlsym(self, name);
  dlclose(self);
  return object;
}

// The firmware's word that names the row whose code runs.
uint32_t *cur_tap_task() { return static_cast<uint32_t *>(firmware_object("_curTapTask")); }

// A routine of the firmware's, through the pointer the plug-ins call it by.
template <class Fn>
Fn firmware_routine(const char *name) {
  auto *pointer = static_cast<Fn *>(firmware_object(name));
  return pointer ? *pointer : nullptr;
}

// The rows in the order their handlers were called, across every copy.
std::vector<uint32_t> g_rows_called;
// The row whose handler calls TAP_Exit (-1: none).
int g_exit_row = -1;

void record_row(word, dword, dword) {
  g_rows_called.push_back(*cur_tap_task());
  if (static_cast<int>(*cur_tap_task()) == g_exit_row) firmware_routine<void (*)()>("TAP_Exit")();
}

class DeliveryTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    g_rows_called.clear();
    g_exit_row = -1;
    ASSERT_EQ(load_probe_copy("B", 0x8E0A0002), 1);
    ASSERT_EQ(load_probe_copy("C", 0x8E0A0003), 2);
    ASSERT_EQ(load_probe_copy("D", 0x8E0A0004), 3);
    for (int r = 0; r < 4; ++r) hook(r);
  }
  void TearDown() override {
    for (int r = 0; r < 16; ++r)
      if (rx().rows().tap_id(r) != 0) *sym<void (*)(word, dword, dword)>("probe_hook", r) = nullptr;
    ProbeTest::TearDown();
  }
  void hook(int r) { *sym<void (*)(word, dword, dword)>("probe_hook", r) = record_row; }
  // The rows called by one delivery, and that each copy saw the event, with
  // its parameters, in its own row.
  std::vector<uint32_t> rows_of(const std::function<void()> &deliver, uint16_t code, dword p1 = 0,
                                dword p2 = 0) {
    g_rows_called.clear();
    for (int r = 0; r < 16; ++r)
      if (rx().rows().tap_id(r) != 0) *sym<int>("probe_event_count", r) = 0;
    deliver();
    for (uint32_t r : g_rows_called) {
      EXPECT_EQ(*sym<int>("probe_event_count", static_cast<int>(r)), 1) << r;
      const dword *seen = sym<dword[4]>("probe_events", static_cast<int>(r))[0];
      EXPECT_EQ(seen[0], code) << r;
      EXPECT_EQ(seen[1], p1) << r;
      EXPECT_EQ(seen[2], p2) << r;
      EXPECT_EQ(seen[3], r) << "the current row in row " << r;
    }
    return g_rows_called;
  }
};

TEST_F(DeliveryTest, EveryResidentRowInOrderWithItsOwnRowCurrent) {
  // A receiver starts running no plug-in's code, and the loads leave it so.
  EXPECT_EQ(*cur_tap_task(), 16u);
  // Between deliveries the word holds what it held before them.
  *cur_tap_task() = 7;
  EXPECT_EQ(rows_of([&] { rx().run(1); }, 0x0000), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(rows_of([&] { rx().event(0x0400, 0x11000000, 0x22); }, 0x0400, 0x11000000, 0x22),
            (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(*cur_tap_task(), 7u);

  // A row freed in the middle is skipped, and the next load fills it.
  ASSERT_TRUE(rx().unload("C"));
  EXPECT_EQ(rows_of([&] { rx().run(1); }, 0x0000), (std::vector<uint32_t>{0, 1, 3}));
  ASSERT_EQ(load_probe_copy("E", 0x8E0A0005), 2);
  hook(2);
  EXPECT_EQ(rows_of([&] { rx().run(1); }, 0x0000), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(DeliveryTest, AKeyStopsAtTheFirstHandlerThatTakesIt) {
  // The row whose handler answers 0 (-1: none does), and the rows called.
  struct Case {
    int taker;
    std::vector<uint32_t> called;
  };
  const Case cases[] = {{0, {0}}, {1, {0, 1}}, {3, {0, 1, 2, 3}}, {-1, {0, 1, 2, 3}}};
  for (const Case &c : cases) {
    for (int r = 0; r < 4; ++r) *sym<dword>("probe_answer", r) = r == c.taker ? 0 : 0xFFFFFFFF;
    // A key nobody takes comes back as it went in.
    const uint32_t back = c.taker < 0 ? 0x10003 : 0;
    EXPECT_EQ(rows_of([&] { EXPECT_EQ(rx().key("Red", 0x10003), back); }, 0x0100, 0x10003),
              c.called)
        << "taken in row " << c.taker;
  }
  *sym<dword>("probe_answer", 1) = 0;
  // Any other event goes on past a handler that answers 0.
  EXPECT_EQ(rows_of([&] { rx().event(0x0900, 0); }, 0x0900), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// What each TAPCOM request's handlers saw in the block, and the answer the
// server writes into it.
struct SeenBlock {
  uint32_t row;
  TapcomBlock block;
  dword param2;
};
std::vector<SeenBlock> g_blocks;
int g_answering_row = -1;

void record_block(word event, dword param1, dword param2) {
  const uint32_t row = *cur_tap_task();
  g_rows_called.push_back(row);
  if (event != TAPCOM_EVENT) return;
  auto *b = reinterpret_cast<TapcomBlock *>(static_cast<uintptr_t>(param1));
  g_blocks.push_back({row, *b, param2});
  if (static_cast<int>(row) == g_answering_row) {
    b->Status = TAPCOM_Status_Finished;
    b->ReturnValue = 0x500 + row;
  }
}

TEST_F(DeliveryTest, ATapcomRequestReachesItsServerOrEveryRowWithTheBlockAsSent) {
  // A fifth plug-in with the TAP ID of row 0: the request goes to the first
  // row with the ID, and only to it.
  ASSERT_EQ(load_probe_copy("E", probe::kProbeId), 4);
  for (int r = 0; r < 5; ++r) *sym<void (*)(word, dword, dword)>("probe_hook", r) = record_block;
  struct Case {
    uint32_t server;
    int answering;
    std::vector<uint32_t> called;
    bool delivered;
    dword status, value;
  };
  const Case cases[] = {
      {0x8E0A0003, 2, {2}, true, TAPCOM_Status_Finished, 0x502},
      {probe::kProbeId, 0, {0}, true, TAPCOM_Status_Finished, 0x500},
      // to every row; the last writer's answer stands
      {0, 3, {0, 1, 2, 3, 4}, true, TAPCOM_Status_Finished, 0x503},
      // a server that answers nothing leaves the request pending
      {0x8E0A0002, -1, {1}, true, TAPCOM_Status_Pending, 0},
      {0x8E0A00FF, -1, {}, false, TAPCOM_Status_NoServer, 0},
  };
  for (const Case &c : cases) {
    g_rows_called.clear();
    g_blocks.clear();
    g_answering_row = c.answering;
    const tapsim::TapcomAnswer a = rx().tapcom(c.server, 0x0100, 0x11, 0x22, 0x8E0A0009, 13);
    EXPECT_EQ(g_rows_called, c.called) << std::hex << c.server;
    EXPECT_EQ(a.delivered, c.delivered) << std::hex << c.server;
    EXPECT_EQ(a.status, c.status) << std::hex << c.server;
    EXPECT_EQ(a.return_value, c.value) << std::hex << c.server;
    // each handler sees the request as the client sent it, not yet answered
    for (const SeenBlock &s : g_blocks) {
      EXPECT_EQ(s.block.Magic, static_cast<dword>(TAPCOM_MAGIC)) << s.row;
      EXPECT_EQ(s.block.Version, 13u) << s.row;
      EXPECT_EQ(s.block.CallerID, 0x8E0A0009u) << s.row;
      EXPECT_EQ(s.block.ServerID, c.server) << s.row;
      EXPECT_EQ(s.block.ServiceID, 0x0100u) << s.row;
      EXPECT_EQ(s.block.Param1, 0x11u) << s.row;
      EXPECT_EQ(s.block.Param2, 0x22u) << s.row;
      EXPECT_EQ(s.param2, 0u) << s.row;
      if (s.row <= static_cast<uint32_t>(c.answering)) {
        EXPECT_EQ(s.block.Status, static_cast<dword>(TAPCOM_Status_Pending)) << s.row;
      }
    }
    EXPECT_EQ(g_blocks.size(), c.called.size()) << std::hex << c.server;
  }
}

TEST_F(DeliveryTest, TheLastResultIsThatOfTheLastHandlerCalled) {
  *sym<dword>("probe_answer", 3) = 0x1234;
  rx().run(1);
  ASSERT_TRUE(rx().last_result_valid());
  EXPECT_EQ(rx().last_result(), 0x1234u);
  // a request that reaches no handler has no result, not the one before it
  rx().tapcom(0x8E0A00FF, 0x0100, 0, 0, 0x8E0A0009, TAPCOM_VERSION);
  EXPECT_FALSE(rx().last_result_valid());
  rx().run(1);
  ASSERT_TRUE(rx().last_result_valid());
  for (const char *name : {"TapProbe", "B", "C", "D"}) ASSERT_TRUE(rx().unload(name));
  rx().event(0x0400, 0);
  EXPECT_FALSE(rx().last_result_valid());
}

TEST_F(DeliveryTest, APluginThatCallsTapExitInItsHandlerIsEndedWhenTheCallReturns) {
  struct Case {
    const char *how;
    int row;
    std::function<void()> deliver;
  };
  const Case cases[] = {
      {"a delivery to its row", 2, [&] { rx().deliver(2, 0x0400, 0); }},
      {"an event to every row", 1, [&] { rx().event(0x0400, 0); }},
      {"a request to its TAP ID", 3, [&] { rx().tapcom(0x8E0A0004, 1, 0, 0, 9, 14); }},
      {"a request to every row", 0, [&] { rx().tapcom(0, 1, 0, 0, 9, 14); }},
  };
  for (const Case &c : cases) {
    g_exit_row = c.row;
    g_rows_called.clear();
    c.deliver();
    EXPECT_EQ(rx().rows().plugin(c.row), nullptr) << c.how;
    // and its handler was called once, in its row, before it was ended
    EXPECT_EQ(std::count(g_rows_called.begin(), g_rows_called.end(), c.row), 1) << c.how;
  }
  // A delivery to a row that holds no plug-in calls nothing and answers 0.
  g_rows_called.clear();
  EXPECT_EQ(rx().deliver(2, 0x0400, 0x77), 0u);
  EXPECT_TRUE(g_rows_called.empty());
}

// A plug-in's call made in another's row (as a client calls its server's
// handler) can end that row: an event to every row then skips it, and the
// rows after it are still called.
void exit_row_2(word, dword, dword) {
  const uint32_t saved = *cur_tap_task();
  g_rows_called.push_back(saved);
  *cur_tap_task() = 2;
  firmware_routine<void (*)()>("TAP_Exit")();
  *cur_tap_task() = saved;
}

TEST_F(DeliveryTest, ARowEndedByAnEarlierRowsCallIsNotCalledInThatEvent) {
  *sym<void (*)(word, dword, dword)>("probe_hook", 1) = exit_row_2;
  g_rows_called.clear();
  rx().event(0x0400, 0);
  EXPECT_EQ(g_rows_called, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(rx().rows().plugin(2), nullptr);
  EXPECT_EQ(rx().rows().count(), 3);
}

TEST_F(DeliveryTest, ALeftoverDirectoryStackIsReportedInEveryRow) {
  for (int r : {0, 3}) {
    *sym<int>("TAPDirStackDepth", r) = 1;
    rx().run(1);
    *sym<int>("TAPDirStackDepth", r) = -1;
    std::vector<std::string> texts;
    for (const auto &v : rx().violations()) texts.push_back(v.text);
    const std::string name = r == 0 ? "TapProbe" : "D";
    // after each of the four deliveries, whoever was called
    EXPECT_EQ(texts, std::vector<std::string>(4, name + " left its directory stack at depth 1"))
        << r;
    rx().clear_records();
  }
  // a plug-in's start is a delivery too: checked once its TAP_Main returned
  *sym<int>("TAPDirStackDepth", 0) = 1;
  ASSERT_EQ(load_probe_copy("E", 0x8E0A0005), 4);
  *sym<int>("TAPDirStackDepth", 0) = -1;
  std::vector<std::string> texts;
  for (const auto &v : rx().violations()) texts.push_back(v.text);
  EXPECT_EQ(texts, std::vector<std::string>{"TapProbe left its directory stack at depth 1"});
  rx().clear_records();
}

// The watchdog for TAP_Sleep counts the calls of one delivery: many short
// sleeps spread over many events never add up to an endless one.
void sleep_a_thousand_times(word, dword, dword) {
  auto sleep = firmware_routine<void (*)(dword)>("TAP_Sleep");
  for (int i = 0; i < 1000; ++i) sleep(0);
}

TEST_F(DeliveryTest, SleepsAreCountedForEachDeliveryAlone) {
  for (int r = 0; r < 4; ++r)
    *sym<void (*)(word, dword, dword)>("probe_hook", r) = sleep_a_thousand_times;
  rx().run(101);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(rx().rows().tap_id(r), 0x8E0A0001u + r);
  EXPECT_EQ(rx().tick(), 101u);
}

// Every subscriber hears each event, in the order they subscribed, until it
// unsubscribes, wherever it stands in the list.
TEST_F(DeliveryTest, SubscribersHearEveryEventUntilTheyUnsubscribe) {
  struct Counting : tapsim::Subscriber {
    std::vector<char> *heard;
    char name;
    void on(const tapsim::Event &) override { heard->push_back(name); }
  };
  std::vector<char> heard;
  Counting a, b, c;
  a.heard = b.heard = c.heard = &heard;
  a.name = 'a', b.name = 'b', c.name = 'c';
  for (Counting *s : {&a, &b, &c}) rx().subscribe(s);
  auto one_event = [&] {
    heard.clear();
    rx().tapcom(0x8E0A00FF, 1, 0, 0, 9, 14);  // a request and its answer: two events
    return std::string(heard.begin(), heard.end());
  };
  EXPECT_EQ(one_event(), "abcabc");
  rx().unsubscribe(&b);
  EXPECT_EQ(one_event(), "acac");
  rx().unsubscribe(&c);
  EXPECT_EQ(one_event(), "aa");
  rx().unsubscribe(&b);  // not subscribed: nothing changes
  EXPECT_EQ(one_event(), "aa");
  rx().unsubscribe(&a);
  EXPECT_EQ(one_event(), "");
}

}  // namespace
