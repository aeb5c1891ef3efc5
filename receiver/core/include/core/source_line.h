// Where in a plug-in's source an address of its code lies, for every line
// that tells a plug-in's fault: the crash, the hang, the misused block.
// Read with elfutils' libdw from the debug information of the file the
// receiver loaded or, for a stripped file, of its unstripped copy FILE.debug
// beside the file that `load` named (the MIPS build makes one); a copy is
// taken only when its build ID is the loaded file's, so that a copy of an
// older build never names a wrong line.
#pragma once

#include <cstdint>
#include <string>

namespace tapsim {

// A plug-in that calls abort() parks in the frame's abort, which calls the
// receiver's TAP_Sleep for ever: given that call's return address and the
// stack pointer at it, the return address of abort's own call (the place
// that called abort()), unwound with the frame's call frame information;
// null when the return address is not in abort or no such information is
// there. (libdw 0.188 has no call frame rules for MIPS: there every frame
// fails, and the place stays in abort.)
const void *caller_of_abort(const void *return_address, const void *stack);

// "FILE:LINE (FUNCTION)" of the instruction at link-time address
// `link_address` of a plug-in, "FILE:LINE" where the debug information names
// no function; empty when the plug-in carries no debug information for it.
// `loaded_from` is the file the loader mapped, `file` the one that `load`
// named.
std::string source_line_in(const std::string &loaded_from, const std::string &file,
                           uintptr_t link_address);

}  // namespace tapsim
