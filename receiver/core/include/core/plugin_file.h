// A plug-in file looked at before the host's loader gets it: the loader maps
// whatever the program headers say, so a cut file ends the process with a
// bus error inside it, and a file of the other processor gets an answer
// that names neither the file nor the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tapsim {

// The loadable segments of a plug-in file, at their link-time addresses.
struct PluginImage {
  struct Segment {
    uint32_t vaddr, memsz;
  };
  std::vector<Segment> loads;
  // The most that a plug-in file may have: the guard keeps them where its
  // signal handler reads them, in an array of this size, to tell a fault in
  // the plug-in's code from one in the receiver's.
  static constexpr size_t kMostLoads = 8;
};

// Why the file cannot be a plug-in of this receiver ("a MIPS plug-in: run it
// with tapsim-qemu"), or empty with *image filled.
std::string check_plugin_file(const std::string &path, PluginImage *image);

// A plug-in's name as its row knows it: the file name without ".tap".
std::string without_tap_suffix(std::string file);

}  // namespace tapsim
