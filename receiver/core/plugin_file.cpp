/*
 * Judges a plug-in file from its ELF headers alone, without mapping or running it. The checks go
 * from the identification bytes to the file header, then to the header tables and segments, each
 * relying on what the ones before established. The first that fails gives its reason as text; an
 * empty result means the file passed, and only then does the caller's image receive the load
 * segments.
 */
#include "core/plugin_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tapsim {

namespace {

#if defined(__mips__)
constexpr int kMachine = EM_MIPS;
constexpr const char *kOtherCpu =
    "an i386 plug-in (of the host build): run it with the host's tapsim";
#else
constexpr int kMachine = EM_386;
constexpr const char *kOtherCpu = "a MIPS plug-in: run it with tapsim-qemu";
#endif
constexpr int kOtherMachine = kMachine == EM_MIPS ? EM_386 : EM_MIPS;

std::string cut(uint64_t size, uint64_t needed, const char *what) {
  return "cut short: " + std::to_string(size) + " bytes, but its " + what + " reach to byte " +
         std::to_string(needed);
}

// The file's bytes at an offset, read in place: a plug-in file read whole
// into the heap would take the address range that a plug-in unloaded just
// before leaves free (see same_content in receiver.cpp).
class File {
 public:
  explicit File(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  bool open() const { return fd_ >= 0; }
  // A failed fstat counts as an empty file, which the check of the magic then refuses.
  uint64_t size() const {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // A short read is a failure too; pread moves no file position, so the order of reads does not
  // matter.
  bool read(uint64_t offset, void *out, size_t n) const {
    return pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

std::string check_plugin_file(const std::string &path, PluginImage *image) {
  const File f(path);
  if (!f.open()) return std::strerror(errno);
  const uint64_t size = f.size();
  unsigned char ident[EI_NIDENT] = {};
  // The magic is read by itself first, so that a short file of another kind is not called cut
  // short: 10 bytes that begin with the magic fail only at the next check, which needs 16.
  if (size < SELFMAG || !f.read(0, ident, SELFMAG) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return "not a plug-in file: not an ELF file";
  if (size < EI_NIDENT || !f.read(0, ident, EI_NIDENT))
    return cut(size, EI_NIDENT, "ELF header would");
  if (ident[EI_CLASS] != ELFCLASS32) return "a 64-bit ELF file, not a plug-in (they are ELF32)";
  if (ident[EI_DATA] != ELFDATA2LSB)
    return "a big-endian ELF file, not a plug-in (they are little-endian)";
  Elf32_Ehdr eh;
  if (size < sizeof eh || !f.read(0, &eh, sizeof eh))
    return cut(size, sizeof eh, "ELF header would");
  if (eh.e_machine == kOtherMachine) return kOtherCpu;
  if (eh.e_machine != kMachine)
    return "a file for another processor (ELF machine " + std::to_string(eh.e_machine) + ")";
  if (eh.e_type != ET_DYN)
    return "not a shared object, as a plug-in is (ELF type " + std::to_string(eh.e_type) + ")";
  if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0)
    return "no program headers that a loader can read";
  // Summed in 64 bits: an e_phoff of 0xFFFFFFF0 with three 32-byte headers would wrap to 0x50 in
  // 32 bits and pass.
  const uint64_t ph_end = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr);
  if (ph_end > size) return cut(size, ph_end, "program headers");
  // Linkers usually put this table last, so a file that lost only its tail shows it here.
  if (eh.e_shnum != 0) {
    const uint64_t sh_end = uint64_t{eh.e_shoff} + uint64_t{eh.e_shnum} * eh.e_shentsize;
    if (sh_end > size) return cut(size, sh_end, "section headers");
  }
  PluginImage img;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    if (!f.read(eh.e_phoff + i * sizeof ph, &ph, sizeof ph))
      return cut(size, ph_end, "program headers");
    const uint64_t end = uint64_t{ph.p_offset} + ph.p_filesz;
    if (ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) {
      if (end > size) return cut(size, end, "segments");
    }
    // Link-time addresses and sizes in memory, as slot_at in plugin_guard.cpp compares them with a
    // program counter less the load base.
    if (ph.p_type == PT_LOAD) img.loads.push_back({ph.p_vaddr, ph.p_memsz});
  }
  if (img.loads.empty()) return "nothing in it to load (no PT_LOAD segment)";
  // The guard's slots hold this many segments each, and its add() drops the rest.
  if (img.loads.size() > PluginImage::kMostLoads)
    return std::to_string(img.loads.size()) + " segments to load; the receiver takes " +
           std::to_string(PluginImage::kMostLoads) + " at most";
  if (image) *image = img;
  return {};
}

// A bare ".tap" stays as it is, and one suffix goes at most: "a.tap.tap" gives "a.tap".
std::string without_tap_suffix(std::string file) {
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".tap") == 0)
    file.resize(file.size() - 4);
  return file;
}

}  // namespace tapsim
