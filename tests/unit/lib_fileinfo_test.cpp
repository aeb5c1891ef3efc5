// The plug-in file reader on the delivered plug-ins of both builds and on
// small ELF32 files made here, each with one thing wrong or missing.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "probe_fixture.h"

namespace {

using probe::ProbeTest;

// ---- a minimal ELF32 writer ----
struct Section {
  std::string name;
  std::string data;
  uint32_t type = 1;  // PROGBITS
  // deliberate faults
  int64_t name_offset = -1;  // sh_name as given instead of the real one
  int64_t offset = -1;  // sh_offset as given
  int64_t size = -1;  // sh_size as given
};

std::string u32le(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

std::string elf32(const std::vector<Section> &secs, int64_t shstrndx = -1, int64_t shnum = -1) {
  std::string strtab(1, '\0');
  std::vector<uint32_t> names;
  for (const auto &s : secs) {
    names.push_back(static_cast<uint32_t>(strtab.size()));
    strtab += s.name + '\0';
  }
  uint32_t strtab_name = static_cast<uint32_t>(strtab.size());
  strtab += std::string(".shstrtab") + '\0';

  std::string body(52, '\0');
  std::vector<uint32_t> offsets;
  for (const auto &s : secs) {
    offsets.push_back(static_cast<uint32_t>(body.size()));
    body += s.data;
    while (body.size() % 4) body += '\0';
  }
  uint32_t strtab_off = static_cast<uint32_t>(body.size());
  body += strtab;
  while (body.size() % 4) body += '\0';
  uint32_t shoff = static_cast<uint32_t>(body.size());

  auto header = [](uint32_t name, uint32_t type, uint32_t off, uint32_t size) {
    std::string h = u32le(name) + u32le(type) + u32le(0) + u32le(0) + u32le(off) + u32le(size);
    return h + std::string(16, '\0');
  };
  body += std::string(40, '\0');  // section 0
  for (size_t i = 0; i < secs.size(); ++i) {
    const auto &s = secs[i];
    body +=
        header(s.name_offset >= 0 ? static_cast<uint32_t>(s.name_offset) : names[i], s.type,
               s.offset >= 0 ? static_cast<uint32_t>(s.offset) : offsets[i],
               s.size >= 0 ? static_cast<uint32_t>(s.size) : static_cast<uint32_t>(s.data.size()));
  }
  body += header(strtab_name, 3, strtab_off, static_cast<uint32_t>(strtab.size()));

  uint16_t count = static_cast<uint16_t>(shnum >= 0 ? shnum : secs.size() + 2);
  uint16_t strndx = static_cast<uint16_t>(shstrndx >= 0 ? shstrndx : secs.size() + 1);
  const char ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(&body[0], ident, 16);
  std::memcpy(&body[32], &shoff, 4);
  uint16_t shentsize = 40;
  std::memcpy(&body[46], &shentsize, 2);
  std::memcpy(&body[48], &count, 2);
  std::memcpy(&body[50], &strndx, 2);
  return body;
}

std::string field(const std::string &text, size_t size) {
  std::string f = text;
  f.resize(size, '\0');
  return f;
}

std::vector<Section> full_plugin(uint32_t id = 0x12345678) {
  return {{"._tap_id", u32le(id)},
          {"._tap_program_name", field("Crafted", 64)},
          {"._tap_author_name", field("Someone", 64)},
          {"._tap_description", field("Made by the test", 128)},
          {"._tap_etcinfo", field("Dec 31 1999", 64)}};
}

std::vector<Section> without(std::vector<Section> s, std::initializer_list<const char *> names) {
  for (const char *n : names)
    for (auto it = s.begin(); it != s.end();) it = it->name == n ? s.erase(it) : it + 1;
  return s;
}

class FileInfoTest : public ProbeTest {
 protected:
  // Reads `file` from the probe's working directory, /ProgramFiles, and
  // checks that nothing of the reader outlives the call.
  int get_info(const std::string &name, TapFileInfo *info) {
    int r = LIB(HDD_TAP_GetInfo)(name.c_str(), info);
    EXPECT_EQ(rx().open_descriptors(), 0) << name;
    EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u) << name;
    return r;
  }

 public:
  int crafted(const std::string &bytes, TapFileInfo *info) {
    EXPECT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", bytes));
    std::memset(info, 0x5A, sizeof *info);
    return get_info("crafted.tap", info);
  }
};

struct RealFile {
  const char *name;
  uint32_t id;
  const char *program, *description;
};

const RealFile kDelivered[] = {
    {"Quorvel", 0x8E0AFFFF, "Quorvel V1.8", "Magically resets your CAM"},
    {"TestQuorvel_TAPCOM", 0x8E0A4711, "TestQuorvel_TAPCOM", "Tests Quorvels TAPCOM function"},
    {"TapProbe", probe::kProbeId, "TapProbe", "Runs the support library for the tests"},
};

void check_delivered(FileInfoTest *t, const std::string &dir) {
  for (const auto &f : kDelivered) {
    // the tests' own plug-in is in the fixtures' folder beside the bin folder
    const std::string in = std::string(f.name) == "TapProbe"
                               ? std::filesystem::path(dir).parent_path().string() + "/fixtures"
                               : dir;
    SCOPED_TRACE(in + "/" + f.name);
    std::string bytes = probe::slurp(in + "/" + f.name + ".tap");
    ASSERT_GT(bytes.size(), 52u);
    TapFileInfo info;
    ASSERT_EQ(t->crafted(bytes, &info), 1);
    EXPECT_EQ(info.TAPID, f.id);
    EXPECT_STREQ(info.TAPName, f.program);
    EXPECT_STREQ(info.Author, "The Quorvel team");
    EXPECT_STREQ(info.Description, f.description);
    EXPECT_EQ(info.Date, 56052u);  // "May  5 2012"
  }
}

TEST_F(FileInfoTest, DeliveredPluginsOfThisBuild) { check_delivered(this, TAPSIM_BIN_DIR); }

TEST_F(FileInfoTest, DeliveredPluginsOfTheTargetBuild) {
  std::string dir = TARGET_BIN_DIR;
  // only a missing build skips: a target build without the tests' plug-in fails
  if (!std::filesystem::exists(dir + "/Quorvel.tap")) GTEST_SKIP() << "no target build in " << dir;
  check_delivered(this, dir);
}

TEST_F(FileInfoTest, CompleteCraftedFile) {
  TapFileInfo info;
  ASSERT_EQ(crafted(elf32(full_plugin()), &info), 1);
  EXPECT_EQ(info.TAPID, 0x12345678u);
  EXPECT_STREQ(info.TAPName, "Crafted");
  EXPECT_STREQ(info.Author, "Someone");
  EXPECT_STREQ(info.Description, "Made by the test");
  EXPECT_EQ(info.Date, 51543u);  // 1999-12-31
}

struct CraftCase {
  const char *what;
  std::string file;
  int result;
  uint32_t id, date;
  const char *program, *author, *description;
};

TEST_F(FileInfoTest, CraftedFilesMissingPartsOrBroken) {
  auto with = [](std::vector<Section> s, const char *name, auto change) {
    for (auto &x : s)
      if (x.name == name) change(x);
    return s;
  };
  std::vector<Section> twice = full_plugin(0x11111111);
  twice.push_back({"._tap_id", u32le(0x22222222)});
  twice.push_back({"._tap_program_name", field("Second", 64)});
  const uint32_t kId = 0x12345678, kDate = 51543;
  const char *P = "Crafted", *A = "Someone", *D = "Made by the test";
  const CraftCase cases[] = {
      {"no etcinfo", elf32(without(full_plugin(), {"._tap_etcinfo"})), 1, kId, 0, P, A, D},
      {"no description", elf32(without(full_plugin(), {"._tap_description"})), 1, kId, kDate, P, A,
       ""},
      {"no names", elf32(without(full_plugin(), {"._tap_program_name", "._tap_author_name"})), 1,
       kId, kDate, "", "", D},
      {"January",
       elf32(with(full_plugin(), "._tap_etcinfo",
                  [](Section &s) { s.data = field("Jan  1 2000", 64); })),
       1, kId, 51544, P, A, D},
      {"date of 11 bytes, no terminator in its section",
       elf32(with(full_plugin(), "._tap_etcinfo", [](Section &s) { s.data = "Dec 31 1999"; })), 1,
       kId, kDate, P, A, D},
      {"date past the end of the file",
       elf32(with(full_plugin(), "._tap_etcinfo", [](Section &s) { s.offset = 1 << 20; })), 1, kId,
       0, P, A, D},
      {"month in small letters",
       elf32(with(full_plugin(), "._tap_etcinfo",
                  [](Section &s) { s.data = field("dec 31 1999", 64); })),
       1, kId, 0, P, A, D},
      {"8-byte TAP ID",
       elf32(with(full_plugin(), "._tap_id", [](Section &s) { s.data += u32le(0); })), 0, 0, 0,
       nullptr, nullptr, nullptr},
      {"no TAP ID", elf32(without(full_plugin(), {"._tap_id"})), 0, 0, 0, nullptr, nullptr,
       nullptr},
      {"two sections of one name", elf32(twice), 1, 0x11111111, kDate, P, A, D},
      {"name longer than its field",
       elf32(with(full_plugin(), "._tap_program_name",
                  [](Section &s) { s.data = std::string(300, 'N'); })),
       1, kId, kDate, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", A, D},
      {"date longer than its buffer",
       elf32(with(full_plugin(), "._tap_etcinfo",
                  [](Section &s) { s.data = "Dec 31 1999" + std::string(500, '9'); })),
       1, kId, 0, P, A, D},
      {"sh_name outside the table",
       elf32(with(full_plugin(), "._tap_description",
                  [](Section &s) { s.name_offset = 0x7FFFFFF0; })),
       1, kId, kDate, P, A, ""},
      {"section past the end of the file",
       elf32(with(full_plugin(), "._tap_author_name", [](Section &s) { s.offset = 1 << 20; })), 1,
       kId, kDate, P, "", D},
      {"TAP ID past the end of the file",
       elf32(with(full_plugin(), "._tap_id", [](Section &s) { s.offset = 1 << 20; })), 0, 0, 0,
       nullptr, nullptr, nullptr},
      {"section table past the end", elf32(full_plugin()).substr(0, 300), 0, 0, 0, nullptr, nullptr,
       nullptr},
      {"no sections", elf32({}, 0, 0), 0, 0, 0, nullptr, nullptr, nullptr},
      {"string table index out of range", elf32(full_plugin(), 7), 0, 0, 0, nullptr, nullptr,
       nullptr},
      {"string table index not a string table", elf32(full_plugin(), 1), 0, 0, 0, nullptr, nullptr,
       nullptr},
      {"huge section count", elf32(full_plugin(), 6, 0xFFFF), 0, 0, 0, nullptr, nullptr, nullptr},
      {"short header",
       std::string("\x7f"
                   "ELF",
                   4),
       0, 0, 0, nullptr, nullptr, nullptr},
      {"empty file", std::string(), 0, 0, 0, nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TapFileInfo info;
    ASSERT_EQ(crafted(c.file, &info), c.result);
    if (c.result == 0) continue;
    EXPECT_EQ(info.TAPID, c.id);
    EXPECT_EQ(info.Date, c.date);
    EXPECT_STREQ(info.TAPName, c.program);
    EXPECT_STREQ(info.Author, c.author);
    EXPECT_STREQ(info.Description, c.description);
  }
}

TEST_F(FileInfoTest, MissingFileAndNullRecord) {
  TapFileInfo info;
  EXPECT_EQ(get_info("NoSuchFile.tap", &info), 0);
  ASSERT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", elf32(full_plugin())));
  uint64_t calls = rx().plugin_syscalls();
  EXPECT_EQ(get_info("crafted.tap", nullptr), 0);
  EXPECT_EQ(rx().plugin_syscalls(), calls);  // nothing was opened
  // failed allocations on the way release what was taken before them
  for (int n = 1; n <= 3; ++n) {
    rx().fail_call(tapsim::FaultKind::MemAlloc, rx().fault_calls(tapsim::FaultKind::MemAlloc) + n);
    EXPECT_EQ(get_info("crafted.tap", &info), 0) << "allocation " << n;
  }
  EXPECT_EQ(get_info("crafted.tap", &info), 1);
}

TEST_F(FileInfoTest, ReadsInTheWorkingDirectory) {
  ASSERT_TRUE(rx().make_dir("/Elsewhere"));
  ASSERT_TRUE(rx().write_file("/Elsewhere/crafted.tap", elf32(full_plugin(0xCAFE))));
  TapFileInfo info;
  EXPECT_EQ(get_info("crafted.tap", &info), 0);
  ASSERT_TRUE(chdir("/Elsewhere"));
  EXPECT_EQ(get_info("crafted.tap", &info), 1);
  EXPECT_EQ(info.TAPID, 0xCAFEu);
}

}  // namespace

// ---- the reader's routines one by one, in the states a caller can leave ----

class ElfRoutinesTest : public FileInfoTest {
 protected:
  void TearDown() override {
    LIB(ELFCleanup)();
    EXPECT_EQ(rx().open_descriptors(), 0);
    EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
    FileInfoTest::TearDown();
  }
  // Opens /ProgramFiles/crafted.tap with `bytes` and reads its headers and
  // string table as ELFOpenTapFile does.
  bool open_crafted(const std::string &bytes) {
    EXPECT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", bytes));
    return LIB(ELFOpenFile)("crafted.tap") == 1 && LIB(ELFReadELFHeader)() == 1 &&
           LIB(ELFReadSectionHeaders)() == 1 && LIB(ELFReadShstrtabSection)() == 1;
  }
  // The test program's own standard output is still open.
  static bool stdout_open() { return fcntl(1, F_GETFD) != -1; }
};

TEST_F(ElfRoutinesTest, NothingOpenOrNothingRead) {
  dword v = 0xAAAAAAAA;
  char buf[8];
  // nothing open at all
  EXPECT_EQ(LIB(ELFReadELFHeader)(), 0);
  EXPECT_EQ(LIB(ELFReadSectionHeaders)(), 0);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 0);
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 0u);
  EXPECT_EQ(LIB(ELFReadDWORD)(0u, &v), 0);
  EXPECT_EQ(LIB(ELFReadData)(0u, static_cast<void *>(buf)), 0);
  EXPECT_EQ(LIB(ELFReadData)(0u, static_cast<void *>(nullptr)), 1);  // nothing asked for
  EXPECT_EQ(v, 0xAAAAAAAAu);
  EXPECT_EQ(LIB(ELFOpenFile)(static_cast<const char *>(nullptr)), 0);
  EXPECT_EQ(LIB(ELFOpenAbsFile)(static_cast<const char *>(nullptr)), 0);
  // open, but no header read yet: nothing of the sections can be read
  ASSERT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", elf32(full_plugin())));
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  EXPECT_EQ(LIB(ELFReadSectionHeaders)(), 0);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 0);
  EXPECT_EQ(LIB(ELFReadDWORD)(1u, &v), 0);
  // header, but no section table: the string table cannot be found
  ASSERT_EQ(LIB(ELFReadELFHeader)(), 1);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 0);
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 0u);
  ASSERT_EQ(LIB(ELFReadSectionHeaders)(), 1);
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 0u);  // the names are not read yet
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 1);
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 1u);
  EXPECT_EQ(LIB(ELFGetSectionIndex)(static_cast<const char *>(nullptr)), 0u);
  LIB(ELFCleanup)();
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 0u);
  EXPECT_EQ(LIB(ELFReadDWORD)(1u, &v), 0);
  EXPECT_EQ(v, 0xAAAAAAAAu);
}

