// The INI reader on files of the receiver's disk: where it looks, how it
// finds a key, what it makes of values, and files of every shape.
#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

class IniTest : public ProbeTest {
 protected:
  void TearDown() override {
    LIB(INICloseFile)();
    ProbeTest::TearDown();
  }
  // Opens `text` as the file T.ini in the working directory (code 2).
  void open_text(const std::string &text) {
    LIB(INICloseFile)();
    ASSERT_TRUE(rx().write_file("/ProgramFiles/T.ini", text));
    ASSERT_EQ(LIB(INIOpenFile)("T.ini", nullptr), 2);
  }
  int get_int(const char *key, int def = -77, int lo = -1000000, int hi = 1000000) {
    return LIB(INIGetInt)(key, def, lo, hi);
  }
  std::string get_string(const char *key, dword size = 64, const char *def = "<default>") {
    std::vector<char> out(size + 8, '#');
    EXPECT_EQ(LIB(INIGetString)(key, out.data(), def, size), 1);
    std::string s(out.data());
    EXPECT_LT(s.size(), size);
    for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], '#') << "written past the size";
    return s;
  }
  std::string buffer() { return *sym<char *>("INIBuffer"); }
  dword buffer_size() { return *sym<dword>("BufferSize"); }
};

struct LocateCase {
  bool cwd, pf, settings, app;
  const char *app_name;
  int code;
  const char *dir_after_locate;
};

TEST_F(IniTest, SearchOrderAndLocationCodes) {
  const LocateCase cases[] = {
      {false, false, false, false, "App", 0, "/Work"},
      {true, true, true, true, "App", 2, "/Work"},
      {false, true, true, true, "App", 3, "/ProgramFiles/Settings/App"},
      {false, true, true, false, "App", 4, "/ProgramFiles/Settings"},
      {false, true, false, false, "App", 5, "/ProgramFiles"},
      {false, false, false, true, nullptr, 0, "/Work"},
      {false, false, false, true, "", 0, "/Work"},
      {false, false, false, true, "/App", 0, "/Work"},
      {false, false, true, true, "/App", 4, "/ProgramFiles/Settings"},
  };
  const char *where[] = {"/Work/T.ini", "/ProgramFiles/T.ini", "/ProgramFiles/Settings/T.ini",
                         "/ProgramFiles/Settings/App/T.ini"};
  ASSERT_TRUE(rx().make_dir("/Work"));
  ASSERT_TRUE(rx().make_dir("/ProgramFiles/Settings/App"));
  const int code_of[] = {2, 5, 4, 3};
  for (const auto &c : cases) {
    SCOPED_TRACE("expect code " + std::to_string(c.code) + " app " +
                 (c.app_name ? c.app_name : "null"));
    bool present[] = {c.cwd, c.pf, c.settings, c.app};
    for (int i = 0; i < 4; ++i) {
      rx().remove_path(where[i]);
      if (present[i]) rx().write_file(where[i], "Where=" + std::to_string(code_of[i]) + "\r\n");
    }
    ASSERT_TRUE(chdir("/Work"));
    EXPECT_EQ(LIB(INILocateFile)("T.ini", c.app_name), c.code);
    EXPECT_EQ(cwd(), c.dir_after_locate);

    ASSERT_TRUE(chdir("/Work"));
    int opened = LIB(INIOpenFile)("T.ini", c.app_name);
    EXPECT_EQ(opened, c.code == 0 ? 1 : c.code);
    EXPECT_EQ(get_int("Where"), c.code == 0 ? -77 : c.code);
    EXPECT_EQ(cwd(), "/Work");
    EXPECT_EQ(depth(), -1);
    LIB(INICloseFile)();
    EXPECT_EQ(*sym<char *>("INIBuffer"), nullptr);
    EXPECT_EQ(buffer_size(), 0u);
  }
  // no name at all: nothing found, nothing touched
  ASSERT_TRUE(chdir("/Work"));
  EXPECT_EQ(LIB(INILocateFile)(nullptr, "App"), 0);
  EXPECT_EQ(cwd(), "/Work");
  EXPECT_EQ(LIB(INIOpenFile)(nullptr, "App"), 1);
  EXPECT_EQ(buffer_size(), 512u);
  EXPECT_EQ(buffer(), "");
}

