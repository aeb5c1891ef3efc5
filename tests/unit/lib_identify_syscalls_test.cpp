// What identification costs the receiver in system calls: a TAPCOM request
// reads plug-in files row after row, twice, on every request, so anything
// beyond the TAP ID is paid up to 32 times per request.
#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

constexpr uint32_t kQuorvelId = 0x8E0AFFFF;

// open, read of the file header, seek and read of the section headers, of
// the section-name table and of the TAP ID, close.
constexpr uint64_t kPerFile = 9;

// The bytes that identification has to read from a plug-in file: its
// header, its section headers, its section-name table and the 4-byte ID.
uint64_t ident_bytes(const std::string &file) {
  std::string img =
      probe::slurp(file == "TapProbe" ? probe::fixture(file)
                                      : std::string(TAPSIM_BIN_DIR) + "/" + file + ".tap");
  EXPECT_GT(img.size(), 52u) << file;
  if (img.size() <= 52) return 0;
  uint32_t shoff, strtab_size;
  uint16_t shnum, shstrndx;
  std::memcpy(&shoff, &img[32], 4);
  std::memcpy(&shnum, &img[48], 2);
  std::memcpy(&shstrndx, &img[50], 2);
  std::memcpy(&strtab_size, &img[shoff + shstrndx * 40u + 20], 4);
  return 52 + shnum * 40u + strtab_size + 4;
}

class IdentifySyscallsTest : public ProbeTest {
 protected:
  struct Cost {
    uint64_t syscalls, bytes;
  };
  template <class F>
  Cost cost_of(F &&f) {
    uint64_t s = rx().plugin_syscalls(), b = rx().plugin_bytes_read();
    f();
    return {rx().plugin_syscalls() - s, rx().plugin_bytes_read() - b};
  }
  // Where the receiver keeps the plug-in files it loads by name.
  std::string path_of(const std::string &file) {
    return std::string(TAP_MOUNT_POINT) + "/ProgramFiles/" + file + ".tap";
  }
};

TEST_F(IdentifySyscallsTest, TapcomRequestReadsOnlyWhatIdentifiesEachFile) {
  rx().write_file("/ProgramFiles/Settings/Quorvel/Quorvel.ini", "Debug=0\r\n");
  ASSERT_EQ(load("Quorvel"), 1);
  auto request = [&] {
    TAPCOM_Channel ch = LIB(TAPCOM_OpenChannel)(kQuorvelId, 0u, 0u, 0u);
    EXPECT_NE(ch, nullptr);
    LIB(TAPCOM_CloseChannel)(ch);
  };
  // The first request resets the CAM and starts the server's pause; the
  // ones after it are the everyday request that the bound is about.
  request();
  ASSERT_EQ(rx().resets().size(), 1u);
  rx().set_tick(100);

  // isRunning and SendEvent each read row 0 (the probe) and row 1 (the server).
  const uint64_t per_scan = ident_bytes("TapProbe") + ident_bytes("Quorvel");
  for (int i = 0; i < 3; ++i) {
    Cost c = cost_of(request);
    EXPECT_EQ(c.syscalls, 4 * kPerFile) << "request " << i;
    EXPECT_EQ(c.bytes, 2 * per_scan) << "request " << i;
  }
  EXPECT_EQ(rx().resets().size(), 1u);
  EXPECT_EQ(rx().open_descriptors(), 0);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

TEST_F(IdentifySyscallsTest, IdentificationAgainstTheFullReadOfTheSameFile) {
  ASSERT_EQ(load("Quorvel"), 1);

  Cost id = cost_of([&] { EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(1u), kQuorvelId); });
  EXPECT_EQ(id.syscalls, kPerFile);
  EXPECT_EQ(id.bytes, ident_bytes("Quorvel"));

  // The public reader still reads everything: four more sections, each a
  // seek and a read.
  TapFileInfo info{};
  std::string path = path_of("Quorvel");
  Cost full = cost_of([&] { EXPECT_EQ(LIB(HDD_TAP_GetInfoByAbsPath)(&path[0], &info), 1); });
  EXPECT_EQ(full.syscalls, kPerFile + 4 * 2);
  EXPECT_EQ(info.TAPID, kQuorvelId);
  EXPECT_STREQ(info.TAPName, "Quorvel V1.8");
  EXPECT_STREQ(info.Author, "The Quorvel team");
  EXPECT_STREQ(info.Description, "Magically resets your CAM");
  EXPECT_EQ(info.Date, 56052u);
  EXPECT_STREQ(path.c_str(), TAP_MOUNT_POINT "/ProgramFiles");  // cut as before

  EXPECT_EQ(cwd(), "/ProgramFiles");
  EXPECT_EQ(depth(), -1);
  EXPECT_EQ(rx().open_descriptors(), 0);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

// Files that identification must refuse, with what the refusal costs: a
// read that meets the end of the file ends the reading at once, and the file
// is closed on every path.
TEST_F(IdentifySyscallsTest, UnreadableFilesCostNoMoreThanTheReadsMade) {
  const std::string img = probe::slurp(probe::fixture("TapProbe"));
  ASSERT_GT(img.size(), 52u);
  uint32_t shoff;
  std::memcpy(&shoff, &img[32], 4);
  auto id_only = reinterpret_cast<TapFileReader>(rx().rows().symbol(row, "HDD_TAP_GetIDOnly"));
  ASSERT_NE(id_only, nullptr);
  struct Case {
    const char *what;
    std::string bytes;
    uint64_t syscalls;
  } cases[] = {
      // open, a short read of the header, the read that meets the end, close
      {"header cut short", img.substr(0, 30), 4},
      // open, header, seek and the read that meets the end at once, close
      {"no section headers in the file", img.substr(0, shoff), 5},
      // the whole file: for comparison with the cut ones
      {"complete file", img, kPerFile},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rx().write_file("/ProgramFiles/Other/probe.tap", c.bytes));
    std::string path = std::string(TAP_MOUNT_POINT) + "/ProgramFiles/Other/probe.tap";
    TapFileInfo info{};
    int result = -1;
    Cost cost = cost_of([&] { result = LIB(HDD_TAP_ReadInFolder)(&path[0], &info, id_only); });
    EXPECT_EQ(result, c.syscalls == kPerFile ? 1 : 0);
    if (result == 1) {
      EXPECT_EQ(info.TAPID, probe::kProbeId);
    }
    EXPECT_EQ(cost.syscalls, c.syscalls);
    EXPECT_EQ(cwd(), "/ProgramFiles");
    EXPECT_EQ(depth(), -1);
    EXPECT_EQ(rx().open_descriptors(), 0);
    EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
  }
}

}  // namespace
