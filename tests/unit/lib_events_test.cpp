// Identification by TAP ID and delivery from plug-in to plug-in, with copies
// of the probe in several rows of the receiver's task table.
#include "probe_fixture.h"
#include "receiver/firmware/model.h"

namespace {

using probe::ProbeTest;
using SendFn = dword (*)(dword, int, word, dword, dword);

constexpr uint32_t kB = 0x8E0A0002, kC = 0x8E0A0003;

// What the nested-send hook saw; plain statics, as the hook is a C pointer.
SendFn g_nested_send;
dword g_nested_result, g_index_after_nested;

void nested_hook(word event, dword, dword) {
  if (event != 0x1111) return;
  g_nested_result = g_nested_send(kC, 0, 0x2222, 1, 2);
  g_index_after_nested = *tapsim::fw_curTapTask;
}

class EventsTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    ASSERT_EQ(load_probe_copy("B", kB), 1);
    ASSERT_EQ(load_probe_copy("Dup", probe::kProbeId), 2);
    ASSERT_EQ(load_probe_copy("C", kC), 3);
  }
  int &count(int r) { return *sym<int>("probe_event_count", r); }
  dword &answer(int r) { return *sym<dword>("probe_answer", r); }
  dword (&event(int r, int i))[4] { return sym<dword[4]>("probe_events", r)[i]; }
  dword current() { return *tapsim::fw_curTapTask; }
  void clear() {
    for (int r = 0; r < 4; ++r) count(r) = 0;
  }
};

TEST_F(EventsTest, IdentificationByTapId) {
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(probe::kProbeId), 0);  // the lower of two rows
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(kB), 1);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(kC), 3);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(0x8E0A0099), -1);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(0), 4);  // the first row that can't be identified
  EXPECT_EQ(LIB(HDD_TAP_isRunning)(kC), 1);
  EXPECT_EQ(LIB(HDD_TAP_isRunning)(0x8E0A0099), 0);
  const std::pair<dword, dword> ids[] = {
      {0, probe::kProbeId}, {1, kB}, {2, probe::kProbeId}, {3, kC}, {4, 0}, {15, 0}, {16, 0},
      {0xFFFFFFFF, 0}};
  for (const auto &i : ids) EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(i.first), i.second) << i.first;
  // reading the files moved neither the directory nor the stack
  EXPECT_EQ(cwd(), "/ProgramFiles");
  EXPECT_EQ(depth(), -1);
  EXPECT_EQ(rx().open_descriptors(), 0);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

// With every row of the task table in use, no row is empty and none gives
// ID 0: a lookup of ID 0 finds nothing, and the last row is found by its own.
TEST_F(EventsTest, IdentificationWithEveryRowInUse) {
  for (int r = 4; r < 16; ++r)
    ASSERT_EQ(load_probe_copy("Row" + std::to_string(r), 0x8E0A0200 + r), r);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(0), -1);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(0x8E0A0200 + 15), 15);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(0x8E0A0099), -1);
  EXPECT_EQ(LIB(HDD_TAP_isRunning)(0), 0);
  EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(15u), 0x8E0A0200u + 15);
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(0x8E0A0099, 0, 0x1234, 1, 2), 0u);
}

TEST_F(EventsTest, TargetedSendReturnsWhatTheTargetSaid) {
  clear();
  answer(1) = 0x55;
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(kB, 1, 0x11234, 7, 8), 0x55u);  // the code is cut to 16 bits
  ASSERT_EQ(count(1), 1);
  EXPECT_EQ(event(1, 0)[0], 0x1234u);
  EXPECT_EQ(event(1, 0)[1], 7u);
  EXPECT_EQ(event(1, 0)[2], 8u);
  EXPECT_EQ(event(1, 0)[3], 1u);  // the index named the target while it ran
  answer(1) = 0;
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(kB, 1, 0x1234, 7, 8), 0u);
  EXPECT_EQ(count(1), 2);
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(0x8E0A0099, 0, 0x1234, 7, 8), 0u);
  // a duplicate ID reaches only the first row
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(probe::kProbeId, 0, 0x1234, 9, 8), 9u);
  EXPECT_EQ(count(0), 1);
  EXPECT_EQ(count(2), 0);
  EXPECT_EQ(count(3), 0);

  // a row without a handler is not called
  rx().rows().words(3)[TAP_ROW_HANDLER / 4] = 0;
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(kC, 0, 0x1234, 7, 8), 0u);
  EXPECT_EQ(count(3), 0);
}