// Each read again replaces what it read before, and a read that gets no
// memory, or whose part of the file is missing, fails on its own.
TEST_F(ElfRoutinesTest, ReadsAgainAndReadsThatFail) {
  ASSERT_TRUE(open_crafted(elf32(full_plugin())));
  EXPECT_EQ(LIB(ELFReadELFHeader)(), 1);  // 52 bytes more of the file, whatever they are
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 3u);
  LIB(ELFCleanup)();
  ASSERT_TRUE(open_crafted(elf32(full_plugin())));
  EXPECT_EQ(LIB(ELFReadSectionHeaders)(), 1);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 1);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 3u);
  for (const char *which : {"ELFReadShstrtabSection", "ELFReadSectionHeaders"}) {
    SCOPED_TRACE(which);
    rx().set(tapsim::Setting::memfail, 1);
    EXPECT_EQ(call<int (*)()>(which), 0);
  }
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 0u);
  LIB(ELFCleanup)();
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  rx().set(tapsim::Setting::memfail, 1);
  EXPECT_EQ(LIB(ELFReadELFHeader)(), 0);
  LIB(ELFCleanup)();

  // no sections at all, and a string table that lies past the file's end
  ASSERT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", elf32({}, 0, 0)));
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  ASSERT_EQ(LIB(ELFReadELFHeader)(), 1);
  EXPECT_EQ(LIB(ELFReadSectionHeaders)(), 0);
  LIB(ELFCleanup)();
  std::string img = elf32(full_plugin());
  uint32_t shoff, far = 1 << 20;
  std::memcpy(&shoff, &img[32], 4);
  std::memcpy(&img[shoff + 6 * 40 + 16], &far, 4);
  ASSERT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", img));
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  ASSERT_EQ(LIB(ELFReadELFHeader)(), 1);
  ASSERT_EQ(LIB(ELFReadSectionHeaders)(), 1);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 0);
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 0u);
}

