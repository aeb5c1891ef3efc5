// The firmware model's C library and loader: the plug-ins' own open, close,
// read, write, lseek, dlopen, dlsym and dlclose reach these first, so that the
// receiver sees its disk and terminals used, counts the handles they hold
// and can make a call fail; the receiver's own calls go on to the host's.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model.h"
#include "platform/firmware.h"
#include "platform/tap.h"
#include "platform/tapcom.h"

using tapsim::ModelContext;

namespace tapsim {

namespace {
template <typename T>
T real(const char *name) {
  for (const char *v : {"GLIBC_2.34", "GLIBC_2.1", "GLIBC_2.0"})
    if (void *p = dlvsym(RTLD_NEXT, name, v)) return reinterpret_cast<T>(p);
  std::fprintf(stderr, "tapsim: no %s in the host C library\n", name);
  std::abort();
}

using dlopen_fn = void *(*)(const char *, int);
using dlsym_fn = void *(*)(void *, const char *);
using dlclose_fn = int (*)(void *);

// A call on a descriptor: the host's own, or one of the plug-ins', which is
// counted as their system call and fails with EIO when the fault plan says so.
enum class FdCall { Host, Plugin, Failed };
FdCall fd_call(ModelContext *r, int fd, FaultKind k) {
  if (!r || !r->host().plugin_fds.count(fd)) return FdCall::Host;
  ++r->host().syscalls;
  if (!r->should_fail(k)) return FdCall::Plugin;
  errno = EIO;
  return FdCall::Failed;
}

}  // namespace

void *real_dlopen(const char *file, int mode) {
  static auto fn = real<dlopen_fn>("dlopen");
  return fn(file, mode);
}
void *real_dlsym(void *handle, const char *name) {
  static auto fn = real<dlsym_fn>("dlsym");
  return fn(handle, name);
}
int real_dlclose(void *handle) {
  static auto fn = real<dlclose_fn>("dlclose");
  return fn(handle);
}
int real_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

}  // namespace tapsim

// The plug-ins reach the loader through these: the receiver can make the
// firmware image unavailable and counts the firmware handles each plug-in holds.
extern "C" __attribute__((visibility("default"))) void *dlopen(const char *file, int mode) __THROW {
  ModelContext *r = tapsim::context();
  if (!r || !r->in_plugin_code() || file) return tapsim::real_dlopen(file, mode);
  if (r->firmware().firmware_unavailable)
    return tapsim::real_dlopen("/nonexistent/firmware-image", mode);
  void *h = tapsim::real_dlopen(nullptr, mode);
  if (h) {
    r->host().firmware_handle_set.insert(h);
    if (tapsim::Plugin *p = r->current_plugin()) ++p->firmware_handles;
  }
  return h;
}

#ifndef TAPSIM_LOOKUPS_UNSEEN
// A lookup in the firmware image (a handle of dlopen(NULL) in plug-in code)
// is a call a fault plan can fail: the symbol is not found.
extern "C" __attribute__((visibility("default"))) void *dlsym(void *handle,
                                                              const char *name) __THROW {
  ModelContext *r = tapsim::context();
  if (r && r->in_plugin_code() && r->host().firmware_handle_set.count(handle) &&
      r->should_fail(tapsim::FaultKind::Symbol))
    return nullptr;
  return tapsim::real_dlsym(handle, name);
}
#endif

extern "C" __attribute__((visibility("default"))) int dlclose(void *handle) __THROW {
  ModelContext *r = tapsim::context();
  if (r && r->in_plugin_code() && r->host().firmware_handle_set.count(handle)) {
    tapsim::Plugin *p = r->current_plugin();
    if (p) {
      if (p->firmware_handles <= 0) {
        r->violation(p->name, p->name + " closed a firmware handle that it does not hold");
        return 0;
      }
      --p->firmware_handles;
    }
  }
  return tapsim::real_dlclose(handle);
}

// ---- the plug-ins' own C library file calls ----

