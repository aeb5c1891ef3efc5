// The core against a firmware model of the test's own: no plug-in, no
// libtap, no firmware libraries; the seam that make_firmware_model is.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/receiver.h"
#include "model/firmware_model.h"
#include "platform/firmware.h"

namespace tapsim {
namespace {

// What the fake model was asked, and what it is to do.
struct Seen {
  int loads = 0, unloads = 0;
  bool refuse_routines = false;
} g_seen;

uint32_t g_rows[TAP_MAX * TAP_ROW_SIZE / 4];
uint32_t g_current = 7, g_status = 7;
int8_t g_cam = 7;

class FakeModel final : public FirmwareModel {
 public:
  FirmwareObjects load_symbols(const std::string &) override {
    ++g_seen.loads;
    return {g_rows, &g_current, &g_status, &g_cam};
  }
  void publish_symbols(const std::string &, const std::set<std::string> &) override {}
  void unload_symbols() override { ++g_seen.unloads; }
  void install_routines(void *) override {
    if (g_seen.refuse_routines) throw std::runtime_error("libtap.so lacks TAP_Print");
  }
  void close_files_of(Plugin &) override {}
  void *open_library(const char *, int) override { return &g_seen; }
  void *library_symbol(void *, const char *) override { return nullptr; }
  int close_library(void *) override { return 0; }
  int close_descriptor(int) override { return 0; }
};

}  // namespace

std::unique_ptr<FirmwareModel> make_firmware_model(ModelContext &) {
  return std::make_unique<FakeModel>();
}

}  // namespace tapsim

namespace {

namespace fs = std::filesystem;

// A temporary folder of the test's own as TMPDIR, to see what is left in it.
class FakeModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tapsim::g_seen = {};
    char dir[] = "/tmp/fake-model-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tmp_ = dir;
    const char *old = getenv("TMPDIR");
    saved_ = old ? old : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved_.c_str(), 1);
    fs::remove_all(tmp_);
  }
  bool tmp_empty() const { return fs::is_empty(tmp_); }

 private:
  std::string tmp_, saved_;
};

// The settings that live in firmware objects are written where the model
// keeps them, as their type holds them, after the core cleared them.
TEST_F(FakeModelTest, ObjectSettingsAreWrittenIntoTheModelsObjects) {
  {
    tapsim::Receiver rx;
    EXPECT_EQ(tapsim::g_status, 0u);
    EXPECT_EQ(tapsim::g_cam, 0);
    rx.set(tapsim::Setting::svcstatus, 0x12345678);
    rx.set(tapsim::Setting::selectedcam, 0xFF);
    EXPECT_EQ(tapsim::g_status, 0x12345678u);
    EXPECT_EQ(tapsim::g_cam, -1);
    EXPECT_EQ(rx.firmware().signal, tapsim::Defaults::signal);
  }
  EXPECT_EQ(tapsim::g_seen.loads, 1);
  EXPECT_EQ(tapsim::g_seen.unloads, 1);
  EXPECT_TRUE(tmp_empty());
}

// A model that cannot fill libtap: the receiver does not start, says why,
// lets the model go and leaves no folder; the next one starts.
TEST_F(FakeModelTest, AModelThatCannotInstallItsRoutinesStopsTheStartCleanly) {
  tapsim::g_seen.refuse_routines = true;
  try {
    tapsim::Receiver rx;
    ADD_FAILURE() << "the receiver started";
  } catch (const tapsim::ReceiverError &e) {
    EXPECT_STREQ(e.what(), "libtap.so lacks TAP_Print");
  }
  EXPECT_EQ(tapsim::g_seen.unloads, 1);
  EXPECT_TRUE(tmp_empty());
  tapsim::g_seen.refuse_routines = false;
  tapsim::Receiver next;
  EXPECT_EQ(tapsim::g_seen.loads, 2);
}

}  // namespace