// Index bounds of the read routines on a file of sections
// 0, ._tap_id, ._tap_program_name, ... , .shstrtab (7 in all).
TEST_F(ElfRoutinesTest, SectionIndexBounds) {
  ASSERT_TRUE(open_crafted(elf32(full_plugin(0xFEEDF00D))));
  struct Case {
    dword index;
    int dword_result;
    int data_result;
  };
  const Case cases[] = {
      {1, 1, 1},  // ._tap_id: 4 bytes
      {2, 0, 1},  // a 64-byte name: no dword
      {6, 0, 1},  // the string table itself, the last section
      {7, 0, 0},  // one past the last
      {8, 0, 0}, {0xFFFFFFFF, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    dword v = 0;
    std::vector<char> data(512, '#');
    EXPECT_EQ(LIB(ELFReadDWORD)(c.index, &v), c.dword_result);
    EXPECT_EQ(LIB(ELFReadDWORD)(c.index, static_cast<dword *>(nullptr)), c.dword_result);
    if (c.dword_result) {
      EXPECT_EQ(v, 0xFEEDF00Du);
    }
    EXPECT_EQ(LIB(ELFReadData)(c.index, static_cast<void *>(data.data())), c.data_result);
  }
  std::vector<char> name(64, '#');
  ASSERT_EQ(LIB(ELFReadData)(2u, static_cast<void *>(name.data())), 1);
  EXPECT_STREQ(name.data(), "Crafted");
  // the names of the sections, and the one no section has
  const char *names[] = {"._tap_id",          "._tap_program_name", "._tap_author_name",
                         "._tap_description", "._tap_etcinfo",      ".shstrtab"};
  for (dword i = 0; i < 6; ++i) EXPECT_EQ(LIB(ELFGetSectionIndex)(names[i]), i + 1) << names[i];
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap"), 0u);
  EXPECT_EQ(LIB(ELFGetSectionIndex)(""), 0u);  // section 0's name
}

// Faults that only a direct look at the section table shows: section 0 named
// like a real section, and a string table whose last name has no terminator.
TEST_F(ElfRoutinesTest, SectionZeroAndAnUnterminatedLastName) {
  std::string img = elf32(full_plugin(0x0D15EA5E));
  uint32_t shoff;
  std::memcpy(&shoff, &img[32], 4);
  uint32_t one = 1;  // "._tap_id" starts at offset 1 of the string table
  std::memcpy(&img[shoff], &one, 4);
  ASSERT_TRUE(open_crafted(img));
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_id"), 1u);
  LIB(ELFCleanup)();

  // The string table ends in ".shstrtab" without its terminator: cut the
  // table's size by one, so the last name runs to the table's end.
  img = elf32(full_plugin());
  std::memcpy(&shoff, &img[32], 4);
  size_t strtab_sh = shoff + 6 * 40;
  uint32_t size;
  std::memcpy(&size, &img[strtab_sh + 20], 4);
  --size;
  std::memcpy(&img[strtab_sh + 20], &size, 4);
  ASSERT_TRUE(open_crafted(img));
  EXPECT_EQ(LIB(ELFGetSectionIndex)(".shstrtab"), 0u);
  EXPECT_EQ(LIB(ELFGetSectionIndex)("._tap_etcinfo"), 5u);
  TapFileInfo info;
  LIB(ELFCleanup)();
  EXPECT_EQ(crafted(img, &info), 1);
  EXPECT_EQ(info.Date, 51543u);

  // The name table must be a string table; the file is sound otherwise.
  img = elf32(full_plugin());
  uint32_t progbits = 1;
  std::memcpy(&img[strtab_sh + 4], &progbits, 4);
  EXPECT_EQ(crafted(img, &info), 0);
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  ASSERT_EQ(LIB(ELFReadELFHeader)(), 1);
  ASSERT_EQ(LIB(ELFReadSectionHeaders)(), 1);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 0);
  LIB(ELFCleanup)();

  // A file of section 0 alone: its table is read, and it has no names.
  img = elf32({}, 0, 1);
  ASSERT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", img));
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  ASSERT_EQ(LIB(ELFReadELFHeader)(), 1);
  EXPECT_EQ(LIB(ELFReadSectionHeaders)(), 1);
  EXPECT_EQ(LIB(ELFReadShstrtabSection)(), 0);
  EXPECT_EQ(LIB(ELFGetSectionIndex)(""), 0u);
}

