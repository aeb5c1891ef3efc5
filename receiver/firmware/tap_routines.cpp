// The firmware model's TAP routines: what libtap's pointers lead to, one
// routine for each of TAP_API_LIST, on the receiver's disk, clock and state.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"
#include "observe/calendar.h"
#include "platform/firmware.h"
#include "platform/tap.h"
#include "platform/tapcom.h"

namespace fs = std::filesystem;

namespace tapsim {

struct FileHandle {
  FILE *f;
  int row;
  // its last TAP_Hdd_Fseek failed: where a write would land is not known
  bool lost = false;
};

namespace {

ModelContext *rx() { return context(); }

// Who called a routine, as a violation names it: a routine called from no
// plug-in's code is the receiver's own caller (a test's driver).
std::string caller(const Plugin *p) { return p ? p->name : "a caller outside every plug-in"; }

// ---- the TAP routines, named as libtap names their pointers ----

namespace routine {

dword TAP_GetTick() { return rx()->tick(); }
dword TAP_DiffTick(dword start, dword now) { return now - start; }
void TAP_Sleep(dword ticks) {
  ModelContext *r = rx();
  r->set_tick(r->tick() + ticks);
  if (++r->sleeps() > 100000) {
    r->stop_plugin("it sleeps without end (100000 calls of TAP_Sleep in one call; abort?)",
                   __builtin_return_address(0), __builtin_dwarf_cfa());
    std::fprintf(stderr, "tapsim: a plug-in sleeps without end (abort?); giving up\n");
    std::exit(3);
  }
}
void TAP_Exit() {
  ModelContext *r = rx();
  if (Plugin *p = r->current_plugin()) {
    p->exit_requested = true;
    r->publish(event::ExitRequested{p->name});
  }
}
dword TAP_GetVersion() { return Defaults::tap_version; }
dword TAP_GetSystemId() { return rx()->firmware().sysid; }
void TAP_GetState(dword *state, dword *sub) {
  if (state) *state = rx()->firmware().state;
  if (sub) *sub = rx()->firmware().substate;
}
int TAP_GetSignalQuality() { return rx()->firmware().signal; }
int TAP_Channel_GetCurrent(int *type, int *num) {
  if (type) *type = rx()->firmware().channel_type;
  if (num) *num = rx()->firmware().channel_num;
  return 1;
}
int TAP_Channel_GetInfo(int type, int num, void *info) {
  auto &m = rx()->firmware().channel_info;
  auto it = m.find({type, num});
  if (it == m.end() || !it->second || !info) return 0;
  std::memset(info, 0, TAP_CHANNEL_INFO_SIZE);
  uint16_t flags = *it->second;
  std::memcpy(static_cast<char *>(info) + TAP_CHANNEL_INFO_FLAGS_OFFSET, &flags, 2);
  return 1;
}
int TAP_Hdd_GetPlayInfo(void *info) {
  ModelContext *r = rx();
  if (r->firmware().playback == Playback::Fail || !info) return 0;
  std::memset(info, 0, TAP_PLAYINFO_SIZE);
  static_cast<uint8_t *>(info)[0] = r->firmware().playback == Playback::On ? 2 : 0;
  return 1;
}

// What the host says of a file of the disk; a stat, without the allocations
// of a std::filesystem::path for every file routine.
enum class Kind { None, File, Folder, Other };
Kind kind_of(const std::string &host) {
  struct stat64 st;
  if (stat64(host.c_str(), &st) != 0) return Kind::None;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

std::optional<std::string> host_of(const char *name) {
  ModelContext *r = rx();
  Plugin *p = r->current_plugin();
  if (!name || !p) return std::nullopt;
  auto tap = r->resolve(name, p->cwd);
  if (!tap) return std::nullopt;
  return r->disk_dir() + *tap;
}

dword TAP_Hdd_ChangeDir(const char *path) {
  ModelContext *r = rx();
  dword fail = r->firmware().chdir_ok == 0 ? 1 : 0;
  Plugin *p = r->current_plugin();
  if (!path || !p) return fail;
  auto tap = r->resolve(path, p->cwd);
  if (!tap || tap->size() + 8 >= sizeof p->records->cwd_abs) return fail;
  if (kind_of(r->disk_dir() + *tap) != Kind::Folder) return fail;
  p->set_cwd(*tap);
  return r->firmware().chdir_ok;
}
int TAP_Hdd_Exist(const char *name) {
  auto h = host_of(name);
  return h && kind_of(*h) != Kind::None && *h != rx()->disk_dir() ? 1 : 0;
}
dword TAP_Hdd_Create(const char *name, byte attr) {
  ModelContext *r = rx();
  if (r->should_fail(FaultKind::Create)) return 0;
  auto h = host_of(name);
  if (!h || *h == r->disk_dir()) return 0;
  if (kind_of(h->substr(0, h->rfind('/'))) != Kind::Folder) return 0;
  std::error_code ec;
  if (attr == ATTR_FOLDER) return fs::create_directory(*h, ec) || kind_of(*h) == Kind::Folder;
  if (kind_of(*h) == Kind::Folder) return 0;
  FILE *f = std::fopen(h->c_str(), "wb");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}
TYPE_File *TAP_Hdd_Fopen(const char *name) {
  ModelContext *r = rx();
  if (r->should_fail(FaultKind::Fopen)) return nullptr;
  auto h = host_of(name);
  if (!h || kind_of(*h) != Kind::File) return nullptr;
  // Large-file calls: a log past 2 GiB opens, as on the box, and only the
  // seek beyond a 32-bit offset fails (TAP_Hdd_Fseek).
  FILE *f = fopen64(h->c_str(), "r+b");
  if (!f) f = fopen64(h->c_str(), "rb");
  if (!f) return nullptr;
  Plugin *p = r->current_plugin();
  auto *fh = new FileHandle{f, p->row};
  p->files.insert(fh);
  return reinterpret_cast<TYPE_File *>(fh);
}
FileHandle *valid(TYPE_File *file, const char *routine) {
  ModelContext *r = rx();
  auto *fh = reinterpret_cast<FileHandle *>(file);
  Plugin *p = r->current_plugin();
  if (!fh || !p || !p->files.count(fh)) {
    const std::string who = caller(p);
    r->violation(who, who + " called " + routine + " with a handle that is not an open file");
    return nullptr;
  }
  return fh;
}
dword TAP_Hdd_Flen(TYPE_File *file) {
  FileHandle *fh = valid(file, "TAP_Hdd_Flen");
  if (!fh) return 0;
  struct stat64 st;
  return fstat64(fileno(fh->f), &st) == 0 ? static_cast<dword>(st.st_size) : 0;
}
dword TAP_Hdd_Fread(void *buf, dword size, dword count, TYPE_File *file) {
  ModelContext *r = rx();
  FileHandle *fh = valid(file, "TAP_Hdd_Fread");
  if (!fh) return 0;
  if (r->should_fail(FaultKind::Fread)) return 0;
  if (!buf || size == 0) return 0;
  return static_cast<dword>(std::fread(buf, size, count, fh->f));
}
// The largest position a 32-bit signed file offset holds: the end of the
// longest file, and the furthest a seek goes.
constexpr int64_t kLastOffset = 0x7FFFFFFF;

dword TAP_Hdd_Fwrite(const void *buf, dword size, dword count, TYPE_File *file) {
  ModelContext *r = rx();
  FileHandle *fh = valid(file, "TAP_Hdd_Fwrite");
  if (!fh || !buf) return 0;
  if (fh->lost)
    r->violation(r->current_plugin()->name,
                 r->current_plugin()->name +
                     " called TAP_Hdd_Fwrite through a handle whose TAP_Hdd_Fseek failed");
  if (r->should_fail(FaultKind::Fwrite)) return 0;
  // A full disk takes what still fits and no more, and no file grows past
  // what a 32-bit offset reaches; the caller learns it from the count.
  const int64_t pos = ftello64(fh->f);
  const uint64_t wanted = static_cast<uint64_t>(size) * count;
  uint64_t room = pos < 0 || pos >= kLastOffset ? 0 : static_cast<uint64_t>(kLastOffset - pos);
  if (r->disk_size() != 0) {
    struct stat64 st;
    const uint64_t len = fstat64(fileno(fh->f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t used = r->disk_used(), at = static_cast<uint64_t>(pos < 0 ? 0 : pos);
    // bytes written over existing ones take no new room
    const uint64_t overwritten = at < len ? len - at : 0;
    const uint64_t free = used < r->disk_size() ? r->disk_size() - used : 0;
    room = std::min(room, free + overwritten);
  }
  const size_t n = std::fwrite(buf, 1, static_cast<size_t>(std::min(wanted, room)), fh->f);
  std::fflush(fh->f);
  return size == 0 ? 0 : static_cast<dword>(n / size);
}
dword TAP_Hdd_Fseek(TYPE_File *file, long pos, long where) {
  FileHandle *fh = valid(file, "TAP_Hdd_Fseek");
  if (!fh) return 0;
  // A position beyond a 32-bit signed offset cannot be reached or told: the
  // handle stays where it was.
  const int64_t was = ftello64(fh->f);
  fh->lost = true;
  if (fseeko64(fh->f, pos, static_cast<int>(where)) != 0) return TAP_HDD_SEEK_FAILED;
  const int64_t now = ftello64(fh->f);
  if (now < 0 || now > kLastOffset) {
    fseeko64(fh->f, was, SEEK_SET);
    return TAP_HDD_SEEK_FAILED;
  }
  fh->lost = false;
  return static_cast<dword>(now);
}
void TAP_Hdd_Fclose(TYPE_File *file) {
  FileHandle *fh = valid(file, "TAP_Hdd_Fclose");
  if (!fh) return;
  rx()->current_plugin()->files.erase(fh);
  std::fclose(fh->f);
  delete fh;
}
void *TAP_MemAlloc(dword size) {
  ModelContext *r = rx();
  Plugin *p = r->current_plugin();
  if (r->firmware().memfail > 0) {
    --r->firmware().memfail;
    r->should_fail(FaultKind::MemAlloc);  // counted all the same
    return nullptr;
  }
  if (r->should_fail(FaultKind::MemAlloc) || !p) return nullptr;
  // The receiver's heap is a few tens of megabytes: a request beyond it
  // (a size read from a damaged file) gets null, as on the box, instead of
  // host memory the box never had.
  constexpr dword kFirmwareHeapBytes = 32u << 20;
  if (size > kFirmwareHeapBytes) return nullptr;
  return r->allocate_block(size);
}
void TAP_MemFree(void *block) {
  ModelContext *r = rx();
  if (!block) return;
  Plugin *p = r->current_plugin();
  // A plug-in's TAPCOM request is answered inside its own call of the
  // server's handler, out of the receiver's sight; the answer is still in the
  // block when the client closes the channel and frees it (Magic already 0).
  if (p && r->held_block(block) == sizeof(TapcomBlock)) {
    const auto *b = static_cast<const TapcomBlock *>(block);
    if (b->Magic == 0 && b->CallerID == p->tap_id && b->Status <= TAPCOM_Status_VersionMismatch &&
        b->Reserved == 0) {
      r->publish(
          event::TapcomClosed{p->name, b->ServerID, b->ServiceID, b->Status, b->ReturnValue});
    }
  }
  r->free_block(block, __builtin_return_address(0));
}
void TAP_MemSet(void *buf, byte value, dword size) {
  if (buf) std::memset(buf, value, size);
}
int TAP_SPrint(char *dest, const char *format, ...) {
  if (!dest || !format) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsprintf(dest, format, ap);
  va_end(ap);
  return n;
}
int TAP_Print(const char *format, ...) {
  if (!format) return 0;
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ModelContext *r = rx();
  const std::string_view printed(buf);
  std::string_view text = printed;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  r->publish(event::Console{text, printed});
  return n;
}
dword TAP_StrLen(const char *t) { return t ? static_cast<dword>(std::strlen(t)) : 0; }
int TAP_StrNCaseCmp(const char *a, const char *b, dword n) {
  if (!a || !b) return a == b ? 0 : 1;
  return strncasecmp(a, b, n);
}
int TAP_GetTime(word *mjd, byte *hour, byte *min, byte *sec) {
  int64_t t = rx()->clock_seconds();
  int64_t days, rem;
  split_days(t, &days, &rem);
  if (mjd) *mjd = static_cast<word>(days + 40587);
  if (hour) *hour = static_cast<byte>(rem / 3600);
  if (min) *min = static_cast<byte>(rem / 60 % 60);
  if (sec) *sec = static_cast<byte>(rem % 60);
  return 1;
}
void TAP_ExtractMjd(word mjd, word *year, byte *month, byte *day, byte *weekday) {
  int y, m, d, wd;
  date_from_mjd(mjd, &y, &m, &d, &wd);
  if (year) *year = static_cast<word>(y);
  if (month) *month = static_cast<byte>(m);
  if (day) *day = static_cast<byte>(d);
  if (weekday) *weekday = static_cast<byte>(wd);
}
word TAP_MakeMjd(word year, byte month, byte day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  int32_t m = mjd_from_date(year, month, day);
  return m < 0 || m > 0xFFFF ? 0 : static_cast<word>(m);
}

}  // namespace routine

}  // namespace

void close_files_of(Plugin &p) {
  for (FileHandle *fh : p.files) {
    rx()->violation(p.name, p.name + " left a disk file open");
    std::fclose(fh->f);
    delete fh;
  }
  p.files.clear();
}

void install_tap_routines(void *libtap) {
  // Every routine of TAP_API_LIST, each checked against its declaration: a
  // routine missing or of another type does not compile.
#define ROUTINE(ret, name, args) \
  {#name, reinterpret_cast<void *>(static_cast<ret(*) args>(&routine::name))},
  static const struct {
    const char *name;
    void *fn;
  } table[] = {TAP_API_LIST(ROUTINE)};
#undef ROUTINE
  for (auto &e : table) {
    void **slot = static_cast<void **>(real_dlsym(libtap, e.name));
    if (!slot) throw std::runtime_error(std::string("libtap.so lacks ") + e.name);
    *slot = e.fn;
  }
}

}  // namespace tapsim
