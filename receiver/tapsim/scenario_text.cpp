// The scenario language as text: numbers, the lexer of one command a line,
// and the shared setup (`use FILE`) read in before anything runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tapsim/scenario.h"

namespace fs = std::filesystem;

namespace tapsim {

bool parse_number(const std::string &s, uint32_t *out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return false;
    }
  } else {
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > 0xFFFFFFFFull) return false;
    }
  }
  // a negative 32-bit value reaches down to -2^31; below it a minus would
  // wrap to a small positive number
  if (neg && v > 0x80000000ull) return false;
  uint32_t r = static_cast<uint32_t>(v);
  *out = neg ? static_cast<uint32_t>(0u - r) : r;
  return true;
}

std::vector<Command> parse_scenario(const std::string &text) {
  std::vector<Command> out;
  int line = 0;
  // a byte-order mark at the start is no part of the first command
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string l = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    Command c;
    c.line = line;
    size_t i = 0;
    while (i < l.size()) {
      char ch = l[i];
      if (ch == ' ' || ch == '\t') {
        ++i;
        continue;
      }
      if (ch == '#') break;
      Word w;
      if (ch == '"') {
        w.quoted = true;
        ++i;
        bool closed = false;
        while (i < l.size()) {
          char q = l[i++];
          if (q == '"') {
            closed = true;
            break;
          }
          if (q != '\\') {
            w.text += q;
            continue;
          }
          if (i >= l.size()) throw ScenarioError(line, "unfinished escape in a string");
          char e = l[i++];
          switch (e) {
            case 'n': w.text += '\n'; break;
            case 'r': w.text += '\r'; break;
            case 't': w.text += '\t'; break;
            case '\\': w.text += '\\'; break;
            case '"': w.text += '"'; break;
            case 'x': {
              auto hexval = [](char h) {
                return h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : -1;
              };
              if (i + 1 >= l.size() + 0 || hexval(l[i]) < 0 || hexval(l[i + 1]) < 0)
                throw ScenarioError(line, "\\x needs two hex digits");
              w.text += static_cast<char>(hexval(l[i]) * 16 + hexval(l[i + 1]));
              i += 2;
              break;
            }
            default: throw ScenarioError(line, std::string("unknown escape \\") + e);
          }
        }
        if (!closed) throw ScenarioError(line, "string without its closing quote");
      } else {
        while (i < l.size() && l[i] != ' ' && l[i] != '\t' && l[i] != '#') {
          if (l[i] == '"') throw ScenarioError(line, "a quote inside a word");
          w.text += l[i++];
        }
      }
      c.words.push_back(std::move(w));
    }
    if (!c.words.empty()) out.push_back(std::move(c));
    if (eol == text.size()) break;
  }
  return out;
}

std::string place_of(const Command &c, const std::string &file) {
  return (c.file.empty() ? file : c.file) + ":" + std::to_string(c.line) + c.from;
}

std::string unreadable_scenario(const std::string &file, std::string *text) {
  if (file == "-") {
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISDIR(st.st_mode)) return "a folder, not a scenario file";
    return read_whole(0, text);
  }
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "a folder, not a scenario file";
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    return S_ISCHR(st.st_mode) ? "a device, not a scenario file" : "not a scenario file";
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string why = read_whole(fd, text);
  close(fd);
  return why;
}

namespace {

// One file of the scenario whose commands are read in.
struct Source {
  std::string path;  // to read it, and the files it uses
  std::string shown;  // as FAILED lines and errors name it
  std::string from;  // the uses that led to it
};

std::string identity(const std::string &path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? fs::absolute(path, ec).lexically_normal().string() : p.string();
}

bool holds_case(const std::vector<Command> &commands) {
  for (const Command &c : commands)
    if (c.words[0].text == "case") return true;
  return false;
}

// Appends the commands of a file to out, each use replaced by what it names.
// `using_files` are the files whose use led here: one of them used again
// would never end.
void read_in(const Source &src, std::vector<Command> commands,
             std::vector<std::string> &using_files, std::vector<Command> &out) {
  for (Command &c : commands) {
    if (!src.from.empty()) {
      c.file = src.shown;
      c.from = src.from;
    }
    if (c.words[0].text != "use") {
      out.push_back(std::move(c));
      continue;
    }
    if (c.words.size() != 2) throw ScenarioError(c, "use: one file; usage: use FILE");
    const std::string &name = c.words[1].text;
    if (name.empty()) throw ScenarioError(c, "use: an empty file name; usage: use FILE");
    // relative to the file that names it
    Source used;
    const bool absolute = name[0] == '/';
    const fs::path dir = fs::path(src.path).parent_path();
    used.path = absolute || dir.empty() ? name : (dir / name).string();
    if (used.path == "-") used.path = "./-";  // a file of that name, not standard input
    const fs::path shown_dir = fs::path(src.shown).parent_path();
    used.shown = absolute || shown_dir.empty() ? name : (shown_dir / name).string();
    // the use's own line, then the uses that led to its file, each once
    used.from = " (from " + src.shown + ":" + std::to_string(c.line) + ")" + src.from;
    const std::string id = identity(used.path);
    for (const std::string &u : using_files)
      if (u == id)
        throw ScenarioError(c, "use: " + name + " uses itself, directly or through others");
    std::string text;
    const std::string why = unreadable_scenario(used.path, &text);
    if (!why.empty()) throw ScenarioError(c, "use: cannot read " + used.shown + ": " + why);
    std::vector<Command> parsed;
    try {
      parsed = parse_scenario(text);
    } catch (ScenarioError &e) {
      e.place = used.shown + ":" + std::to_string(e.line) + used.from;
      throw;
    }
    std::vector<Command> in;
    using_files.push_back(id);
    read_in(used, std::move(parsed), using_files, in);
    using_files.pop_back();
    // a case of a used file would end the case that the use stands in
    if (holds_case(in) && holds_case(out))
      throw ScenarioError(
          c, "use: " + name + " holds case lines, so its use must stand before the first case");
    for (Command &u : in) out.push_back(std::move(u));
  }
}

}  // namespace

std::vector<Command> read_scenario(const std::string &file, const std::string &text) {
  std::vector<Command> out;
  std::vector<std::string> using_files;
  // standard input reads what it uses from the current folder
  if (file != "-") using_files.push_back(identity(file));
  read_in(Source{file == "-" ? std::string() : file, file, ""}, parse_scenario(text), using_files,
          out);
  return out;
}

}  // namespace tapsim
