// Time stamps, the receiver's calendar behind them, the terminal echo and the
// allocation warning, all run inside the probe plug-in.
// The reference calendar must reach 1900 and 2100: a 64-bit time_t on i386.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <cstring>
#include <ctime>
#include <tuple>

#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

using MakeMjdFn = word (*)(word, byte, byte);
using ExtractMjdFn = void (*)(word, word *, byte *, byte *, byte *);

constexpr dword kApr23_2012 = 56040;  // MJD of 2012-04-23

dword packed(dword mjd, int hour, int minute) { return mjd << 16 | hour << 8 | minute; }

class TimeTest : public ProbeTest {
 protected:
  // The libtap routines as the firmware filled them in.
  MakeMjdFn make_mjd() { return *sym<MakeMjdFn>("TAP_MakeMjd"); }
  ExtractMjdFn extract_mjd() { return *sym<ExtractMjdFn>("TAP_ExtractMjd"); }
};

struct FormatCase {
  dword word;
  byte sec;
  dword fmt;
  const char *text;
};

TEST_F(TimeTest, EveryFormatAndTheMjdZeroRule) {
  const FormatCase cases[] = {
      {packed(kApr23_2012, 14, 5), 9, 1, "14:05"},
      {packed(kApr23_2012, 14, 5), 9, 2, "14:05:09"},
      {packed(kApr23_2012, 14, 5), 9, 3, "2012-04-23"},
      {packed(kApr23_2012, 14, 5), 9, 4, "2012-04-23 14:05"},
      {packed(kApr23_2012, 14, 5), 9, 5, "2012-04-23 14:05:09"},
      {packed(kApr23_2012, 14, 5), 9, 6, "20120423_1405"},
      {packed(kApr23_2012, 14, 5), 9, 0, ""},
      {packed(kApr23_2012, 14, 5), 9, 7, ""},
      {packed(kApr23_2012, 14, 5), 9, 0xFFFFFFFF, ""},
      // no date: year, month and day print as zeros whatever MJD 0 would be
      {packed(0, 14, 5), 9, 1, "14:05"},
      {packed(0, 14, 5), 9, 3, "00-00-00"},
      {packed(0, 14, 5), 9, 5, "0000-00-00 14:05:09"},
      {packed(0, 14, 5), 9, 6, "00000000_1405"},
      // out-of-range fields still fit the buffer
      {packed(kApr23_2012, 255, 255), 255, 5, "2012-04-23 255:255:255"},
  };
  for (const auto &c : cases) {
    char *p = LIB(TimeFormat)(c.word, c.sec, c.fmt);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.text) << "word 0x" << std::hex << c.word << " format " << std::dec << c.fmt;
  }
}

TEST_F(TimeTest, OneBufferForEveryCall) {
  char *first = LIB(TimeFormat)(packed(kApr23_2012, 14, 5), 9, 5);
  std::string kept = first;
  char *second = LIB(TimeFormat)(packed(kApr23_2012, 1, 2), 3, 2);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "01:02:03");
  EXPECT_EQ(kept, "2012-04-23 14:05:09");
  // an invalid format wipes the previous text
  LIB(TimeFormat)(packed(kApr23_2012, 14, 5), 9, 7);
  EXPECT_STREQ(first, "");
}

// The clock set at tick 1000 runs with the ticks on both sides of it: a tick
// between two seconds gives the earlier one, before the tick as after it.
TEST_F(TimeTest, ClockSetAtATickRunsBothWays) {
  rx().set_tick(1000);
  ASSERT_TRUE(rx().set_clock("2012-04-23", "14:05:09"));
  const struct {
    uint32_t tick;
    int min, sec;
  } cases[] = {{850, 5, 7},  {900, 5, 8},  {901, 5, 8},   {999, 5, 8},
               {1000, 5, 9}, {1099, 5, 9}, {1100, 5, 10}, {6100, 6, 0}};
  for (const auto &c : cases) {
    rx().set_tick(c.tick);
    byte sec = 0xEE;
    EXPECT_EQ(LIB(Now)(&sec), packed(kApr23_2012, 14, c.min)) << c.tick;
    EXPECT_EQ(sec, c.sec) << c.tick;
  }
}

