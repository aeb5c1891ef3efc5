// The key hook in the probe's task-table row, the translation for remote
// type 2, and the firmware data file that decides the remote type.
#include "platform/firmware_dat.h"
#include "probe_fixture.h"
#include "receiver/firmware/model.h"

namespace {

using probe::ProbeTest;
using Records = std::vector<std::pair<uint16_t, int32_t>>;

// Records in the data file are matched by this id, so a test makes a file apply to the receiver by
// using it and makes it miss with a neighbour such as kSysId + 1.
constexpr uint16_t kSysId = tapsim::Defaults::sysid;
const char kDat[] = "/ProgramFiles/Settings/FirmwareTMS.dat";

// Runs each test on the probe loaded in `row`. Two states in the probe outlast a call and shape
// what the next one does: the handler word in the row, and the firmware image held in FWDATBin.
class KeyTest : public ProbeTest {
 protected:
  TAP_EventHandlerFn handler() {
    return reinterpret_cast<TAP_EventHandlerFn>(rx().rows().symbol(row, "TAP_EventHandler"));
  }
  // TAP_ROW_HANDLER is a byte offset into the row, while words() is indexed by 32-bit words, hence
  // the division by 4.
  uint32_t row_handler() { return rx().rows().words(row)[TAP_ROW_HANDLER / 4]; }
  // The row keeps its handler as a 32-bit word, so a pointer is cut to the same width before the
  // two are compared.
  uint32_t address(void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  int install() { return LIB(KeyTranslate)(1, handler()); }
  int remove() { return LIB(KeyTranslate)(0, handler()); }
  int remote_type() { return *sym<int>("RemoteType"); }
  // A key through the row, as the firmware delivers it: what the probe's
  // handler saw, and what the row answered.
  std::pair<dword, dword> key(dword param1) {
    // Zeroing the count first makes the delivered key land in events[0], and the check for exactly
    // 1 shows that the hook calls the handler once per key.
    int &count = *sym<int>("probe_event_count");
    count = 0;
    dword answer = rx().deliver(row, 0x0100, param1, 0x77);
    auto *events = sym<dword[4]>("probe_events");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(events[0][0], 0x0100u);
    EXPECT_EQ(events[0][2], 0x77u);
    return {events[0][1], answer};
  }
};

TEST_F(KeyTest, HookGoesInAndOutOnlyOverTheExpectedHandler) {
  const uint32_t own = row_handler();
  ASSERT_EQ(own, address(reinterpret_cast<void *>(handler())));
  EXPECT_EQ(remove(), 0);  // nothing installed yet
  // The second argument is the handler the caller expects to find in the row. Here it names the
  // hook while the row still holds the probe's own handler, so the call must refuse and leave the
  // row as it is.
  EXPECT_EQ(LIB(KeyTranslate)(1, reinterpret_cast<TAP_EventHandlerFn>(
                                     rx().rows().symbol(row, "KeyTranslateHook"))),
            0);  // the row holds another handler
  EXPECT_EQ(row_handler(), own);

  EXPECT_EQ(install(), 1);
  EXPECT_EQ(row_handler(), address(rx().rows().symbol(row, "KeyTranslateHook")));
  EXPECT_EQ(*sym<TAP_EventHandlerFn>("Original_TAP_EventHandler"), handler());
  // The row now holds the hook, not handler(), so the comparison fails. Had it gone in again, the
  // saved original would be the hook itself and each event would call it without end.
  EXPECT_EQ(install(), 0);  // already in: no hook in front of the hook
  EXPECT_EQ(*sym<TAP_EventHandlerFn>("Original_TAP_EventHandler"), handler());

  EXPECT_EQ(remove(), 1);
  EXPECT_EQ(row_handler(), own);
  EXPECT_EQ(*sym<TAP_EventHandlerFn>("Original_TAP_EventHandler"), nullptr);
  EXPECT_EQ(remove(), 0);
}

TEST_F(KeyTest, RemoteTwoTranslatesEveryCodeAndKeepsTheUpperBits) {
  ASSERT_TRUE(rx().write_file(kDat, tapsim::Receiver::firmware_dat({{kSysId, 2}})));
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(remote_type(), 2);
  // Pairs of delivered code and code the handler sees. The mapping must be applied once only:
  // 0x10025 becomes 0x10045, which is itself an entry and would turn into 0x10044 on a second
  // pass. Nor is it reversible, since 0x10045 and 0x10044 both arrive as 0x10044.
  const std::pair<dword, dword> table[] = {
      {0x10024, 0x10048},
      {0x10025, 0x10045},
      {0x10026, 0x10046},
      {0x1003E, 0x10049},
      {0x1003F, 0x10047},
      {0x10045, 0x10044},
      {0x10047, 0x1003F},
      {0x10048, 0x10024},
      {0x10049, 0x10025},
      {0x1004A, 0x10026},
      // not in the table
      {0x10046, 0x10046},
      {0x10044, 0x10044},
      {0x10000, 0x10000},
      {0x00024, 0x00024},
  };
  // Bits 17 and up are carried over, while bit 16 is part of the code. So 0x00020000 with 0x10024
  // gives 0x30024 and arrives as 0x30048, but 0x00024 without bit 16 stays as it is.
  for (dword upper : {0u, 0x00020000u, 0xFFFE0000u}) {
    for (const auto &t : table) {
      auto seen = key(upper | t.first);
      EXPECT_EQ(seen.first, upper | t.second) << std::hex << (upper | t.first);
      EXPECT_EQ(seen.second, upper | t.first);  // the handler let it pass
    }
  }
}

TEST_F(KeyTest, HookAnswersTheUntranslatedKeyOrZero) {
  ASSERT_TRUE(rx().write_file(kDat, tapsim::Receiver::firmware_dat({{kSysId, 2}})));
  ASSERT_EQ(install(), 1);
  dword &answer = *sym<dword>("probe_answer");
  // The handler's answer counts only as zero or not zero. Both 0x12345 and 1 yield the key as
  // delivered, 0x30024, not the handler's number and not the translated 0x30048; 0 stays 0.
  const struct {
    dword handler_says, hook_says;
  } cases[] = {{0x12345, 0x30024}, {1, 0x30024}, {0, 0}};
  for (const auto &c : cases) {
    answer = c.handler_says;
    auto seen = key(0x30024);
    EXPECT_EQ(seen.first, 0x30048u);
    EXPECT_EQ(seen.second, c.hook_says) << c.handler_says;
  }
  // the key hook initialises the library on its way
  EXPECT_EQ(*sym<int>("LibInitialized"), 1);

  // other events pass with every value and the handler's own answer
  answer = 0xABCD;
  int &count = *sym<int>("probe_event_count");
  count = 0;
  // Param1 is a code the table would translate, so its arrival as 0x10024 shows that the event
  // number is tested before the code.
  EXPECT_EQ(rx().deliver(row, 0x0FFF, 0x10024, 9), 0xABCDu);
  auto *events = sym<dword[4]>("probe_events");
  EXPECT_EQ(events[0][0], 0x0FFFu);
  EXPECT_EQ(events[0][1], 0x10024u);
  EXPECT_EQ(events[0][2], 9u);
}

struct RemoteCase {
  const char *what;
  bool present;
  std::string file;
  int remote_type;
  bool kept;  // the image stays loaded
};

// Takes the file by value, so the caller's good copy stays intact for the next case. The four
// bytes from `off` on must lie inside the string.
std::string patched(std::string dat, size_t off, uint32_t v) {
  std::memcpy(&dat[off], &v, 4);
  return dat;
}

TEST_F(KeyTest, FirmwareFileDecidesTheRemoteType) {
  using R = tapsim::Receiver;
  const std::string good = R::firmware_dat({{kSysId, 2}});
  // As long as the firmware's own files: more than the C library's buffer
  // of 4 KiB, so that the read goes straight into the block.
  std::vector<std::pair<uint16_t, int32_t>> many;
  // These 29 ids all differ from the receiver's, so only the thirtieth record can give type 2.
  // With a 20-byte header and 348-byte records the file has 20 + 30 * 348 = 10460 bytes.
  for (uint16_t id = 1; id <= 29; ++id) many.push_back({static_cast<uint16_t>(kSysId + id), 5});
  many.push_back({kSysId, 2});
  // Type 1 is the fallback in two different situations: a well-formed file without a matching
  // record stays loaded, while a missing or malformed one leaves no image. The two cut files are
  // one byte short of a full record and one byte short of the 20-byte header.
  const RemoteCase cases[] = {
      {"a table of 30 records, the last one this receiver's", true, R::firmware_dat(many), 2, true},
      {"no file", false, "", 1, false},
      {"no records", true, R::firmware_dat({}), 1, true},
      {"no record for this receiver", true, R::firmware_dat({{1, 2}, {kSysId + 1, 2}}), 1, true},
      {"first match decides", true, R::firmware_dat({{1, 5}, {kSysId, 2}, {kSysId, 3}}), 2, true},
      {"first match decides (other order)", true, R::firmware_dat({{kSysId, 3}, {kSysId, 2}}), 3,
       true},
      {"a type that is 2 in its three low bytes", true, R::firmware_dat({{kSysId, 0x01000002}}),
       0x01000002, true},
      {"bad signature", true, patched(good, 0, 0x87654321), 1, false},
      {"word 8 not zero", true, patched(good, 8, 1), 1, false},
      {"fewer records than counted", true, good.substr(0, good.size() - 1), 1, false},
      {"shorter than the header", true, good.substr(0, 19), 1, false},
      {"empty", true, std::string(), 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    // Each case needs a new receiver, because an image kept from the case before would be used
    // instead of the new file. The old one is destroyed before its successor is built, and the
    // probe is loaded again to get a valid row.
    rx_.reset();
    rx_ = std::make_unique<tapsim::Receiver>(o);
    row = load(probe::fixture("TapProbe"));
    if (c.present) {
      ASSERT_TRUE(rx().write_file(kDat, c.file));
    }
    EXPECT_EQ(install(), 1);  // the hook goes in whatever the file says
    EXPECT_EQ(remote_type(), c.remote_type);
    EXPECT_EQ(*sym<void *>("FWDATBin") != nullptr, c.kept);
    // The image is the probe's only allocation here, so the block count also shows that a rejected
    // file's buffer was freed.
    EXPECT_EQ(rx().memory_of("TapProbe").blocks, c.kept ? 1u : 0u);
    EXPECT_EQ(cwd(), "/ProgramFiles");
    EXPECT_EQ(depth(), -1);
    EXPECT_EQ(rx().open_files_of("TapProbe"), 0u);
    auto seen = key(0x10024);
    // The whole 32-bit type is compared with 2: 0x01000002 is stored as read, yet the key stays
    // untranslated.
    EXPECT_EQ(seen.first, c.remote_type == 2 ? 0x10048u : 0x10024u);
  }
}

TEST_F(KeyTest, RejectedFileIsFreedAndTriedAgain) {
  const std::string good = tapsim::Receiver::firmware_dat({{kSysId, 2}});
  ASSERT_TRUE(rx().write_file(kDat, patched(good, 0, 0)));
  // All three result pointers may be null; the call then only loads and checks the file.
  EXPECT_EQ(LIB(LoadFirmwareDat)(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(*sym<void *>("FWDATBin"), nullptr);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);

  ASSERT_TRUE(rx().write_file(kDat, good));
  void *image = nullptr, *records = nullptr, *end = nullptr;
  // Success right after a rejection shows that the failure was not remembered and the file was
  // read afresh.
  EXPECT_EQ(LIB(LoadFirmwareDat)(&image, &records, &end), 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image, *sym<void *>("FWDATBin"));
  EXPECT_EQ(static_cast<char *>(records), static_cast<char *>(image) + 20);
  EXPECT_EQ(static_cast<char *>(end),
            static_cast<char *>(image) + FWDAT_HEADER_SIZE + FWDAT_RECORD_SIZE);

  // kept: the file is not read again, the directory is not touched
  ASSERT_TRUE(rx().remove_path(kDat));
  ASSERT_TRUE(chdir("/ProgramFiles/Settings"));
  // The count of opens so far is the baseline: if it is unchanged after the second call, the
  // results came from memory. Deleting the file alone would not tell a failed open from none.
  uint64_t opens = rx().fault_calls(tapsim::FaultKind::Fopen);
  void *image2 = nullptr, *records2 = nullptr, *end2 = nullptr;
  EXPECT_EQ(LIB(LoadFirmwareDat)(&image2, &records2, &end2), 1);
  EXPECT_EQ(image2, image);
  EXPECT_EQ(records2, records);
  EXPECT_EQ(end2, end);
  EXPECT_EQ(rx().fault_calls(tapsim::FaultKind::Fopen), opens);
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings");
  EXPECT_EQ(depth(), -1);
}

TEST_F(KeyTest, AllocationFailureIsReportedAndRetried) {
  ASSERT_TRUE(rx().write_file(kDat, tapsim::Receiver::firmware_dat({{kSysId, 2}})));
  rx().set(tapsim::Setting::memfail, 1);
  EXPECT_EQ(LIB(LoadFirmwareDat)(nullptr, nullptr, nullptr), 0);
  // The size is that of the whole file with one record, 20 + 348 = 368. The zero byte is added as
  // a char because the output holds the terminator too, which a string literal would drop on
  // conversion.
  EXPECT_EQ(rx().pts_output(0),
            std::string("TAP_MemAlloc_Chk Warning: TAP_MemAlloc(368) returned NULL pointer @ "
                        "LoadFirmwareDat\n") +
                '\0');
  EXPECT_EQ(rx().open_files_of("TapProbe"), 0u);
  EXPECT_EQ(depth(), -1);
  // The failure setting of 1 is used up by the first attempt, so this call gets its memory without
  // the setting being reset.
  EXPECT_EQ(LIB(LoadFirmwareDat)(nullptr, nullptr, nullptr), 1);
}

TEST_F(KeyTest, FullDirectoryStackGivesUp) {
  ASSERT_TRUE(rx().write_file(kDat, tapsim::Receiver::firmware_dat({{kSysId, 2}})));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1);
  EXPECT_EQ(LIB(LoadFirmwareDat)(nullptr, nullptr, nullptr), 0);
  // Sixteen pushes take the depth from -1 to 15. It must still be 15 here: a pop after the failed
  // push would take away an entry that belongs to the caller.
  EXPECT_EQ(depth(), 15);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

// Only the records the header counts are looked at, even when the file
// holds more; the header's word at 8 is checked, not the bytes before it.
TEST_F(KeyTest, RecordsAndHeaderWordsAsCounted) {
  std::string two = tapsim::Receiver::firmware_dat({{1, 0}, {kSysId, 2}});
  std::string one_counted = two;
  uint32_t count = 1;
  // The word at 12 is the record count. Lowered from 2 to 1, it leaves the matching second record
  // in the file but outside the counted range.
  std::memcpy(&one_counted[12], &count, 4);
  ASSERT_TRUE(rx().write_file(kDat, one_counted));
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(remote_type(), 1) << "a record past the count was read";
  // The next install needs the probe's own handler back in the row, or it would be refused.
  ASSERT_EQ(remove(), 1);

  std::string byte7 = tapsim::Receiver::firmware_dat({{kSysId, 2}});
  byte7[7] = 1;  // a word at 4 that says nothing about the file's use
  ASSERT_TRUE(rx().write_file(kDat, byte7));
  LIB(INICloseFile)();
  void **image = sym<void *>("FWDATBin");
  // Freed by hand, and the pointer cleared after it, so that the next install reads the new file
  // instead of the kept image. The free runs as the plug-in, through the firmware function pointer
  // the probe holds.
  rx().as_plugin(row,
                 [&] { reinterpret_cast<void (*)(void *)> (*sym<void *>("TAP_MemFree"))(*image); });
  *image = nullptr;
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(remote_type(), 2);
}

// A later call takes the kept image without touching the directory stack.
TEST_F(KeyTest, KeptImageLeavesTheStackAlone) {
  ASSERT_TRUE(rx().write_file(kDat, tapsim::Receiver::firmware_dat({{kSysId, 2}})));
  void *image = nullptr, *records = nullptr, *end = nullptr;
  using LoadFn = int (*)(void **, void **, void **);
  ASSERT_EQ(call<LoadFn>("LoadFirmwareDat", &image, &records, &end), 1);
  ASSERT_TRUE(rx().make_dir("/Here"));
  ASSERT_TRUE(chdir("/Here"));
  // Entry 0 now holds /Here while the current directory moves elsewhere, so a stray push, pop or
  // change of directory by the loader would show in the checks below.
  ASSERT_EQ(LIB(HDD_TAP_PushDir)(), 1);
  ASSERT_TRUE(chdir("/ProgramFiles"));
  void *again = nullptr;
  // Each result pointer is optional on its own, not just all three together.
  EXPECT_EQ(call<LoadFn>("LoadFirmwareDat", &again, static_cast<void **>(nullptr),
                         static_cast<void **>(nullptr)),
            1);
  EXPECT_EQ(again, image);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(cwd(), "/ProgramFiles");
  // Popping back to /Here proves that the entry itself survived, which the depth alone would not
  // show.
  EXPECT_EQ(LIB(HDD_TAP_PopDir)(), 1);
  EXPECT_EQ(cwd(), "/Here");
  EXPECT_EQ(static_cast<char *>(end) - static_cast<char *>(records), 348);
}

// Without the original handler the hook lets every event pass unchanged.
TEST_F(KeyTest, HookWithoutAHandlerPassesEverything) {
  // Nothing was installed, so there is no saved handler to call. The hook answers param1 for the
  // key event and for another event alike.
  for (word event : {word{0x0100}, word{0x0000}})
    EXPECT_EQ(LIB(KeyTranslateHook)(event, 0x10024u, 5u), 0x10024u) << event;
}

// Without the firmware's current row there is no row to hook.
class KeyNoRowTest : public KeyTest {
 protected:
  void before_load() override { ASSERT_TRUE(rx().hide_symbol("_curTapTask")); }
};

TEST_F(KeyNoRowTest, NothingIsInstalled) {
  const uint32_t own = row_handler();
  EXPECT_EQ(install(), 0);
  EXPECT_EQ(row_handler(), own);
}

// An index past the table names no row either.
TEST_F(KeyTest, NoRowPastTheTable) {
  const uint32_t own = row_handler();
  // Looked up beforehand through the real row, so that the function can be called while the
  // firmware's current index is out of range.
  auto translate =
      reinterpret_cast<int (*)(int, TAP_EventHandlerFn)>(rx().rows().symbol(row, "KeyTranslate"));
  // Starts at 1, so the 0 expected below can only come from the call. Valid rows are 0 to 15,
  // which makes 16 the first index past the table; the real index is put back before leaving the
  // plug-in's context.
  int result = 1;
  rx().as_plugin(row, [&] {
    *tapsim::fw_curTapTask = 16;
    result = translate(1, handler());
    *tapsim::fw_curTapTask = static_cast<uint32_t>(row);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(row_handler(), own);
}

// Here the current row is known but the table it indexes is not, the counterpart of KeyNoRowTest.
class KeyNoTableTest : public KeyTest {
 protected:
  void before_load() override { ASSERT_TRUE(rx().hide_symbol("_tapTask")); }
};

TEST_F(KeyNoTableTest, NothingIsInstalled) { EXPECT_EQ(install(), 0); }

}  // namespace
