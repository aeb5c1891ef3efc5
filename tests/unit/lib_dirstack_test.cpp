// The working-directory stack, the change-directory calibration with its
// UTF-8 retry, and the Latin-1 conversion, on the receiver's disk.
#include <functional>

#include "probe_fixture.h"
#include "receiver/firmware/model.h"

namespace {

using probe::ProbeTest;
using ChangeDirFn = dword (*)(const char *);

class DirStackTest : public ProbeTest {
 protected:
  // The firmware's own change, bypassing the library's calibration.
  void raw_chdir(const char *path) {
    ChangeDirFn fw = *sym<ChangeDirFn>("TAP_Hdd_ChangeDir");
    rx().as_plugin(row, [&] { fw(path); });
  }
};

TEST_F(DirStackTest, SixteenPushesThenPopsInReverseOrder) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(rx().make_dir("/D" + std::to_string(i)));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(chdir(("/D" + std::to_string(i)).c_str()));
    ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1) << "push " << i;
    EXPECT_EQ(depth(), i);
  }
  ASSERT_TRUE(chdir("/ProgramFiles"));
  EXPECT_EQ(LIB(HDD_TAP_PushDir)(), 0);
  EXPECT_EQ(depth(), 15);
  for (int i = 15; i >= 0; --i) {
    ASSERT_EQ(LIB(HDD_TAP_PopDir)(), 1) << "pop " << i;
    EXPECT_EQ(cwd(), "/D" + std::to_string(i));
    EXPECT_EQ(depth(), i - 1);
  }
  EXPECT_EQ(LIB(HDD_TAP_PopDir)(), 0);
  EXPECT_EQ(cwd(), "/D0");
  EXPECT_EQ(depth(), -1);
}

TEST_F(DirStackTest, PopOfAVanishedFolderFailsAndIsStillRemoved) {
  ASSERT_TRUE(rx().make_dir("/Gone"));
  ASSERT_TRUE(chdir("/Gone"));
  ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1);
  ASSERT_TRUE(chdir("/ProgramFiles"));
  ASSERT_TRUE(rx().remove_path("/Gone"));
  EXPECT_EQ(LIB(HDD_TAP_PopDir)(), 0);
  EXPECT_EQ(depth(), -1);
  EXPECT_EQ(cwd(), "/ProgramFiles");
}

TEST_F(DirStackTest, CurrentDirectoryIsTheTapPath) {
  EXPECT_EQ(cwd(), "/ProgramFiles");  // where the receiver starts a plug-in
  EXPECT_EQ(LIB(HDD_TAP_GetCurrentDir)(nullptr), 0);
  ASSERT_TRUE(chdir("/"));
  EXPECT_EQ(cwd(), "");  // /mnt/hd itself
  ASSERT_TRUE(chdir("ProgramFiles/Settings"));
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
}

// A directory deeper than a stack entry is cut to 199 characters, and
// neither the caller's buffer nor the stack entry is run over; at the cut
// itself too (198 to 201 characters).
TEST_F(DirStackTest, LongWorkingDirectoryIsCut) {
  std::string deep;
  while (deep.size() < 300) deep += "/abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> dirs = {deep};
  for (size_t length : {198, 199, 200, 201})
    dirs.push_back("/" + std::string(length - 1, static_cast<char>('a' + length % 26)));
  for (const auto &dir : dirs) {
    SCOPED_TRACE(dir.size());
    ASSERT_TRUE(rx().make_dir(dir));
    ASSERT_TRUE(chdir(dir.c_str()));
    struct {
      char dir[TAPDIR_ENTRY_SIZE];
      char guard[16];
    } buf;
    std::memset(&buf, 'x', sizeof buf);
    EXPECT_EQ(LIB(HDD_TAP_GetCurrentDir)(buf.dir), 0);
    EXPECT_EQ(std::string(buf.dir), dir.substr(0, TAPDIR_ENTRY_SIZE - 1));
    EXPECT_EQ(std::string(buf.guard, sizeof buf.guard), std::string(16, 'x'));
  }

  ASSERT_TRUE(chdir(deep.c_str()));
  ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1);
  ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1);
  auto *stack = sym<char[TAPDIR_ENTRY_SIZE]>("TAPDirStack");
  EXPECT_EQ(std::string(stack[0]), deep.substr(0, TAPDIR_ENTRY_SIZE - 1));
  EXPECT_EQ(std::string(stack[1]), deep.substr(0, TAPDIR_ENTRY_SIZE - 1));
}

