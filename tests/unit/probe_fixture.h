// A receiver with the probe plug-in loaded, and a way to call the probe's
// copy of a library routine as if the probe's own code ran it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/receiver.h"
#include "core/task_table.h"
#include "model/firmware_model.h"
#include "tap_support/tap_support.h"

namespace probe {

constexpr uint32_t kProbeId = 0x8E0A0001;

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Where a section of a plug-in file lies: its offset and size (0, 0 if the
// file has none of that name).
inline std::pair<size_t, size_t> section_of(const std::string &img, const char *name) {
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, img.data() + off, 4);
    return v;
  };
  auto u16 = [&](size_t off) {
    uint16_t v;
    std::memcpy(&v, img.data() + off, 2);
    return v;
  };
  uint32_t shoff = u32(32);
  uint16_t shnum = u16(48), shstrndx = u16(50);
  uint32_t strtab = u32(shoff + shstrndx * 40 + 16);
  for (uint16_t i = 1; i < shnum; ++i) {
    size_t sh = shoff + i * 40;
    if (std::strcmp(img.c_str() + strtab + u32(sh), name) == 0) return {u32(sh + 16), u32(sh + 20)};
  }
  return {0, 0};
}

// A plug-in of the tests by its file: they live apart from the built plug-ins
// beside tapsim, where `load NAME` does not find them.
inline std::string fixture(const std::string &name) {
  return std::string(TAPSIM_FIXTURE_DIR) + "/" + name + ".tap";
}

inline std::string probe_file() { return slurp(fixture("TapProbe")); }

// The probe's file with another TAP ID: the four bytes of its ._tap_id
// section are the only ones that carry the little-endian ID.
inline std::string probe_with_id(uint32_t id) {
  std::string img = probe_file();
  const size_t at = section_of(img, "._tap_id").first;
  if (!at) ADD_FAILURE() << "TapProbe.tap has no ._tap_id section";
  if (at) std::memcpy(&img[at], &id, 4);
  return img;
}

// The probe's file with one name of its dynamic string table (a symbol it
// imports, a library it needs) changed to another of the same length.
inline std::string probe_with_dynamic_name(const std::string &from, const std::string &to) {
  std::string img = probe_file();
  const auto [at, size] = section_of(img, ".dynstr");
  const size_t found = img.substr(at, size).find(std::string(1, '\0') + from + '\0');
  if (!at || found == std::string::npos || from.size() != to.size()) {
    ADD_FAILURE() << "TapProbe.tap names no " << from << " to change to " << to;
    return img;
  }
  img.replace(at + found + 1, to.size(), to);
  return img;
}

class ProbeTest : public ::testing::Test {
 protected:
  // Settings that only take effect before the first load (hidden symbols).
  virtual void before_load() {}
  // The receiver's options beyond its folders (a trace hook).
  virtual void configure(tapsim::Receiver::Options &) {}

  void SetUp() override {
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    configure(o);
    rx_ = std::make_unique<tapsim::Receiver>(o);
    before_load();
    row = load(fixture("TapProbe"));
    ASSERT_GE(row, 0);
  }

  void TearDown() override {
    if (rx_) {
      for (auto &v : rx_->violations()) ADD_FAILURE() << "receiver violation: " << v.text;
    }
  }

  tapsim::Receiver &rx() { return *rx_; }

  int load(const std::string &name_or_path) {
    std::string err;
    int r = rx_->load(name_or_path, &err);
    EXPECT_GE(r, 0) << err;
    return r;
  }

  // A copy of the probe with its own TAP ID, loaded by path.
  int load_probe_copy(const std::string &name, uint32_t id) {
    std::string path = rx_->work_dir() + "/" + name + ".tap";
    std::ofstream(path, std::ios::binary) << probe_with_id(id);
    return load(path);
  }

  template <class T>
  T *sym(const char *name, int in_row = -1) {
    void *p = rx_->rows().symbol(in_row < 0 ? row : in_row, name);
    EXPECT_NE(p, nullptr) << name << " is not exported by the probe";
    return static_cast<T *>(p);
  }

  // Calls the routine `name` of the plug-in in `in_row` with _curTapTask
  // naming that row.
  template <class Fn, class... A>
  auto call_in(int in_row, const char *name, A... args) {
    using R = decltype(std::declval<Fn>()(args...));
    Fn fn = reinterpret_cast<Fn>(rx_->rows().symbol(in_row, name));
    if constexpr (std::is_void_v<R>) {
      if (!fn) {
        ADD_FAILURE() << name << " is not exported";
        return;
      }
      rx_->as_plugin(in_row, [&] { fn(args...); });
    } else {
      R result{};
      if (!fn) {
        ADD_FAILURE() << name << " is not exported";
        return result;
      }
      rx_->as_plugin(in_row, [&] { result = fn(args...); });
      return result;
    }
  }

  template <class Fn, class... A>
  auto call(const char *name, A... args) {
    return call_in<Fn>(row, name, args...);
  }

  // The probe's working directory, as the receiver keeps it.
  std::string cwd() {
    char buf[TAPDIR_ENTRY_SIZE] = {};
    call<decltype(&HDD_TAP_GetCurrentDir)>("HDD_TAP_GetCurrentDir", buf);
    return buf;
  }
  bool chdir(const char *path) {
    return call<decltype(&HDD_ChangeDir)>("HDD_ChangeDir", path) == 1;
  }
  int depth() { return *sym<int>("TAPDirStackDepth"); }

  std::unique_ptr<tapsim::Receiver> rx_;
  int row = -1;
};

}  // namespace probe

// LIB(Routine)(args...): the probe's copy of a library routine, called inside
// the probe.
#define LIB(fn) [&](auto... a) { return this->template call<decltype(&::fn)>(#fn, a...); }
