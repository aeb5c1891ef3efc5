// The receiver's heap has the box's size: a plug-in that asks for more, with
// a size read from a damaged file, gets null and must cope, instead of host
// memory that hides the fault. Found by the plug-in file fuzzer.
#include <cstring>
#include <fstream>
#include <sstream>

#include "probe_fixture.h"

namespace {

using probe::ProbeTest;
using AllocFn = void *(*)(dword);
using FreeFn = void (*)(void *);

class MemAllocTest : public ProbeTest {};

TEST_F(MemAllocTest, RequestsBeyondTheHeapGetNull) {
  AllocFn alloc = *sym<AllocFn>("TAP_MemAlloc");
  FreeFn release = *sym<FreeFn>("TAP_MemFree");
  struct Case {
    dword size;
    bool granted;
  } cases[] = {{1, true},
               {1u << 20, true},
               {32u << 20, true},
               {(32u << 20) + 1, false},
               {0x48000001u, false},
               {0xFFFFFFFFu, false}};
  for (const Case &c : cases) {
    void *b = nullptr;
    rx().as_plugin(row, [&] { b = alloc(c.size); });
    EXPECT_EQ(b != nullptr, c.granted) << "size " << c.size;
    if (b) rx().as_plugin(row, [&] { release(b); });
  }
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

// An ended plug-in holds what it held when it ended, not nothing: a leak at
// the end is what a memory check asks about. A later clean end counts anew.
TEST_F(MemAllocTest, AnEndedPluginHoldsWhatItLeftAtItsEnd) {
  AllocFn alloc = *sym<AllocFn>("TAP_MemAlloc");
  rx().as_plugin(row, [&] {
    alloc(100);
    alloc(900);
  });
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 2u);
  ASSERT_TRUE(rx().unload("TapProbe"));
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 2u);
  EXPECT_EQ(rx().memory_of("TapProbe").bytes, 1000u);
  EXPECT_EQ(rx().memory_of("TapProbe.tap").blocks, 2u) << "the name as load takes it";
  EXPECT_EQ(rx().memory_of("Quorvel").blocks, 0u) << "a plug-in never loaded holds nothing";

  row = load(probe::fixture("TapProbe"));
  ASSERT_GE(row, 0);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u) << "loaded again, it holds its own";
  ASSERT_TRUE(rx().unload("TapProbe"));
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u) << "its last end left nothing";
}

// The fuzzer's input: a plug-in file whose section-name table claims
// 0x48000001 bytes. The reader must fail cleanly, holding nothing after.
TEST_F(MemAllocTest, FileWithAHugeNameTableIsRejectedCleanly) {
  std::ifstream in(std::string(TAPSIM_BIN_DIR) + "/TestQuorvel_TAPCOM.tap", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string elf = s.str();
  ASSERT_GT(elf.size(), 52u);
  uint32_t shoff;
  uint16_t shstrndx;
  std::memcpy(&shoff, elf.data() + 32, 4);
  std::memcpy(&shstrndx, elf.data() + 50, 2);
  size_t size_field = shoff + shstrndx * 40u + 20;
  ASSERT_LE(size_field + 4, elf.size());
  const uint32_t huge = 0x48000001u;
  std::memcpy(&elf[size_field], &huge, 4);
  ASSERT_TRUE(rx().write_file("/ProgramFiles/Huge.tap", elf));

  TapFileInfo info{};
  EXPECT_EQ(LIB(HDD_TAP_GetInfo)("Huge.tap", &info), 0);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
  EXPECT_EQ(rx().open_descriptors(), 0);
}

}  // namespace
