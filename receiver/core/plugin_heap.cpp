#include "core/plugin_heap.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <map>

#include "core/plugin_guard.h"

namespace tapsim::plugin_heap {

namespace {

// What the rest of a block's pages hold: a value that a plug-in's own data
// rarely ends in, so that a write over it is seen.
constexpr unsigned char kGuardByte = 0xFD;
// The guard bytes right before a block that every call's check reads (the
// rest are read when the block is freed): an underrun of a few bytes is the
// common one, a longer one meets the page before.
constexpr size_t kNearBytes = 16;
// Freed blocks kept without access: the most recent ones, up to these.
constexpr size_t kKeptBlocks = 1024;
constexpr size_t kKeptBytes = 64u << 20;

// By the start of their mappings, so that an address finds its block. The
// crash guard's handler reads them while plug-in code runs; while they
// change, it does not.
using Blocks = std::map<uintptr_t, Block>;
Blocks g_live, g_freed;
Blocks g_apart;  // allocate_apart's
std::deque<uintptr_t> g_kept;  // g_freed's keys, oldest first
size_t g_kept_bytes = 0;
volatile sig_atomic_t g_changing = 0;

struct Changing {
  Changing() { g_changing = 1; }
  ~Changing() { g_changing = 0; }
};

// The host's page, read once before the first block.
size_t g_page = 0;
size_t page_size() { return g_page; }

uintptr_t key(const Block &b) { return reinterpret_cast<uintptr_t>(b.map); }

// The block of m whose mapping holds address, or null.
const Block *in(const Blocks &m, uintptr_t address) {
  auto it = m.upper_bound(address);
  if (it == m.begin()) return nullptr;
  --it;
  return address - it->first < it->second.map_size ? &it->second : nullptr;
}

const Block *starting(const Blocks &m, const void *data) {
  const Block *b = in(m, reinterpret_cast<uintptr_t>(data));
  return b && b->data == data ? b : nullptr;
}

// The first byte from `from` towards `to` (either way) that is no guard
// byte, or null.
const char *changed(const char *from, const char *to) {
  const ptrdiff_t step = from <= to ? 1 : -1;
  for (const char *p = from; p != to; p += step)
    if (static_cast<unsigned char>(*p) != kGuardByte) return p;
  return nullptr;
}

}  // namespace

Moment moment(const GuardedCall *call, uint32_t tick) {
  Moment m;
  m.tick = tick;
  if (!call) return m;
  m.guarded = true;
  m.step = call->step;
  m.code = call->code;
  m.p1 = call->p1;
  m.p2 = call->p2;
  return m;
}

namespace {

// A block's mapping, entered in blocks.
void *map_block(Blocks &blocks, size_t size, size_t align, int owner, const char *source,
                const Moment &got) {
  if (!g_page) g_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t page = page_size();
  if (align == 0 || align > page || (align & (align - 1)) || size > SIZE_MAX / 2) return nullptr;
  const size_t pages = size ? (size + page - 1) / page : 1;
  const size_t map_size = (pages + 2) * page;
  void *m = mmap(nullptr, map_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  char *map = static_cast<char *>(m), *first = map + page, *end = first + pages * page;
  if (mprotect(first, pages * page, PROT_READ | PROT_WRITE) != 0) {
    munmap(map, map_size);
    return nullptr;
  }
  char *data = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(end - size) & ~(align - 1));
  std::memset(first, kGuardByte, static_cast<size_t>(data - first));
  std::memset(data + size, kGuardByte, static_cast<size_t>(end - data) - size);
  Changing changing;
  blocks.emplace(reinterpret_cast<uintptr_t>(map),
                 Block{data, size, owner, source, got, Moment{}, false, map, map_size, first, end});
  return data;
}

}  // namespace

void *allocate(size_t size, size_t align, int owner, const char *source, const Moment &got) {
  return map_block(g_live, size, align, owner, source, got);
}

void *allocate_apart(size_t size, size_t align, const char *source, const Moment &got) {
  return map_block(g_apart, size, align, kReceiver, source, got);
}

void release_apart(const void *data) {
  const Block *b = starting(g_apart, data);
  if (!b) return;
  Changing changing;
  munmap(b->map, b->map_size);
  g_apart.erase(key(*b));
}

const Block *live(const void *data) { return starting(g_live, data); }
const Block *freed(const void *data) { return starting(g_freed, data); }

const Block *containing(uintptr_t address) {
  if (g_changing) return nullptr;
  for (const Blocks *m : {&g_live, &g_freed, &g_apart})
    if (const Block *b = in(*m, address)) return b;
  return nullptr;
}

Damage damage(const Block &b, bool whole, const char **at) {
  const char *first = b.first, *end = b.end;
  const char *c = changed(b.data + b.size, end);
  if (c) {
    if (at) *at = c;
    return Damage::After;
  }
  const char *from =
      whole || static_cast<size_t>(b.data - first) < kNearBytes ? first : b.data - kNearBytes;
  // from the block outwards: the nearest byte changed is where it began
  c = changed(b.data - 1, from - 1);
  if (!c) return Damage::None;
  if (at) *at = c;
  return Damage::Before;
}

namespace {

// damage(b, false) == Damage::None, as the check after every call asks it:
// the guard bytes before a block a word at a time where there are enough.
bool intact(const Block &b) {
  for (const char *p = b.data + b.size; p < b.end; ++p)
    if (static_cast<unsigned char>(*p) != kGuardByte) return false;
  static_assert(kNearBytes == 16, "four words");
  if (static_cast<size_t>(b.data - b.first) < kNearBytes)
    return damage(b, false, nullptr) == Damage::None;
  uint32_t w0, w1, w2, w3;
  std::memcpy(&w0, b.data - 16, 4);
  std::memcpy(&w1, b.data - 12, 4);
  std::memcpy(&w2, b.data - 8, 4);
  std::memcpy(&w3, b.data - 4, 4);
  constexpr uint32_t k = kGuardByte * 0x01010101u;
  return ((w0 ^ k) | (w1 ^ k) | (w2 ^ k) | (w3 ^ k)) == 0;
}

// The walk of first_damaged, apart from its test of no block at all, which
// is all that a call costs while none is held.
[[gnu::noinline]] const Block *first_not_intact() {
  for (const auto &[start, b] : g_live)
    if (!intact(b)) return &b;
  return nullptr;
}

}  // namespace

const Block *first_damaged() { return g_live.empty() ? nullptr : first_not_intact(); }

void release(const Block &b, const Moment &when) {
  Changing changing;
  auto node = g_live.extract(key(b));
  if (node.empty()) return;
  Block &k = node.mapped();
  // A fresh mapping without access over the old one: its pages go back to
  // the host, and any use of the block meets the fault.
  if (mmap(k.map, k.map_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
      MAP_FAILED) {
    munmap(k.map, k.map_size);
    return;
  }
  k.is_freed = true;
  k.freed = when;
  g_kept.push_back(node.key());
  g_kept_bytes += k.map_size;
  g_freed.insert(std::move(node));
  while (g_kept.size() > kKeptBlocks || g_kept_bytes > kKeptBytes) {
    auto oldest = g_freed.find(g_kept.front());
    g_kept.pop_front();
    g_kept_bytes -= oldest->second.map_size;
    munmap(oldest->second.map, oldest->second.map_size);
    g_freed.erase(oldest);
  }
}

Held held_by(int owner) {
  Held h;
  for (const auto &[start, b] : g_live)
    if (b.owner == owner) {
      ++h.blocks;
      h.bytes += b.size;
    }
  return h;
}

void release_all(int owner) {
  Changing changing;
  for (auto it = g_live.begin(); it != g_live.end();) {
    if (it->second.owner == owner) {
      munmap(it->second.map, it->second.map_size);
      it = g_live.erase(it);
    } else {
      ++it;
    }
  }
}

void clear() {
  Changing changing;
  for (Blocks *m : {&g_live, &g_freed, &g_apart}) {
    for (auto &[start, b] : *m) munmap(b.map, b.map_size);
    m->clear();
  }
  g_kept.clear();
  g_kept_bytes = 0;
}

}  // namespace tapsim::plugin_heap