TEST_F(IniTest, OpenFailuresReturnZero) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/T.ini", "A=1\r\n"));
  rx().fail_call(tapsim::FaultKind::Fopen, rx().fault_calls(tapsim::FaultKind::Fopen) + 1);
  EXPECT_EQ(LIB(INIOpenFile)("T.ini", nullptr), 0);
  EXPECT_EQ(*sym<char *>("INIBuffer"), nullptr);
  EXPECT_EQ(depth(), -1);

  rx().set(tapsim::Setting::memfail, 1);
  EXPECT_EQ(LIB(INIOpenFile)("T.ini", nullptr), 0);
  EXPECT_EQ(*sym<char *>("INIBuffer"), nullptr);
  EXPECT_EQ(rx().pts_output(0), "");  // the reader allocates without the warning

  // a read that delivers nothing counts as an empty file
  rx().fail_call(tapsim::FaultKind::Fread, rx().fault_calls(tapsim::FaultKind::Fread) + 1);
  EXPECT_EQ(LIB(INIOpenFile)("T.ini", nullptr), 2);
  EXPECT_EQ(buffer(), "\r\n");
  EXPECT_EQ(get_int("A", 4), 4);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 1u);
  EXPECT_EQ(rx().open_files_of("TapProbe"), 0u);
  LIB(INICloseFile)();
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
  LIB(INICloseFile)();  // a second close does nothing
}

struct KeyCase {
  const char *text;
  const char *key;
  int value;  // INIGetInt with default -77
};

TEST_F(IniTest, KeySearchRules) {
  const KeyCase cases[] = {
      {"XSlot=1\r\nSlot=0\r\n", "Slot", 1},  // only the character before counts
      {"#Slot=1\r\nSlot=0\r\n", "Slot", 0},  // commented out
      {";Slot=1\r\nSlot=0\r\n", "Slot", 0},
      {"; Slot=1\r\nSlot=0\r\n", "Slot", 1},  // a blank in between
      {"#Slot=1\r\n;Slot=2\r\n", "Slot", -77},  // only comments
      {"slot=1\r\n", "Slot", 1},  // letter case
      {"SLOT=2\r\n", "Slot", 2},
      {"Slot=3\r\nSlot=4\r\n", "Slot", 3},  // first occurrence
      {"[A]\r\nX=1\r\n[B]\r\nSlot=5\r\n", "Slot", 5},  // sections are text
      {"Slot =6\r\n", "Slot", -77},  // no trimming of the key
      {" Slot=7\r\n", "Slot", 7},
      {"a=1 Slot=8\r\n", "Slot", 8},  // need not begin a line
      {"Slot=9", "Slot", 9},  // no line end at all
      {"Slot=\r\n", "Slot", -77},
      {"Other=1\r\n", "Slot", -77},
      {"#Slot=1\r\nSlot=0", "#Slot", -77},  // at the start: its own first character
      {"#===5\r\n", "=", 5},  // "==" switched off at 1, found again one character on
  };
  for (const auto &c : cases) {
    open_text(c.text);
    EXPECT_EQ(get_int(c.key), c.value) << c.text;
  }
}

TEST_F(IniTest, LongKeysAreCutTo78Characters) {
  std::string k78(78, 'k');
  open_text(k78 + "=5\r\n");
  EXPECT_EQ(get_int((k78 + "TAIL").c_str()), 5);
  EXPECT_EQ(get_string((k78 + "TAIL").c_str()), "5");
  open_text(k78 + "T=6\r\n");  // the cut key now meets "T", not "="
  EXPECT_EQ(get_int((k78 + "T").c_str()), -77);
}

struct IntCase {
  const char *value;
  int def, lo, hi, result;
};

TEST_F(IniTest, IntegerChecksAndClamping) {
  const IntCase cases[] = {
      {"30", 5, 0, 300, 30},
      {"30 ", 5, 0, 300, 5},  // trailing blank
      {" 30", 5, 0, 300, 5},
      {"+30", 5, 0, 300, 5},
      {"3a", 5, 0, 300, 5},
      {"abc", 5, 0, 300, 5},
      {"-", 5, 0, 300, 5},
      {"", 500, 0, 300, 500},  // the default is not clamped
      {"-5", 5, 0, 300, 0},
      {"999", 5, 0, 300, 300},
      {"-2", 0, -10, 10, -2},
      {"000000000300", 5, 0, 300, 300},  // twelve digits: eleven checked, all read
      {"00000000300x", 5, 0, 300, 300},  // the twelfth character is not checked
      {"0000000030x", 5, 0, 300, 5},  // the eleventh is
      {"0000000003x0", 5, 0, 300, 5},
      {"-0000000001x", 5, -10, 300, -1},  // "-" is one of the eleven
      {"-000000001x", 5, -10, 300, 5},
      {"4294967295", 0, -100, 100, -1},
      {"99999999999", 0, -100, 100, -1},  // saturates at 2^32 - 1
      {"50", 0, 100, 10, 10},  // lo above hi: hi wins
  };
  for (const auto &c : cases) {
    open_text(std::string("TimeOut=") + c.value + "\r\n");
    EXPECT_EQ(LIB(INIGetInt)("TimeOut", c.def, c.lo, c.hi), c.result) << "'" << c.value << "'";
  }
  EXPECT_EQ(LIB(INIGetInt)(nullptr, 5, 0, 10), 0);
}

