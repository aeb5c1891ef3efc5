// The simulated disk: a host folder, reached by TAP paths ("/" is the disk's
// root); no TAP path leads outside it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tapsim {

// The whole of what fd gives, read by read_call (the system's read; a test
// gives one that fails); the reason of a failed read, or empty.
using ReadCall = ssize_t (*)(int, void *, size_t);
std::string read_whole(int fd, std::string *text, ReadCall read_call = ::read);

class Disk {
 public:
  // The disk in dir, made with /ProgramFiles and /ProgramFiles/Settings when
  // it is new; a temporary one is removed by its owner.
  void open(const std::string &dir, bool temporary);
  const std::string &dir() const { return dir_; }
  bool temporary() const { return temporary_; }

  // The TAP path of tap_path, relative to the TAP folder cwd unless it
  // starts with '/'; nullopt when it would leave the disk.
  static std::optional<std::string> resolve(const std::string &tap_path, const std::string &cwd);
  std::optional<std::string> host_path(const std::string &tap_path) const;
  bool write_file(const std::string &tap_path, const std::string &bytes);
  bool make_dir(const std::string &tap_path);
  bool remove_path(const std::string &tap_path);
  // nullopt when there is no such file; throws std::runtime_error when its
  // read fails, so that nothing is judged on a part of it
  std::optional<std::string> read_file(const std::string &tap_path) const;
  // The disk holds `bytes` bytes of file content (0: no limit); a write that
  // does not fit writes what does. Files already there count as they are.
  void set_size(uint64_t bytes) { size_ = bytes; }
  uint64_t size() const { return size_; }
  uint64_t used() const;  // the lengths of every file on the disk together
  // Makes the file `bytes` long without writing them (a sparse file: what is
  // not written reads as zeros), so that a log of gigabytes costs nothing.
  bool extend_file(const std::string &tap_path, uint64_t bytes);
  std::optional<uint64_t> file_size(const std::string &tap_path) const;
  // A valid firmware data file of these (system ID, remote type) records.
  static std::string firmware_dat(const std::vector<std::pair<uint16_t, int32_t>> &records);

 private:
  std::string dir_;
  bool temporary_ = false;
  uint64_t size_ = 0;
};

}  // namespace tapsim
