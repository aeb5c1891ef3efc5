// The receiver's own checks and its ways out: a load that the disk or the
// host's loader refuses leaves everything as it was; what a plug-in still
// holds when it ends, or lets go of without holding, is reported and undone;
// a receiver that cannot start, and a fault that is not a plug-in's, end the
// process as they would without the receiver's guard.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "core/plugin_guard.h"
#include "core/task_table.h"
#include "core/temp_dirs.h"
#include "platform/tap.h"
#include "platform/tapcom.h"
#include "probe_fixture.h"
#include "receiver/firmware/model.h"

namespace fs = std::filesystem;

namespace tapsim {
ModelContext *context();  // the firmware model's, while a receiver lives
}

namespace {

using probe::ProbeTest;

// Runs `body` in a forked child that ends the process itself (exit() to run
// the exit handlers, _exit() to spare them): the child's exit status, or -1
// if it did not exit.
int status_of_child(const std::function<void()> &body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = -1;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LoadAndEndTest : public ProbeTest {
 protected:
  // The violations so far, let go of: each test checks its own.
  std::vector<std::string> violations() {
    std::vector<std::string> texts;
    for (const auto &v : rx().violations()) texts.push_back(v.text);
    rx().clear_records();
    return texts;
  }
  // The line of the process's memory map that maps `file`, or "" if none.
  static std::string mapping_of(const std::string &file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(file) != std::string::npos) return line;
    return "";
  }
  // The descriptor a plug-in's own open() gives in its row.
  int open_in(int in_row, const char *path) {
    int fd = -1;
    rx().as_plugin(in_row, [&] { fd = ::open(path, O_RDWR); });
    return fd;
  }
};

using ReceiverTest = LoadAndEndTest;

TEST_F(LoadAndEndTest, ALoadThatTheHostOrTheDiskRefusesLeavesEverythingAsItWas) {
  struct Case {
    const char *name;  // of the file, NAME.tap in the work folder
    std::string bytes;
    bool disk_folder;  // the disk holds a folder by the copy's name, older than the file
    std::string reason;  // what follows "cannot load FILE: " (or "cannot copy FILE" with a folder)
  };
  const Case cases[] = {
      // the host's reason names the disk's copy: it is told without that path
      {"Unresolved", probe::probe_with_dynamic_name("TAP_MakeMjd", "TAP_MakeMjX"), false,
       "undefined symbol: TAP_MakeMjX"},
      {"Unlinked", probe::probe_with_dynamic_name("libc.so.0", "libc.so.9"), false,
       "libc.so.9: cannot open shared object file: No such file or directory"},
      {"Blocked", probe::probe_file(), true, ""},
      {"NoInit", probe::probe_with_dynamic_name("__TAP_Init_", "__TAP_Xnit_"), false,
       "no __TAP_Init_ in it, so not a TAP plug-in"},
  };
  for (const Case &c : cases) {
    const std::string file = rx().work_dir() + "/" + c.name + ".tap";
    std::ofstream(file, std::ios::binary) << c.bytes;
    const std::string tap_path = std::string("/ProgramFiles/") + c.name + ".tap";
    const std::string copy = *rx().host_path(tap_path);
    if (c.disk_folder) {
      ASSERT_TRUE(rx().make_dir(tap_path));
      fs::last_write_time(copy, fs::last_write_time(file) - std::chrono::hours(24));
    }
    std::string error;
    EXPECT_EQ(rx().load(file, &error), -1) << c.name;
    if (c.disk_folder) {
      const std::string said = "cannot copy " + file + " to the disk: ";
      EXPECT_EQ(error.compare(0, said.size(), said), 0) << error;
      EXPECT_GT(error.size(), said.size()) << "no reason given: " << error;
      EXPECT_TRUE(fs::is_directory(copy)) << c.name;
    } else {
      EXPECT_EQ(error, "cannot load " + file + ": " + c.reason) << c.name;
      EXPECT_FALSE(fs::exists(copy)) << "the refused copy stays on the disk: " << c.name;
    }
    EXPECT_EQ(rx().rows().count(), 1) << c.name;
    EXPECT_FALSE(rx().loaded(c.name));
    EXPECT_EQ(mapping_of(copy), "") << "still mapped";
  }
  // and the row it did not get is the next load's
  EXPECT_EQ(load_probe_copy("B", 0x8E0A0002), 1);
}

// Sixteen plug-ins fill the task table: a seventeenth is refused, and the
// rows stay as they were.
TEST_F(LoadAndEndTest, ASeventeenthPluginFindsTheTableFull) {
  for (uint32_t n = 1; n < TAP_MAX; ++n) load_probe_copy("P" + std::to_string(n), 0x8E0A0100 + n);
  ASSERT_EQ(rx().rows().count(), TAP_MAX);
  std::string error;
  const std::string file = rx().work_dir() + "/Late.tap";
  std::ofstream(file, std::ios::binary) << probe::probe_file();
  EXPECT_EQ(rx().load(file, &error), -1);
  EXPECT_EQ(error, "the task table is full (16 plug-ins): cannot load Late");
  EXPECT_EQ(rx().rows().count(), TAP_MAX);
  EXPECT_FALSE(rx().loaded("Late"));
}

// A plug-in that ends with descriptors open has them closed, whoever else
// holds some; the number given back is an ordinary one again.
TEST_F(LoadAndEndTest, DescriptorsLeftOpenAreClosedWhenThePluginEnds) {
  const int other = load_probe_copy("B", 0x8E0A0002);
  ASSERT_TRUE(rx().write_file("/ProgramFiles/data.bin", "abc"));
  const int theirs = open_in(other, "/mnt/hd/ProgramFiles/data.bin");
  const int mine = open_in(row, "/dev/pts/0");
  ASSERT_GE(theirs, 0);
  ASSERT_GT(mine, theirs);
  ASSERT_TRUE(rx().unload("TapProbe"));
  EXPECT_EQ(violations(), (std::vector<std::string>{"TapProbe left descriptor " +
                                                    std::to_string(mine) + " open"}));
  // its row is all zeros again, as the firmware leaves a free row, and its
  // file no longer mapped
  for (size_t i = 0; i < TAP_ROW_SIZE / 4; ++i) EXPECT_EQ(rx().rows().words(row)[i], 0u) << i;
  EXPECT_EQ(mapping_of(*rx().host_path("/ProgramFiles/TapProbe.tap")), "") << "still mapped";
  EXPECT_EQ(fcntl(mine, F_GETFD), -1) << "still open";
  EXPECT_NE(fcntl(theirs, F_GETFD), -1) << "another plug-in's descriptor was closed";
  EXPECT_EQ(rx().open_descriptors(), 1);
  // ended, it is no longer there to end, and holds no file
  EXPECT_FALSE(rx().unload("TapProbe"));
  EXPECT_EQ(rx().open_files_of("TapProbe"), 0u);

  // The kernel gives the lowest free number: the terminal's, now a disk
  // file's, whose writes go to no terminal.
  struct Terminal : tapsim::Subscriber {
    int writes = 0;
    void on(const tapsim::Event &e) override {
      writes += std::holds_alternative<tapsim::event::PtsWrite>(e.body);
    }
  } terminal;
  rx().subscribe(&terminal);
  const int again = open_in(other, "/mnt/hd/ProgramFiles/data.bin");
  ASSERT_EQ(again, mine);
  rx().as_plugin(other, [&] {
    EXPECT_EQ(::write(again, "x", 1), 1);
    ::close(again);
    ::close(theirs);
  });
  rx().unsubscribe(&terminal);
  EXPECT_EQ(terminal.writes, 0);
  EXPECT_EQ(rx().open_descriptors(), 0);
}

// What a plug-in still holds when it ends, or lets go of without holding it,
// is reported; each case in a copy of the probe of its own.
TEST_F(LoadAndEndTest, WhatAPluginLeftOrNeverHeldIsReported) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/data.bin", "abc"));
  struct Case {
    const char *name;
    std::function<void(int)> in_plugin;  // run in the copy's row
    const char *said;  // the violation, after the copy's name (or whole, without one)
    bool at_the_end;  // said only once the copy ends
  };
  const Case cases[] = {
      {"OpenFile",
       [&](int r) {
         EXPECT_NE((*sym<TYPE_File *(*)(const char *)>("TAP_Hdd_Fopen", r))("data.bin"), nullptr);
       },
       " left a disk file open", true},
      {"TwoCloses",
       [&](int) {
         void *fw = dlopen(nullptr, RTLD_NOW);
         ASSERT_NE(fw, nullptr);
         EXPECT_EQ(dlclose(fw), 0);
         EXPECT_EQ(dlclose(fw), 0) << "the second close, of a handle it no longer holds";
       },
       " closed a firmware handle that it does not hold", false},
      {"FreesAnother",
       [&](int r) {
         int not_a_block = 0;
         (*sym<void (*)(void *)>("TAP_MemFree", r))(&not_a_block);
       },
       " called TAP_MemFree with a block that it does not hold", false},
  };
  uint32_t id = 0x8E0A0010;
  for (const Case &c : cases) {
    const int r = load_probe_copy(c.name, ++id);
    ASSERT_GE(r, 0);
    rx().as_plugin(r, [&] { c.in_plugin(r); });
    const std::string said = c.said[0] == ' ' ? c.name + std::string(c.said) : c.said;
    EXPECT_EQ(violations(),
              c.at_the_end ? std::vector<std::string>{} : std::vector<std::string>{said})
        << c.name;
    ASSERT_TRUE(rx().unload(c.name));
    EXPECT_EQ(violations(),
              c.at_the_end ? std::vector<std::string>{said} : std::vector<std::string>{})
        << c.name;
  }
}

