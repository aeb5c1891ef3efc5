// The commands that act on the receiver: each parsed once into the step that
// sets the receiver up, loads and ends plug-ins, or moves time and sends
// events.
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/plugin_file.h"
#include "observe/calendar.h"
#include "platform/tap.h"
#include "scenario_commands.h"

namespace tapsim {

// disk
Step Actions::cmd_disk(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  std::string p = a.path(0), bytes = a.str(1);
  return [=, c = c](StepContext &self) {
    if (!self.rx().write_file(p, bytes)) throw ScenarioError(c.line, "disk: cannot write " + p);
  };
}

// mkdir
Step Actions::cmd_mkdir(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  std::string p = a.path(0);
  return [=, c = c](StepContext &self) {
    if (!self.rx().make_dir(p)) throw ScenarioError(c.line, "mkdir: cannot create " + p);
  };
}

// remove
Step Actions::cmd_remove(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  std::string p = a.path(0);
  return [=](StepContext &self) { self.rx().remove_path(p); };
}

// fwdat
Step Actions::cmd_fwdat(const Command &c, Case &k) {
  Args a{c};
  if (a.size() < 1) throw ScenarioError(c.line, "fwdat: no PATH");
  std::vector<std::pair<uint16_t, int32_t>> recs;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string &w = a.word(i);
    size_t eq = w.find('=');
    uint32_t id, type;
    if (eq == std::string::npos || !parse_number(w.substr(0, eq), &id) ||
        !parse_number(w.substr(eq + 1), &type))
      throw ScenarioError(c.line, "fwdat: not SYSID=TYPE: " + w);
    recs.push_back({static_cast<uint16_t>(id), static_cast<int32_t>(type)});
  }
  const std::string path = a.path(0);
  return [=, line = c.line](StepContext &self) {
    if (!self.rx().write_file(path, Receiver::firmware_dat(recs)))
      throw ScenarioError(line, "fwdat: cannot write " + path);
  };
}

// firmware
Step Actions::cmd_firmware(const Command &c, Case &k) {
  Args a{c};
  if (a.size() < 1 || a.word(0) != "without")
    throw ScenarioError(c.line, "firmware: without, then the symbols");
  if (a.size() < 2) throw ScenarioError(c.line, "firmware without: no symbol named");
  for (size_t i = 1; i < a.size(); ++i)
    if (!Receiver::is_firmware_symbol(a.word(i)))
      throw ScenarioError(c.line, "firmware without: unknown symbol " + a.word(i));
  std::vector<std::string> symbols;
  for (size_t i = 1; i < a.size(); ++i) symbols.push_back(a.word(i));
  return [=, line = c.line](StepContext &self) {
    for (const std::string &symbol : symbols)
      if (!self.rx().hide_symbol(symbol))
        throw ScenarioError(line, "firmware without: only before the first load");
  };
}

// clock
Step Actions::cmd_clock(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  int64_t at = 0, last = 0;
  if (!parse_clock(a.word(0), a.word(1), &at))
    throw ScenarioError(c.line, "clock: not a date and time: " + a.word(0) + " " + a.word(1));
  const std::string date = a.word(0), time = a.word(1);
  // A plug-in reads the date as a day number of 16 bits, which ends with
  // that day: a later clock would reach it as a day of the 1850s onwards.
  parse_clock("2038-04-22", "23:59:59", &last);
  if (at > last)
    throw ScenarioError(c.line, "clock: " + date + " " + time +
                                    " is past 2038-04-22 23:59:59, the last time the "
                                    "firmware's date of 16 bits holds");
  return [=](StepContext &self) { self.rx().set_clock(date, time); };
}

// tick
Step Actions::cmd_tick(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  uint32_t v = a.num(0);
  return [=](StepContext &self) { self.rx().set_tick(v); };
}

// sysid, signal, svcstatus, selectedcam, chdir-ok, memfail: the plain
// settings, each read as its row says
Step Actions::cmd_setting(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  const SettingRow &row = *setting_of_command(a.name().c_str());
  int64_t v = 0;
  switch (row.reading) {
    case SettingRow::Number: v = a.num(0); break;
    case SettingRow::Byte: v = a.bits(0, 8); break;
    case SettingRow::Count:
      v = a.amount(0);
      if (v > 0x7FFFFFFF) throw ScenarioError(c.line, a.name() + ": " + a.word(0) + " is too many");
      break;
  }
  const Setting setting = row.setting;
  return [=](StepContext &self) { self.rx().set(setting, v); };
}

