// The firmware's side of the TAP interface: the routines behind libtap's
// pointers, the symbols the plug-ins look up by name, and the C library and
// loader entry points that the plug-ins' own calls reach first.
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
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tap.h"
#include "platform/tapcom.h"
#include "receiver/firmware_symbols.h"
#include "receiver/plugin.h"
#include "receiver/receiver.h"

namespace fs = std::filesystem;


namespace tapsim {

// What a plug-in's TYPE_File pointer really points to. fw_Hdd_Fopen makes it and enters it in the
// plug-in's files; fw_Hdd_Fclose or close_files_of closes the stream and deletes it.
struct FileHandle {
  FILE *f;
  int row;
};

namespace {

Receiver *rx() { return Receiver::current(); }

// Looks past this program's own definitions, such as dlopen and dlclose below, to the C library's.
// dlvsym needs a version, so the known ones are tried newest first: glibc 2.34 moved these
// functions into libc under a new one. If none fits the process ends, for nothing can be loaded
// without them.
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

// The row is what _curTapTask holds at this moment, while the name is the current plug-in's, or
// empty without one. The event is filled from the stored entry.
void record_reset(const char *routine, int slot) {
  Receiver *r = rx();
  if (!r) return;
  Plugin *p = r->current_plugin();
  r->resets_.push_back({routine, slot, r->tick(), _curTapTask, p ? p->name : std::string()});
  const ResetCall &c = r->resets_.back();
  r->publish(event::Reset{c.routine, c.slot, c.row, c.by});
}

// ---- the TAP routines ----

dword fw_GetTick() { return rx()->tick(); }
// Unsigned, so the difference holds across a wrap of the tick: from 0xFFFFFFF0 to 0x10 it is 0x20.
dword fw_DiffTick(dword start, dword now) { return now - start; }
// Takes no host time: only the receiver's tick moves on. The limit counts calls, not ticks, so a
// loop of TAP_Sleep(0) meets it as well, and the 100001st counted call ends the process with
// status 3.
void fw_Sleep(dword ticks) {
  Receiver *r = rx();
  r->set_tick(r->tick() + ticks);
  if (++r->sleeps_in_delivery_ > 100000) {
    std::fprintf(stderr, "tapsim: a plug-in sleeps without end (abort?); giving up\n");
    std::exit(3);
  }
}
// Only marks the plug-in and returns, so the plug-in's code runs on after TAP_Exit.
void fw_Exit() {
  Receiver *r = rx();
  if (Plugin *p = r->current_plugin()) {
    p->exit_requested = true;
    r->publish(event::ExitRequested{p->name});
  }
}
dword fw_GetVersion() { return Defaults::tap_version; }
dword fw_GetSystemId() { return rx()->sysid_; }
void fw_GetState(dword *state, dword *sub) {
  if (state) *state = rx()->state_;
  if (sub) *sub = rx()->substate_;
}
int fw_GetSignalQuality() { return rx()->signal_; }
int fw_Channel_GetCurrent(int *type, int *num) {
  if (type) *type = rx()->channel_type_;
  if (num) *num = rx()->channel_num_;
  return 1;
}
int fw_Channel_GetInfo(int type, int num, void *info) {
  auto &m = rx()->channel_info_;
  auto it = m.find({type, num});
  // An entry can be there without flags, and then the call fails as for an unknown channel.
  if (it == m.end() || !it->second || !info) return 0;
  std::memset(info, 0, TAP_CHANNEL_INFO_SIZE);
  uint16_t flags = *it->second;
  std::memcpy(static_cast<char *>(info) + TAP_CHANNEL_INFO_FLAGS_OFFSET, &flags, 2);
  return 1;
}
int fw_Hdd_GetPlayInfo(void *info) {
  Receiver *r = rx();
  // Only Fail makes the call itself fail; a receiver that plays nothing still answers 1, with a
  // zeroed record.
  if (r->playback_ == Receiver::Playback::Fail || !info) return 0;
  std::memset(info, 0, TAP_PLAYINFO_SIZE);
  static_cast<uint8_t *>(info)[0] = r->playback_ == Receiver::Playback::On ? 2 : 0;
  return 1;
}

// The host path of a name as the current plug-in sees it, relative names taken from its cwd. A
// value also means that there is a current plug-in, which fw_Hdd_Fopen relies on when it uses p
// untested.
std::optional<std::string> host_of(const char *name) {
  Receiver *r = rx();
  Plugin *p = r->current_plugin();
  if (!name || !p) return std::nullopt;
  auto tap = r->resolve(name, p->cwd);
  if (!tap) return std::nullopt;
  return r->disk_dir() + *tap;
}

dword fw_Hdd_ChangeDir(const char *path) {
  Receiver *r = rx();
  // Which value means success is a setting: with chdir_ok_ 1 a failure returns 0, with 0 it
  // returns 1.
  dword fail = r->chdir_ok_ == 0 ? 1 : 0;
  Plugin *p = r->current_plugin();
  if (!path || !p) return fail;
  auto tap = r->resolve(path, p->cwd);
  // The 8 leaves room in cwd_abs for the 7 characters of the mount point and the closing zero; a
  // longer path would be cut short there.
  if (!tap || tap->size() + 8 >= sizeof p->cwd_abs) return fail;
  std::error_code ec;
  if (!fs::is_directory(r->disk_dir() + *tap, ec)) return fail;
  p->set_cwd(*tap);
  return r->chdir_ok_;
}
int fw_Hdd_Exist(const char *name) {
  auto h = host_of(name);
  std::error_code ec;
  return h && fs::exists(*h, ec) && *h != rx()->disk_dir() ? 1 : 0;
}
dword fw_Hdd_Create(const char *name, byte attr) {
  Receiver *r = rx();
  // Asked before the name is looked at, so a call that would be refused anyway still takes a
  // number in the count of calls.
  if (r->should_fail(FaultKind::Create)) return 0;
  auto h = host_of(name);
  if (!h || *h == r->disk_dir()) return 0;
  std::error_code ec;
  if (!fs::is_directory(fs::path(*h).parent_path(), ec)) return 0;
  // create_directory gives false for a folder that is there already; the second test makes that a
  // success.
  if (attr == ATTR_FOLDER) return fs::create_directory(*h, ec) || fs::is_directory(*h, ec);
  if (fs::is_directory(*h, ec)) return 0;
  FILE *f = std::fopen(h->c_str(), "wb");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}
TYPE_File *fw_Hdd_Fopen(const char *name) {
  Receiver *r = rx();
  if (r->should_fail(FaultKind::Fopen)) return nullptr;
  auto h = host_of(name);
  std::error_code ec;
  if (!h || !fs::is_regular_file(*h, ec)) return nullptr;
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
// Looks the pointer up in the current plug-in's open files before it is followed, so one that is
// not among them is reported as a violation and never read. A handle that another plug-in opened
// is refused too.
FileHandle *valid(TYPE_File *file, const char *routine) {
  Receiver *r = rx();
  auto *fh = reinterpret_cast<FileHandle *>(file);
  Plugin *p = r->current_plugin();
  if (!fh || !p || !p->files.count(fh)) {
    r->violation(std::string(routine) + " with a handle that is not an open file" +
                 (p ? " (" + p->name + ")" : std::string()));
    return nullptr;
  }
  return fh;
}
dword fw_Hdd_Flen(TYPE_File *file) {
  FileHandle *fh = valid(file, "TAP_Hdd_Flen");
  if (!fh) return 0;
  struct stat64 st;
  return fstat64(fileno(fh->f), &st) == 0 ? static_cast<dword>(st.st_size) : 0;
}
dword fw_Hdd_Fread(void *buf, dword size, dword count, TYPE_File *file) {
  Receiver *r = rx();
  FileHandle *fh = valid(file, "TAP_Hdd_Fread");
  if (!fh) return 0;
  // Unlike in fw_Hdd_Create, the argument is checked first: a call with a bad handle is not
  // counted.
  if (r->should_fail(FaultKind::Fread)) return 0;
  if (!buf || size == 0) return 0;
  return static_cast<dword>(std::fread(buf, size, count, fh->f));
}
// The furthest byte a 32-bit signed file offset reaches.
constexpr int64_t kLastOffset = 0x7FFFFFFF;

dword fw_Hdd_Fwrite(const void *buf, dword size, dword count, TYPE_File *file) {
  Receiver *r = rx();
  FileHandle *fh = valid(file, "TAP_Hdd_Fwrite");
  if (!fh || !buf) return 0;
  if (r->should_fail(FaultKind::Fwrite)) return 0;
  // A full disk takes what still fits and no more, and no file grows past
  // what a 32-bit offset reaches; the caller learns it from the count.
  const int64_t pos = ftello64(fh->f);
  const uint64_t wanted = static_cast<uint64_t>(size) * count;
  // At position 0x7FFFFFFE two bytes still fit, at 0x7FFFFFFF one, and past it none.
  uint64_t room = pos < 0 || pos > kLastOffset ? 0 : static_cast<uint64_t>(kLastOffset - pos + 1);
  if (r->disk_size_ != 0) {
    struct stat64 st;
    const uint64_t len = fstat64(fileno(fh->f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t used = r->disk_used(), end = static_cast<uint64_t>(pos < 0 ? 0 : pos);
    // bytes written over existing ones take no new room
    const uint64_t overwritten = end < len ? len - end : 0;
    const uint64_t free = used < r->disk_size_ ? r->disk_size_ - used : 0;
    // With a disk of 1000 bytes, 900 used, and a file of 300 written from 200, 100 bytes are free
    // and 100 overwritten, so the room is 200. Five items of 50 then put 200 bytes in the file and
    // the caller is told 4.
    room = std::min(room, free + overwritten);
  }
  const uint64_t bytes = std::min(wanted, room);
  // Written as single bytes, so the last item may go in part; the division below reports only
  // whole ones.
  const size_t n = std::fwrite(buf, 1, static_cast<size_t>(bytes), fh->f);
  std::fflush(fh->f);
  return size == 0 ? 0 : static_cast<dword>(n / size);
}
dword fw_Hdd_Fseek(TYPE_File *file, long pos, long where) {
  FileHandle *fh = valid(file, "TAP_Hdd_Fseek");
  if (!fh) return 0;
  // A position beyond a 32-bit signed offset cannot be reached or told: the
  // handle stays where it was.
  const int64_t was = ftello64(fh->f);
  if (fseeko64(fh->f, pos, static_cast<int>(where)) != 0) return TAP_HDD_SEEK_FAILED;
  // fseeko64 itself can go past the limit without an error, so the position is checked after the
  // move.
  const int64_t now = ftello64(fh->f);
  if (now < 0 || now > kLastOffset) {
    fseeko64(fh->f, was, SEEK_SET);
    return TAP_HDD_SEEK_FAILED;
  }
  return static_cast<dword>(now);
}
void fw_Hdd_Fclose(TYPE_File *file) {
  FileHandle *fh = valid(file, "TAP_Hdd_Fclose");
  if (!fh) return;
  // Taken out of the set first, so a second close of the same handle is caught by valid() and not
  // freed twice.
  rx()->current_plugin()->files.erase(fh);
  std::fclose(fh->f);
  delete fh;
}
void *fw_MemAlloc(dword size) {
  Receiver *r = rx();
  Plugin *p = r->current_plugin();
  if (r->memfail_ > 0) {
    --r->memfail_;
    r->should_fail(FaultKind::MemAlloc);  // counted all the same
    return nullptr;
  }
  if (r->should_fail(FaultKind::MemAlloc) || !p) return nullptr;
  // The receiver's heap is a few tens of megabytes: a request beyond it
  // (a size read from a damaged file) gets null, as on the box, instead of
  // host memory the box never had.
  constexpr dword kFirmwareHeapBytes = 32u << 20;
  if (size > kFirmwareHeapBytes) return nullptr;
  // A request for 0 bytes gets a block of its own too, recorded with size 0, so null still means
  // failure only.
  void *b = std::malloc(size ? size : 1);
  if (b) p->blocks[b] = size;
  return b;
}
void fw_MemFree(void *block) {
  Receiver *r = rx();
  if (!block) return;
  Plugin *p = r->current_plugin();
  auto held = p ? p->blocks.find(block) : decltype(p->blocks)::iterator();
  if (!p || held == p->blocks.end()) {
    r->violation("TAP_MemFree of a block that the current plug-in does not hold");
    return;
  }
  // A plug-in's TAPCOM request is answered inside its own call of the
  // server's handler, out of the receiver's sight; the answer is still in the
  // block when the client closes the channel and frees it (Magic already 0).
  if (held->second == sizeof(TapcomBlock)) {
    const auto *b = static_cast<const TapcomBlock *>(block);
    // Equal size alone does not make it a request: the fields must fit as well. They are read
    // before the block is freed below.
    if (b->Magic == 0 && b->CallerID == p->tap_id && b->Status <= TAPCOM_Status_VersionMismatch &&
        b->Reserved == 0) {
      r->publish(event::TapcomClosed{p->name, b->ServerID, b->ServiceID, b->Status, b->ReturnValue});
    }
  }
  p->blocks.erase(held);
  std::free(block);
}
void fw_MemSet(void *buf, byte value, dword size) {
  if (buf) std::memset(buf, value, size);
}
int fw_SPrint(char *dest, const char *format, ...) {
  if (!dest || !format) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsprintf(dest, format, ap);
  va_end(ap);
  return n;
}
int fw_Print(const char *format, ...) {
  if (!format) return 0;
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 4095 characters, though n, which the plug-in gets back, counts the
  // whole.
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Receiver *r = rx();
  std::string text(buf);
  r->console_.push_back({r->tick(), text});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  r->publish(event::Console{text});
  return n;
}
dword fw_StrLen(const char *t) { return t ? static_cast<dword>(std::strlen(t)) : 0; }
int fw_StrNCaseCmp(const char *a, const char *b, dword n) {
  if (!a || !b) return a == b ? 0 : 1;
  return strncasecmp(a, b, n);
}
int fw_GetTime(word *mjd, byte *hour, byte *min, byte *sec) {
  int64_t t = rx()->clock_seconds();
  // Rounds down for times before 1970 too: t = -1 gives day -1 and rem 86399, so 23:59:59 of the
  // day before. 40587 is the modified Julian day of 1970-01-01; t = 90000 gives day 40588 at
  // 01:00:00.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t rem = t - days * 86400;
  if (mjd) *mjd = static_cast<word>(days + 40587);
  if (hour) *hour = static_cast<byte>(rem / 3600);
  if (min) *min = static_cast<byte>(rem / 60 % 60);
  if (sec) *sec = static_cast<byte>(rem % 60);
  return 1;
}
void fw_ExtractMjd(word mjd, word *year, byte *month, byte *day, byte *weekday) {
  int y, m, d, wd;
  date_from_mjd(mjd, &y, &m, &d, &wd);
  if (year) *year = static_cast<word>(y);
  if (month) *month = static_cast<byte>(m);
  if (day) *day = static_cast<byte>(d);
  if (weekday) *weekday = static_cast<byte>(wd);
}
word fw_MakeMjd(word year, byte month, byte day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  int32_t m = mjd_from_date(year, month, day);
  // 0 also stands for a day that 16 bits cannot hold; the last one they can is 65535, 2038-04-22.
  return m < 0 || m > 0xFFFF ? 0 : static_cast<word>(m);
}

}  // namespace

// Does not go through fw_Hdd_Fclose, which works on the current plug-in and would erase from the
// set that this loop walks.
void close_files_of(Plugin &p) {
  for (FileHandle *fh : p.files) {
    rx()->violation(p.name + " left a disk file open");
    std::fclose(fh->f);
    delete fh;
  }
  p.files.clear();
}

void Receiver::install_firmware_routines() {
#define ROUTINE(ret, name, args) {#name, reinterpret_cast<void *>(&fw_##name)},
  struct {
    const char *name;
    void *fn;
  } table[] = {
      {"TAP_GetTick", reinterpret_cast<void *>(&fw_GetTick)},
      {"TAP_DiffTick", reinterpret_cast<void *>(&fw_DiffTick)},
      {"TAP_Sleep", reinterpret_cast<void *>(&fw_Sleep)},
      {"TAP_Exit", reinterpret_cast<void *>(&fw_Exit)},
      {"TAP_GetVersion", reinterpret_cast<void *>(&fw_GetVersion)},
      {"TAP_GetSystemId", reinterpret_cast<void *>(&fw_GetSystemId)},
      {"TAP_GetState", reinterpret_cast<void *>(&fw_GetState)},
      {"TAP_GetSignalQuality", reinterpret_cast<void *>(&fw_GetSignalQuality)},
      {"TAP_Channel_GetCurrent", reinterpret_cast<void *>(&fw_Channel_GetCurrent)},
      {"TAP_Channel_GetInfo", reinterpret_cast<void *>(&fw_Channel_GetInfo)},
      {"TAP_Hdd_GetPlayInfo", reinterpret_cast<void *>(&fw_Hdd_GetPlayInfo)},
      {"TAP_Hdd_ChangeDir", reinterpret_cast<void *>(&fw_Hdd_ChangeDir)},
      {"TAP_Hdd_Exist", reinterpret_cast<void *>(&fw_Hdd_Exist)},
      {"TAP_Hdd_Create", reinterpret_cast<void *>(&fw_Hdd_Create)},
      {"TAP_Hdd_Fopen", reinterpret_cast<void *>(&fw_Hdd_Fopen)},
      {"TAP_Hdd_Flen", reinterpret_cast<void *>(&fw_Hdd_Flen)},
      {"TAP_Hdd_Fread", reinterpret_cast<void *>(&fw_Hdd_Fread)},
      {"TAP_Hdd_Fwrite", reinterpret_cast<void *>(&fw_Hdd_Fwrite)},
      {"TAP_Hdd_Fseek", reinterpret_cast<void *>(&fw_Hdd_Fseek)},
      {"TAP_Hdd_Fclose", reinterpret_cast<void *>(&fw_Hdd_Fclose)},
      {"TAP_MemAlloc", reinterpret_cast<void *>(&fw_MemAlloc)},
      {"TAP_MemFree", reinterpret_cast<void *>(&fw_MemFree)},
      {"TAP_MemSet", reinterpret_cast<void *>(&fw_MemSet)},
      {"TAP_SPrint", reinterpret_cast<void *>(&fw_SPrint)},
      {"TAP_Print", reinterpret_cast<void *>(&fw_Print)},
      {"TAP_StrLen", reinterpret_cast<void *>(&fw_StrLen)},
      {"TAP_StrNCaseCmp", reinterpret_cast<void *>(&fw_StrNCaseCmp)},
      {"TAP_GetTime", reinterpret_cast<void *>(&fw_GetTime)},
      {"TAP_ExtractMjd", reinterpret_cast<void *>(&fw_ExtractMjd)},
      {"TAP_MakeMjd", reinterpret_cast<void *>(&fw_MakeMjd)},
  };
#undef ROUTINE
  // libtap.so exports each routine as a pointer variable; the lookup gives the variable's address,
  // and the routine is stored there. A new routine needs its line in the table, or its pointer
  // stays as libtap has it.
  for (auto &e : table) {
    void **slot = static_cast<void **>(real_dlsym(libtap_, e.name));
    if (!slot) {
      std::fprintf(stderr, "tapsim: libtap.so lacks %s\n", e.name);
      std::exit(2);
    }
    *slot = e.fn;
  }
}

// The way to the host's loader for the receiver's own code, past the dlopen defined below; the
// lookup is made once, at the first call.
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

using tapsim::Receiver;

// ---- what the plug-ins find by name ----

namespace tapsim {
uint32_t *fw_tapTask;
uint32_t *fw_curTapTask;
uint32_t *fw_svcStatus;
int8_t *fw_currentSelectedCam;

namespace {
// One library for each symbol, so publish_firmware_symbols can hold back a single one.
const char *const kFirmwareSymbols[] = {"_tapTask", "_svcStatus", "_curTapTask",
                                        "_currentSelectedCam", "Cam_ForcedReset", "Cam_Init"};
// One entry for each successful dlopen, so a published library stands here twice; both must be
// closed before it can leave the process.
std::vector<void *> g_fw_handles;

std::string fw_lib(const std::string &bin_dir, const char *sym) {
  return bin_dir + "/libfw" + sym + ".so";
}
}  // namespace

void load_firmware_symbols(const std::string &bin_dir) {
  for (const char *sym : kFirmwareSymbols) {
    std::string p = fw_lib(bin_dir, sym);
    // RTLD_LOCAL keeps the symbol out of the plug-ins' lookup by name until
    // publish_firmware_symbols.
    void *h = real_dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "tapsim: cannot load %s: %s\n", p.c_str(), dlerror());
      std::exit(2);
    }
    g_fw_handles.push_back(h);
    void *a = real_dlsym(h, sym);
    if (std::strcmp(sym, "_tapTask") == 0) fw_tapTask = static_cast<uint32_t *>(a);
    if (std::strcmp(sym, "_curTapTask") == 0) fw_curTapTask = static_cast<uint32_t *>(a);
    if (std::strcmp(sym, "_svcStatus") == 0) fw_svcStatus = static_cast<uint32_t *>(a);
    if (std::strcmp(sym, "_currentSelectedCam") == 0) fw_currentSelectedCam = static_cast<int8_t *>(a);
  }
}

void publish_firmware_symbols(const std::string &bin_dir, const std::set<std::string> &hidden) {
  for (const char *sym : kFirmwareSymbols) {
    if (hidden.count(sym)) continue;
    std::string p = fw_lib(bin_dir, sym);
    // RTLD_NOLOAD loads nothing: it reopens the library already in memory, and RTLD_GLOBAL raises
    // it to the scope where plug-ins look.
    if (void *h = real_dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) g_fw_handles.push_back(h);
  }
}

// Unloaded for good, so that the next receiver in this process starts with
// none of them in the plug-ins' view.
void unload_firmware_symbols() {
  for (void *h : g_fw_handles) real_dlclose(h);
  g_fw_handles.clear();
  fw_tapTask = fw_curTapTask = fw_svcStatus = nullptr;
  fw_currentSelectedCam = nullptr;
}
}  // namespace tapsim

extern "C" __attribute__((visibility("default"))) void tapsim_cam_reset(const char *routine, int slot) {
  tapsim::record_reset(routine, slot);
}

// The plug-ins reach the loader through these: the receiver can make the
// firmware image unavailable and counts the firmware handles each plug-in holds.
extern "C" __attribute__((visibility("default"))) void *dlopen(const char *file, int mode) __THROW {
  Receiver *r = Receiver::current();
  // A null file asks for the running program, which to a plug-in is the firmware image. Named
  // files and the receiver's own calls pass unchanged.
  if (!r || !r->in_plugin_code() || file) return tapsim::real_dlopen(file, mode);
  // Opening a path that is not there gives the plug-in null, with a real loader error for dlerror.
  if (r->firmware_unavailable_) return tapsim::real_dlopen("/nonexistent/firmware-image", mode);
  void *h = tapsim::real_dlopen(nullptr, mode);
  if (h) {
    // The loader may hand out the same handle each time, so the set only tells which handles are
    // the firmware's; the count in the plug-in tells how many it holds.
    r->firmware_handle_set_.insert(h);
    if (tapsim::Plugin *p = r->current_plugin()) ++p->firmware_handles;
  }
  return h;
}

extern "C" __attribute__((visibility("default"))) int dlclose(void *handle) __THROW {
  Receiver *r = Receiver::current();
  if (r && r->in_plugin_code() && r->firmware_handle_set_.count(handle)) {
    tapsim::Plugin *p = r->current_plugin();
    if (p) {
      // The extra close is not passed on: it would give back a reference that another holder still
      // counts on.
      if (p->firmware_handles <= 0) {
        r->violation(p->name + " closed a firmware handle that it does not hold");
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
    // The bound stops the number long before an int overflows: the largest it lets through is
    // 1000009.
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
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  Receiver *r = Receiver::current();
  // glibc declares path non-null, so a plain test would be dropped; a plug-in
  // may pass null all the same
  const char *given = path;
  asm("" : "+r"(given));
  // The receiver's own opens go straight to the kernel; only plug-in code is held to the simulated
  // file system. A null path goes there too, and the kernel answers it with EFAULT.
  if (!r || !r->in_plugin_code() || !given) return sys_open(path, flags, mode);
  ++r->syscalls_;
  int pts = pts_number(path);
  // The character after the mount point must end the path or be a slash, so a longer name that
  // only starts the same is not taken for the disk.
  bool disk = std::strncmp(path, TAP_MOUNT_POINT, 7) == 0 && (path[7] == 0 || path[7] == '/');
  if (r->should_fail(tapsim::FaultKind::Open)) {
    errno = EIO;
    return -1;
  }
  tapsim::Plugin *p = r->current_plugin();
  int fd = -1;
  if (pts >= 0 && r->pts_.count(pts)) {
    auto &file = r->pts_files_[pts];
    // A terminal is a plain file in the work folder, named at its first open. It is opened for
    // appending whatever flags the plug-in gave, so earlier output stays.
    if (file.empty()) file = r->work_dir() + "/pts-" + std::to_string(pts);
    fd = sys_open(file.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) r->pts_fds_[fd] = pts;
  } else if (disk) {
    auto h = r->host_path(path + 7);
    if (!h) {
      errno = EACCES;
      return -1;
    }
    // O_CREAT is dropped: a plug-in cannot make a file on the disk this way, and opening a missing
    // one fails.
    fd = sys_open(h->c_str(), flags & ~(O_CREAT), 0);
  } else {
    errno = ENOENT;  // the receiver's file system has nothing else for a plug-in
    return -1;
  }
  // From here on read, write, lseek and close know the descriptor as a plug-in's by this entry
  // alone, whoever calls them.
  if (fd >= 0 && p) r->plugin_fds_[fd] = p->row;
  return fd;
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  Receiver *r = Receiver::current();
  if (r) {
    auto it = r->plugin_fds_.find(fd);
    if (it != r->plugin_fds_.end()) {
      ++r->syscalls_;
      // Forgotten before the kernel closes it, because the number may be given out again at once.
      r->plugin_fds_.erase(it);
      r->pts_fds_.erase(fd);
    }
  }
  return tapsim::real_close(fd);
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t n) {
  Receiver *r = Receiver::current();
  const bool plugin_fd = r && r->plugin_fds_.count(fd);
  if (plugin_fd && r->should_fail(tapsim::FaultKind::Read)) {
    ++r->syscalls_;
    errno = EIO;
    return -1;
  }
  ssize_t got = syscall(SYS_read, fd, buf, n);
  if (plugin_fd) {
    ++r->syscalls_;
    if (got > 0) r->bytes_read_ += static_cast<uint64_t>(got);
  }
  return got;
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t n) {
  Receiver *r = Receiver::current();
  if (r && r->plugin_fds_.count(fd)) {
    ++r->syscalls_;
    if (r->should_fail(tapsim::FaultKind::Write)) {
      errno = EIO;
      return -1;
    }
    auto it = r->pts_fds_.find(fd);
    // Published before the write and with all n bytes asked for, whatever the kernel then takes;
    // the text is only a view of the plug-in's buffer.
    if (it != r->pts_fds_.end() && buf && r->watched()) {
      tapsim::Plugin *p = r->current_plugin();
      r->publish(tapsim::event::PtsWrite{p ? std::string_view(p->name) : std::string_view(), it->second,
                                 std::string_view(static_cast<const char *>(buf), n)});
    }
  }
  return syscall(SYS_write, fd, buf, n);
}

extern "C" __attribute__((visibility("default"))) off_t lseek(int fd, off_t off, int whence) {
  Receiver *r = Receiver::current();
  if (r && r->plugin_fds_.count(fd)) {
    ++r->syscalls_;
    if (r->should_fail(tapsim::FaultKind::Lseek)) {
      errno = EIO;
      return -1;
    }
  }
#ifdef SYS__llseek
  if (sizeof(off_t) == 4) {
    // the 32-bit C library goes through _llseek; so do we, for the plain form
    long long result = 0;
    // Sign-extended first, so a negative offset keeps its sign over both halves: -1 gives
    // 0xFFFFFFFF high and low.
    unsigned long hi = static_cast<unsigned long>(static_cast<long long>(off) >> 32);
    if (syscall(SYS__llseek, fd, hi, static_cast<unsigned long>(off), &result, whence) < 0) return -1;
    return static_cast<off_t>(result);
  }
#endif
  return static_cast<off_t>(syscall(SYS_lseek, fd, off, whence));
}
