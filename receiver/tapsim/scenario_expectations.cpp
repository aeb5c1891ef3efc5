// The expectations: each parsed once into the step that checks the receiver
// and counts a pass or writes a FAILED line; and the declarations that the
// checks and the fault sweep read.
#include <filesystem>

#include "platform/firmware.h"
#include "scenario_commands.h"

namespace tapsim {

// expect reset
Step Expectations::expect_reset(const Command &c, Case &k) {
  Args a{c};
  if (a.size() == 5 && a.word(3) != "by")
    throw ScenarioError(c.line, "expect reset: by NAME, not " + a.word(3) + " " + a.word(4));
  if (a.size() != 5) a.count(3, 3);
  std::string routine = a.word(1);
  if (routine != FW_SYM_CAM_FORCED_RESET && routine != FW_SYM_CAM_INIT)
    throw ScenarioError(c.line,
                        "expect reset: the routine is Cam_ForcedReset or Cam_Init, not " + routine);
  int32_t slot = static_cast<int32_t>(a.num(2));
  std::string by = a.size() == 5 ? plugin_name(a.word(4)) : std::string();
  if (!by.empty()) k.named.push_back({a.word(4), c});
  return [=, c = c](StepContext &self) {
    std::string exp = "reset " + routine + " " + std::to_string(slot);
    if (!by.empty()) exp += " by " + by;
    const auto &r = self.rx().resets();
    if (self.next_reset >= r.size()) return self.fail(c.line, exp, "no further reset");
    const ResetCall &got = r[self.next_reset++];
    if (got.routine == routine && got.slot == slot && (by.empty() || got.by == by))
      return self.pass();
    std::string seen = "reset " + got.routine + " " + std::to_string(got.slot);
    if (!by.empty())
      seen += got.by.empty() ? " with _curTapTask " + std::to_string(got.row) + ", no plug-in's row"
                             : " by " + got.by;
    return self.fail(c.line, exp, seen + " at tick " + std::to_string(got.tick));
  };
}

// expect no-reset
Step Expectations::expect_no_reset(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  return [=, c = c](StepContext &self) {
    const auto &r = self.rx().resets();
    if (self.next_reset >= r.size()) return self.pass();
    const ResetCall &got = r[self.next_reset];
    return self.fail(c.line, "no further reset",
                     "reset " + got.routine + " " + std::to_string(got.slot) + " at tick " +
                         std::to_string(got.tick));
  };
}

// expect log, expect logline
Step Expectations::expect_log(const Command &c, Case &k) {
  Args a{c};
  const std::string what = a.word(0);
  a.count(2, 2);
  std::string msg = a.str(1);
  return [=, c = c](StepContext &self) {
    auto lines = self.log_lines();
    size_t &pos = self.log_pos[self.logfile];
    std::string exp = what + " " + quote(msg);
    if (pos >= lines.size()) return self.fail(c.line, exp, "no further log line");
    std::string line = lines[pos++];
    // the stamp and the blank behind it; a line too short for them has no message
    const size_t cut = self.stamp ? self.stamp + 1 : 0;
    std::string got =
        what == "log" ? (line.size() >= cut ? line.substr(cut) : std::string()) : line;
    if (got == msg) return self.pass();
    return self.fail(c.line, exp, quote(got));
  };
}

// expect no-log
Step Expectations::expect_no_log(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  return [=, c = c](StepContext &self) {
    auto lines = self.log_lines();
    size_t pos = self.log_pos[self.logfile];
    if (pos >= lines.size()) return self.pass();
    return self.fail(c.line, "no further log line", quote(lines[pos]));
  };
}

// expect pts
Step Expectations::expect_pts(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  uint32_t pts = a.amount(1);
  if (pts > 1000)
    throw ScenarioError(c.line, "expect pts: terminal number too large: " + a.word(1));
  int n = static_cast<int>(pts);
  std::string bytes = a.str(2);
  return [=, c = c](StepContext &self) {
    std::string all = self.rx().pts_output(n);
    size_t &pos = self.pts_pos[n];
    std::string got = pos < all.size() ? all.substr(pos) : std::string();
    pos = all.size();
    if (got == bytes) return self.pass();
    return self.fail(c.line, "pts " + std::to_string(n) + " " + quote(bytes), quote(got));
  };
}

// expect result
Step Expectations::expect_result(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  uint32_t v = a.num(1);
  return [=, c = c](StepContext &self) {
    if (!self.rx().last_result_valid())
      return self.fail(c.line, "result " + hex8(v), "no handler called");
    if (self.rx().last_result() == v) return self.pass();
    return self.fail(c.line, "result " + hex8(v), hex8(self.rx().last_result()));
  };
}

// expect tapcom
Step Expectations::expect_tapcom(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  uint32_t st = a.num(1), rv = a.num(2);
  return [=, c = c](StepContext &self) {
    std::string exp = "tapcom " + std::to_string(st) + " " + std::to_string(rv);
    if (!self.have_tapcom) return self.fail(c.line, exp, "no tapcom command before");
    if (self.tapcom.status == st && self.tapcom.return_value == rv) return self.pass();
    return self.fail(c.line, exp,
                     "tapcom " + std::to_string(self.tapcom.status) + " " +
                         std::to_string(self.tapcom.return_value));
  };
}

// expect loaded, expect ended
Step Expectations::expect_loaded(const Command &c, Case &k) {
  Args a{c};
  const std::string what = a.word(0);
  a.count(2, 2);
  std::string n = a.word(1);
  k.named.push_back({n, c});
  return [=, c = c](StepContext &self) {
    bool l = self.rx().loaded(n);
    if (l == (what == "loaded")) return self.pass();
    return self.fail(c.line, n + " " + what, l ? "loaded" : "not loaded");
  };
}

// expect file
Step Expectations::expect_file(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  std::string p = a.path(1), content = a.str(2);
  return [=, c = c](StepContext &self) {
    auto got = self.rx().read_file(p);
    if (got && *got == content) return self.pass();
    return self.fail(c.line, "file " + p + " " + quote(content),
                     got ? quote(*got) : "no such file");
  };
}

// expect no-file
Step Expectations::expect_no_file(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  std::string p = a.path(1);
  return [=, c = c](StepContext &self) {
    auto got = self.rx().read_file(p);
    auto h = self.rx().host_path(p);
    std::error_code ec;
    bool exists = got.has_value() || (h && std::filesystem::exists(*h, ec));
    if (!exists) return self.pass();
    return self.fail(c.line, "no file " + p, got ? "file " + quote(*got) : "a folder");
  };
}

// expect size
Step Expectations::expect_size(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  std::string p = a.path(1);
  uint32_t want = a.num(2);
  return [=, c = c](StepContext &self) {
    auto got = self.rx().file_size(p);
    if (got && *got == want) return self.pass();
    return self.fail(c.line, "size " + p + " " + std::to_string(want),
                     got ? std::to_string(*got) + " bytes" : "no such file");
  };
}

// expect memory
Step Expectations::expect_memory(const Command &c, Case &k) {
  Args a{c};
  a.count(3, 3);
  std::string n = a.word(1);
  k.named.push_back({n, c});
  uint32_t blocks = a.amount(2);
  return [=, c = c](StepContext &self) {
    auto m = self.rx().memory_of(n);
    if (m.blocks == blocks) return self.pass();
    return self.fail(c.line, n + " holding " + std::to_string(blocks) + " block(s)",
                     std::to_string(m.blocks) + " block(s), " + std::to_string(m.bytes) + " bytes");
  };
}

// expect fw-handles
Step Expectations::expect_fw_handles(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  uint32_t n = a.amount(1);
  return [=, c = c](StepContext &self) {
    if (static_cast<uint32_t>(self.rx().firmware_handles()) == n) return self.pass();
    return self.fail(c.line, std::to_string(n) + " firmware handle(s) held",
                     std::to_string(self.rx().firmware_handles()));
  };
}

// expect console
Step Expectations::expect_console(const Command &c, Case &k) {
  Args a{c};
  a.count(2, 2);
  std::string t = a.str(1);
  return [=, c = c](StepContext &self) {
    const auto &con = self.rx().console();
    if (self.console_pos >= con.size())
      return self.fail(c.line, "console " + quote(t), "no further output");
    std::string got = con[self.console_pos++].text;
    if (got == t) return self.pass();
    return self.fail(c.line, "console " + quote(t), quote(got));
  };
}

// expect no-violation
Step Expectations::expect_no_violation(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 1);
  return [=, c = c](StepContext &self) {
    const auto &v = self.rx().violations();
    if (self.violation_pos >= v.size()) return self.pass();
    std::string got = v[self.violation_pos].text;
    self.violation_pos = v.size();
    return self.fail(c.line, "no violation", got);
  };
}