// A routine that works in another folder and cannot save the caller's one
// (the stack is full) must neither leave the caller in that folder nor pop the
// caller's own top entry. One free entry is the control: the same call then
// succeeds and gives the entry back.
TEST_F(DirStackTest, RoutinesThatMoveAwayKeepTheCallersStateOnAFullStack) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/Settings/App/T.ini", "Key=1\r\n"));
  ASSERT_TRUE(rx().make_dir("/Caller"));
  const struct {
    const char *name;
    std::function<int()> run;
  } routines[] = {
      {"INIOpenFile",
       [&] {
         int r = LIB(INIOpenFile)("T.ini", "App");
         LIB(INICloseFile)();
         return r;
       }},
      {"HDD_TAP_GetInfoByAbsPath",
       [&] {
         char path[TAP_PATH_SIZE] = "/mnt/hd/ProgramFiles/TapProbe.tap";
         TapFileInfo info;
         return LIB(HDD_TAP_GetInfoByAbsPath)(path, &info);
       }},
  };
  auto *stack = sym<char[TAPDIR_ENTRY_SIZE]>("TAPDirStack");
  for (const auto &r : routines) {
    for (int free_entries : {0, 1}) {
      SCOPED_TRACE(std::string(r.name) + " with " + std::to_string(free_entries) + " free");
      while (depth() >= 0) LIB(HDD_TAP_PopDir)();
      ASSERT_TRUE(chdir("/ProgramFiles"));
      for (int i = 0; i < TAPDIR_STACK_ENTRIES - free_entries; ++i)
        ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1);
      const int top = depth();
      ASSERT_TRUE(chdir("/Caller"));
      std::strcpy(stack[top], "/Caller/Saved");

      EXPECT_EQ(r.run() != 0, free_entries == 1);
      EXPECT_EQ(depth(), top);
      EXPECT_EQ(cwd(), "/Caller");
      EXPECT_STREQ(stack[top], "/Caller/Saved");
    }
  }
}

struct CalibrationCase {
  uint32_t ok_at_calibration;
  uint32_t ok_later;
  const char *path;
  int result;
};

// Whatever "/ProgramFiles" answered is success from then on, even when the
// firmware later answers otherwise.
TEST(ChangeDirCalibration, SuccessValueIsLearnedOnce) {
  const CalibrationCase cases[] = {
      {1, 1, "/ProgramFiles/Settings", 1},
      {1, 1, "/NoSuchFolder", 0},
      {0, 0, "/ProgramFiles/Settings", 1},
      {0, 0, "/NoSuchFolder", 0},
      // learned 0; the firmware now says 1 for success and 0 for failure
      {0, 1, "/ProgramFiles/Settings", 0},
      {0, 1, "/NoSuchFolder", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " chdir-ok " + std::to_string(c.ok_at_calibration) +
                 " then " + std::to_string(c.ok_later));
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    tapsim::Receiver rx(o);
    int row = rx.load(probe::fixture("TapProbe"), nullptr);
    ASSERT_GE(row, 0);
    auto change = reinterpret_cast<int (*)(const char *)>(rx.rows().symbol(row, "HDD_ChangeDir"));
    rx.set(tapsim::Setting::chdir_ok, c.ok_at_calibration);
    int first = -1, second = -1;
    rx.as_plugin(row, [&] { first = change("/"); });
    EXPECT_EQ(first, 1);
    rx.set(tapsim::Setting::chdir_ok, c.ok_later);
    rx.as_plugin(row, [&] { second = change(c.path); });
    EXPECT_EQ(second, c.result);
  }
}

TEST_F(DirStackTest, FirstChangeIsRelativeToProgramFiles) {
  raw_chdir("/");
  ASSERT_EQ(cwd(), "");
  // "Settings" exists only in /ProgramFiles: the calibration went there first
  EXPECT_TRUE(chdir("Settings"));
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
  raw_chdir("/");
  EXPECT_FALSE(chdir("Settings"));  // no second calibration
  EXPECT_EQ(cwd(), "");
}

TEST_F(DirStackTest, Latin1NameEntersItsUtf8Folder) {
  ASSERT_TRUE(rx().make_dir("/ProgramFiles/M\xC3\xA4rz"));
  EXPECT_TRUE(chdir("/ProgramFiles/M\xE4rz"));
  EXPECT_EQ(cwd(), "/ProgramFiles/M\xC3\xA4rz");
  // Already UTF-8 on the command: the retry converts it again and misses.
  ASSERT_TRUE(chdir("/"));
  EXPECT_TRUE(chdir("/ProgramFiles/M\xC3\xA4rz"));
  ASSERT_TRUE(rx().make_dir("/ProgramFiles/\xE4"));
  EXPECT_TRUE(chdir("/ProgramFiles/\xE4"));  // a Latin-1 folder needs no retry
  EXPECT_EQ(cwd(), "/ProgramFiles/\xE4");
}