// The loader's calls of plug-in code reach the receiver's own first; the
// close of a library of the host that a plug-in opened still gives what the
// loader says, a failure included.
TEST_F(LoadAndEndTest, APluginsCloseOfAHostLibraryGivesTheLoadersResult) {
  const int r = load_probe_copy("HostLibrary", 0x8E0A0020);
  ASSERT_GE(r, 0);
  rx().as_plugin(r, [&] {
    void *m = dlopen("libm.so.6", RTLD_NOW);
    ASSERT_NE(m, nullptr) << dlerror();
    EXPECT_EQ(dlclose(m), 0);
    EXPECT_EQ(dlclose(m), -1) << "the second close of one handle";
  });
  EXPECT_EQ(violations(), std::vector<std::string>{});
  ASSERT_TRUE(rx().unload("HostLibrary"));
}

// A plug-in whose code was stopped is told stopped as it was (a crash or a
// hang) and ends for that reason; one stopped in its loading has no row to
// end.
TEST_F(LoadAndEndTest, AStoppedPluginEndsForItsCrashOrItsHang) {
  struct Told : tapsim::Subscriber {
    std::vector<std::string> lines;
    void on(const tapsim::Event &e) override {
      if (const auto *s = std::get_if<tapsim::event::Stopped>(&e.body))
        lines.push_back(std::string(s->plugin) + (s->crashed ? " crashed: " : " hung: ") +
                        std::string(s->what));
      if (const auto *x = std::get_if<tapsim::event::Ended>(&e.body))
        lines.push_back(std::string(x->plugin) + " ended: " + std::string(x->why));
    }
  };
  struct Case {
    int status, row;
    std::vector<std::string> told;
  };
  const int copy = load_probe_copy("Stopped", 0x5707);
  ASSERT_GE(copy, 0);
  const Case cases[] = {
      {tapsim::kStatusPluginHung, copy, {"Stopped hung: no return", "Stopped ended: it hung"}},
      {tapsim::kStatusPluginCrashed,
       row,
       {"TapProbe crashed: no return", "TapProbe ended: it crashed"}},
      {tapsim::kStatusPluginCrashed, -1, {"Loading crashed: no return"}},
  };
  for (const Case &c : cases) {
    const std::string name = c.row < 0 ? "Loading" : c.row == row ? "TapProbe" : "Stopped";
    Told told;
    rx().subscribe(&told);
    rx().stopped(tapsim::PluginStopped(c.status, "no return", c.row, name));
    rx().unsubscribe(&told);
    EXPECT_EQ(told.lines, c.told) << name;
    EXPECT_FALSE(c.row >= 0 && rx().loaded(name)) << name;
  }
}

// The terminals' output let go of keeps the terminals: a plug-in goes on
// writing where it was; a terminal file that is gone is said so.
TEST_F(ReceiverTest, ClearedRecordsEmptyTheTerminalsThatStayOpen) {
  const int fd = open_in(row, "/dev/pts/0");
  ASSERT_GE(fd, 0);
  auto write = [&](const char *text) {
    const auto n = static_cast<ssize_t>(std::strlen(text));
    rx().as_plugin(row, [&] { EXPECT_EQ(::write(fd, text, n), n); });
  };
  write("a");
  ASSERT_EQ(rx().pts_output(0), "a");
  testing::internal::CaptureStderr();
  rx().clear_records();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rx().pts_output(0), "");
  write("b");
  EXPECT_EQ(rx().pts_output(0), "b");

  // its file is one its owner reads and writes, whoever runs the receiver
  const std::string file = rx().work_dir() + "/pts-0";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  ASSERT_TRUE(fs::remove(file));
  testing::internal::CaptureStderr();
  rx().clear_records();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("tapsim: cannot clear " + file + ": ", 0), 0u) << said;
  rx().as_plugin(row, [&] { ::close(fd); });
}

// Terminal writes as the trace and the story are told them.
struct TerminalWrites : tapsim::Subscriber {
  std::string writes;
  void on(const tapsim::Event &e) override {
    if (auto *w = std::get_if<tapsim::event::PtsWrite>(&e.body))
      writes += std::string(w->plugin) + " " + std::to_string(w->pts) + " " + std::string(w->bytes);
  }
};

// A terminal's descriptor, once closed, is no terminal's: the disk file that
// gets its number next is written as a file, not told as the terminal's.
TEST_F(ReceiverTest, AClosedTerminalsNumberIsNoTerminalForTheNextFile) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/data.bin", ""));
  TerminalWrites told;
  rx().subscribe(&told);
  const int pts = open_in(row, "/dev/pts/0");
  ASSERT_GE(pts, 0);
  rx().as_plugin(row, [&] { ::close(pts); });
  const int file = open_in(row, "/mnt/hd/ProgramFiles/data.bin");
  ASSERT_EQ(file, pts);  // the lowest free number, as the kernel gives it
  rx().as_plugin(row, [&] {
    EXPECT_EQ(::write(file, "x", 1), 1);
    ::close(file);
  });
  rx().unsubscribe(&told);
  EXPECT_EQ(told.writes, "");
  EXPECT_EQ(rx().pts_output(0), "");
  EXPECT_EQ(rx().read_file("/ProgramFiles/data.bin"), "x");
}