TEST_F(IniTest, StringCopyAndCut) {
  open_text("ResetType=init  \r\nLong=0123456789012345678901234567890123456789\r\nEmpty=\r\n");
  EXPECT_EQ(get_string("ResetType"), "init  ");
  EXPECT_EQ(get_string("Long", 32), "0123456789012345678901234567890");
  EXPECT_EQ(get_string("Long", 1), "");
  EXPECT_EQ(get_string("Empty", 32, "dflt"), "dflt");
  EXPECT_EQ(get_string("Missing", 4, "default"), "def");
  char out[8] = "keep";
  EXPECT_EQ(LIB(INIGetString)(nullptr, out, "d", 8), 0);
  EXPECT_EQ(LIB(INIGetString)("Long", nullptr, "d", 8), 0);
  EXPECT_EQ(LIB(INIGetString)("Long", out, nullptr, 8), 0);
  EXPECT_EQ(LIB(INIGetString)("Long", out, "d", 0), 0);
  EXPECT_STREQ(out, "keep");
}

TEST_F(IniTest, LookupsWithoutAnOpenFileGiveDefaults) {
  EXPECT_EQ(get_int("Slot", 4), 4);
  EXPECT_EQ(get_string("Slot", 16, "x"), "x");
}

TEST_F(IniTest, BufferSizesInSteps) {
  const struct {
    size_t length;
    dword size;
  } cases[] = {{0, 1024}, {1, 1024}, {511, 1024}, {512, 1536}, {1023, 1536}, {1024, 2048}};
  for (const auto &c : cases) {
    open_text(std::string(c.length, 'a'));
    EXPECT_EQ(buffer_size(), c.size) << c.length;
    EXPECT_EQ(rx().memory_of("TapProbe").bytes, c.size);
    EXPECT_EQ(buffer(), c.length ? std::string(c.length, 'a') + "\r\n" : "\r\n");
  }
  LIB(INICloseFile)();
  // The empty text of a missing file is made empty, whatever the block held
  // before: a block of that size is freed with text in it first, and the
  // heap hands the same block out again.
  using AllocFn = void *(*)(dword);
  using FreeFn = void (*)(void *);
  rx().as_plugin(row, [&] {
    void *used = (*sym<AllocFn>("TAP_MemAlloc"))(512);
    std::memset(used, 'G', 512);
    (*sym<FreeFn>("TAP_MemFree"))(used);
  });
  EXPECT_EQ(LIB(INIOpenFile)("Absent.ini", nullptr), 1);
  EXPECT_EQ(buffer_size(), 512u);
  EXPECT_EQ(std::string(*sym<char *>("INIBuffer"), 512), std::string(512, '\0'));
}

struct LineEndCase {
  const char *text;
  const char *buffer_after;
  const char *a, *b;  // values of A and B as texts (size 32)
};

TEST_F(IniTest, LineEnds) {
  const LineEndCase cases[] = {
      {"A=1\r\nB=2\r\n", "A=1\r\nB=2\r\n", "1", "2"},
      {"A=1\nB=2\n", "A=1\nB=2\n", "1", "2"},
      {"A=1\rB=2\r", "A=1\rB=2\r", "1", "2"},
      {"A=1\r\nB=2", "A=1\r\nB=2\r\n", "1", "2"},
      // CR-only lines without the final one: the appended LF ends them all
      {"A=1\rB=2", "A=1\rB=2\r\n", "1\rB=2\r", "2"},
      {"A=1\n\rB=2\r\n", "A=1\n\rB=2\r\n", "1", "2"},
  };
  for (const auto &c : cases) {
    open_text(c.text);
    EXPECT_EQ(buffer(), c.buffer_after);
    EXPECT_EQ(get_string("A", 32), c.a);
    EXPECT_EQ(get_string("B", 32), c.b);
  }
  // the cap counts key, "=" and value
  open_text("A=1\rB=2\rC=3\rD=4");
  EXPECT_EQ(get_string("A", 5), "1\rB=");
}

