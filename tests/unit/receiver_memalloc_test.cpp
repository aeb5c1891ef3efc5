// The receiver's heap has the box's size: a plug-in that asks for more, with
// a size read from a damaged file, gets null and must cope, instead of host
// memory that hides the fault. Found by the plug-in file fuzzer. And each
// block stands in a guarded mapping of its own, whose misuse is found.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/plugin_heap.h"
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

// A free that is no plain free of a block its caller holds, outside a
// guarded call (a test driving the routine itself, or a plug-in's code run
// by the receiver as here): each is reported as what it is, and only a
// block the caller holds is let go. A caller outside every plug-in holds no
// block, neither the first row's nor one the receiver lends.
TEST_F(MemAllocTest, AFreeOfNoBlockHeldIsReportedAsWhatItIs) {
  AllocFn alloc = *sym<AllocFn>("TAP_MemAlloc");
  FreeFn release = *sym<FreeFn>("TAP_MemFree");
  ASSERT_EQ(row, 0) << "the probe in the first row";
  const std::string outside = "a caller outside every plug-in";
  struct Case {
    const char *what;
    bool as_probe;  // else from outside every plug-in
    std::function<void *()> block;  // run as the probe
    std::function<void(char *)> before;  // the caller's doing, before the free
    std::string said;
    bool stays;  // the block still held after the free
  };
  auto of_probe = [&](dword size) { return [&, size] { return alloc(size); }; };
  const Case cases[] = {
      {"the probe's block, from outside", false, of_probe(16), [](char *) {},
       outside + " called TAP_MemFree with a block that it does not hold", true},
      {"the receiver's block, from outside", false,
       [] {
         return tapsim::plugin_heap::allocate(16, 8, tapsim::plugin_heap::kReceiver, "the test",
                                              {});
       },
       [](char *) {}, outside + " called TAP_MemFree with a block that it does not hold", true},
      {"freed twice", true, of_probe(16), [&](char *b) { release(b); },
       "TapProbe called TAP_MemFree with a block that it freed already", false},
      {"written past, then freed", true, of_probe(13), [](char *b) { b[13] = 1; },
       "TapProbe wrote over the guard bytes of a block that it frees", false},
  };
  for (const Case &c : cases) {
    void *b = nullptr;
    rx().as_plugin(row, [&] { b = c.block(); });
    ASSERT_NE(b, nullptr) << c.what;
    auto as_caller = [&](const std::function<void()> &fn) {
      if (c.as_probe)
        rx().as_plugin(row, fn);
      else
        fn();
    };
    as_caller([&] {
      c.before(static_cast<char *>(b));
      release(b);
    });
    EXPECT_EQ(tapsim::plugin_heap::live(b) != nullptr, c.stays) << c.what;
    std::vector<std::string> said;
    for (const auto &v : rx().violations()) said.push_back(v.text);
    EXPECT_EQ(said, std::vector<std::string>{c.said}) << c.what;
    rx().clear_records();
    if (const auto *held = tapsim::plugin_heap::live(b)) tapsim::plugin_heap::release(*held, {});
  }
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

// The guarded memory itself, outside any receiver: each test starts from an
// empty heap and leaves one.
namespace heap = tapsim::plugin_heap;

struct EmptyHeap {
  EmptyHeap() { heap::clear(); }
  ~EmptyHeap() { heap::clear(); }
};

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

const heap::Block *block_of(size_t size, size_t align = 8, int owner = 0) {
  return heap::live(heap::allocate(size, align, owner, "the test", heap::Moment{}));
}

// Whether the host maps the page that holds p, with whatever access.
bool mapped(const void *p) {
  unsigned char resident;
  const uintptr_t page = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  return mincore(reinterpret_cast<void *>(page), kPage, &resident) == 0;
}

// A block has the pages its size needs and no more, ends against its last
// page as its alignment (a power of two up to a page) allows, and has a page
// without access either side; an address finds it from the first byte of its
// mapping to the last.
TEST(PluginHeapTest, ABlockTakesThePagesItNeedsAndEndsAgainstTheLast) {
  EmptyHeap empty;
  const struct Case {
    size_t size, align, pages, after;  // after: the guard bytes from its end to its last page's
  } cases[] = {{0, 8, 1, 0},
               {1, 8, 1, 7},
               {13, 8, 1, 3},
               {44, 4, 1, 0},
               {44, 8, 1, 4},
               {13, 1, 1, 0},
               {13, kPage, 1, kPage - 13},
               {kPage - 1, 8, 1, 1},
               {kPage, 8, 1, 0},
               {kPage + 1, 8, 2, 7},
               {2 * kPage, 8, 2, 0}};
  for (const size_t align : {size_t{0}, size_t{3}, size_t{12}, 2 * kPage})
    EXPECT_EQ(heap::allocate(16, align, 0, "the test", heap::Moment{}), nullptr) << align;
  for (const Case &c : cases) {
    const heap::Block *b = block_of(c.size, c.align);
    ASSERT_NE(b, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % c.align, 0u) << c.size;
    EXPECT_EQ(static_cast<size_t>(b->end - b->first), c.pages * kPage) << c.size;
    EXPECT_EQ(static_cast<size_t>(b->end - (b->data + c.size)), c.after) << c.size;
    EXPECT_EQ(b->first - b->map, static_cast<ptrdiff_t>(kPage)) << c.size;
    EXPECT_EQ(b->map_size, (c.pages + 2) * kPage) << c.size;
    const uintptr_t map = reinterpret_cast<uintptr_t>(b->map);
    EXPECT_EQ(heap::containing(map), b) << c.size;
    EXPECT_EQ(heap::containing(map + b->map_size - 1), b) << c.size;
    EXPECT_NE(heap::containing(map - 1), b) << c.size;
    EXPECT_NE(heap::containing(map + b->map_size), b) << c.size;
    EXPECT_EQ(heap::live(b->data + 1), nullptr) << "not where a block starts: " << c.size;
  }
}

// Any one guard byte changed is found, and where: those after a block and
// its nearest 16 before it by the check after every call, all of them by the
// check of a free; of several, the one nearest the block. Every value a
// plug-in may write is seen but the guard bytes' own, 0xFD (a string's
// terminator one past its block, the commonest overrun, among them).
TEST(PluginHeapTest, EveryGuardByteChangedIsFoundWhereItIs) {
  EmptyHeap empty;
  using heap::Damage;
  const heap::Block *clean = block_of(16);  // checked first, and never damaged
  ASSERT_NE(clean, nullptr);
  // 0: a whole page before; page - 13: a few guard bytes before, fewer than 16
  for (const size_t size : {size_t{0}, size_t{13}, size_t{16}, kPage - 13, kPage}) {
    const heap::Block *b = block_of(size);
    ASSERT_NE(b, nullptr) << size;
    char *const past = b->data + size;
    auto found = [&](bool whole) {
      const char *at = nullptr;
      const Damage d = heap::damage(*b, whole, &at);
      return d == Damage::None ? std::string("none")
                               : std::string(d == Damage::After ? "after " : "before ") +
                                     std::to_string(at - b->data);
    };
    auto expected = [&](char *p) {
      return std::string(p >= past ? "after " : "before ") + std::to_string(p - b->data);
    };
    std::vector<char *> guards;
    for (char *p = b->first; p < b->data; ++p) guards.push_back(p);
    for (char *p = past; p < b->end; ++p) guards.push_back(p);
    for (char *p : guards) {
      const char was = *p;
      *p = static_cast<char>(was ^ 0x5A);
      const bool near = p >= past || b->data - p <= 16;
      EXPECT_EQ(found(true), expected(p)) << size;
      EXPECT_EQ(found(false), near ? expected(p) : "none") << size;
      EXPECT_EQ(heap::first_damaged(), near ? b : nullptr) << size << ", " << expected(p);
      *p = was;
    }
    EXPECT_EQ(heap::first_damaged(), nullptr) << size;
    // the farthest and the nearest of a side changed: the nearest is told
    for (auto [nearest, farthest] : {std::pair{b->data - 1, b->first}, {past, b->end - 1}}) {
      if (nearest < b->first || nearest >= b->end || nearest == farthest) continue;
      const char a = *nearest, z = *farthest;
      *nearest = *farthest = 0;
      EXPECT_EQ(found(true), expected(nearest)) << size;
      *nearest = a;
      *farthest = z;
    }
    for (char *p : {b->data - 1, past}) {
      if (p < b->first || p >= b->end) continue;
      const char was = *p;
      for (int v = 0; v < 256; ++v) {
        if (v == 0xFD) continue;
        *p = static_cast<char>(v);
        EXPECT_EQ(found(true), expected(p)) << size << ", the value " << v;
        EXPECT_EQ(heap::first_damaged(), b) << size << ", the value " << v;
      }
      *p = was;
    }
  }
}

// A freed block stays findable as freed for a use after the free while it
// is among the latest 64 MiB of mappings and the latest 1024 freed; beyond
// either, the oldest goes. (Where the count of what is kept goes wrong, the
// next free may find nothing to let go of: each step asserts, so that the
// test ends before it.)
TEST(PluginHeapTest, TheLatestFreedBlocksAreKeptUpTo64MiBAndUpTo1024) {
  {
    EmptyHeap empty;
    // each mapping 16 MiB, a page without access either side
    std::vector<char *> data;
    for (int i = 0; i < 4; ++i) data.push_back(block_of((16u << 20) - 2 * kPage)->data);
    char *small = block_of(1)->data;
    for (char *d : data) heap::release(*heap::live(d), heap::Moment{});
    for (char *d : data) ASSERT_NE(heap::freed(d), nullptr) << "64 MiB are kept";
    heap::release(*heap::live(small), heap::Moment{});
    ASSERT_EQ(heap::freed(data[0]), nullptr) << "the oldest past 64 MiB";
    EXPECT_FALSE(mapped(data[0]));
    EXPECT_NE(heap::freed(data[1]), nullptr);
    EXPECT_NE(heap::freed(small), nullptr);
  }
  {
    EmptyHeap empty;
    std::vector<char *> data;
    for (int i = 0; i < 1025; ++i) data.push_back(block_of(1)->data);
    for (size_t i = 0; i < 1024; ++i) heap::release(*heap::live(data[i]), heap::Moment{});
    ASSERT_NE(heap::freed(data[0]), nullptr) << "the oldest of 1024";
    heap::release(*heap::live(data[1024]), heap::Moment{});
    EXPECT_EQ(heap::freed(data[0]), nullptr) << "the oldest of 1025";
    EXPECT_EQ(heap::containing(reinterpret_cast<uintptr_t>(data[0])), nullptr);
    EXPECT_FALSE(mapped(data[0]));
    EXPECT_NE(heap::freed(data[1]), nullptr);
  }
}

// What goes leaves neither a block nor its mapping: a plug-in's records as
// it ends, every block of a plug-in that ends (and no other's), and all of
// them at the receiver's end.
TEST(PluginHeapTest, WhatGoesLeavesNoBlockAndNoMapping) {
  EmptyHeap empty;
  auto gone = [](const char *p) {
    return !heap::containing(reinterpret_cast<uintptr_t>(p)) && !mapped(p);
  };
  char *records = static_cast<char *>(heap::allocate_apart(3256, 4, "the test", heap::Moment{}));
  ASSERT_NE(records, nullptr);
  EXPECT_NE(heap::containing(reinterpret_cast<uintptr_t>(records)), nullptr);
  heap::release_apart(records);
  EXPECT_TRUE(gone(records));
  heap::release_apart(records);  // no longer there: nothing to give back

  char *mine = block_of(16, 8, 1)->data, *theirs = block_of(16, 8, 2)->data;
  char *freed = block_of(16, 8, 2)->data;
  heap::release(*heap::live(freed), heap::Moment{});
  heap::release_all(1);
  EXPECT_EQ(heap::live(mine), nullptr);
  EXPECT_TRUE(gone(mine));
  EXPECT_NE(heap::live(theirs), nullptr);
  EXPECT_EQ(heap::held_by(2).blocks, 1u);
  EXPECT_NE(heap::freed(freed), nullptr);

  char *apart = static_cast<char *>(heap::allocate_apart(16, 4, "the test", heap::Moment{}));
  heap::clear();
  for (char *p : {theirs, freed, apart}) EXPECT_TRUE(gone(p));
  EXPECT_EQ(heap::live(theirs), nullptr);
  EXPECT_EQ(heap::freed(freed), nullptr);
  EXPECT_EQ(heap::first_damaged(), nullptr);
}

// The host's size of the process, of one kind (VmSize, VmData), in KiB.
long vm_kib(const std::string &kind) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, kind.size() + 1, kind + ":") == 0)
      return std::stol(line.substr(kind.size() + 1));
  return -1;
}

// A block whose pages the host maps but will not make writable (here, past
// the process's data limit) is refused, and its mapping goes with it.
TEST(PluginHeapTest, ABlockTheHostRefusesLeavesNoMappingBehind) {
  const pid_t child = fork();
  if (child == 0) {
    const rlim_t data = static_cast<rlim_t>(vm_kib("VmData")) << 10;
    const rlimit limit{data + (8u << 20), RLIM_INFINITY};
    // memcheck keeps the data limit to itself, if it takes one at all: the
    // host then grants the block
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(77);
    const long before = vm_kib("VmSize");
    void *b = heap::allocate(32u << 20, 8, 0, "the test", heap::Moment{});
    const long after = vm_kib("VmSize");
    if (b) _exit(77);
    _exit(after - before < 16 << 10 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "the host does not hold the process to its data limit";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the refused block's mapping stays";
}

}  // namespace