// A plug-in's own open() reaches a terminal or the disk only by its exact
// name; anything else near it, or a number no terminal has, is not there, and
// the disk's files stay the disk's while terminals exist.
TEST_F(ReceiverTest, OnlyAnExactNameOpensATerminalOrTheDisk) {
  rx().set_pts({0, 1, 9, 19});
  ASSERT_TRUE(rx().write_file("/ProgramFiles/data.bin", "abc"));
  constexpr int kNone = -1, kDisk = -2;
  const struct {
    const char *path;
    int opens;  // the terminal's number, kDisk or kNone
    int error = ENOENT;  // with kNone
  } cases[] = {
      {"/dev/pts/1", 1},
      {"/dev/pts/9", 9},
      {"/dev/pts/0", 0},
      {"/dev/pts/19", 19},
      {"/mnt/hd/ProgramFiles/data.bin", kDisk},
      {"/mnt/hd/ProgramFiles/none.bin", kNone},
      {"/mnt/hdProgramFiles/data.bin", kNone},
      {"/mnt/xx/ProgramFiles/data.bin", kNone},
      {"/dev/pt", kNone},
      {"/mnt/hd/../mnt/hd/ProgramFiles/data.bin", kNone, EACCES},
      {"/dev/pts", kNone},
      {"/dev/ptsX", kNone},
      {"/dev/pts1", kNone},
      {"/dev/pts/", kNone},
      {"/dev/pt/1", kNone},
      {"/dev/ptX/1", kNone},
      {"/dev/pts/1x", kNone},
      {"/dev/pts/1/", kNone},
      {"/dev/pts/2", kNone},
      // a number past any int: read on, it would wrap round to terminal 1
      {"/dev/pts/4294967297", kNone},
  };
  for (const auto &c : cases) {
    rx().clear_records();
    int fd = -1, error = 0;
    rx().as_plugin(row, [&] {
      errno = 0;
      fd = ::open(c.path, O_RDWR);
      error = errno;
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "#", 1), 1) << c.path;
        ::close(fd);
      }
    });
    if (c.opens == kNone) {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(error, c.error) << c.path;
    } else {
      EXPECT_GE(fd, 0) << c.path;
    }
    for (int n : {0, 1, 9, 19})
      EXPECT_EQ(rx().pts_output(n), n == c.opens ? "#" : "") << c.path << " terminal " << n;
    const std::string data = c.opens == kDisk ? "#bc" : "abc";
    EXPECT_EQ(rx().read_file("/ProgramFiles/data.bin"), data) << c.path;
    ASSERT_TRUE(rx().write_file("/ProgramFiles/data.bin", "abc"));
    EXPECT_EQ(rx().open_descriptors(), 0) << c.path;
  }
  // the mount point itself is the disk's root folder, and no name at all is
  // no file
  int root = -1, none = 0, error = 0;
  // called through a plain pointer: the C library's declaration says the
  // name is never null, and a plug-in's call need not keep to it
  int (*const plain_open)(const char *, int, ...) = ::open;
  rx().as_plugin(row, [&] {
    root = ::open("/mnt/hd", O_RDONLY | O_DIRECTORY);
    if (root >= 0) ::close(root);
    none = plain_open(nullptr, O_RDONLY);
    error = errno;
  });
  EXPECT_GE(root, 0);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(error, EFAULT);
}

// With the process's standard input closed (tapsim <&-, or from cron), a
// plug-in's open may get descriptor 0: it counts among the plug-in's
// descriptors, and a terminal's writes go to the terminal.
TEST_F(ReceiverTest, DescriptorZeroIsAPluginsAsAnyOther) {
  EXPECT_EQ(status_of_child([&] {
              ::close(0);
              TerminalWrites told;
              rx().subscribe(&told);
              const int fd = open_in(row, "/dev/pts/0");
              rx().as_plugin(row, [&] { (void)::write(fd, "z", 1); });
              const bool seen = rx().pts_output(0) == "z" && told.writes == "TapProbe 0 z" &&
                                rx().open_descriptors() == 1;
              rx().as_plugin(row, [&] { ::close(fd); });
              rx().unsubscribe(&told);
              _exit(fd != 0 ? 3 : seen ? 0 : 1);
            }),
            0);
}