TEST_F(DirStackTest, RetryLongerThanItsBufferFailsSafely) {
  std::string name(200, '\xE4');  // 400 bytes in UTF-8
  EXPECT_FALSE(chdir(("/" + name).c_str()));
  EXPECT_EQ(cwd(), "/ProgramFiles");
}

TEST_F(DirStackTest, CharToUtf8) {
  const struct {
    unsigned char c;
    word utf8;
  } cases[] = {{0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0xC280}, {0xA0, 0xC2A0},
               {0xBF, 0xC2BF}, {0xC0, 0xC380}, {0xE4, 0xC3A4}, {0xFF, 0xC3BF}};
  for (const auto &c : cases) {
    char ch = static_cast<char>(c.c);
    EXPECT_EQ(LIB(CharToUTF8)(&ch), c.utf8) << std::hex << int(c.c);
  }
  EXPECT_EQ(LIB(CharToUTF8)(nullptr), 0);
}

TEST_F(DirStackTest, StrToUtf8ConvertsEveryHighByte) {
  char out[32];
  std::memset(out, 'x', sizeof out);
  LIB(StrToUTF8)
  ("a\xE4"
   "b\xC3\xA4",
   out);
  EXPECT_STREQ(out,
               "a\xC3\xA4"
               "b\xC3\x83\xC2\xA4");
  LIB(StrToUTF8)("\x7F\x80\x81", out);  // the first byte that is not ASCII
  EXPECT_STREQ(out, "\x7F\xC2\x80\xC2\x81");
  std::memset(out, 'x', sizeof out);
  LIB(StrToUTF8)("", out);
  EXPECT_STREQ(out, "");
  LIB(StrToUTF8)(nullptr, out);
  LIB(StrToUTF8)("abc", nullptr);
  EXPECT_STREQ(out, "");
}

// The retry's buffer takes a converted path of 255 bytes and its terminator.
// The counting is exact: a character from 0x80 up takes two bytes, 0x7F one.
TEST_F(DirStackTest, Utf8RetryBoundAt255Bytes) {
  for (size_t utf8_length : {254, 255, 256}) {
    SCOPED_TRACE(utf8_length);
    // "/ProgramFiles/" (14), then 40 high characters (80 bytes), 0x80, 0x7F
    std::string latin1 = "/ProgramFiles/" + std::string(40, '\xE4') + "\x80\x7F";
    size_t ascii = utf8_length - 14 - 80 - 2 - 1;
    latin1 += std::string(ascii, static_cast<char>('a' + utf8_length % 26));
    std::string utf8(40 * 2, '\0');
    for (size_t i = 0; i < 40; ++i) utf8[2 * i] = '\xC3', utf8[2 * i + 1] = '\xA4';
    utf8 = "/ProgramFiles/" + utf8 + "\xC2\x80\x7F" + latin1.substr(14 + 40 + 2);
    ASSERT_EQ(utf8.size(), utf8_length);
    ASSERT_TRUE(rx().make_dir(utf8));
    ASSERT_TRUE(chdir("/ProgramFiles"));
    EXPECT_EQ(chdir(latin1.c_str()), utf8_length <= 255);
    // the working directory as a stack entry holds it: 199 characters
    EXPECT_EQ(cwd(), utf8_length <= 255 ? utf8.substr(0, 199) : std::string("/ProgramFiles"));
    // A folder named in Latin-1 itself needs no retry, whatever its length.
    std::string plain = "/" + latin1.substr(14);
    ASSERT_TRUE(rx().make_dir(plain));
    EXPECT_TRUE(chdir(plain.c_str()));
    EXPECT_EQ(cwd(), plain.substr(0, 199));
  }
  EXPECT_FALSE(chdir(nullptr));
}

