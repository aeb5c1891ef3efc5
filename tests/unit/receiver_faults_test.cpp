// The receiver's fault plans and its disk, seen through the routines a
// plug-in calls: a transient fault fails one call, a persistent one every
// call from it on; a full disk takes what fits; a seek past a 32-bit offset
// fails and leaves the handle where it was.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/tap.h"
#include "probe_fixture.h"

namespace {

using probe::ProbeTest;
using tapsim::FaultKind;
using tapsim::FaultMode;

class ReceiverFaultsTest : public ProbeTest {
 protected:
  // A test that provokes a violation checks it itself.
  bool violation_expected = false;
  void TearDown() override {
    if (!violation_expected) ProbeTest::TearDown();
  }
  template <class T>
  T fn(const char *name) {
    return *sym<T>(name);
  }
  // Opens the file, first creating it (empty) when it is not there.
  TYPE_File *open_file(const char *name) {
    TYPE_File *f = nullptr;
    rx().as_plugin(row, [&] {
      if (!fn<int (*)(const char *)>("TAP_Hdd_Exist")(name))
        fn<dword (*)(const char *, byte)>("TAP_Hdd_Create")(name, ATTR_NORMAL);
      f = fn<TYPE_File *(*)(const char *)>("TAP_Hdd_Fopen")(name);
    });
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  dword write(TYPE_File *f, const std::string &bytes, dword size = 1) {
    dword n = 0;
    rx().as_plugin(row, [&] {
      n = fn<dword (*)(const void *, dword, dword, TYPE_File *)>("TAP_Hdd_Fwrite")(
          bytes.data(), size, static_cast<dword>(bytes.size()) / size, f);
    });
    return n;
  }
  dword seek(TYPE_File *f, long pos, long where) {
    dword p = 0;
    rx().as_plugin(
        row, [&] { p = fn<dword (*)(TYPE_File *, long, long)>("TAP_Hdd_Fseek")(f, pos, where); });
    return p;
  }
  void close(TYPE_File *f) {
    rx().as_plugin(row, [&] { fn<void (*)(TYPE_File *)>("TAP_Hdd_Fclose")(f); });
  }
};

TEST_F(ReceiverFaultsTest, OnceFailsOneCallFromFailsEveryLaterOne) {
  auto alloc = fn<void *(*)(dword)>("TAP_MemAlloc");
  auto release = fn<void (*)(void *)>("TAP_MemFree");
  struct Case {
    FaultMode mode;
    uint64_t nth;
    const char *failed;  // of six calls: x failed, . granted
  } cases[] = {{FaultMode::Once, 3, "..x..."},
               {FaultMode::From, 3, "..xxxx"},
               {FaultMode::Once, 1, "x....."},
               {FaultMode::From, 6, ".....x"},
               {FaultMode::From, 7, "......"}};
  for (const Case &c : cases) {
    rx().fail_call(FaultKind::MemAlloc, rx().fault_calls(FaultKind::MemAlloc) + c.nth, c.mode);
    std::string got;
    for (int i = 0; i < 6; ++i) {
      void *b = nullptr;
      rx().as_plugin(row, [&] { b = alloc(16); });
      got += b ? '.' : 'x';
      if (b) rx().as_plugin(row, [&] { release(b); });
    }
    EXPECT_EQ(got, c.failed) << tapsim::fault_mode_name(c.mode) << " from call " << c.nth;
    rx().fail_call(FaultKind::MemAlloc, 0);
  }
}

// Every kind of fault is injected: a plan for the next call of a kind fails
// that call, seen through the routine the plug-in called, counts as one
// fault injected, and the calls before and after it work.
TEST_F(ReceiverFaultsTest, EveryFaultKindIsInjected) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/f.txt", "abc"));
  const char *path = "/mnt/hd/ProgramFiles/f.txt";
  char buf[4] = {};
  int created = 0;
  auto with_file = [&](auto use) {
    TYPE_File *f = fn<TYPE_File *(*)(const char *)>("TAP_Hdd_Fopen")("f.txt");
    bool ok = f && use(f);
    if (f) fn<void (*)(TYPE_File *)>("TAP_Hdd_Fclose")(f);
    return ok;
  };
  long said = 0;  // by the last C library call
  auto with_fd = [&](int flags, auto use) {
    int fd = ::open(path, flags);
    said = fd;
    bool ok = fd >= 0 && use(fd);
    if (fd >= 0) ::close(fd);
    return ok;
  };
  struct Case {
    FaultKind kind;
    std::function<bool()> call;  // in the probe's row: whether the call worked
    bool c_library = false;  // then a failed call says -1 and EIO, as a disk fault does
  } cases[] = {
      {FaultKind::MemAlloc,
       [&] {
         void *b = fn<void *(*)(dword)>("TAP_MemAlloc")(16);
         if (b) fn<void (*)(void *)>("TAP_MemFree")(b);
         return b != nullptr;
       }},
      {FaultKind::Fopen, [&] { return with_file([](TYPE_File *) { return true; }); }},
      {FaultKind::Fread,
       [&] {
         return with_file([&](TYPE_File *f) {
           return fn<dword (*)(void *, dword, dword, TYPE_File *)>("TAP_Hdd_Fread")(buf, 3, 1, f) ==
                  1;
         });
       }},
      {FaultKind::Fwrite,
       [&] {
         return with_file([&](TYPE_File *f) {
           return fn<dword (*)(const void *, dword, dword, TYPE_File *)>("TAP_Hdd_Fwrite")(
                      "abc", 3, 1, f) == 1;
         });
       }},
      {FaultKind::Create,
       [&] {
         std::string name = "new" + std::to_string(created++) + ".txt";
         return fn<dword (*)(const char *, byte)>("TAP_Hdd_Create")(name.c_str(), ATTR_NORMAL) != 0;
       }},
      {FaultKind::Open, [&] { return with_fd(O_RDONLY, [](int) { return true; }); }, true},
      {FaultKind::Read,
       [&] { return with_fd(O_RDONLY, [&](int fd) { return (said = ::read(fd, buf, 3)) == 3; }); },
       true},
      {FaultKind::Lseek,
       [&] {
         return with_fd(O_RDONLY, [&](int fd) { return (said = ::lseek(fd, 1, SEEK_SET)) == 1; });
       },
       true},
      {FaultKind::Write,
       [&] { return with_fd(O_RDWR, [&](int fd) { return (said = ::write(fd, "a", 1)) == 1; }); },
       true},
      {FaultKind::Symbol,
       [&] {
         void *fw = dlopen(nullptr, RTLD_NOW);
         bool found = fw && dlsym(fw, "Cam_ForcedReset") != nullptr;
         if (fw) dlclose(fw);
         return found;
       }},
  };
  static_assert(sizeof cases / sizeof cases[0] == static_cast<size_t>(FaultKind::Count));
  for (const Case &c : cases) {
    SCOPED_TRACE(tapsim::fault_kind_name(c.kind));
    std::string got;
    for (int i = 0; i < 3; ++i) {
      if (i == 1) rx().fail_call(c.kind, rx().fault_calls(c.kind) + 1);
      const uint64_t injected = rx().faults_injected();
      bool worked = false;
      int error = 0;
      rx().as_plugin(row, [&] {
        errno = 0;
        worked = c.call();
        error = errno;
      });
      got += worked ? '.' : 'x';
      EXPECT_EQ(rx().faults_injected(), injected + (worked ? 0 : 1));
      if (c.c_library && !worked) {
        EXPECT_EQ(said, -1);
        EXPECT_EQ(error, EIO);
      }
    }
    EXPECT_EQ(got, ".x.");
    rx().fail_call(c.kind, 0);
  }
  EXPECT_EQ(rx().open_descriptors(), 0);
}

TEST_F(ReceiverFaultsTest, AFullDiskTakesWhatFitsThenNothing) {
  TYPE_File *f = open_file("full.log");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(write(f, "0123456789"), 10u);
  rx().set_disk_size(rx().disk_used() + 6);
  EXPECT_EQ(write(f, "abcd", 2), 2u);  // both items fit
  EXPECT_EQ(write(f, "efgh", 4), 0u);  // a part of the item, not all of it
  EXPECT_EQ(write(f, "ijkl"), 0u);  // nothing is left
  EXPECT_EQ(seek(f, 0, SEEK_SET), 0u);  // bytes over existing ones take no room
  EXPECT_EQ(write(f, "ABCDEFGHIJ"), 10u);
  close(f);
  EXPECT_EQ(rx().read_file("/ProgramFiles/full.log"), "ABCDEFGHIJabcdef");
  EXPECT_TRUE(rx().violations().empty());
}

// What a full disk counts is the content of its files: not its folders, not
// a link, and a sparse file at its length. A sparse file is one its owner
// may read and write, as a file a plug-in creates is.
TEST_F(ReceiverFaultsTest, TheDiskCountsFileContentAlone) {
  const auto tap = rx().file_size("/ProgramFiles/TapProbe.tap");
  ASSERT_TRUE(tap);
  EXPECT_EQ(rx().disk_used(), *tap) << "a fresh disk holds the plug-in file alone";
  ASSERT_TRUE(rx().make_dir("/a/b"));
  ASSERT_TRUE(rx().write_file("/a/five", "12345"));
  std::filesystem::create_symlink("five", *rx().host_path("/a/link"));
  const mode_t mask = umask(0);  // the mode as the receiver asks for it
  const bool extended = rx().extend_file("/a/sparse", 1000);
  umask(mask);
  ASSERT_TRUE(extended);
  EXPECT_EQ(rx().disk_used(), *tap + 5 + 1000);
  struct stat st;
  ASSERT_EQ(stat(rx().host_path("/a/sparse")->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A handle that is no open file of the plug-in gets nothing from any file
// routine, each call reported; a read into no buffer, or of items of no
// size, reads nothing.
TEST_F(ReceiverFaultsTest, AHandleThatIsNoOpenFileGetsNothing) {
  violation_expected = true;
  int not_a_file = 0;
  auto *bad = reinterpret_cast<TYPE_File *>(&not_a_file);
  char buf[4] = {};
  dword len = 9, got = 9, put = 9, at = 9, into_nothing = 9;
  rx().as_plugin(row, [&] {
    len = fn<dword (*)(TYPE_File *)>("TAP_Hdd_Flen")(bad);
    got = fn<dword (*)(void *, dword, dword, TYPE_File *)>("TAP_Hdd_Fread")(buf, 1, 3, bad);
    put =
        fn<dword (*)(const void *, dword, dword, TYPE_File *)>("TAP_Hdd_Fwrite")("abc", 1, 3, bad);
    at = fn<dword (*)(TYPE_File *, long, long)>("TAP_Hdd_Fseek")(bad, 0, SEEK_SET);
    fn<void (*)(TYPE_File *)>("TAP_Hdd_Fclose")(bad);
  });
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(not_a_file, 0);
  std::vector<std::string> said;
  for (const auto &v : rx().violations()) said.push_back(v.text);
  const std::vector<std::string> want = {
      "TapProbe called TAP_Hdd_Flen with a handle that is not an open file",
      "TapProbe called TAP_Hdd_Fread with a handle that is not an open file",
      "TapProbe called TAP_Hdd_Fwrite with a handle that is not an open file",
      "TapProbe called TAP_Hdd_Fseek with a handle that is not an open file",
      "TapProbe called TAP_Hdd_Fclose with a handle that is not an open file"};
  EXPECT_EQ(said, want);
  rx().clear_records();
  ASSERT_TRUE(rx().write_file("/ProgramFiles/f.txt", "abc"));
  TYPE_File *f = open_file("f.txt");
  auto fread = fn<dword (*)(void *, dword, dword, TYPE_File *)>("TAP_Hdd_Fread");
  dword of_nothing = 9, bytes = 0;
  rx().as_plugin(row, [&] {
    into_nothing = fread(nullptr, 1, 3, f);
    of_nothing = fread(buf, 0, 3, f);
    bytes = fread(buf, 1, 3, f);
  });
  close(f);
  EXPECT_EQ(into_nothing, 0u);
  EXPECT_EQ(of_nothing, 0u);
  EXPECT_EQ(bytes, 3u);
  EXPECT_TRUE(rx().violations().empty());
}

// Each C library file call of a plug-in counts as one system call, one that
// a fault fails as well, and only the bytes it read count as read; the
// receiver's own calls count nothing.
TEST_F(ReceiverFaultsTest, APluginsFileCallsCountOnceEach) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/f.txt", "abc"));
  const uint64_t calls = rx().plugin_syscalls(), bytes = rx().plugin_bytes_read();
  auto counted = [&] { return rx().plugin_syscalls() - calls; };
  char buf[4] = {};
  int fd = -1;
  auto in_plugin = [&](auto call) { rx().as_plugin(row, [&] { call(); }); };
  in_plugin([&] { fd = ::open("/mnt/hd/ProgramFiles/f.txt", O_RDWR); });
  ASSERT_GE(fd, 0);
  in_plugin([&] { EXPECT_EQ(::read(fd, buf, 1), 1); });
  in_plugin([&] { EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0); });
  in_plugin([&] { EXPECT_EQ(::write(fd, "x", 1), 1); });
  EXPECT_EQ(counted(), 4u);
  EXPECT_EQ(rx().plugin_bytes_read() - bytes, 1u);
  for (FaultKind kind : {FaultKind::Read, FaultKind::Lseek, FaultKind::Write})
    rx().fail_call(kind, rx().fault_calls(kind) + 1);
  in_plugin([&] {
    EXPECT_EQ(::read(fd, buf, 1), -1);
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(::write(fd, "x", 1), -1);
    ::close(fd);
  });
  EXPECT_EQ(counted(), 8u);
  EXPECT_EQ(rx().plugin_bytes_read() - bytes, 1u);
  const int own = ::open(rx().host_path("/ProgramFiles/f.txt")->c_str(), O_RDONLY);
  EXPECT_EQ(::read(own, buf, 3), 3);
  ::close(own);
  EXPECT_EQ(counted(), 8u);
}

// A plug-in's own lseek that would land past what its offset holds (the
// file grew past 2 GiB while it was open) fails with EOVERFLOW, as the C
// library's does, and the handle stays usable below it.
TEST_F(ReceiverFaultsTest, ALseekPastAPlainOffsetSaysOverflow) {
  static_assert(sizeof(off_t) == 4, "the receiver's builds have a 32-bit off_t");
  ASSERT_TRUE(rx().write_file("/ProgramFiles/grows.bin", "abc"));
  int fd = -1;
  rx().as_plugin(row, [&] { fd = ::open("/mnt/hd/ProgramFiles/grows.bin", O_RDONLY); });
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(rx().extend_file("/ProgramFiles/grows.bin", 0x80000010u));
  off_t end = 0, below = 0, back = 0;
  int error = 0;
  rx().as_plugin(row, [&] {
    end = ::lseek(fd, 0, SEEK_END);
    error = errno;
    below = ::lseek(fd, 0x7FFFFFF0, SEEK_SET);
    back = ::lseek(fd, -16, SEEK_CUR);
    ::close(fd);
  });
  EXPECT_EQ(end, -1);
  EXPECT_EQ(error, EOVERFLOW);
  EXPECT_EQ(below, 0x7FFFFFF0);
  EXPECT_EQ(back, 0x7FFFFFE0);
  rx().remove_path("/ProgramFiles/grows.bin");
}

TEST_F(ReceiverFaultsTest, ASeekPastA32BitOffsetFailsAndLeavesTheHandle) {
  struct Case {
    uint32_t length;
    dword end;  // what the seek to the end answers
    dword written;  // of a 4-byte write after it
  } cases[] = {{0x7FFFFFFBu, 0x7FFFFFFBu, 4},
               {0x7FFFFFFDu, 0x7FFFFFFDu, 2},
               {0x7FFFFFFFu, 0x7FFFFFFFu, 0},
               {0x80000000u, TAP_HDD_SEEK_FAILED, 0},
               {0xFFFFFFF0u, TAP_HDD_SEEK_FAILED, 0}};
  for (const Case &c : cases) {
    ASSERT_TRUE(rx().extend_file("/ProgramFiles/big.log", c.length));
    TYPE_File *f = open_file("big.log");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seek(f, 5, SEEK_SET), 5u);
    EXPECT_EQ(seek(f, 0, SEEK_END), c.end) << c.length;
    if (c.end == TAP_HDD_SEEK_FAILED) {
      EXPECT_EQ(seek(f, 0, SEEK_CUR), 5u) << "the handle moved on a failed seek";
    } else {
      EXPECT_EQ(write(f, "wxyz"), c.written) << c.length;
    }
    close(f);
    EXPECT_EQ(rx().file_size("/ProgramFiles/big.log"),
              uint64_t{c.length} + (c.end == TAP_HDD_SEEK_FAILED ? 0 : c.written));
    rx().remove_path("/ProgramFiles/big.log");
  }
  EXPECT_TRUE(rx().violations().empty());
}

TEST_F(ReceiverFaultsTest, AWriteThroughAHandleWhoseSeekFailedIsReported) {
  ASSERT_TRUE(rx().extend_file("/ProgramFiles/big.log", 0x80000000u));
  TYPE_File *f = open_file("big.log");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(seek(f, 0, SEEK_END), TAP_HDD_SEEK_FAILED);
  write(f, "x");
  close(f);
  violation_expected = true;
  ASSERT_EQ(rx().violations().size(), 1u);
  EXPECT_NE(rx().violations()[0].text.find("TAP_Hdd_Fseek failed"), std::string::npos);
}

}  // namespace