// channel
Step Actions::cmd_channel(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  int t = static_cast<int32_t>(a.num(0)), n = static_cast<int32_t>(a.num(1));
  std::optional<uint16_t> flags;
  if (a.word(2) != "noinfo" || a.quoted(2)) flags = static_cast<uint16_t>(a.bits(2, 16));
  return [=](StepContext &self) { self.rx().set_channel(t, n, flags); };
}

// state
Step Actions::cmd_state(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  uint32_t s = a.num(0), ss = a.num(1);
  return [=](StepContext &self) { self.rx().set_state(s, ss); };
}

// playback
Step Actions::cmd_playback(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  const std::string &w = a.word(0);
  Receiver::Playback p;
  if (w == "on")
    p = Receiver::Playback::On;
  else if (w == "off")
    p = Receiver::Playback::Off;
  else if (w == "fail")
    p = Receiver::Playback::Fail;
  else
    throw ScenarioError(c.line, "playback: on, off or fail, not " + w);
  return [=](StepContext &self) { self.rx().set_playback(p); };
}

// pts
Step Actions::cmd_pts(const Command &c, Case &k) {
  Args a{c};
  if (a.size() < 1) throw ScenarioError(c.line, "pts: no terminal named");
  std::set<int> present;
  if (a.size() == 1 && a.word(0) == "none") {
  } else {
    for (size_t i = 0; i < a.size(); ++i) {
      uint32_t n = a.amount(i);
      if (n > 1000) throw ScenarioError(c.line, "pts: terminal number too large: " + a.word(i));
      present.insert(static_cast<int>(n));
    }
  }
  return [=](StepContext &self) { self.rx().set_pts(present); };
}

// disk-size
Step Actions::cmd_disk_size(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  uint32_t v = a.num(0);
  return [=](StepContext &self) { self.rx().set_disk_size(v); };
}

// disk-free
Step Actions::cmd_disk_free(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  uint32_t v = a.num(0);
  return [=](StepContext &self) { self.rx().set_disk_size(self.rx().disk_used() + v); };
}

// disk-sparse
Step Actions::cmd_disk_sparse(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  std::string p = a.path(0);
  uint32_t v = a.num(1);
  return [=, c = c](StepContext &self) {
    if (!self.rx().extend_file(p, v))
      throw ScenarioError(c.line, "disk-sparse: cannot extend " + p);
  };
}

// firmware-unavailable
Step Actions::cmd_firmware_unavailable(const Command &c, Case &k) {
  Args a{c};
  a.count(0, 0);
  return [=](StepContext &self) { self.rx().set_firmware_unavailable(true); };
}

namespace {

// The plug-in file that `load NAME` names: an absolute path as it is; a
// name in the scenario file's folder, then in the current folder, then among
// the built plug-ins beside tapsim, so that a developer's own plug-in of a
// name the receiver also has is the one loaded; a relative path in the
// scenario file's folder, then in the current folder, so that a scenario
// beside its plug-ins runs from anywhere. Empty with *error: none of them.
std::string find_plugin(const std::string &name, const std::string &scenario_file,
                        const std::string &bin_dir, std::string *error) {
  namespace fs = std::filesystem;
  const bool path = name.find('/') != std::string::npos;
  if (path && name.front() == '/') return name;
  std::vector<std::string> tried{name};
  if (without_tap_suffix(name) == name) tried.push_back(name + ".tap");
  struct Place {
    std::string dir;  // "" for the current folder
    std::string what;
  };
  std::vector<Place> places;
  std::error_code ec;
  // standard input has no folder of its own; a file named without one is in the current folder
  const bool from_file = scenario_file != "-";
  const std::string scenario_dir = fs::path(scenario_file).parent_path().string();
  const fs::path cwd = fs::current_path(ec);
  const bool apart = from_file && !scenario_dir.empty() && !fs::equivalent(scenario_dir, cwd, ec);
  if (apart) places.push_back({scenario_dir, "the scenario's folder"});
  places.push_back({"", !from_file || apart ? "the current folder"
                                            : "the scenario's folder and the current folder"});
  if (!path) places.push_back({bin_dir, "beside tapsim"});
  // with a folder in it, so that the receiver takes it as the file itself
  for (const Place &p : places)
    for (const std::string &t : tried) {
      const std::string file = p.dir.empty() && path ? t : (p.dir.empty() ? "." : p.dir) + "/" + t;
      if (fs::is_regular_file(file, ec)) return file;
    }
  // the receiver's own message says why the path cannot be loaded
  if (path) return name;
  std::string looked;
  for (const Place &p : places) {
    const std::string dir = p.dir.empty() ? cwd.string() : fs::absolute(p.dir, ec).string();
    looked += (looked.empty() ? "" : ", ") + dir + " (" + p.what + ")";
  }
  *error = "plug-in file not found: " + name + ", as " + tried.back() +
           (tried.size() > 1 ? " or " + tried.front() : std::string()) + " in " + looked;
  return {};
}

}  // namespace

