/*
 * Keeps the simulated disk as one host directory and does the plug-ins' file work below it. Each
 * tap_path is first cleaned as text by resolve, then host_path puts dir_ in front, so open must
 * have set dir_ before the other disk calls. Failures come back as false or nullopt, while
 * read_file throws for a regular file it cannot read. firmware_dat touches no disk: it only builds
 * the bytes.
 */
#include "core/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/firmware_dat.h"

namespace fs = std::filesystem;

namespace tapsim {

// Returns the error text, empty on success; *text is assigned only once the end of the file is
// reached.
std::string read_whole(int fd, std::string *text, ReadCall read_call) {
  // Every read is checked for itself: a stream takes a read error for the
  // end of the file, so a scenario cut short by it would run what came
  // before, and one whose first read fails would pass as empty.
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read_call(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::strerror(errno);
    }
  }
  *text = std::move(all);
  return {};
}

void Disk::open(const std::string &dir, bool temporary) {
  temporary_ = temporary;
  dir_ = dir;
  bool fresh = temporary;
  if (!temporary) {
    std::error_code ec;
    // Asked before the directory is made, since afterwards it would exist either way.
    fresh = !fs::exists(dir_, ec);
    fs::create_directories(dir_, ec);
  }
  dir_ = fs::absolute(dir_).lexically_normal().string();
  // resolve's results begin with a slash, and the root checks compare with dir_ exactly, so no
  // trailing slash may stay.
  if (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  // A disk that exists already is used as it is.
  if (fresh) {
    make_dir("/ProgramFiles");
    make_dir("/ProgramFiles/Settings");
  }
}

// With cwd "/ProgramFiles", "../a//b" goes from "/ProgramFiles" to "" to "/a" to "/a/b". An empty
// path gives cwd itself.
std::optional<std::string> Disk::resolve(const std::string &tap_path, const std::string &cwd) {
  // Built in place, one component after the other: every file routine of the
  // plug-ins comes through here.
  std::string out;  // "" is the root
  auto push = [&](std::string_view p) -> bool {
    while (true) {
      const size_t j = p.find('/');
      const std::string_view c = p.substr(0, j);
      if (c == "..") {
        if (out.empty()) return false;  // would leave the disk
        // Each component is stored with its leading slash, so this turns "/a/b" into "/a" and "/a"
        // into the root "".
        out.erase(out.rfind('/'));
      } else if (!c.empty() && c != ".") {
        out += '/';
        out += c;
      }
      if (j == std::string_view::npos) return true;
      p.remove_prefix(j + 1);
    }
  };
  if (tap_path.empty() || tap_path[0] != '/')
    if (!push(cwd)) return std::nullopt;
  if (!push(tap_path)) return std::nullopt;
  return out;
}

std::optional<std::string> Disk::host_path(const std::string &tap_path) const {
  // With an empty cwd, a relative path counts from the disk's root.
  auto r = resolve(tap_path, "");
  if (!r) return std::nullopt;
  return dir_ + *r;
}

bool Disk::write_file(const std::string &tap_path, const std::string &bytes) {
  auto h = host_path(tap_path);
  if (!h || *h == dir_) return false;
  // The fuzz targets write a file for every input: a folder that is there is
  // not made again.
  const std::string parent = h->substr(0, h->rfind('/'));
  struct stat st;
  if (stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  FILE *f = std::fopen(h->c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only in fclose, so its result counts too; it stands first so
  // that a short write still closes the file.
  return std::fclose(f) == 0 && written;
}

bool Disk::make_dir(const std::string &tap_path) {
  auto h = host_path(tap_path);
  if (!h) return false;
  std::error_code ec;
  fs::create_directories(*h, ec);
  return fs::is_directory(*h, ec);
}

bool Disk::remove_path(const std::string &tap_path) {
  auto h = host_path(tap_path);
  if (!h || *h == dir_) return false;
  std::error_code ec;
  return fs::remove_all(*h, ec) > 0;
}

std::optional<std::string> Disk::read_file(const std::string &tap_path) const {
  auto h = host_path(tap_path);
  std::error_code ec;
  if (!h || !fs::is_regular_file(*h, ec)) return std::nullopt;
  const int fd = ::open(h->c_str(), O_RDONLY | O_CLOEXEC);
  std::string text, why = fd < 0 ? std::strerror(errno) : read_whole(fd, &text);
  if (fd >= 0) close(fd);
  if (!why.empty()) throw std::runtime_error("cannot read " + tap_path + ": " + why);
  return text;
}

uint64_t Disk::used() const {
  uint64_t used = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat64 st;
    // lstat64 does not follow links, so a link's target is not counted through it.
    if (lstat64(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      used += static_cast<uint64_t>(st.st_size);
  }
  return used;
}

// Sets the length without writing data: added bytes read as zeros, bytes already there are kept,
// and a longer file is cut to the given length.
bool Disk::extend_file(const std::string &tap_path, uint64_t bytes) {
  auto h = host_path(tap_path);
  if (!h || *h == dir_) return false;
  std::error_code ec;
  fs::create_directories(fs::path(*h).parent_path(), ec);
  const int fd = ::open64(h->c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate64(fd, static_cast<off64_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

std::optional<uint64_t> Disk::file_size(const std::string &tap_path) const {
  auto h = host_path(tap_path);
  struct stat64 st;
  if (!h || stat64(h->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string Disk::firmware_dat(const std::vector<std::pair<uint16_t, int32_t>> &records) {
  // Two records make 20 + 2 * 348 = 716 bytes; whatever is not put below stays zero, the
  // FWDAT_HEADER_ZERO word included.
  std::string out(FWDAT_HEADER_SIZE + records.size() * FWDAT_RECORD_SIZE, '\0');
  auto put = [&](size_t off, uint32_t v, int bytes) {
    // Lowest byte first, whatever the host's order: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < bytes; ++i) out[off + i] = static_cast<char>(v >> (8 * i));
  };
  put(FWDAT_HEADER_SIGNATURE, FWDAT_SIGNATURE, 4);
  put(FWDAT_HEADER_COUNT, static_cast<uint32_t>(records.size()), 4);
  for (size_t i = 0; i < records.size(); ++i) {
    size_t r = FWDAT_HEADER_SIZE + i * FWDAT_RECORD_SIZE;
    put(r + FWDAT_RECORD_SYSID, records[i].first, 2);
    put(r + FWDAT_RECORD_REMOTE_TYPE, static_cast<uint32_t>(records[i].second), 4);
  }
  return out;
}

}  // namespace tapsim
