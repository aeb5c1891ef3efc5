// How the receiver delivers events: to every resident plug-in in row order,
// each called with _curTapTask naming its own row, seen from copies of the
// probe that record every event and the row they were called in.
#include <dlfcn.h>

#include <vector>

#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

// The firmware's word that names the row whose code runs, found as the
// plug-ins find it.
uint32_t *cur_tap_task() {
  void *self = dlopen(nullptr, RTLD_NOW);
  auto *word = static_cast<uint32_t *>(dlsym(self, "_curTapTask"));
  dlclose(self);
  return word;
}

// The rows in the order their handlers were called, across every copy.
std::vector<uint32_t> g_rows_called;

void record_row(word, dword, dword) { g_rows_called.push_back(*cur_tap_task()); }

class DeliveryTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    g_rows_called.clear();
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
  // The rows called by one delivery, and that each copy saw the event in its
  // own row.
  std::vector<uint32_t> rows_of(const std::function<void()> &deliver, uint16_t code) {
    g_rows_called.clear();
    for (int r = 0; r < 16; ++r)
      if (rx().rows().tap_id(r) != 0) *sym<int>("probe_event_count", r) = 0;
    deliver();
    for (uint32_t r : g_rows_called) {
      EXPECT_EQ(*sym<int>("probe_event_count", static_cast<int>(r)), 1) << r;
      const dword *seen = sym<dword[4]>("probe_events", static_cast<int>(r))[0];
      EXPECT_EQ(seen[0], code) << r;
      EXPECT_EQ(seen[3], r) << "the current row in row " << r;
    }
    return g_rows_called;
  }
};

TEST_F(DeliveryTest, EveryResidentRowInOrderWithItsOwnRowCurrent) {
  // Between deliveries the word holds what it held before them (here the
  // row of no plug-in).
  *cur_tap_task() = 7;
  EXPECT_EQ(rows_of([&] { rx().run(1); }, 0x0000), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(rows_of([&] { rx().event(0x0400, 0x11000000); }, 0x0400),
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
    EXPECT_EQ(rows_of([&] { EXPECT_EQ(rx().key("Red", 0x10003), back); }, 0x0100), c.called)
        << "taken in row " << c.taker;
  }
  *sym<dword>("probe_answer", 1) = 0;
  // Any other event goes on past a handler that answers 0.
  EXPECT_EQ(rows_of([&] { rx().event(0x0900, 0); }, 0x0900), (std::vector<uint32_t>{0, 1, 2, 3}));
}

}  // namespace