namespace {
// "/dev/pts/N" -> N, or -1; -2 for any other name under /dev/pts.
int pts_number(const char *path) {
  static const char prefix[] = "/dev/pts";
  if (std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
  const char *s = path + sizeof prefix - 1;
  if (*s != '/') return *s == 0 ? -2 : -1;
  ++s;
  if (!*s) return -2;
  int n = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9' || n > 100000) return -2;
    n = n * 10 + (*s - '0');
  }
  return n;
}

int sys_open(const char *path, int flags, int mode) {
#ifdef SYS_open
  return static_cast<int>(syscall(SYS_open, path, flags, mode));
#else
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
#endif
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {  // as the C library reads it
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  ModelContext *r = tapsim::context();
  // glibc declares path non-null, which would drop a plain test: a plug-in may pass one
  const char *given = path;
  asm("" : "+r"(given));
  if (!given) return errno = EFAULT, -1;  // the kernel's answer, without handing it a null
  if (!r || !r->in_plugin_code()) return sys_open(path, flags, mode);
  ++r->host().syscalls;
  int pts = pts_number(path);
  bool disk = std::strncmp(path, TAP_MOUNT_POINT, MOUNT_POINT_LEN) == 0 &&
              (path[MOUNT_POINT_LEN] == 0 || path[MOUNT_POINT_LEN] == '/');
  if (r->should_fail(tapsim::FaultKind::Open)) {
    errno = EIO;
    return -1;
  }
  tapsim::Plugin *p = r->current_plugin();
  int fd = -1;
  if (pts >= 0 && r->firmware().pts.count(pts)) {
    auto &file = r->host().pts_files[pts];
    if (file.empty()) file = r->work_dir() + "/pts-" + std::to_string(pts);
    fd = sys_open(file.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) r->host().pts_fds[fd] = pts;
  } else if (disk) {
    auto h = r->host_path(path + MOUNT_POINT_LEN);
    if (!h) {
      errno = EACCES;
      return -1;
    }
    fd = sys_open(h->c_str(), flags & ~(O_CREAT), 0);
  } else {
    errno = ENOENT;  // the receiver's file system has nothing else for a plug-in
    return -1;
  }
  if (fd >= 0 && p) r->host().plugin_fds[fd] = p->row;
  return fd;
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  ModelContext *r = tapsim::context();
  if (r) {
    auto it = r->host().plugin_fds.find(fd);
    if (it != r->host().plugin_fds.end()) {
      ++r->host().syscalls;
      r->host().plugin_fds.erase(it);
      r->host().pts_fds.erase(fd);
    }
  }
  return tapsim::real_close(fd);
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t n) {
  ModelContext *r = tapsim::context();
  const tapsim::FdCall call = tapsim::fd_call(r, fd, tapsim::FaultKind::Read);
  if (call == tapsim::FdCall::Failed) return -1;
  ssize_t got = syscall(SYS_read, fd, buf, n);
  if (call == tapsim::FdCall::Plugin && got > 0) r->host().bytes_read += static_cast<uint64_t>(got);
  return got;
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t n) {
  ModelContext *r = tapsim::context();
  const tapsim::FdCall call = tapsim::fd_call(r, fd, tapsim::FaultKind::Write);
  if (call == tapsim::FdCall::Failed) return -1;
  if (call == tapsim::FdCall::Plugin) {
    auto it = r->host().pts_fds.find(fd);
    if (it != r->host().pts_fds.end() && buf && r->watched()) {
      tapsim::Plugin *p = r->current_plugin();
      r->publish(tapsim::event::PtsWrite{p ? std::string_view(p->name) : std::string_view(),
                                         it->second,
                                         std::string_view(static_cast<const char *>(buf), n)});
    }
  }
  return syscall(SYS_write, fd, buf, n);
}

extern "C" __attribute__((visibility("default"))) off_t lseek(int fd, off_t off, int whence) {
  if (tapsim::fd_call(tapsim::context(), fd, tapsim::FaultKind::Lseek) == tapsim::FdCall::Failed)
    return -1;
#ifdef SYS__llseek
  if (sizeof(off_t) == 4) {
    // the 32-bit C library goes through _llseek; so do we, for the plain form
    long long result = 0;
    unsigned long hi = static_cast<unsigned long>(static_cast<long long>(off) >> 32);
    if (syscall(SYS__llseek, fd, hi, static_cast<unsigned long>(off), &result, whence) < 0)
      return -1;
    if (result != static_cast<off_t>(result)) return errno = EOVERFLOW, -1;  // as the C library
    return static_cast<off_t>(result);
  }
#endif
  return static_cast<off_t>(syscall(SYS_lseek, fd, off, whence));
}