TEST_F(IniTest, FilesOfAnyShape) {
  open_text("");  // empty: one line end stands in
  EXPECT_EQ(buffer(), "\r\n");
  EXPECT_EQ(buffer_size(), 1024u);
  EXPECT_EQ(get_int("A", 3), 3);

  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37 + 11) & 0xFF);
  open_text(binary + "\0Slot=1\r\n");  // text ends at the first zero byte
  EXPECT_EQ(get_int("Slot", 9), 9);
  EXPECT_EQ(get_string("Slot", 8, "d"), "d");

  std::string big(1 << 20, 'x');
  big[1000] = '\n';
  open_text(big + "Slot=42");  // key at the very end, no line end
  EXPECT_EQ(buffer_size(), ((big.size() + 7) / 512 + 2) * 512);
  EXPECT_EQ(get_int("Slot"), 42);
  EXPECT_EQ(get_string("Slot", 8), "42");

  open_text("K=" + std::string(3000, '7'));  // one long value, no line end
  EXPECT_EQ(get_string("K", 8), "7777777");
  EXPECT_EQ(get_int("K"), -1);  // all digits read: saturated, then clamped
}

TEST_F(IniTest, CaseBlindSearch) {
  char text[] = "abcXYzxyz";
  EXPECT_EQ(LIB(stricstr)(text, "xyz"), text + 3);
  EXPECT_EQ(LIB(stricstr)(text, "ZXY"), text + 5);
  EXPECT_EQ(LIB(stricstr)(text, ""), nullptr);
  EXPECT_EQ(LIB(stricstr)(text, "xyzz"), nullptr);
  EXPECT_EQ(LIB(stricstr)(text, "z"), text + 5);
}

// An open while a text is held lets the old text go; a failed allocation
// leaves no buffer behind, and so no size of one either.
TEST_F(IniTest, ReopenAndFailedAllocation) {
  open_text("A=1\r\n");
  ASSERT_TRUE(rx().write_file("/ProgramFiles/U.ini", "A=2\r\n"));
  ASSERT_EQ(LIB(INIOpenFile)("U.ini", nullptr), 2);
  EXPECT_EQ(get_int("A"), 2);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 1u);
  EXPECT_EQ(rx().memory_of("TapProbe").bytes, 1024u);

  const char *files[] = {"U.ini", "Absent.ini"};
  for (const char *f : files) {
    SCOPED_TRACE(f);
    rx().set(tapsim::Setting::memfail, 1);
    EXPECT_EQ(LIB(INIOpenFile)(f, nullptr), 0);
    EXPECT_EQ(*sym<char *>("INIBuffer"), nullptr);
    EXPECT_EQ(buffer_size(), 0u);
    EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
    EXPECT_EQ(get_int("A"), -77);
    EXPECT_EQ(depth(), -1);
  }
}

// The receiver's disk makes a file of any length a dword holds (a sparse one
// costs nothing). Whether its buffer size would pass 4 GiB (from 4 GiB less
// 1 KiB on) or fit but not be given (the heap's tens of megabytes), such a
// file is refused before anything is read: a size wrapped past 4 GiB would
// be a small block that the read runs over.
TEST_F(IniTest, FilesTooLongForAnyBufferAreRefused) {
  const uint64_t lengths[] = {0xFFFFFFFFu, 0xFFFFFE00u, 0xFFFFFDFFu,
                              0xFFFFFC00u, 0xFFFFFBFFu, 64u << 20};
  for (uint64_t length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(rx().extend_file("/ProgramFiles/T.ini", length));
    EXPECT_EQ(LIB(INIOpenFile)("T.ini", nullptr), 0);
    EXPECT_EQ(*sym<char *>("INIBuffer"), nullptr);
    EXPECT_EQ(buffer_size(), 0u);
    EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
    EXPECT_EQ(rx().open_files_of("TapProbe"), 0u);
    EXPECT_EQ(get_int("A"), -77);
    EXPECT_EQ(depth(), -1);
  }
}

// INIFindStartEnd on texts the reader itself never makes: without a line
// end (INIOpenFile always adds one), and with null arguments. The text is
// the test's own, handed to the reader through INIBuffer.
struct FindCase {
  const char *text, *search;
  dword max;
  int start, end;  // offsets into the text; -1: null
};

