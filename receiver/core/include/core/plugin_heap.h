// The memory the receiver hands plug-ins: every block in a mapping of its
// own, apart from the receiver's heap, its end against a page that nothing
// may touch, a page of the same kind before it and guard bytes filling the
// rest of its first page. A plug-in that runs past either end meets a page
// (found at once, by the crash guard's handler) or the guard bytes (found
// when its call returns, or when it frees the block); a freed block stays
// mapped without access for a while, so that a use after the free is found
// too. Nothing a plug-in does to its blocks reaches the receiver's own data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tapsim {

struct GuardedCall;

namespace plugin_heap {

// The owner of a block that the receiver lends a plug-in for one call (the
// harness's TAPCOM block), not any plug-in's.
constexpr int kReceiver = -1;

// When a block was got or freed: the guarded call that ran (a copy, without
// the plug-in's name) and the tick; guarded is false outside any such call.
struct Moment {
  bool guarded = false;
  const char *step = nullptr;
  uint16_t code = 0;
  uint32_t p1 = 0, p2 = 0;
  uint32_t tick = 0;
};
Moment moment(const GuardedCall *call, uint32_t tick);

struct Block {
  char *data;
  size_t size;
  int owner;  // the row of the plug-in that holds it, or kReceiver
  const char *source;  // what gave it: "TAP_MemAlloc", "the TAPCOM request"
  Moment got, freed;
  bool is_freed;
  // the mapping: a page without access, the block's pages (first to end), a
  // page without access
  char *map;
  size_t map_size;
  char *first, *end;
};

// A block of size bytes aligned to align (a power of two up to a page) for
// owner; null when the host has no address space left for it.
void *allocate(size_t size, size_t align, int owner, const char *source, const Moment &got);
// A block the receiver hands a plug-in for as long as it is loaded (the
// records its row leads to), guarded as the others but no memory of the
// plug-in's and not read after every call: sized to a multiple of align, it
// ends against its page. release_apart gives it back.
void *allocate_apart(size_t size, size_t align, const char *source, const Moment &got);
void release_apart(const void *data);

// The block that starts at data and is not freed, or null.
const Block *live(const void *data);
// The freed block that starts at data, while it is kept without access.
const Block *freed(const void *data);
// The block whose mapping holds address, freed or not, or null. Reads only:
// the crash guard's signal handler calls it.
const Block *containing(uintptr_t address);

// Which of a block's guard bytes a plug-in changed.
enum class Damage { None, After, Before };
// The guard bytes right before the block and every one after it; all of
// them before it too with whole (when the block is freed); *at: the changed
// byte nearest the block.
Damage damage(const Block &b, bool whole, const char **at);
// The first live block whose nearest guard bytes changed (damage(b, false)
// tells how), or null: the check at the end of every guarded call, which
// costs next to nothing while no block is held.
const Block *first_damaged();

// The block goes out of use: kept without access, for a use after the free
// to be found; the oldest freed blocks' mappings go once too many are kept.
void release(const Block &b, const Moment &freed);

struct Held {
  size_t blocks = 0, bytes = 0;
};
Held held_by(int owner);
// Every block of owner goes, at once, as the plug-in ends.
void release_all(int owner);
// Every mapping goes: the receiver's end.
void clear();

}  // namespace plugin_heap
}  // namespace tapsim