// The composed path /mnt/hd<dir>/<name> may have 511 characters, not 512.
// The name runs through folders, as no host file name takes 500 bytes.
TEST_F(ElfRoutinesTest, ComposedPathLimit) {
  ASSERT_TRUE(rx().make_dir("/D"));
  ASSERT_TRUE(chdir("/D"));
  for (size_t length : {510, 511, 512, 513}) {
    SCOPED_TRACE(length);
    // "/mnt/hd" + "/D" + "/" come before the name
    size_t left = length - 10;
    std::string name;
    while (left > 200) {
      std::string folder(199, static_cast<char>('a' + length % 26));
      name += folder + "/";
      left -= 200;
    }
    name += std::string(left, 'f');
    std::string folder = name.substr(0, name.rfind('/'));
    ASSERT_TRUE(rx().make_dir("/D/" + folder));
    ASSERT_TRUE(rx().write_file("/D/" + name, elf32(full_plugin())));
    EXPECT_EQ(LIB(ELFOpenFile)(name.c_str()), length <= 511 ? 1 : 0);
    LIB(ELFCleanup)();
  }
}

// A failed open leaves no descriptor held that a later cleanup would close:
// not the file opened before, not the descriptor a mutant might guess.
TEST_F(ElfRoutinesTest, FailedOpensHoldNoDescriptor) {
  int keep = dup(1);
  ASSERT_GE(keep, 0);
  ASSERT_TRUE(rx().write_file("/ProgramFiles/crafted.tap", elf32(full_plugin())));
  struct Case {
    const char *what;
    std::function<int()> open_second;
  };
  const Case cases[] = {
      {"null path", [&] { return LIB(ELFOpenAbsFile)(static_cast<const char *>(nullptr)); }},
      {"missing file", [&] { return LIB(ELFOpenAbsFile)("/mnt/hd/ProgramFiles/none.tap"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
    EXPECT_EQ(rx().open_descriptors(), 1);
    EXPECT_EQ(c.open_second(), 0);
    EXPECT_EQ(rx().open_descriptors(), 0) << "the first file is let go";
    int mine = dup(1);  // takes the number the first file had
    LIB(ELFCleanup)();
    EXPECT_NE(fcntl(mine, F_GETFD), -1) << "the closed file's number was closed again";
    close(mine);
    EXPECT_TRUE(stdout_open());
    if (!stdout_open()) dup2(keep, 1);
  }
  // After a cleanup the number of the closed descriptor is free for others;
  // the next open must not close it again.
  ASSERT_EQ(LIB(ELFOpenFile)("crafted.tap"), 1);
  LIB(ELFCleanup)();
  int mine = dup(1);
  ASSERT_GE(mine, 0);
  EXPECT_EQ(LIB(ELFOpenAbsFile)("/mnt/hd/ProgramFiles/none.tap"), 0);
  EXPECT_NE(fcntl(mine, F_GETFD), -1) << "someone else's descriptor was closed";
  close(mine);
  // Descriptor 0 cannot be held (0 means none): a file that gets it is
  // closed again and counts as not opened.
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  EXPECT_EQ(LIB(ELFOpenAbsFile)("/mnt/hd/ProgramFiles/crafted.tap"), 0);
  EXPECT_EQ(rx().open_descriptors(), 0);
  EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 was kept";
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(keep);
}