TEST_F(IniTest, FindStartEndOnAnyText) {
  const FindCase cases[] = {
      {"Key=123", "Key=", 8, 0, -1},  // no line end, shorter than the cap: no end
      {"Key=123", "Key=", 7, 0, 6},  // exactly as long as the cap
      {"Key=123", "Key=", 6, 0, 5},  // the cap ends it inside the text
      {"Key=123", "Key=", 1, 0, 0},
      {"x Key=12", "Key=", 6, 2, 7},  // cap at exactly the text's end
      {"x Key=12", "Key=", 7, 2, -1},
      {"Key=12\r\n", "Key=", 6, 0, 5},  // line end at the cap
      {"Key=12\r\n", "Key=", 5, 0, 4},
      {"Key=12\n", "Key=", 100, 0, 5},
      {"Key=12\rMore\n", "Key=", 100, 0, 10},  // a CR alone: the entry runs on to the LF
      {"Key=12\n\r", "Key=", 100, 0, 5},
      {"#Key=1\nKey=2\n", "Key=", 100, 7, 11},
      {"Other=1\n", "Key=", 100, -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.max));
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    char **buf = sym<char *>("INIBuffer");
    *buf = text.data();
    char *start = reinterpret_cast<char *>(1), *end = reinterpret_cast<char *>(1);
    LIB(INIFindStartEnd)(c.search, &start, &end, c.max);
    *buf = nullptr;
    EXPECT_EQ(start ? start - text.data() : -1, c.start);
    EXPECT_EQ(end ? end - text.data() : -1, c.end);
  }
  // null places for the results, no length, no text, no search
  std::vector<char> text = {'K', '=', '1', '\n', '\0'};
  *sym<char *>("INIBuffer") = text.data();
  char *start = nullptr, *end = nullptr;
  LIB(INIFindStartEnd)("K=", static_cast<char **>(nullptr), &end, 10u);
  LIB(INIFindStartEnd)("K=", &start, static_cast<char **>(nullptr), 10u);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(end, nullptr);
  start = end = text.data() + 1;
  LIB(INIFindStartEnd)("K=", &start, &end, 0u);
  EXPECT_EQ(start, text.data() + 1);  // nothing written
  EXPECT_EQ(end, text.data() + 1);
  LIB(INIFindStartEnd)(static_cast<const char *>(nullptr), &start, &end, 10u);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(end, text.data() + 1);  // only the start is cleared
  *sym<char *>("INIBuffer") = nullptr;
  start = text.data();
  LIB(INIFindStartEnd)("K=", &start, &end, 10u);
  EXPECT_EQ(start, nullptr);
}

// A size near 2^32 leaves the cap where the value ends, not where a wrapped
// sum would put it.
TEST_F(IniTest, StringSizeNearTheTopOfTheRange) {
  open_text("Long=0123456789\r\n");
  for (dword size : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFBu, 0xFFFFFFFAu, 0xFFFFFFF0u}) {
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(LIB(INIGetString)("Long", out, "d", size), 1);
    EXPECT_STREQ(out, "0123456789") << size;
  }
}

// An application folder is a folder under Settings: a name with a leading
// "/" is not followed to the disk's root, and a one-letter name is one.
TEST_F(IniTest, ApplicationFolderNames) {
  ASSERT_TRUE(rx().make_dir("/App"));
  ASSERT_TRUE(rx().write_file("/App/T.ini", "Where=9\r\n"));
  ASSERT_TRUE(rx().make_dir("/ProgramFiles/Settings/A"));
  ASSERT_TRUE(rx().write_file("/ProgramFiles/Settings/A/T.ini", "Where=3\r\n"));
  ASSERT_TRUE(rx().make_dir("/Work"));
  ASSERT_TRUE(chdir("/Work"));
  EXPECT_EQ(LIB(INILocateFile)("T.ini", "/App"), 0);
  EXPECT_EQ(LIB(INILocateFile)("T.ini", "A"), 3);
  EXPECT_EQ(cwd(), "/ProgramFiles/Settings/A");
}

struct StricstrCase {
  const char *text, *search;
  int at;  // offset of the hit, -1: none
};

TEST_F(IniTest, StricstrFindsTheFirstCaseBlindOccurrence) {
  const StricstrCase cases[] = {
      {"aab", "ab", 1},  // the second candidate right behind the first
      {"xAaB", "ab", 2},
      {"abab", "BA", 1},
      {"a", "ab", -1},
      {"xa", "a", 1},
      {"xa", "ab", -1},  // a candidate on the last character
      {"", "a", -1},
      {"abc", "", -1},
      {"1=2", "=", 1},
      {"\xE4"
       "b",
       "\xC4"
       "b",
       -1},  // only ASCII letters have two cases
  };
  for (const auto &c : cases) {
    char *hit = LIB(stricstr)(c.text, c.search);
    EXPECT_EQ(hit ? hit - c.text : -1, c.at) << c.text << " / " << c.search;
  }
  EXPECT_EQ(LIB(stricstr)(static_cast<const char *>(nullptr), "a"), nullptr);
  EXPECT_EQ(LIB(stricstr)("a", static_cast<const char *>(nullptr)), nullptr);
}

}  // namespace
