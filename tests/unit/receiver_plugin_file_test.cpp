// A plug-in file is read before the host's loader maps it: every way it can
// be damaged or foreign is refused with its reason, and a sound one gives
// the segments the crash guard looks in.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/plugin_file.h"
#include "core/temp_dirs.h"

namespace {

// Each test copies a built plug-in into memory, damages or keeps the copy, writes it to a
// temporary folder and compares what check_plugin_file says of it. An empty answer means the file
// is accepted; anything else is the reason for refusing it. The ELF header of the sound file, read
// once, gives the offsets at which the damaged copies are patched, so the cases follow whatever
// layout the build produced. A built file that cannot be opened reads as an empty string, which
// the tests then report as a failure.
std::string built(const char *name) {
  std::ifstream in(std::string(TAPSIM_BIN_DIR) + "/" + name, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Overwrites two bytes in the processor's own byte order; the string must already reach to at + 2,
// since nothing here grows it.
void put16(std::string &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

class PluginFileTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test's body, so no test writes into a
  // folder that was not made.
  void SetUp() override {
    std::string error;
    dir_ = tapsim::make_temp_dir("unit", &error);
    ASSERT_FALSE(dir_.empty()) << error;
  }
  void TearDown() override { tapsim::remove_temp_dir(dir_); }
  // Every call replaces the same Plugin.tap, so a test can check many variants in turn; image
  // stays null where the reason alone matters.
  std::string check(const std::string &bytes, tapsim::PluginImage *image = nullptr) {
    const std::string path = dir_ + "/Plugin.tap";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // check opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return tapsim::check_plugin_file(path, image);
  }
  std::string dir_;
};

TEST_F(PluginFileTest, ASoundPluginGivesItsSegments) {
  tapsim::PluginImage image;
  const std::string file = built("Quorvel.tap");
  ASSERT_GT(file.size(), sizeof(Elf32_Ehdr));
  EXPECT_EQ(check(file, &image), "");
  ASSERT_FALSE(image.loads.empty());
  EXPECT_EQ(image.loads.front().vaddr, 0u);  // what addr2line's addresses count from
}

// A file that is not there says why; a file is read through whatever
// descriptor it gets, 0 as well (a receiver started without a standard
// input), and that descriptor is closed again.
TEST_F(PluginFileTest, TheFileIsReadThroughAnyDescriptorAndClosed) {
  EXPECT_EQ(tapsim::check_plugin_file(dir_ + "/None.tap", nullptr), std::strerror(ENOENT));
  const std::string sound = built("Quorvel.tap");
  // Keeps the standard input under another number so that it can be put back; this needs
  // descriptor 0 to be open when the test starts.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // POSIX hands out the lowest free descriptor, so with 0 free the next file opened gets 0.
  close(0);
  const std::string reason = check(sound);
  // Must be asked before dup2 fills descriptor 0 again; fcntl answers -1 for a number that is not
  // open.
  const bool closed = fcntl(0, F_GETFD) == -1;
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(closed) << "the file's descriptor is left open";
}

TEST_F(PluginFileTest, DamagedOrForeignFilesAreRefusedWithTheirReason) {
  const std::string sound = built("Quorvel.tap");
  // Makes sure that the cut to 5000 bytes below really removes something.
  ASSERT_GT(sound.size(), 6000u);
  Elf32_Ehdr eh;
  std::memcpy(&eh, sound.data(), sizeof eh);
#if defined(__mips__)
  const uint16_t other = EM_386;
  const char *other_reason = "an i386 plug-in (of the host build): run it with the host's tapsim";
#else
  const uint16_t other = EM_MIPS;
  const char *other_reason = "a MIPS plug-in: run it with tapsim-qemu";
#endif
  // Applies one change to a fresh copy, so the cases do not add up and sound stays as built.
  auto with = [&](auto change) {
    std::string b = sound;
    change(b);
    return b;
  };
  // First byte after the program header table: with a table at 52 and 7 headers of 32 bytes, 52 +
  // 7 * 32 = 276.
  const uint32_t ph_end = eh.e_phoff + eh.e_phnum * uint32_t{sizeof(Elf32_Phdr)};
  // Builds the expected message: cut_at(4, "ELF header would", 16) gives "cut short: 4 bytes, but
  // its ELF header would reach to byte 16".
  auto cut_at = [&](uint32_t n, const char *what, uint32_t to) {
    return "cut short: " + std::to_string(n) + " bytes, but its " + what + " reach to byte " +
           std::to_string(to);
  };
  // program header i of b, changed
  auto with_ph = [&](unsigned i, auto change) {
    // The header is copied out, changed and copied back, as a string's bytes need not be aligned
    // for the struct. The change also gets the whole file, to patch other places; what it writes
    // to entry i itself is overwritten by the copy back.
    return with([&](std::string &b) {
      Elf32_Phdr ph;
      std::memcpy(&ph, &b[eh.e_phoff + i * sizeof ph], sizeof ph);
      change(ph, b);
      std::memcpy(&b[eh.e_phoff + i * sizeof ph], &ph, sizeof ph);
    });
  };
  // One byte more than the file has. A p_filesz of too_long - p_offset ends a segment exactly
  // there: in a file of 9000 bytes, offset 256 gives 8745, and 256 + 8745 = 9001.
  const auto too_long = static_cast<uint32_t>(sound.size()) + 1;
  // the program header of the first segment of a type
  auto index_of = [&](uint32_t type) {
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Elf32_Phdr ph;
      std::memcpy(&ph, &sound[eh.e_phoff + i * sizeof ph], sizeof ph);
      if (ph.p_type == type) return i;
    }
    // Fails the test but still returns an index, so the table of cases can be built to its end.
    ADD_FAILURE() << "Quorvel.tap has no segment of type " << type;
    return 0u;
  };
  struct Case {
    const char *what;
    std::string bytes;
    std::string reason;  // the start of the reason
  } cases[] = {
      {"empty", "", "not a plug-in file: not an ELF file"},
      {"a text", "load Quorvel\n", "not a plug-in file: not an ELF file"},
      {"cut in its identification", sound.substr(0, 10), "cut short: 10 bytes"},
      {"cut in its header", sound.substr(0, 40), "cut short: 40 bytes"},
      {"its magic alone", sound.substr(0, SELFMAG), cut_at(SELFMAG, "ELF header would", EI_NIDENT)},
      {"its identification alone", sound.substr(0, EI_NIDENT),
       cut_at(EI_NIDENT, "ELF header would", sizeof eh)},
      {"its header alone", sound.substr(0, sizeof eh),
       cut_at(sizeof eh, "program headers", ph_end)},
      {"cut where its program headers end", sound.substr(0, ph_end),
       cut_at(ph_end, "section headers", eh.e_shoff + eh.e_shnum * eh.e_shentsize)},
      {"no program headers",
       with([](std::string &b) { put16(b, offsetof(Elf32_Ehdr, e_phnum), 0); }),
       "no program headers that a loader can read"},
      {"program headers of another size",
       with([](std::string &b) { put16(b, offsetof(Elf32_Ehdr, e_phentsize), 40); }),
       "no program headers that a loader can read"},
      {"its first segment past its end",
       with_ph(0, [&](Elf32_Phdr &ph, std::string &) { ph.p_filesz = too_long - ph.p_offset; }),
       cut_at(static_cast<uint32_t>(sound.size()), "segments", too_long)},
      // the loader reads the dynamic section from the file as well
      {"its dynamic segment past its end",
       with_ph(index_of(PT_DYNAMIC),
               [&](Elf32_Phdr &ph, std::string &) { ph.p_filesz = too_long - ph.p_offset; }),
       cut_at(static_cast<uint32_t>(sound.size()), "segments", too_long)},
      {"nothing to load", with([&](std::string &b) {
         for (unsigned i = 0; i < eh.e_phnum; ++i) {
           const size_t type = eh.e_phoff + i * sizeof(Elf32_Phdr) + offsetof(Elf32_Phdr, p_type);
           uint32_t t;
           std::memcpy(&t, &b[type], 4);
           // Only the type changes; offsets and sizes stay valid, so the lack of a loadable
           // segment is the one thing left to refuse.
           if (t == PT_LOAD) t = PT_NOTE;
           std::memcpy(&b[type], &t, 4);
         }
       }),
       "nothing in it to load (no PT_LOAD segment)"},
      {"cut to 5000 bytes", sound.substr(0, 5000), "cut short: 5000 bytes, but its"},
      {"without its last byte", sound.substr(0, sound.size() - 1), "cut short: "},
      {"64-bit", with([](std::string &b) { b[EI_CLASS] = ELFCLASS64; }), "a 64-bit ELF file"},
      {"big-endian", with([](std::string &b) { b[EI_DATA] = ELFDATA2MSB; }), "a big-endian"},
      {"the other processor's", with([&](std::string &b) { put16(b, 18, other); }), other_reason},
      {"another processor's", with([](std::string &b) { put16(b, 18, EM_ARM); }),
       "a file for another processor (ELF machine 40)"},
      {"a program", with([](std::string &b) { put16(b, 16, ET_EXEC); }), "not a shared object"},
      {"program headers past its end", with([&](std::string &b) {
         // The table now starts where the file ends, so even its first header lies outside.
         const uint32_t far = static_cast<uint32_t>(sound.size());
         std::memcpy(&b[offsetof(Elf32_Ehdr, e_phoff)], &far, 4);
       }),
       "cut short: "},
  };
  for (const Case &c : cases) {
    const std::string reason = check(c.bytes);
    // Compares the start alone, so a case may leave out the numbers that depend on the build; a
    // reason shorter than the expected text fails as well.
    EXPECT_EQ(reason.compare(0, c.reason.size(), c.reason), 0)
        << c.what << ": " << reason << ", expected " << c.reason;
  }
  // The unchanged bytes pass through the same path, which ties the refusals above to the changes
  // made.
  EXPECT_EQ(check(std::string(sound.data(), sound.size())), "");
  // a segment to the file's last byte; what no loader reads is not looked
  // at: section headers there are none of, a program header behind the
  // counted ones, a note or stack segment past the end
  const std::string sound_too[] = {
      with_ph(index_of(PT_NOTE),
              [&](Elf32_Phdr &ph, std::string &) { ph.p_filesz = too_long - ph.p_offset; }),
      with_ph(index_of(PT_GNU_STACK),
              [&](Elf32_Phdr &ph, std::string &) { ph.p_filesz = too_long; }),
      with_ph(0, [&](Elf32_Phdr &ph, std::string &) { ph.p_filesz = too_long - 1 - ph.p_offset; }),
      with([](std::string &b) {
        // With a count of zero the far offset below describes no table at all.
        put16(b, offsetof(Elf32_Ehdr, e_shnum), 0);
        const uint32_t far = 0xFFFFFF00u;
        std::memcpy(&b[offsetof(Elf32_Ehdr, e_shoff)], &far, 4);
      }),
      with_ph(eh.e_phnum - 1,
              [&](Elf32_Phdr &ph, std::string &b) {
                // This entry would be refused if it were read, as it ends one byte past the file.
                // Lowering e_phnum by one puts it just behind the table, while with_ph still finds
                // it through the original count.
                ph.p_type = PT_LOAD;
                ph.p_offset = 0;
                ph.p_filesz = too_long;
                put16(b, offsetof(Elf32_Ehdr, e_phnum), eh.e_phnum - 1);
              }),
  };
  for (const std::string &b : sound_too) EXPECT_EQ(check(b), "");
}

}  // namespace
