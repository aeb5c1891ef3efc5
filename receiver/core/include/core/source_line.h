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

// "FILE:LINE (FUNCTION)" of the instruction at `address`, "FILE:LINE" where
// the debug information names no function; empty when the address is in no
// loaded plug-in or the plug-in carries no debug information.
std::string source_line(const void *address);

// The same for a return address: the line of the call that returns there.
std::string call_line(const void *return_address);

// A plug-in that calls abort() parks in the frame's abort, which calls the
// receiver's TAP_Sleep for ever: given that call's return address and the
// stack pointer at it, the return address of abort's own call (the place
// that called abort()), unwound with the frame's call frame information;
// null when the return address is not in abort or no such information is
// there. (libdw 0.188 has no call frame rules for MIPS: there every frame
// fails, and the place stays in abort.)
const void *caller_of_abort(const void *return_address, const void *stack);

// The same for a plug-in file at a link-time address: `loaded_from` the
// file the loader mapped, `file` the one that `load` named.
std::string source_line_in(const std::string &loaded_from, const std::string &file,
                           uintptr_t link_address);

}  // namespace tapsim