TEST_F(TimeTest, NowPacksTheReceiverClock) {
  ASSERT_TRUE(rx().set_clock("2012-04-23", "14:05:09"));
  byte sec = 0xEE;
  EXPECT_EQ(LIB(Now)(&sec), packed(kApr23_2012, 14, 5));
  EXPECT_EQ(sec, 9);
  EXPECT_EQ(LIB(Now)(nullptr), packed(kApr23_2012, 14, 5));
  rx().wait(100 * 60);  // one minute of ticks
  EXPECT_EQ(LIB(Now)(&sec), packed(kApr23_2012, 14, 6));
  EXPECT_EQ(sec, 9);
}

// Before 1858-11-17 day numbers are negative, and the arithmetic's 400-year
// eras go on below year 0: the days around each era's first day, and
// around the year 0 itself, both ways and with their weekdays.
TEST(CalendarTest, DaysBeforeTheFirstMjdAndBeforeYearZero) {
  const struct {
    int year, month, day;
    int32_t mjd;
    int weekday;  // 0 is Monday
  } cases[] = {
      {1858, 11, 17, 0, 2},     {1858, 11, 16, -1, 1},    {1858, 11, 14, -3, 6},
      {1600, 2, 29, -94494, 1}, {1600, 3, 1, -94493, 2},  {1, 1, 1, -678575, 0},
      {1, 3, 1, -678516, 3},    {0, 3, 1, -678881, 2},    {0, 2, 29, -678882, 1},
      {0, 1, 1, -678941, 5},    {-1, 12, 31, -678942, 4}, {-400, 3, 1, -824978, 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tapsim::mjd_from_date(c.year, c.month, c.day), c.mjd)
        << c.year << "-" << c.month << "-" << c.day;
    int y = 0, m = 0, d = 0, wd = -1;
    tapsim::date_from_mjd(c.mjd, &y, &m, &d, &wd);
    EXPECT_EQ(std::make_tuple(y, m, d), std::make_tuple(c.year, c.month, c.day)) << "MJD " << c.mjd;
    EXPECT_EQ(wd, c.weekday) << "MJD " << c.mjd;
  }
}