// What the working directory is when the firmware's records do not give it.
TEST_F(DirStackTest, CurrentDirectoryWithoutItsRecords) {
  uint32_t *r = rx().rows().words(row);
  const uint32_t record = r[TAP_ROW_CURDIR / 4];
  auto get = [&](const char *before) {
    char buf[TAPDIR_ENTRY_SIZE];
    std::strcpy(buf, before);
    int result = LIB(HDD_TAP_GetCurrentDir)(buf);
    return std::to_string(result) + " '" + buf + "'";
  };
  // no directory record: 0 and nothing written
  r[TAP_ROW_CURDIR / 4] = 0;
  EXPECT_EQ(get("stale"), "0 'stale'");
  // a record without a path
  alignas(4) static uint32_t no_path[4] = {};
  r[TAP_ROW_CURDIR / 4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(no_path));
  EXPECT_EQ(get("stale"), "0 'stale'");
  // a path that ends inside the mount point
  static const char short_path[] = "/mnt";
  alignas(4) static uint32_t short_record[4] = {};
  short_record[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(short_path));
  r[TAP_ROW_CURDIR / 4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(short_record));
  EXPECT_EQ(get("stale"), "0 ''");
  r[TAP_ROW_CURDIR / 4] = record;
  EXPECT_EQ(get("stale"), "0 '/ProgramFiles'");
  ASSERT_TRUE(chdir("/"));
  EXPECT_EQ(get("stale"), "0 ''");  // the disk's root
  ASSERT_TRUE(chdir("/ProgramFiles"));
  // an index past the table: -3 and an empty text
  int result = 0;
  char buf[TAPDIR_ENTRY_SIZE] = "stale";
  auto fn = reinterpret_cast<int (*)(char *)>(rx().rows().symbol(row, "HDD_TAP_GetCurrentDir"));
  for (uint32_t index : {16u, 0xFFFFFFFFu}) {
    rx().as_plugin(row, [&] {
      *tapsim::fw_curTapTask = index;
      result = fn(buf);
      *tapsim::fw_curTapTask = static_cast<uint32_t>(row);
    });
    EXPECT_EQ(result, -3) << index;
    EXPECT_STREQ(buf, "");
  }
}

// Without the firmware's current-row index nothing of the directories works,
// and nothing is delivered.
class NoCurrentRowTest : public DirStackTest {
 protected:
  void before_load() override { ASSERT_TRUE(rx().hide_symbol("_curTapTask")); }
};

TEST_F(NoCurrentRowTest, DirectoriesAndDeliveryFail) {
  char buf[TAPDIR_ENTRY_SIZE] = "stale";
  EXPECT_EQ(LIB(HDD_TAP_GetCurrentDir)(buf), -3);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(LIB(HDD_TAP_GetCurrentDir)(nullptr), -3);
  EXPECT_EQ(LIB(HDD_TAP_PushDir)(), 0);
  EXPECT_EQ(depth(), -1);
  *sym<int>("probe_event_count") = 0;
  using SendFn = dword (*)(dword, int, word, dword, dword);
  EXPECT_EQ(call<SendFn>("HDD_TAP_SendEvent", 0u, 0, word{0x1234}, 5u, 6u), 0u);
  EXPECT_EQ(call<SendFn>("HDD_TAP_SendEvent", probe::kProbeId, 0, word{0x1234}, 5u, 6u), 0u);
  EXPECT_EQ(*sym<int>("probe_event_count"), 0);
}

class NoTaskTableTest : public DirStackTest {
 protected:
  void before_load() override { ASSERT_TRUE(rx().hide_symbol("_tapTask")); }
};

TEST_F(NoTaskTableTest, DeliveryAndIdentificationFail) {
  using SendFn = dword (*)(dword, int, word, dword, dword);
  *sym<int>("probe_event_count") = 0;
  EXPECT_EQ(call<SendFn>("HDD_TAP_SendEvent", 0u, 0, word{0x1234}, 5u, 6u), 0u);
  EXPECT_EQ(*sym<int>("probe_event_count"), 0);
  EXPECT_EQ(LIB(HDD_TAP_GetIDByIndex)(0u), 0u);
  EXPECT_EQ(LIB(HDD_TAP_GetIndexByID)(probe::kProbeId), -1);
}

// The stack's depth word is shared; a depth past the stack is refused as a
// whole, not read past its last entry.
TEST_F(DirStackTest, DepthOutsideTheStack) {
  for (int d : {16, 17, -2}) {
    *sym<int>("TAPDirStackDepth") = d;
    EXPECT_EQ(LIB(HDD_TAP_PopDir)(), 0) << d;
    EXPECT_EQ(depth(), d);
    EXPECT_EQ(cwd(), "/ProgramFiles");
  }
  *sym<int>("TAPDirStackDepth") = -1;
}

}  // namespace