TEST_F(EventsTest, BroadcastWithAndWithoutTheStopFlag) {
  const struct {
    dword answers[4];
    int stop;
    dword result;
    int called[4];
  } cases[] = {
      {{0, 5, 0, 9}, 0, 9, {1, 1, 1, 1}},
      {{1, 5, 6, 0}, 0, 0, {1, 1, 1, 1}},  // the last handler's value
      {{0, 5, 0, 9}, 1, 0, {1, 0, 0, 0}},  // the sender's own row first
      {{3, 5, 0, 9}, 1, 0, {1, 1, 1, 0}},
      {{3, 5, 4, 9}, 1, 9, {1, 1, 1, 1}},
  };
  for (const auto &c : cases) {
    clear();
    for (int r = 0; r < 4; ++r) answer(r) = c.answers[r];
    EXPECT_EQ(LIB(HDD_TAP_SendEvent)(0, c.stop, 0x0B00, 1, 2), c.result);
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(count(r), c.called[r]) << "row " << r;
      if (count(r)) {
        EXPECT_EQ(event(r, 0)[3], static_cast<dword>(r));
      }
    }
  }
  // rows without a handler are passed over, and none at all gives 0
  clear();
  for (int r = 1; r < 4; ++r) rx().rows().words(r)[TAP_ROW_HANDLER / 4] = 0;
  answer(0) = 0x77;
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(0, 0, 0x0B00, 1, 2), 0x77u);
  rx().rows().words(0)[TAP_ROW_HANDLER / 4] = 0;
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(0, 0, 0x0B00, 1, 2), 0u);
}

TEST_F(EventsTest, NestedSendRestoresEveryIndex) {
  g_nested_send = reinterpret_cast<SendFn>(rx().rows().symbol(1, "HDD_TAP_SendEvent"));
  *sym<void (*)(word, dword, dword)>("probe_hook", 1) = nested_hook;
  answer(3) = 0x33;
  clear();
  const dword before = current();
  EXPECT_EQ(LIB(HDD_TAP_SendEvent)(kB, 0, 0x1111, 5, 6), 5u);
  EXPECT_EQ(g_nested_result, 0x33u);
  EXPECT_EQ(g_index_after_nested, 1u);  // back to B inside B's handler
  ASSERT_EQ(count(3), 1);
  EXPECT_EQ(event(3, 0)[0], 0x2222u);
  EXPECT_EQ(event(3, 0)[3], 3u);
  EXPECT_EQ(current(), before);
  *sym<void (*)(word, dword, dword)>("probe_hook", 1) = nullptr;
}

TEST_F(EventsTest, InfoByAbsolutePathKeepsTheDirectory) {
  ASSERT_TRUE(chdir("/ProgramFiles/Settings"));
  char path[TAP_PATH_SIZE] = "/mnt/hd/ProgramFiles/B.tap";
  TapFileInfo info;
  EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(path, &info), 1);
  EXPECT_EQ(info.TAPID, kB);
  EXPECT_STREQ(path, "/mnt/hd/ProgramFiles");
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
  EXPECT_EQ(depth(), -1);

  char nowhere[TAP_PATH_SIZE] = "/mnt/hd/Nowhere/B.tap";
  EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(nowhere, &info), 0);
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
  EXPECT_EQ(depth(), -1);
  EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(nullptr, &info), 0);
  EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(path, nullptr), 0);
}

