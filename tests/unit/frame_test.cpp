// The frame every plug-in carries for the firmware: registration and the
// small run-time routines, called in the delivered files themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/receiver.h"
#include "core/task_table.h"
#include "model/firmware_model.h"

namespace {

class FrameTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    rx = std::make_unique<tapsim::Receiver>(o);
    std::string err;
    row = rx->load(GetParam(), &err);
    ASSERT_GE(row, 0) << err;
    ASSERT_TRUE(rx->loaded(GetParam()));
  }
  template <class T>
  T fn(const char *name) {
    void *p = rx->rows().symbol(row, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(p);
  }
  std::unique_ptr<tapsim::Receiver> rx;
  int row = -1;
};

TEST_P(FrameTest, RegistrationFillsBothWordsOnEveryCall) {
  auto init = fn<int (*)(void **)>("__TAP_Init_");
  void *main_fn = rx->rows().symbol(row, "TAP_Main");
  void *handler = rx->rows().symbol(row, "TAP_EventHandler");
  for (int i = 0; i < 2; ++i) {
    void *record[2] = {nullptr, nullptr};
    EXPECT_EQ(init(record), 0);
    EXPECT_EQ(record[0], main_fn);
    EXPECT_EQ(record[1], handler);
  }
}

TEST_P(FrameTest, BuiltinNewPrintsAndAllocatesThroughTheFirmware) {
  auto builtin_new = fn<void *(*)(unsigned)>("__builtin_new");
  size_t before = rx->memory_of(GetParam()).blocks;
  void *block = nullptr;
  rx->as_plugin(row, [&] { block = builtin_new(40); });
  EXPECT_NE(block, nullptr);
  ASSERT_FALSE(rx->console().empty());
  EXPECT_EQ(rx->console().back().text, "__builtin_new. size=40\n");
  EXPECT_EQ(rx->memory_of(GetParam()).blocks, before + 1);

  rx->set(tapsim::Setting::memfail, 1);
  rx->as_plugin(row, [&] { block = builtin_new(8); });
  EXPECT_EQ(block, nullptr) << "the firmware's null comes back unchanged";
  EXPECT_EQ(rx->console().back().text, "__builtin_new. size=8\n");
}

TEST_P(FrameTest, InitAndFinitDoNothing) {
  auto init = fn<void (*)()>("_init");
  auto finit = fn<void (*)()>("_finit");
  uint32_t tick = rx->tick();
  rx->as_plugin(row, [&] {
    init();
    finit();
  });
  EXPECT_EQ(rx->tick(), tick);
  EXPECT_TRUE(rx->violations().empty());
}

// abort never returns: it sleeps 10 seconds at a time for good. The receiver
// gives up on a plug-in that sleeps without end, which ends the process; the
// clock then stands 1000 ticks on for every sleep the receiver allowed.
tapsim::Receiver *g_aborting;
uint32_t g_abort_start;

void report_abort_ticks() {
  std::fprintf(stderr, "slept %u ticks\n", g_aborting->tick() - g_abort_start);
}

TEST_P(FrameTest, AbortSleepsForever) {
  auto abort_fn = fn<void (*)()>("abort");
  EXPECT_EXIT(
      {
        g_aborting = rx.get();
        g_abort_start = rx->tick();
        std::atexit(report_abort_ticks);
        rx->as_plugin(row, [&] { abort_fn(); });
      },
      ::testing::ExitedWithCode(3), "sleeps without end(.|\n)*slept 100001000 ticks");
}

INSTANTIATE_TEST_SUITE_P(Plugins, FrameTest, ::testing::Values("Quorvel", "TestQuorvel_TAPCOM"));

}  // namespace
