#include "tapsim/junit.h"

#include <algorithm>
#include <cstdio>

namespace tapsim {

namespace {

// The length of the UTF-8 sequence at s[i] that XML may hold, or 0.
size_t utf8_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // the shortest form only, no surrogates, nothing past U+10FFFF, and of the
  // control characters only tab, line feed and carriage return
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp == 0xFFFE ||
      cp == 0xFFFF)
    return 0;
  if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return 0;
  return n;
}

std::string attr(const char *name, const std::string &value) {
  return std::string(" ") + name + "=\"" + xml_text(value) + "\"";
}

std::string attr(const char *name, int value) { return attr(name, std::to_string(value)); }

}  // namespace

std::string xml_text(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_at(bytes, i);
    if (n == 0) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[i]));
      out += hex;
      ++i;
      continue;
    }
    switch (bytes[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // kept as they are in attribute values, where a parser makes blanks of them
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string junit_suite(const std::string &file, const RunResult &r,
                        const std::vector<std::string> &names, const std::string &error) {
  // a file stopped before anything ran is one testcase, with its error
  std::vector<std::string> shown = names.empty() ? std::vector<std::string>{""} : names;
  // the case the run ended in; an error after the last case (the picture
  // could not be written) is the last one's
  size_t stop = shown.size();
  for (size_t i = 0; i < r.cases.size() && stop == shown.size(); ++i)
    if (r.cases[i].status >= 2) stop = i;
  if (!error.empty() && stop == shown.size()) stop = std::min(r.cases.size(), shown.size() - 1);
  int failures = 0, errors = 0, skipped = 0;
  std::string body;
  for (size_t i = 0; i < shown.size(); ++i) {
    const CaseResult *ran = i < r.cases.size() ? &r.cases[i] : nullptr;
    body += "    <testcase" + attr("name", shown[i].empty() ? file : shown[i]) +
            attr("classname", file);
    std::string inside;
    if (ran) {
      for (const std::string &f : ran->failures)
        inside += "      <failure" + attr("message", f) + ">" + xml_text(f) + "</failure>\n";
      failures += ran->failed > 0;
    }
    if (i == stop) {
      inside += "      <error" + attr("message", error) + ">" + xml_text(error) + "</error>\n";
      ++errors;
    } else if (!ran) {
      inside +=
          "      <skipped" + attr("message", "not run: the run ended in an earlier case") + "/>\n";
      ++skipped;
    }
    body += inside.empty() ? "/>\n" : ">\n" + inside + "    </testcase>\n";
  }
  return "  <testsuite" + attr("name", file) + attr("tests", static_cast<int>(shown.size())) +
         attr("failures", failures) + attr("errors", errors) + attr("skipped", skipped) + ">\n" +
         body + "  </testsuite>\n";
}

std::string junit_document(const std::vector<std::string> &suites) {
  std::string all = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const std::string &s : suites) all += s;
  return all + "</testsuites>\n";
}

}  // namespace tapsim