// faults-may-keep
Step Expectations::cmd_faults_may_keep(const Command &c, Case &k) {
  Args a{c};
  // The size is tested first because word() throws out_of_range for an argument that is not there.
  if (a.size() < 3 || (a.word(1) != "fwdat" && a.word(1) != "block"))
    throw ScenarioError(
        c.line, "faults-may-keep: NAME fwdat, then the paths, or NAME block, then the sizes");
  FaultAllowance keep{a.word(0), {}, {}};
  // This has to come before keep is moved into the case below, which may leave its name empty.
  k.named.push_back({keep.plugin, c});
  // The kind in word 1 holds for the whole line, so a plug-in that may keep both descriptors and
  // blocks needs two lines.
  for (size_t i = 2; i < a.size(); ++i) {
    if (a.word(1) == "fwdat")
      keep.fwdat_paths.push_back(a.path(i));
    else
      keep.block_sizes.push_back(a.num(i));
  }
  k.allowances.keep.push_back(std::move(keep));
  // There is no step to run: the allowance is in the case as soon as the line is parsed, wherever
  // the line stands.
  return nullptr;
}

// faults-may-report
Step Expectations::cmd_faults_may_report(const Command &c, Case &k) {
  Args a{c};
  if (a.size() < 1) throw ScenarioError(c.line, "faults-may-report: the texts, each in quotes");
  for (size_t i = 0; i < a.size(); ++i) k.allowances.reports.push_back(a.str(i));
  return nullptr;
}

// logfile
Step Expectations::cmd_logfile(const Command &c, Case &k) {
  Args a{c};
  a.count(1, 2);
  const std::string path = a.path(0);
  uint32_t stamp = kDefaultLogStamp;
  if (a.size() == 2) {
    const std::string &w = a.word(1);
    if (a.quoted(1) || w.compare(0, 6, "stamp=") != 0)
      throw ScenarioError(c.line,
                          "logfile: stamp=N after the path, not " + (a.quoted(1) ? quote(w) : w));
    if (!parse_number(w.substr(6), &stamp) || w[6] == '-' || stamp > 4096)
      throw ScenarioError(
          c.line, "logfile: stamp= takes a width of 0 to 4096 characters, not " + w.substr(6));
  }
  return [=](StepContext &self) {
    self.logfile = path;
    self.stamp = stamp;
  };
}

}  // namespace tapsim
