#include "core/source_line.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/plugin_guard.h"

namespace tapsim {

namespace {

// One ELF file open for reading. The file is opened with openat: the
// receiver's own open serves the plug-ins while their code runs, which is
// where a finding is made, and it would look for the file on the simulated
// disk.
class ElfFile {
 public:
  explicit ElfFile(const std::string &path) {
    fd_ = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) elf_ = elf_begin(fd_, ELF_C_READ_MMAP, nullptr);
  }
  ~ElfFile() {
    if (elf_) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  Elf *elf() const { return elf_; }

  // The build ID, empty when the file has none.
  std::string build_id() const {
    const void *id = nullptr;
    const ssize_t n = elf_ ? dwelf_elf_gnu_build_id(elf_, &id) : -1;
    return n > 0 ? std::string(static_cast<const char *>(id), static_cast<size_t>(n))
                 : std::string();
  }

 private:
  int fd_ = -1;
  Elf *elf_ = nullptr;
};

// The stack pointer's number in the debug information's register numbering.
#if defined(__i386__)
constexpr unsigned kStackRegister = 4;  // esp
#elif defined(__mips__)
constexpr unsigned kStackRegister = 29;  // sp
#elif defined(__x86_64__)
constexpr unsigned kStackRegister = 7;  // rsp
#else
#error "the stack pointer's DWARF register number"
#endif

class DebugInfo {
 public:
  explicit DebugInfo(Elf *elf)
      : dwarf_(elf ? dwarf_begin_elf(elf, DWARF_C_READ, nullptr) : nullptr) {}
  ~DebugInfo() {
    if (dwarf_) dwarf_end(dwarf_);
  }
  DebugInfo(const DebugInfo &) = delete;
  DebugInfo &operator=(const DebugInfo &) = delete;

  // Whether a compilation unit of the debug information holds address.
  bool holds(Dwarf_Addr address) {
    return dwarf_ && dwarf_addrdie(dwarf_, address, &cu_) != nullptr;
  }

  // The line that holds(address) found, or empty.
  std::string line_of(Dwarf_Addr address) {
    Dwarf_Line *line = dwarf_getsrc_die(&cu_, address);
    int number = 0;
    const char *file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    if (!file || dwarf_lineno(line, &number) != 0 || number <= 0) return {};
    std::string text = std::string(file) + ":" + std::to_string(number);
    const std::string function = function_of(address);
    return function.empty() ? text : text + " (" + function + ")";
  }

  // The innermost function that holds address, an inlined one included:
  // the line is in its body.
  std::string function_of(Dwarf_Addr address) {
    Dwarf_Die *scopes = nullptr;
    const int n = dwarf_getscopes(&cu_, address, &scopes);
    std::string name;
    for (int i = 0; i < n && name.empty(); ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
      // follows the abstract origin of an inlined body to its name
      if (const char *s = dwarf_diename(&scopes[i])) name = s;
    }
    std::free(scopes);
    return name;
  }

  // The return address of the function that runs at address (link-time),
  // its stack pointer there being `stack`: where the call frame information
  // says the return address is kept (an offset from the frame's address,
  // which is the stack pointer plus an offset); 0 for any other rule.
  uintptr_t return_address(Dwarf_Addr address, uintptr_t stack) {
    Dwarf_CFI *cfi = dwarf_getcfi(dwarf_);
    Dwarf_Frame *frame = nullptr;
    if (!cfi || dwarf_cfi_addrframe(cfi, address, &frame) != 0) return 0;
    uintptr_t result = 0;
    Dwarf_Op *ops = nullptr;
    size_t n = 0;
    Dwarf_Op mem[3];
    if (dwarf_frame_cfa(frame, &ops, &n) == 0 && n == 1 && ops[0].atom == DW_OP_bregx &&
        ops[0].number == kStackRegister) {
      const uintptr_t cfa = stack + static_cast<uintptr_t>(ops[0].number2);
      const int ra = dwarf_frame_info(frame, nullptr, nullptr, nullptr);
      if (ra >= 0 && dwarf_frame_register(frame, ra, mem, &ops, &n) == 0 && n >= 1 && n <= 2 &&
          ops[0].atom == DW_OP_call_frame_cfa && (n == 1 || ops[1].atom == DW_OP_plus_uconst)) {
        const uintptr_t at = cfa + (n == 2 ? static_cast<uintptr_t>(ops[1].number) : 0);
        result = *reinterpret_cast<const uintptr_t *>(at);
      }
    }
    std::free(frame);
    return result;
  }

 private:
  Dwarf *dwarf_;
  Dwarf_Die cu_{};
};

// Runs use(DebugInfo &) on the debug information that holds address: the
// loaded file's, or else that of its unstripped copy, made by the same link.
template <typename Result, typename Use>
Result with_debug_info(const std::string &loaded_from, const std::string &file, Dwarf_Addr address,
                       const Use &use) {
  elf_version(EV_CURRENT);
  ElfFile loaded(loaded_from);
  if (!loaded.elf()) return {};
  if (DebugInfo info(loaded.elf()); info.holds(address)) return use(info);
  const std::string id = loaded.build_id();
  ElfFile copy(file + ".debug");
  if (id.empty() || copy.build_id() != id) return {};
  DebugInfo info(copy.elf());
  return info.holds(address) ? use(info) : Result{};
}

}  // namespace

std::string source_line_in(const std::string &loaded_from, const std::string &file,
                           uintptr_t link_address) {
  return with_debug_info<std::string>(loaded_from, file, link_address,
                                      [&](DebugInfo &info) { return info.line_of(link_address); });
}

const void *caller_of_abort(const void *return_address, const void *stack) {
  plugin_guard::CodePlace place;
  if (!plugin_guard::code_place(reinterpret_cast<uintptr_t>(return_address), &place))
    return nullptr;
  // the call instruction, before the place it returns to
  const Dwarf_Addr call = place.link_address - 1;
  const uintptr_t caller = with_debug_info<uintptr_t>(
      place.loaded_from, place.file, call, [&](DebugInfo &info) -> uintptr_t {
        if (info.function_of(call) != "abort") return 0;
        return info.return_address(call, reinterpret_cast<uintptr_t>(stack));
      });
  // only a place in the same plug-in's code
  plugin_guard::CodePlace up;
  if (!caller || !plugin_guard::code_place(caller, &up) || up.loaded_from != place.loaded_from)
    return nullptr;
  return reinterpret_cast<const void *>(caller);
}

}  // namespace tapsim
