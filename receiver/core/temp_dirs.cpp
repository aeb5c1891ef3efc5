#include "core/temp_dirs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "signals_blocked.h"

namespace tapsim {

namespace {

// The folders still to remove. A signal handler reads them, so they are
// plain arrays, changed only while every signal is blocked.
constexpr int kSlots = kTempDirsAtOnce;
constexpr size_t kPathMax = 4096;
char g_paths[kSlots][kPathMax];
pid_t g_owner[kSlots];  // a child forked from the owner leaves its folders alone
volatile sig_atomic_t g_used[kSlots];
// The pipe to the process that outlives this one and removes what it was
// told of (supervise_temp_dirs), or -1.
int g_supervisor = -1;

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The receiver puts its own open, close and lseek in front of the C
// library's for the plug-ins, and a signal may come while a plug-in's code
// runs: then those would take the receiver's folders for a plug-in's paths.
// The removal goes to the kernel directly.
int sys_openat(int dir, const char *path, int flags) {
  return static_cast<int>(syscall(SYS_openat, dir, path, flags, 0));
}
void sys_close(int fd) { syscall(SYS_close, fd); }
void sys_rewind(int fd) { syscall(SYS_lseek, fd, 0L, SEEK_SET); }

// Removes what the folder holds with async-signal-safe calls only (opendir
// and std::filesystem allocate): a signal may come in the middle of malloc.
void remove_content(int dir) {
  alignas(8) char buf[2048];
  bool removed = true;
  while (removed) {  // entries removed while reading may hide others: again until none go
    removed = false;
    sys_rewind(dir);
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long p = 0; p < n;) {
        const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + p);
        p += d->reclen;
        if (std::strcmp(d->name, ".") == 0 || std::strcmp(d->name, "..") == 0) continue;
        if (unlinkat(dir, d->name, 0) == 0) {
          removed = true;
          continue;
        }
        int sub = sys_openat(dir, d->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        remove_content(sub);
        sys_close(sub);
        if (unlinkat(dir, d->name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

// Tells the supervisor of a folder made (+) or removed (-), a line each.
void tell(char what, const char *path) {
  if (g_supervisor < 0) return;
  char line[kPathMax + 2];
  const size_t n = std::strlen(path);
  if (n >= kPathMax) return;
  line[0] = what;
  std::memcpy(line + 1, path, n);
  line[n + 1] = '\n';
  for (size_t at = 0; at < n + 2;) {
    // a supervisor gone is no reason for a SIGPIPE of the run
    const long w = send(g_supervisor, line + at, n + 2 - at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
}

void remove_tree(const char *path) {
  int dir = sys_openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    remove_content(dir);
    sys_close(dir);
  }
  rmdir(path);
}

void remove_minded() {
  pid_t self = getpid();
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i] && g_owner[i] == self) {
      remove_tree(g_paths[i]);
      tell('-', g_paths[i]);
      g_used[i] = 0;
    }
}

void on_signal(int sig) {
  int saved = errno;
  remove_minded();
  // End as the signal would have: blocked while this handler runs, it is
  // delivered with its default action as soon as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

bool mind(const std::string &path) {
  static bool at_exit = false;
  if (!at_exit) at_exit = std::atexit(remove_minded) == 0;
  if (path.size() >= kPathMax) return false;
  SignalsBlocked blocked;
  for (int i = 0; i < kSlots; ++i)
    if (!g_used[i]) {
      std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
      g_owner[i] = getpid();
      g_used[i] = 1;
      tell('+', g_paths[i]);
      return true;
    }
  return false;
}

// The supervisor's life: what ends a run from outside does not end it (Ctrl-C
// reaches the whole process group), it holds the run's standard output and
// error, and once the run's end closes the pipe it removes every folder it
// was told of and not told gone, then lets the output go.
[[noreturn]] void supervise(int in) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    signal(sig, SIG_IGN);
  // a writer to the run's standard input learns of its end as before
  const int null = sys_openat(AT_FDCWD, "/dev/null", O_RDONLY);
  if (null >= 0 && null != 0) {
    dup2(null, 0);
    sys_close(null);
  }
  std::vector<std::string> minded;
  std::string text;
  char buf[4096];
  for (long n; (n = syscall(SYS_read, in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      const std::string path = text.substr(1, end - 1);
      if (text[0] == '+') {
        minded.push_back(path);
      } else {
        for (auto it = minded.begin(); it != minded.end(); ++it)
          if (*it == path) {
            minded.erase(it);
            break;
          }
      }
    }
  }
  for (const std::string &path : minded) remove_tree(path.c_str());
  _exit(0);
}

}  // namespace

void supervise_temp_dirs() {
  if (g_supervisor >= 0) return;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // the supervisor puts its own standard input in place, and the run's 0
  // stays the next file's
  if (!fds_above_standard(fds)) return;
  const pid_t pid = fork();
  if (pid == 0) {
    sys_close(fds[1]);
    supervise(fds[0]);
  }
  sys_close(fds[0]);
  if (pid < 0) {
    sys_close(fds[1]);
    return;
  }
  g_supervisor = fds[1];
}

bool fds_above_standard(int (&fds)[2]) {
  for (int &fd : fds)
    if (fd <= 2) {
      const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      const int why = errno;
      sys_close(fd);
      errno = why;
      fd = moved;
    }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  const int why = errno;
  for (int fd : fds)
    if (fd >= 0) sys_close(fd);
  errno = why;
  return false;
}

std::string make_temp_dir(const char *tag, std::string *error) {
  // $TMPDIR as the system's tools read it; a TMPDIR that is no folder is
  // reported by mkdtemp below, not thrown as std::filesystem would.
  const char *tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/tapsim-" + tag + "-XXXXXX";
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back(0);
  // A signal between mkdtemp and mind() would leave the folder behind.
  SignalsBlocked blocked;
  if (!mkdtemp(b.data())) {
    if (error) *error = "cannot make a temporary folder " + tmpl + ": " + std::strerror(errno);
    return {};
  }
  // Minded and handed out by its one full name: the disk names its folder so
  // too, and a folder given back by another name than the minded one would
  // keep its slot to the end (a TMPDIR of "." or "/tmp/." filled all of
  // them after a few cases).
  char full[PATH_MAX];
  const char *name = realpath(b.data(), full) ? full : b.data();
  if (!mind(name)) {
    rmdir(name);
    if (error) *error = "too many temporary folders at once";
    return {};
  }
  return name;
}

void remove_temp_dir(const std::string &path) {
  remove_tree(path.c_str());
  SignalsBlocked blocked;
  tell('-', path.c_str());
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i] && path == g_paths[i]) g_used[i] = 0;
}

void remove_temp_dirs_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // nohup's HUP, a background job's INT: left so
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace tapsim