// The receiver's own files, made through the same open() as the plug-ins',
// get the mode their maker asks for, a file without a name as well.
TEST_F(ReceiverTest, TheReceiversOwnOpenKeepsTheModeAskedFor) {
  const mode_t was = umask(022);
  struct stat st {};
  const int fd = ::open((rx().work_dir() + "/made").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::close(fd);
  const int unnamed = ::open(rx().work_dir().c_str(), O_TMPFILE | O_RDWR, 0604);
  const int error = errno;
  umask(was);
  if (unnamed < 0 && error == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files in this folder";
  ASSERT_GE(unnamed, 0) << std::strerror(error);
  EXPECT_EQ(fstat(unnamed, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ::close(unnamed);
}

TEST_F(ReceiverTest, TapStrLenCountsANullStringAsEmpty) {
  auto strlen_of = *sym<dword (*)(const char *)>("TAP_StrLen");
  struct Case {
    const char *text;
    dword length;
  } cases[] = {{nullptr, 0}, {"", 0}, {"abc", 3}};
  for (const Case &c : cases) {
    dword got = 99;
    rx().as_plugin(row, [&] { got = strlen_of(c.text); });
    EXPECT_EQ(got, c.length) << (c.text ? c.text : "null");
  }
}

// TAP_StrNCaseCmp compares without case up to n characters; two null
// strings are equal, a null one is unequal to any other.
TEST_F(ReceiverTest, TapStrNCaseCmpTakesNullStrings) {
  auto compare = *sym<int (*)(const char *, const char *, dword)>("TAP_StrNCaseCmp");
  struct Case {
    const char *a, *b;
    dword n;
    int sign;  // of the answer
  } cases[] = {{nullptr, nullptr, 3, 0}, {nullptr, "abc", 3, 1}, {"abc", nullptr, 3, 1},
               {nullptr, "", 3, 1},      {"abC", "ABd", 2, 0},   {"abC", "ABd", 3, -1},
               {"b", "A", 1, 1}};
  for (const Case &c : cases) {
    int got = 99;
    rx().as_plugin(row, [&] { got = compare(c.a, c.b, c.n); });
    EXPECT_EQ((got > 0) - (got < 0), c.sign)
        << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null") << " " << c.n;
  }
}

// The clock as the scenario's clock command writes it, 100 ticks a second.
TEST_F(ReceiverTest, TheClockReadsAsTheScenarioWritesIt) {
  struct Case {
    const char *date, *time;
    uint32_t ticks;
    const char *reads;
  } cases[] = {
      {"2024-02-28", "23:59:59", 100, "2024-02-29 00:00:00"},
      {"2023-12-31", "23:59:59", 199, "2024-01-01 00:00:00"},
      {"1858-11-17", "00:00:00", 0, "1858-11-17 00:00:00"},
      {"2025-01-01", "00:00:00", 0, "2025-01-01 00:00:00"},
      // before 1970 the seconds count down from 0: a day is still cut at
      // midnight, not at 0 counted back
      {"1969-12-31", "23:59:59", 0, "1969-12-31 23:59:59"},
      {"1969-12-31", "00:00:00", 0, "1969-12-31 00:00:00"},
      {"1969-12-30", "23:59:59", 0, "1969-12-30 23:59:59"},
      {"1858-11-17", "00:00:01", 0, "1858-11-17 00:00:01"},
      {"2024-06-30", "23:59:58", 100, "2024-06-30 23:59:59"},
      {"2024-06-30", "12:00:00", 99, "2024-06-30 12:00:00"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(rx().set_clock(c.date, c.time));
    rx().wait(c.ticks);
    EXPECT_EQ(rx().clock_text(), c.reads) << c.date << " " << c.time << " + " << c.ticks;
  }
  // as a plug-in reads it: 1, with each field that it asks for
  word mjd = 0;
  byte hour = 0, min = 0, sec = 0;
  int answer = 0, without_fields = 0;
  auto get_time = *sym<int (*)(word *, byte *, byte *, byte *)>("TAP_GetTime");
  rx().as_plugin(row, [&] {
    answer = get_time(&mjd, &hour, &min, &sec);
    without_fields = get_time(nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(without_fields, 1);
  EXPECT_EQ(mjd, 60491);  // 2024-06-30
  EXPECT_EQ(hour * 10000 + min * 100 + sec, 120000);
  // a day its month does not have, or a field out of its range, is no time,
  // and the clock goes on as it was
  const char *refused[][2] = {
      {"2023-02-29", "00:00:00"}, {"2024-04-31", "00:00:00"}, {"2024-02-30", "00:00:00"},
      {"2100-02-29", "00:00:00"}, {"2024-13-01", "00:00:00"}, {"2024-01-32", "00:00:00"},
      {"1857-12-31", "23:59:59"}, {"2024-01-01", "24:00:00"}, {"2024-01-01", "12:60:00"},
      {"2024-01-01", "12:00:60"}, {"2024-1-01", "00:00:00"},  {"2024-01-01", "0:00:00"},
      {"2024-1-1xx", "00:00:00"}, {"2024-01-01", "00:00:0x"},
  };
  for (const auto &r : refused) {
    EXPECT_FALSE(rx().set_clock(r[0], r[1])) << r[0] << " " << r[1];
    EXPECT_EQ(rx().clock_text(), "2024-06-30 12:00:00") << r[0] << " " << r[1];
  }
  // the last day of each month is one, in a leap year and a century's
  for (const char *last : {"2024-02-29", "2000-02-29", "2100-02-28", "2023-12-31", "2024-04-30"}) {
    EXPECT_TRUE(rx().set_clock(last, "23:59:59")) << last;
    EXPECT_EQ(rx().clock_text(), std::string(last) + " 23:59:59");
  }
}

// A fresh receiver's firmware as the defaults describe it, as a plug-in
// reads it: the current service has a channel record with the default flags,
// the status word holds no error, slot 0 is selected.
TEST_F(ReceiverTest, AFreshFirmwareHoldsTheDefaults) {
  using GetCurrentFn = int (*)(int *, int *);
  using GetInfoFn = int (*)(int, int, void *);
  int type = -1, num = -1, found = 0;
  unsigned char info[TAP_CHANNEL_INFO_SIZE] = {};
  rx().as_plugin(row, [&] {
    (*sym<GetCurrentFn>("TAP_Channel_GetCurrent"))(&type, &num);
    found = (*sym<GetInfoFn>("TAP_Channel_GetInfo"))(type, num, info);
  });
  EXPECT_EQ(type, tapsim::Defaults::channel_type);
  EXPECT_EQ(num, tapsim::Defaults::channel_num);
  EXPECT_NE(found, 0);
  uint16_t flags = 0;
  std::memcpy(&flags, info + TAP_CHANNEL_INFO_FLAGS_OFFSET, sizeof flags);
  EXPECT_EQ(flags, tapsim::Defaults::channel_flags);
  EXPECT_EQ(*tapsim::fw_svcStatus, 0u);
  EXPECT_EQ(*tapsim::fw_currentSelectedCam, 0);
}

// The status routines answer 1 with what they tell and 0 without it, and a
// record holds zeros around what the model fills in: a channel's 16-bit
// flags, the play mode (2 while playing).
TEST_F(ReceiverTest, TheStatusRoutinesAnswerAsTheFirmwareDoes) {
  using GetCurrentFn = int (*)(int *, int *);
  using GetInfoFn = int (*)(int, int, void *);
  using PlayInfoFn = int (*)(void *);
  auto zero_but = [](const unsigned char *bytes, size_t n, size_t from, size_t to) {
    for (size_t i = 0; i < n; ++i)
      if ((i < from || i >= to) && bytes[i] != 0) return false;
    return true;
  };
  rx().set_channel(1, 7, 0xA55A);
  int type = -1, num = -1, current = 0, known = 0, unknown = 1, nowhere = 1;
  unsigned char info[TAP_CHANNEL_INFO_SIZE];
  std::memset(info, 0xEE, sizeof info);
  rx().as_plugin(row, [&] {
    current = (*sym<GetCurrentFn>("TAP_Channel_GetCurrent"))(&type, &num);
    known = (*sym<GetInfoFn>("TAP_Channel_GetInfo"))(1, 7, info);
    unknown = (*sym<GetInfoFn>("TAP_Channel_GetInfo"))(1, 8, info);
    nowhere = (*sym<GetInfoFn>("TAP_Channel_GetInfo"))(1, 7, nullptr);
  });
  EXPECT_EQ(current, 1);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(num, 7);
  EXPECT_EQ(known, 1);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(nowhere, 0);
  uint16_t flags = 0;
  std::memcpy(&flags, info + TAP_CHANNEL_INFO_FLAGS_OFFSET, sizeof flags);
  EXPECT_EQ(flags, 0xA55A);
  EXPECT_TRUE(zero_but(info, sizeof info, TAP_CHANNEL_INFO_FLAGS_OFFSET,
                       TAP_CHANNEL_INFO_FLAGS_OFFSET + 2));

  const struct {
    tapsim::Playback playback;
    int answer, mode;
  } plays[] = {{tapsim::Playback::On, 1, 2},
               {tapsim::Playback::Off, 1, 0},
               {tapsim::Playback::Fail, 0, 0xEE}};
  for (const auto &c : plays) {
    rx().set_playback(c.playback);
    unsigned char play[TAP_PLAYINFO_SIZE];
    std::memset(play, 0xEE, sizeof play);
    int answer = -1;
    rx().as_plugin(row, [&] { answer = (*sym<PlayInfoFn>("TAP_Hdd_GetPlayInfo"))(play); });
    EXPECT_EQ(answer, c.answer) << c.mode;
    EXPECT_EQ(play[0], c.mode);
    if (c.answer) {
      EXPECT_TRUE(zero_but(play, sizeof play, 0, 1)) << c.mode;
    }
  }
}

// The file routines find what a name names, 1 for "there", and no name
// names nothing; called with no plug-in current they reach no disk, and
// make nothing.
TEST_F(ReceiverTest, TheFileRoutinesNeedANameAndAPlugin) {
  auto exist = *sym<int (*)(const char *)>("TAP_Hdd_Exist");
  auto create = *sym<dword (*)(const char *, byte)>("TAP_Hdd_Create");
  auto fopen = *sym<TYPE_File *(*)(const char *)>("TAP_Hdd_Fopen");
  auto chdir = *sym<dword (*)(const char *)>("TAP_Hdd_ChangeDir");
  ASSERT_TRUE(rx().write_file("/ProgramFiles/here.txt", "x"));
  rx().as_plugin(row, [&] {
    EXPECT_EQ(exist("here.txt"), 1);
    EXPECT_EQ(exist(nullptr), 0);
    EXPECT_EQ(create(nullptr, ATTR_NORMAL), 0u);
    EXPECT_EQ(fopen(nullptr), nullptr);
  });
  EXPECT_EQ(exist("here.txt"), 0);
  EXPECT_EQ(create("made.txt", ATTR_NORMAL), 0u);
  EXPECT_EQ(fopen("here.txt"), nullptr);
  EXPECT_FALSE(rx().file_size("/ProgramFiles/made.txt"));
  // a change of folder that fails answers the other value than the
  // firmware's success
  for (uint32_t ok : {1u, 0u}) {
    rx().set(tapsim::Setting::chdir_ok, ok);
    const dword fail = ok == 0 ? 1 : 0;
    dword none = ok;
    rx().as_plugin(row, [&] { none = chdir(nullptr); });
    EXPECT_EQ(none, fail) << ok;
    EXPECT_EQ(chdir("/ProgramFiles"), fail) << ok;
  }
}

// TAP_Hdd_Create answers 1 exactly when what was asked for is there after
// it: a file, or a folder (one already there included), in a folder that is
// there, under a name the disk can hold.
TEST_F(ReceiverTest, TapHddCreateSaysWhetherItIsThere) {
  auto create = *sym<dword (*)(const char *, byte)>("TAP_Hdd_Create");
  enum Kind { kNothing, kFile, kFolder };
  const std::string too_long(256, 'n');
  const struct {
    std::string name;
    byte attr;
    dword answer;
    Kind then;
  } cases[] = {
      {"new.txt", ATTR_NORMAL, 1, kFile},       {"new.txt", ATTR_NORMAL, 1, kFile},
      {"dir", ATTR_FOLDER, 1, kFolder},         {"dir", ATTR_FOLDER, 1, kFolder},
      {"dir", ATTR_NORMAL, 0, kFolder},         {"new.txt", ATTR_FOLDER, 0, kFile},
      {"none/x.txt", ATTR_NORMAL, 0, kNothing}, {"new.txt/x", ATTR_FOLDER, 0, kNothing},
      {too_long, ATTR_NORMAL, 0, kNothing},     {too_long, ATTR_FOLDER, 0, kNothing},
  };
  for (const auto &c : cases) {
    dword answer = 9;
    rx().as_plugin(row, [&] { answer = create(c.name.c_str(), c.attr); });
    EXPECT_EQ(answer, c.answer) << c.name << " " << int{c.attr};
    std::error_code ec;
    const auto st = fs::status(*rx().host_path("/ProgramFiles/" + c.name), ec);
    const Kind then = fs::is_regular_file(st) ? kFile : fs::is_directory(st) ? kFolder : kNothing;
    EXPECT_EQ(then, c.then) << c.name << " " << int{c.attr};
  }
}

// A plug-in changes to a folder whose disk path, 2,039 bytes at most, fits
// its current-folder record behind the mount point; a longer one is refused.
TEST_F(ReceiverTest, APluginChangesToAFolderOfUpTo2039Bytes) {
  auto folder_of = [&](size_t length) {
    std::string path;
    for (size_t left; (left = length - path.size()) > 0;)
      path += "/" + std::string(left - 1 <= 200 ? left - 1 : 100, 'd');
    EXPECT_TRUE(rx().make_dir(path)) << length;
    return path;
  };
  const std::string longest = folder_of(2039), too_long = folder_of(2040);
  ASSERT_EQ(longest.size(), 2039u);
  ASSERT_EQ(too_long.size(), 2040u);
  auto chdir = *sym<dword (*)(const char *)>("TAP_Hdd_ChangeDir");
  for (uint32_t ok : {1u, 0u}) {
    rx().set(tapsim::Setting::chdir_ok, ok);
    dword in_longest = 9, in_too_long = 9;
    rx().as_plugin(row, [&] {
      in_longest = chdir(longest.c_str());
      in_too_long = chdir(too_long.c_str());
    });
    EXPECT_EQ(in_longest, ok);
    EXPECT_EQ(in_too_long, ok == 0 ? 1u : 0u);
  }
}

// A print is told as printed and as a line, without its trailing line
// feeds, cut to the receiver's 4 KiB buffer; no format prints nothing, and
// TAP_SPrint takes no null.
TEST_F(ReceiverTest, PrintsAreToldAsPrintedAndAsALine) {
  struct Told : tapsim::Subscriber {
    std::vector<std::pair<std::string, std::string>> prints;  // line, as printed
    void on(const tapsim::Event &e) override {
      if (auto *c = std::get_if<tapsim::event::Console>(&e.body))
        prints.emplace_back(std::string(c->text), std::string(c->printed));
    }
  } told;
  auto print = *sym<int (*)(const char *, ...)>("TAP_Print");
  auto sprint = *sym<int (*)(char *, const char *, ...)>("TAP_SPrint");
  const std::string long_text(5000, 'z');
  int none = 9, into_none = 9, no_format = 9, formatted = 0;
  char buf[8] = "-------";
  rx().subscribe(&told);
  rx().as_plugin(row, [&] {
    print("a\n\n");
    print("x%sy\n", "\n");
    print("\n");
    print("%s", long_text.c_str());
    none = print(nullptr);
    into_none = sprint(nullptr, "x");
    no_format = sprint(buf, nullptr);
    formatted = sprint(buf, "%d", 42);
  });
  rx().unsubscribe(&told);
  using Told_ = std::pair<std::string, std::string>;
  EXPECT_EQ(told.prints,
            (std::vector<Told_>{{"a", "a\n\n"},
                                {"x\ny", "x\ny\n"},
                                {"", "\n"},
                                {long_text.substr(0, 4095), long_text.substr(0, 4095)}}));
  EXPECT_EQ(none, 0);
  EXPECT_EQ(into_none, 0);
  EXPECT_EQ(no_format, 0);
  EXPECT_EQ(formatted, 2);
  EXPECT_STREQ(buf, "42");
}

// A TAPCOM block that its caller frees once the server has answered is told
// as the channel closed, with the answer; a block whose words are no such
// answer is not.
TEST_F(ReceiverTest, AnAnsweredTapcomBlockFreedIsToldClosed) {
  struct Told : tapsim::Subscriber {
    std::vector<uint32_t> statuses;
    void on(const tapsim::Event &e) override {
      if (auto *c = std::get_if<tapsim::event::TapcomClosed>(&e.body))
        statuses.push_back(c->status * 1000 + c->return_value);
    }
  } told;
  auto alloc = *sym<void *(*)(dword)>("TAP_MemAlloc");
  auto release = *sym<void (*)(void *)>("TAP_MemFree");
  const struct {
    dword magic, caller, status, reserved;
  } blocks[] = {
      {0, probe::kProbeId, TAPCOM_Status_Finished, 0},
      {0, probe::kProbeId, TAPCOM_Status_VersionMismatch, 0},
      {0, probe::kProbeId, TAPCOM_Status_VersionMismatch + 1, 0},
      {1, probe::kProbeId, TAPCOM_Status_Finished, 0},
      {0, probe::kProbeId + 1, TAPCOM_Status_Finished, 0},
      {0, probe::kProbeId, TAPCOM_Status_Finished, 1},
  };
  rx().subscribe(&told);
  for (const auto &b : blocks) {
    rx().as_plugin(row, [&] {
      auto *block = static_cast<TapcomBlock *>(alloc(sizeof(TapcomBlock)));
      ASSERT_NE(block, nullptr);
      *block = TapcomBlock{};
      block->Magic = b.magic;
      block->CallerID = b.caller;
      block->Status = b.status;
      block->Reserved = b.reserved;
      block->ReturnValue = 7;
      release(block);
    });
  }
  rx().unsubscribe(&told);
  EXPECT_EQ(told.statuses, (std::vector<uint32_t>{TAPCOM_Status_Finished * 1000 + 7,
                                                  TAPCOM_Status_VersionMismatch * 1000 + 7}));
}

// TAP_Exit is told as the plug-in's request, in its name.
TEST_F(ReceiverTest, TapExitIsToldAsThePluginsRequest) {
  struct Told : tapsim::Subscriber {
    std::vector<std::string> exits;
    void on(const tapsim::Event &e) override {
      if (auto *x = std::get_if<tapsim::event::ExitRequested>(&e.body))
        exits.emplace_back(x->plugin);
    }
  } told;
  rx().subscribe(&told);
  rx().as_plugin(row, [&] { (*sym<void (*)()>("TAP_Exit"))(); });
  rx().unsubscribe(&told);
  EXPECT_EQ(told.exits, std::vector<std::string>{"TapProbe"});
}

// The words of a row and of its records that a plug-in has no business
// reading hold 0xB00 plus their offset: not 0, so that a wrong offset reads
// no harmless "nothing", and inside the first page, so that one taken for an
// address faults at once.
TEST_F(ReceiverTest, TheWordsNoPluginReadsTellTheirOffset) {
  const uint32_t *row_words = rx().rows().words(row);
  auto record = [&](size_t at) {
    return reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(row_words[at / 4]));
  };
  const uint32_t *file = record(TAP_ROW_FILE_RECORD);
  const uint32_t *path =
      reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(file[FILE_RECORD_PATH_RECORD / 4]));
  struct Case {
    const char *what;
    const uint32_t *words;
    size_t bytes;
    std::vector<size_t> pointers;  // the offsets that hold an address
  } cases[] = {
      {"row", row_words, TAP_ROW_SIZE, {TAP_ROW_FILE_RECORD, TAP_ROW_HANDLER, TAP_ROW_CURDIR}},
      {"file record", file, sizeof(tapsim::PluginRecords::file_record), {FILE_RECORD_PATH_RECORD}},
      {"path record", path, sizeof(tapsim::PluginRecords::path_record), {PATH_RECORD_PATH}},
      {"directory record",
       record(TAP_ROW_CURDIR),
       sizeof(tapsim::PluginRecords::dir_record),
       {CURDIR_RECORD_PATH}},
  };
  for (const Case &c : cases) {
    for (size_t at = 0; at < c.bytes; at += 4) {
      if (std::find(c.pointers.begin(), c.pointers.end(), at) == c.pointers.end()) {
        EXPECT_EQ(c.words[at / 4], 0xB00u + at) << c.what << " at byte " << at;
      }
    }
  }
}

// A plug-in's name is its file's without ".tap"; a file of that name alone
// keeps it.
TEST(PluginNameTest, IsTheFileNameWithoutTap) {
  const std::pair<const char *, const char *> cases[] = {
      {"Quorvel.tap", "Quorvel"}, {"Quorvel", "Quorvel"}, {"a.tap", "a"},
      {".tap", ".tap"},           {"x.tapx", "x.tapx"},   {"tap", "tap"},
  };
  for (const auto &[file, name] : cases) EXPECT_EQ(tapsim::without_tap_suffix(file), name) << file;
}

// The plug-ins' lseek, as the host's: a seek the kernel refuses fails.
TEST_F(ReceiverTest, ASeekTheKernelRefusesFailsForThePlugin) {
  ASSERT_TRUE(rx().write_file("/ProgramFiles/data.bin", "abc"));
  const int fd = open_in(row, "/mnt/hd/ProgramFiles/data.bin");
  ASSERT_GE(fd, 0);
  // the receiver's own, which the plug-ins' calls reach
  auto seek = reinterpret_cast<off_t (*)(int, off_t, int)>(dlsym(RTLD_DEFAULT, "lseek"));
  ASSERT_NE(seek, nullptr);
  struct Case {
    off_t offset;
    int whence;
    off_t gives;
  } cases[] = {{2, SEEK_SET, 2}, {0, 99, -1}, {-10, SEEK_SET, -1}, {0, SEEK_END, 3}};
  for (const Case &c : cases) {
    off_t got = 7;
    rx().as_plugin(row, [&] { got = seek(fd, c.offset, c.whence); });
    EXPECT_EQ(got, c.gives) << c.offset << " from " << c.whence;
  }
  rx().as_plugin(row, [&] { ::close(fd); });
}

// A folder of its own under the temporary folder, and $TMPDIR pointed into
// it for what the receiver makes; both given back at the end.
class OwnTmpdir {
 public:
  OwnTmpdir() {
    if (const char *t = std::getenv("TMPDIR")) saved_ = t;
    std::string base = (saved_.empty() ? "/tmp" : saved_) + "/receiver-core-XXXXXX";
    dir_ = mkdtemp(base.data()) ? base : "";
    EXPECT_FALSE(dir_.empty()) << base;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~OwnTmpdir() {
    if (saved_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved_.c_str(), 1);
    fs::remove_all(dir_);
  }
  const std::string &dir() const { return dir_; }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

 private:
  std::string saved_, dir_;
};

// Without its firmware libraries, libtap or a temporary folder, the receiver
// cannot start: an error of one line, the folders it had made gone, and the
// next receiver of the process starts as if it had not been tried.
TEST(ReceiverStartTest, WhatCannotStartIsAnErrorOfOneLine) {
  OwnTmpdir tmp;
  const std::string bin = TAPSIM_BIN_DIR;
  auto folder = [&](const std::string &name, const std::vector<std::string> &files,
                    const char *as_libtap) {
    const std::string dir = tmp.dir() + "/" + name;
    fs::create_directory(dir);
    for (const auto &e : fs::directory_iterator(bin)) {
      const std::string f = e.path().filename();
      for (const auto &prefix : files)
        if (f.rfind(prefix, 0) == 0) fs::copy_file(e.path(), dir + "/" + f);
    }
    if (as_libtap) fs::copy_file(bin + "/" + as_libtap, dir + "/libtap.so");
    return dir;
  };
  const std::string not_a_folder = tmp.dir() + "/plain-file";
  std::ofstream(not_a_folder) << "x";
  struct Case {
    const char *what;
    std::string bin_dir, tmpdir;
    std::string said;  // a regular expression for the one line on standard error
  };
  const Case cases[] = {
      {"no firmware libraries", folder("empty", {}, nullptr), tmp.dir(),
       "^cannot load .*/empty/libfw[A-Za-z_]+\\.so: "},
      {"no libtap", folder("nolibtap", {"libfw", "libdl", "libc"}, nullptr), tmp.dir(),
       "^cannot load .*/nolibtap/libtap\\.so: "},
      {"a libtap without the routines",
       folder("wrong", {"libfw", "libdl", "libc"}, "libfw_svcStatus.so"), tmp.dir(),
       "^libtap\\.so lacks TAP_[A-Za-z_]+$"},
      {"no temporary folder", bin, not_a_folder,
       "^cannot make a temporary folder .*/plain-file/tapsim-work-XXXXXX: Not a "
       "directory$"},
  };
  for (const Case &c : cases) {
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    tapsim::Receiver::Options o;
    o.bin_dir = c.bin_dir;
    try {
      tapsim::Receiver rx(o);
      ADD_FAILURE() << c.what << ": the receiver started";
    } catch (const tapsim::ReceiverError &e) {
      EXPECT_TRUE(std::regex_search(e.what(), std::regex(c.said))) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.what;
    }
    setenv("TMPDIR", tmp.dir().c_str(), 1);
    {
      tapsim::Receiver::Options fine;
      fine.bin_dir = bin;
      tapsim::Receiver rx(fine);
      EXPECT_NE(tapsim::fw_svcStatus, nullptr) << "after " << c.what;
    }
    std::vector<std::string> left = tmp.left();
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const std::string &n) { return n.rfind("tapsim-", 0) != 0; }),
               left.end());
    EXPECT_EQ(left, std::vector<std::string>{}) << c.what;
  }
}

// Where the process cannot learn its own file (no /proc), the receiver looks
// for its libraries in the current folder.
TEST(ReceiverStartTest, WithoutProcItsFilesAreTheCurrentFolders) {
  OwnTmpdir tmp;
  const int status = status_of_child([] {
    // /proc taken away in a mount namespace of the child's own; 10: not
    // allowed here (not root, or no namespaces)
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    if (umount2("/proc", MNT_DETACH) != 0) _exit(10);
    if (chdir(TAPSIM_BIN_DIR) != 0) _exit(3);
    int got = 4;
    try {
      tapsim::Receiver rx(tapsim::Receiver::Options{});
      if (rx.bin_dir() == "." && tapsim::fw_svcStatus) got = 0;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s\n", e.what());
      got = 5;
    }
    _exit(got);
  });
  if (status == 10) GTEST_SKIP() << "no mount namespace of its own for a child here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// Once a receiver is gone, nothing points into the firmware objects it had
// loaded and let go of, and the next receiver finds them as the firmware
// starts, whatever the one before left in them.
TEST(FirmwareObjectsTest, NoneIsPointedToOnceTheReceiverIsGone) {
  tapsim::Receiver::Options o;
  o.bin_dir = TAPSIM_BIN_DIR;
  {
    tapsim::Receiver rx(o);
    ASSERT_NE(tapsim::fw_svcStatus, nullptr);
    *tapsim::fw_svcStatus = 0x11;
    *tapsim::fw_currentSelectedCam = 1;
  }
  EXPECT_EQ(tapsim::fw_tapTask, nullptr);
  EXPECT_EQ(tapsim::fw_curTapTask, nullptr);
  EXPECT_EQ(tapsim::fw_svcStatus, nullptr);
  EXPECT_EQ(tapsim::fw_currentSelectedCam, nullptr);
  tapsim::Receiver next(o);
  EXPECT_EQ(*tapsim::fw_svcStatus, 0u);
  EXPECT_EQ(*tapsim::fw_currentSelectedCam, 0);
}

using SecondReceiverTest = ProbeTest;

// A second receiver is refused, and the first one goes on unharmed.
TEST_F(SecondReceiverTest, IsRefusedAndTheFirstGoesOn) {
  tapsim::Receiver::Options o;
  o.bin_dir = TAPSIM_BIN_DIR;
  tapsim::ModelContext *before = tapsim::context();
  try {
    tapsim::Receiver second(o);
    ADD_FAILURE() << "a second receiver started";
  } catch (const tapsim::ReceiverError &e) {
    EXPECT_STREQ(e.what(), "only one receiver per process");
  }
  EXPECT_EQ(tapsim::context(), before);
  EXPECT_NE(tapsim::fw_svcStatus, nullptr);
  EXPECT_TRUE(rx_->loaded("TapProbe"));
  rx_->run(1);
  EXPECT_EQ(rx_->tick(), 1u);
}

// Each folder is minded until it is given back, for the end of the run and
// its signals; what cannot be minded is not made.
TEST(TemporaryFoldersTest, OneThatCannotBeMindedIsRefusedAndNotLeft) {
  OwnTmpdir tmp;
  std::vector<std::string> made;
  std::string error;
  for (int i = 0; i < 64 && error.empty(); ++i) {
    std::string d = tapsim::make_temp_dir("t", &error);
    if (!d.empty()) made.push_back(d);
  }
  EXPECT_EQ(error, "too many temporary folders at once");
  ASSERT_EQ(made.size(), size_t{tapsim::kTempDirsAtOnce}) << "every place free at the start";
  EXPECT_EQ(tmp.left().size(), made.size()) << "the refused folder was left";
  // a folder given back frees its place
  tapsim::remove_temp_dir(made.back());
  made.back() = tapsim::make_temp_dir("t", &error);
  EXPECT_FALSE(made.back().empty()) << error;
  for (const std::string &d : made) tapsim::remove_temp_dir(d);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
  // every place given back, the first included: a later round makes as many
  std::vector<std::string> again;
  for (int i = 0; i < tapsim::kTempDirsAtOnce; ++i) {
    again.push_back(tapsim::make_temp_dir("t", &error));
    EXPECT_FALSE(again.back().empty()) << "folder " << i + 1 << " of the second round: " << error;
  }
  for (const std::string &d : again)
    if (!d.empty()) tapsim::remove_temp_dir(d);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// A child forked from the process leaves alone, when it ends, the folders
// it did not make.
TEST(TemporaryFoldersTest, AForkedChildLeavesTheParentsFolders) {
  OwnTmpdir tmp;
  std::string error;
  const std::string dir = tapsim::make_temp_dir("t", &error);
  ASSERT_FALSE(dir.empty()) << error;
  // with the exit handlers, the removal among them
  EXPECT_EQ(status_of_child([] { std::exit(0); }), 0);
  EXPECT_TRUE(fs::is_directory(dir));
  tapsim::remove_temp_dir(dir);
}

// The folders not given back go when the process ends; the one given back
// leaves the others minded.
TEST(TemporaryFoldersTest, FoldersNotGivenBackGoAtTheEnd) {
  OwnTmpdir tmp;
  EXPECT_EQ(status_of_child([] {
              std::string error;
              const std::string a = tapsim::make_temp_dir("a", &error);
              const std::string b = tapsim::make_temp_dir("b", &error);
              tapsim::remove_temp_dir(a);
              std::exit(a.empty() || b.empty() ? 3 : 0);
            }),
            0);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// A TMPDIR that is not set, or is empty, means /tmp, as the system's tools
// read it.
TEST(TemporaryFoldersTest, NoTmpdirMeansTmp) {
  OwnTmpdir restored_after;
  const std::string tmp = fs::canonical("/tmp").string();
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
    std::string error;
    const std::string dir = tapsim::make_temp_dir("t", &error);
    ASSERT_FALSE(dir.empty()) << error;
    EXPECT_EQ(dir.rfind(tmp + "/tapsim-t-", 0), 0u) << dir;
    tapsim::remove_temp_dir(dir);
  }
}

// A folder given back goes whole, however many entries it holds, in
// folders within folders, and the removal keeps no descriptor open.
TEST(TemporaryFoldersTest, AFolderGivenBackGoesWhole) {
  OwnTmpdir tmp;
  std::string error;
  const std::string dir = tapsim::make_temp_dir("t", &error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string name(120, 'n');
  for (const char *sub : {"", "/a", "/a/b", "/c"}) {
    fs::create_directories(dir + sub);
    for (int i = 0; i < 400; ++i) std::ofstream(dir + sub + "/" + name + std::to_string(i)) << i;
  }
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  tapsim::remove_temp_dir(dir);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(descriptors(), before);
}

// Run with its standard input closed (as from cron, or `tapsim <&-`), the
// receiver's folder may get descriptor 0 when it is removed: it goes all the
// same.
TEST(TemporaryFoldersTest, AFolderGoesWithStandardInputClosed) {
  OwnTmpdir tmp;
  EXPECT_EQ(status_of_child([] {
              close(0);
              std::string error;
              const std::string dir = tapsim::make_temp_dir("t", &error);
              if (dir.empty()) _exit(3);
              fs::create_directories(dir + "/a");
              std::ofstream(dir + "/a/f") << 1;
              tapsim::remove_temp_dir(dir);
              _exit(fs::exists(dir) ? 1 : 0);
            }),
            0);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// A folder deeper than the descriptors the process has left cannot go whole:
// the removal takes what it can reach and ends, the rest stays (and goes
// once descriptors are free again). A removal that went on trying would
// keep the run from ending.
TEST(TemporaryFoldersTest, AFolderTooDeepForTheDescriptorsLeftEndsItsRemoval) {
  OwnTmpdir tmp;
  EXPECT_EQ(
      status_of_child([] {
        std::string error;
        const std::string dir = tapsim::make_temp_dir("t", &error);
        if (dir.empty()) _exit(3);
        std::string deep = dir;
        for (int i = 0; i < 12; ++i) deep += "/d";
        fs::create_directories(deep);
        std::ofstream(deep + "/f") << 1;
        std::ofstream(dir + "/top") << 1;
        // the limit that leaves four descriptors free: the folder and
        // three levels below it
        std::vector<int> open;
        for (const auto &e : fs::directory_iterator("/proc/self/fd"))
          open.push_back(std::stoi(e.path().filename()));
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = 0;
        for (int free_below = 0; free_below < 4; ++low.rlim_cur)
          if (std::find(open.begin(), open.end(), static_cast<int>(low.rlim_cur)) == open.end())
            ++free_below;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(4);
        tapsim::remove_temp_dir(dir);
        setrlimit(RLIMIT_NOFILE, &saved);
        if (fs::exists(dir + "/top")) _exit(5);
        if (!fs::exists(deep + "/f")) _exit(6);  // the limit did not hold
        tapsim::remove_temp_dir(dir);
        _exit(fs::exists(dir) ? 7 : 0);
      }),
      0);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// Two signals that come together (SIGINT and SIGTERM, given lower first):
// the removal at the first runs alone, with the second held until it is
// done, and the run ends by the first, its folders gone.
TEST(TemporaryFoldersTest, ASecondSignalWaitsForTheRemovalAtTheFirst) {
  OwnTmpdir tmp;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int sig : {SIGINT, SIGTERM}) signal(sig, SIG_DFL);
    tapsim::remove_temp_dirs_on_signals();
    std::string error;
    const std::string dir = tapsim::make_temp_dir("t", &error);
    if (dir.empty()) _exit(3);
    fs::create_directories(dir + "/a");
    std::ofstream(dir + "/a/f") << 1;
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, nullptr);
    raise(SIGTERM);
    raise(SIGINT);
    sigprocmask(SIG_UNBLOCK, &both, nullptr);
    _exit(4);  // not reached: the signals end the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// The longest full name the system gives a folder, 4,095 bytes, is minded
// as any other, and told to the supervisor as any other: left behind by a
// process that ends without its exit handlers, it goes once the supervisor
// has let the process's output go.
TEST(TemporaryFoldersTest, AFolderOfTheLongestNameIsMinded) {
  OwnTmpdir tmp;
  const std::string base = fs::canonical(tmp.dir()).string();
  const size_t made_part = std::strlen("/tapsim-t-XXXXXX");
  ASSERT_LT(base.size() + made_part + 2, 4095u) << base;
  // folders of 100 bytes down to the last, which takes what is left of the
  // 4,095 (never a single byte, which no name could fill)
  std::string deep = base;
  for (size_t left; (left = 4095 - made_part - deep.size()) > 0;) {
    deep += "/" + std::string(left - 1 <= 200 ? left - 1 : 100, 'd');
    ASSERT_TRUE(fs::create_directory(deep)) << deep.size();
  }
  ASSERT_EQ(deep.size() + made_part, 4095u);
  setenv("TMPDIR", deep.c_str(), 1);
  std::string error;
  const std::string dir = tapsim::make_temp_dir("t", &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(dir.size(), 4095u);
  tapsim::remove_temp_dir(dir);
  EXPECT_FALSE(fs::exists(dir));

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    tapsim::supervise_temp_dirs();
    std::string e;
    const std::string left = tapsim::make_temp_dir("t", &e);
    _exit(left.size() == 4095 ? 0 : 3);
  }
  close(out[1]);
  char buf[256];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 0)
      << "left in " << deep;
}

// A fault or a fatal signal outside plug-in code is the receiver's own: it
// goes to the handler that was there before the guard, or ends the process
// as it would have without it.
void exit_41_with_info(int sig, siginfo_t *info, void *context) {
  _exit(info && context && info->si_signo == sig ? 41 : 40);
}
void exit_42(int) { _exit(42); }

#if defined(__mips__)
constexpr int kTrapInstructionSignal = SIGTRAP;
#else
constexpr int kTrapInstructionSignal = SIGILL;
#endif

TEST(PluginGuardTest, TheReceiversOwnFaultGoesWhereItWouldHaveGone) {
  enum Before { kInfo, kPlain, kDefault, kIgnored };
  struct Case {
    const char *what;
    Before before;
    int sig;
    std::function<void()> raise_it;
    std::function<bool(int)> ends;
  };
  const Case cases[] = {
      {"a handler of three arguments", kInfo, SIGTRAP, [] { raise(SIGTRAP); },
       testing::ExitedWithCode(41)},
      {"a handler of one", kPlain, SIGTRAP, [] { raise(SIGTRAP); }, testing::ExitedWithCode(42)},
      {"none, raised", kDefault, SIGTRAP, [] { raise(SIGTRAP); }, testing::KilledBySignal(SIGTRAP)},
      {"none, sent by kill", kDefault, SIGABRT, [] { kill(getpid(), SIGABRT); },
       testing::KilledBySignal(SIGABRT)},
      // a fault cannot be ignored: the instruction runs again
      {"ignored, a fault", kIgnored, kTrapInstructionSignal, [] { __builtin_trap(); },
       testing::KilledBySignal(kTrapInstructionSignal)},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          struct sigaction sa {};
          if (c.before == kInfo) {
            sa.sa_sigaction = exit_41_with_info;
            sa.sa_flags = SA_SIGINFO;
          } else {
            sa.sa_handler = c.before == kPlain ? exit_42 : c.before == kDefault ? SIG_DFL : SIG_IGN;
          }
          sigaction(c.sig, &sa, nullptr);
          tapsim::plugin_guard::install(0);
          c.raise_it();
          _exit(99);
        },
        c.ends, "")
        << c.what;
  }
}

// A stop leaves the guard as it found it: the next receiver of the process
// (the next case, a fault sweep's next run) has its plug-in's crash stopped
// as well, wherever in the receiver's stack the call comes from.
int stopped_crashes(int deeper) {
  volatile char frame[512];
  frame[0] = 0;
  if (deeper > 0) return stopped_crashes(deeper - 1) + frame[0];
  tapsim::Receiver::Options o;
  o.bin_dir = TAPSIM_BIN_DIR;
  tapsim::Receiver rx(o);
  std::string error;
  const int row = rx.load(probe::fixture("CrashInEvent"), &error);
  if (row < 0) return 0;
  try {
    rx.deliver(row, EVT_TAPCOM_CONTROL, 4, 0);  // SIGBUS, raised by its own instruction
  } catch (const tapsim::PluginStopped &e) {
    return std::strstr(e.what(), "plug-in CrashInEvent crashed: SIGBUS") ? 1 : 0;
  }
  return 0;
}

TEST(PluginGuardTest, AStopLeavesTheNextCallGuarded) {
  EXPECT_EXIT(
      {
        tapsim::plugin_guard::install(0);
        const int stopped = stopped_crashes(0) + stopped_crashes(40) + stopped_crashes(0);
        _exit(stopped == 3 ? 0 : 10 + stopped);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

// Each plain setting starts at its row's default where the model reads it,
// and set tells it once, with the value as its type holds it (a byte of 0xFF
// is the slot -1), and leaves it there for the model.
TEST_F(ReceiverTest, EachSettingStartsAtItsDefaultAndIsToldOnceAsItsTypeHoldsIt) {
  using tapsim::Setting;
  const tapsim::FirmwareState &fw = rx().firmware();
  const std::map<Setting, std::function<int64_t()>> model_reads = {
      {Setting::sysid, [&] { return fw.sysid; }},
      {Setting::signal, [&] { return fw.signal; }},
      {Setting::svcstatus, [] { return *tapsim::fw_svcStatus; }},
      {Setting::selectedcam, [] { return *tapsim::fw_currentSelectedCam; }},
      {Setting::chdir_ok, [&] { return fw.chdir_ok; }},
      {Setting::memfail, [&] { return fw.memfail; }},
  };
  ASSERT_EQ(model_reads.size(), static_cast<size_t>(Setting::Count));
  struct Told : tapsim::Subscriber {
    std::vector<std::pair<Setting, int64_t>> sets;
    void on(const tapsim::Event &e) override {
      if (auto *x = std::get_if<tapsim::event::SettingSet>(&e.body))
        sets.emplace_back(x->setting, x->value);
    }
  } told;
  rx().subscribe(&told);
  for (const tapsim::SettingRow &row : tapsim::kSettings) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(model_reads.at(row.setting)(), row.default_value);
    told.sets.clear();
    rx().set(row.setting, 0xFF);
    const int64_t held = row.setting == Setting::selectedcam ? -1 : 0xFF;
    EXPECT_EQ(told.sets, (std::vector<std::pair<Setting, int64_t>>{{row.setting, held}}));
    EXPECT_EQ(model_reads.at(row.setting)(), held);
  }
  rx().unsubscribe(&told);
}