// load, load FILE as NAME
Step Actions::cmd_load(const Command &c, Case &k) {
  Args a{c};
  if (a.size() != 1 && a.size() != 3)
    throw ScenarioError(c.line, "load: 1 or 3 arguments expected, got " + std::to_string(a.size()));
  if (a.size() == 3 && a.word(1) != "as")
    throw ScenarioError(c.line,
                        "load: FILE as NAME, not " + a.word(0) + " " + a.word(1) + " " + a.word(2));
  const std::string name = a.word(0);
  const std::string as = a.size() == 3 ? a.word(2) : std::string();
  if (a.size() == 3 && (as.empty() || as.find('/') != std::string::npos))
    throw ScenarioError(c.line, "load: as a name, not a path: " + quote(as));
  // Two rows of one name could not be told apart by the commands that name
  // them: a second row from one file is given a name of its own.
  const std::string row_name = plugin_name(as.empty() ? name : as);
  k.loads.insert(row_name);
  return [=, line = c.line](StepContext &self) {
    std::string err;
    if (self.rx().loaded(row_name))
      throw ScenarioError(line, "load: " + row_name + " is resident already (row " +
                                    std::to_string(self.rx().row_of(row_name)) +
                                    "); unload it first to load it again");
    const std::string file = find_plugin(name, self.file(), self.rx().bin_dir(), &err);
    if (file.empty() || self.rx().load(file, &err, as.empty() ? std::string() : row_name) < 0)
      throw ScenarioError(line, err);
  };
}

// unload
Step Actions::cmd_unload(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  const std::string name = a.word(0);
  k.named.push_back({name, c});
  return [=](StepContext &self) { self.rx().unload(name); };
}

// run, wait
Step Actions::cmd_run(const Command &c, Case &k) {
  Args a{c};
  const std::string cmd = a.name();
  a.count(1, 1);
  uint32_t n = a.amount(0);
  return [=](StepContext &self) {
    if (cmd == "run")
      self.rx().run(n);
    else
      self.rx().wait(n);
  };
}

// idle, stop
Step Actions::cmd_idle(const Command &c, Case &k) {
  Args a{c};
  const std::string cmd = a.name();
  a.count(0, 0);
  return [=](StepContext &self) { self.rx().event(cmd == "idle" ? EVT_IDLE : EVT_STOP, 0, 0); };
}

// status, control
Step Actions::cmd_status(const Command &c, Case &k) {
  Args a{c};
  const std::string cmd = a.name();
  a.count(1, 1);
  uint32_t v = a.num(0);
  return [=](StepContext &self) {
    self.rx().event(cmd == "status" ? EVT_SVCSTATUS : EVT_TAPCOM_CONTROL, v, 0);
  };
}

// key
Step Actions::cmd_key(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  uint32_t code;
  if (!parse_number(a.word(0), &code)) {
    code = key_code_by_name(a.word(0));
    if (code == 0 && a.word(0) != "NoKey")
      throw ScenarioError(c.line, "key: unknown key " + a.word(0));
  }
  const std::string name = a.word(0);
  return [=](StepContext &self) { self.rx().key(name, code); };
}

// event
Step Actions::cmd_event(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  uint32_t code = a.bits(0, 16), p1 = a.num(1), p2 = a.num(2);
  return [=](StepContext &self) { self.rx().event(static_cast<uint16_t>(code), p1, p2); };
}

// tapcom
Step Actions::cmd_tapcom(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 6);
  uint32_t server = a.num(0), service = a.num(1), p[2] = {0, 0}, from = 0x0000ABCD, version = 14;
  size_t np = 0;
  for (size_t i = 2; i < a.size(); ++i) {
    const std::string &w = a.word(i);
    uint32_t v;
    if (w.compare(0, 5, "from=") == 0) {
      if (!parse_number(w.substr(5), &v)) throw ScenarioError(c.line, "tapcom: not a number: " + w);
      from = v;
    } else if (w.compare(0, 8, "version=") == 0) {
      if (!parse_number(w.substr(8), &v)) throw ScenarioError(c.line, "tapcom: not a number: " + w);
      version = v;
    } else {
      if (np >= 2) throw ScenarioError(c.line, "tapcom: a third parameter: " + w);
      p[np++] = a.num(i);
    }
  }
  return [=](StepContext &self) {
    self.tapcom = self.rx().tapcom(server, service, p[0], p[1], from, version);
    self.have_tapcom = true;
  };
}

}  // namespace tapsim
