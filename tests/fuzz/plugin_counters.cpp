// Linked into every plug-in of the fuzz build. libFuzzer keeps each coverage
// counter region that a module ever registered and clears them all before
// every input. A plug-in is unloaded and loaded again for each input, and
// its next image need not land where the last one lay (the guarded heap's
// blocks may have taken that place): the old region is then unmapped, and
// libFuzzer crashes in its own memset, or it is someone else's memory, which
// it overwrites. So a plug-in keeps its counters to itself (bound here by
// -Bsymbolic); the receiver's counters and the plug-in's comparisons, which
// libFuzzer learns by program counter alone, still guide the fuzzing.
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t *, uint8_t *) {}
void __sanitizer_cov_pcs_init(const uintptr_t *, const uintptr_t *) {}
}