// A month or a day outside its range has no day number (0).
TEST_F(TimeTest, AFieldOutOfItsRangeHasNoMjd) {
  MakeMjdFn make = make_mjd();
  ASSERT_NE(make, nullptr);
  const struct {
    byte month, day;
    word mjd;
  } cases[] = {{12, 31, 61405}, {1, 1, 61041}, {13, 1, 0}, {0, 1, 0}, {12, 32, 0}, {1, 0, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(make(2026, c.month, c.day), c.mjd) << int{c.month} << "-" << int{c.day};
}

// The C library's own calendar is the reference: timegm for the day count,
// gmtime for the date of a day.
TEST_F(TimeTest, CalendarAgreesWithTheCLibraryFrom1900To2100) {
  MakeMjdFn make = make_mjd();
  ExtractMjdFn extract = extract_mjd();
  ASSERT_NE(make, nullptr);
  ASSERT_NE(extract, nullptr);
  const int64_t kMjdOfEpoch = 40587;
  int checked = 0, prev_weekday = -1;
  for (int64_t days = -25567; days <= 47846; ++days) {  // 1900-01-01 .. 2100-12-31
    time_t t = static_cast<time_t>(days * 86400);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    int64_t mjd = days + kMjdOfEpoch;
    int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
    // the receiver's own arithmetic covers the whole range
    ASSERT_EQ(tapsim::mjd_from_date(y, m, d), mjd) << y << "-" << m << "-" << d;
    int yy, mm, dd, wd;
    tapsim::date_from_mjd(static_cast<int32_t>(mjd), &yy, &mm, &dd, &wd);
    ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d) << "MJD " << mjd;
    // TAP_MakeMjd answers in 16 bits: past 2038-04-22 it has no date (0)
    // rather than one that wrapped round
    ASSERT_EQ(make(static_cast<word>(y), static_cast<byte>(m), static_cast<byte>(d)),
              mjd <= 0xFFFF ? mjd : 0)
        << y << "-" << m << "-" << d;
    if (mjd <= 0xFFFF) {
      word ey = 0;
      byte em = 0, ed = 0, ew = 0xFF;
      extract(static_cast<word>(mjd), &ey, &em, &ed, &ew);
      ASSERT_EQ(ey * 10000 + em * 100 + ed, y * 10000 + m * 100 + d) << "MJD " << mjd;
      ASSERT_LT(ew, 7);
      if (prev_weekday >= 0) {
        ASSERT_EQ(ew, (prev_weekday + 1) % 7) << "MJD " << mjd;
      }
      prev_weekday = ew;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 73414);
}

// The library's own use of the calendar, one day in 97 so that every month
// and both leap rules come by.
TEST_F(TimeTest, StampsMatchTheCLibraryDate) {
  for (int64_t days = -25567; days <= 65535 - 40587; days += 97) {
    time_t t = static_cast<time_t>(days * 86400 + 13 * 3600 + 59 * 60 + 58);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char want[32];
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    dword mjd = static_cast<dword>(days + 40587);
    EXPECT_STREQ(LIB(TimeFormat)(packed(mjd, 13, 59), 58, 5), want);
  }
}

class PrintNetTest : public ProbeTest {};

TEST_F(PrintNetTest, TextAndItsTerminatorGoToTheFirstTerminalThatOpens) {
  rx().set_pts({3, 5});
  LIB(PrintNet)("hello");
  EXPECT_EQ(rx().pts_output(3), std::string("hello\0", 6));
  EXPECT_EQ(rx().pts_output(5), "");
  EXPECT_EQ(rx().open_descriptors(), 0);

  rx().set_pts({0, 1});
  LIB(PrintNet)("");
  LIB(PrintNet)("ab");
  EXPECT_EQ(rx().pts_output(0), std::string("\0ab\0", 4));
  EXPECT_EQ(rx().pts_output(1), "");
}

TEST_F(PrintNetTest, NoTerminatorDropsTheText) {
  rx().set_pts({});
  uint64_t before = rx().plugin_syscalls();
  LIB(PrintNet)("lost");
  EXPECT_EQ(rx().plugin_syscalls() - before, 20u);  // one refused open per name
  EXPECT_EQ(rx().open_descriptors(), 0);
  rx().set_pts({20});  // beyond the 20 names tried
  LIB(PrintNet)("lost");
  EXPECT_EQ(rx().pts_output(20), "");
}

TEST_F(PrintNetTest, AllocationWarningNamesSizeAndCaller) {
  rx().set(tapsim::Setting::memfail, 1);
  void *b = LIB(TAP_MemAlloc_Chk)("TAPCOM_OpenChannel", 44);
  EXPECT_EQ(b, nullptr);
  const std::string warning =
      "TAP_MemAlloc_Chk Warning: TAP_MemAlloc(44) returned NULL pointer @ TAPCOM_OpenChannel\n";
  EXPECT_EQ(rx().pts_output(0), warning + std::string(1, '\0'));
  EXPECT_STREQ(sym<char>("puffer"), warning.c_str());
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);

  // a size above 2^31 is printed signed, as the firmware's formatter does
  rx().set(tapsim::Setting::memfail, 1);
  EXPECT_EQ(LIB(TAP_MemAlloc_Chk)("X", 0xFFFFFFFFu), nullptr);
  EXPECT_STREQ(sym<char>("puffer"),
               "TAP_MemAlloc_Chk Warning: TAP_MemAlloc(-1) returned NULL pointer @ X\n");
}

TEST_F(PrintNetTest, SuccessfulAllocationIsSilent) {
  void *b = LIB(TAP_MemAlloc_Chk)("TAPCOM_OpenChannel", 44);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 1u);
  EXPECT_EQ(rx().memory_of("TapProbe").bytes, 44u);
  EXPECT_EQ(rx().pts_output(0), "");
  // The receiver looks into a freed block of a TAPCOM block's size for a
  // closed channel's answer: written first, as a plug-in writes what it
  // allocates, so that memcheck sees no read of unwritten bytes.
  std::memset(b, 0, 44);
  auto mem_free = *sym<void (*)(void *)>("TAP_MemFree");
  rx().as_plugin(row, [&] { mem_free(b); });
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

}  // namespace