TEST_F(EventsTest, AbsolutePathOfARowsFile) {
  char out[TAP_PATH_SIZE];
  uint32_t record = rx().rows().words(1)[TAP_ROW_FILE_RECORD / 4];
  EXPECT_EQ(LIB(HDD_GetAbsolutePathByTypeFile)(reinterpret_cast<void *>(record), out), 1);
  EXPECT_STREQ(out, "/mnt/hd/ProgramFiles/B.tap");
  std::strcpy(out, "stale");
  EXPECT_EQ(LIB(HDD_GetAbsolutePathByTypeFile)(nullptr, out), 0);
  EXPECT_STREQ(out, "");
  alignas(4) uint32_t empty_record[40] = {};
  std::strcpy(out, "stale");
  EXPECT_EQ(LIB(HDD_GetAbsolutePathByTypeFile)(empty_record, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(LIB(HDD_GetAbsolutePathByTypeFile)(empty_record, nullptr), 0);
  // a path record without its path
  alignas(4) uint32_t no_path[8] = {};
  alignas(4) uint32_t file_record[40] = {};
  file_record[FILE_RECORD_PATH_RECORD / 4] =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(no_path));
  std::strcpy(out, "stale");
  EXPECT_EQ(LIB(HDD_GetAbsolutePathByTypeFile)(file_record, out), 0);
  EXPECT_STREQ(out, "");
}

// Rows the library cannot identify, and a plug-in file in the disk's root.
TEST_F(EventsTest, RowsWithoutAReadableFile) {
  EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(1u), kB);
  for (dword index : {4u, 15u, 16u, 17u, 0xFFFFFFFFu})
    EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(index), 0u) << index;
  ASSERT_TRUE(rx().remove_path("/ProgramFiles/B.tap"));
  EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(1u), 0u);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(kB), -1);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(kC), 3);

  // The folder part of /mnt/hd/Root.tap is the mount point itself, entered
  // as an empty path, which this receiver's firmware refuses.
  ASSERT_TRUE(rx().write_file("/Root.tap", probe::probe_with_id(0x8E0A0777)));
  ASSERT_TRUE(chdir("/ProgramFiles/Settings"));
  char path[TAP_PATH_SIZE] = "/mnt/hd/Root.tap";
  TapFileInfo info;
  EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(path, &info), 0);
  EXPECT_STREQ(path, "/mnt/hd");
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
  // Folder parts shorter than the mount point, and paths without a folder.
  for (const char *p : {"/mnt/h/B.tap", "/B.tap", "B.tap", "/mnt/hd", ""}) {
    char short_path[TAP_PATH_SIZE];
    std::strcpy(short_path, p);
    EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(short_path, &info), 0) << p;
    EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
    EXPECT_EQ(depth(), -1);
  }
}

// A path of exactly 511 characters fits the caller's 512 bytes; one more does not.
TEST_F(EventsTest, AbsolutePathUpToItsBuffer) {
  for (size_t length : {510, 511, 512}) {
    SCOPED_TRACE(length);
    std::string path = "/mnt/hd/" + std::string(length - 8, 'p');
    alignas(4) uint32_t path_record[8] = {};
    alignas(4) uint32_t file_record[40] = {};
    path_record[PATH_RECORD_PATH / 4] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path.c_str()));
    file_record[FILE_RECORD_PATH_RECORD / 4] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path_record));
    std::vector<char> out(TAP_PATH_SIZE + 8, '#');
    int ok = LIB(HDD_GetAbsolutePathByTypeFile)(static_cast<const void *>(file_record), out.data());
    EXPECT_EQ(ok, length <= 511 ? 1 : 0);
    EXPECT_EQ(std::string(out.data()), length <= 511 ? path : std::string());
    for (size_t i = TAP_PATH_SIZE; i < out.size(); ++i) EXPECT_EQ(out[i], '#');
  }
}

}  // namespace
