/*
 * Splits a stream of bytes into lines and turns each line into a typed record or a note of damage.
 * Reader::feed passes a line that lies whole in its piece straight to end_line; a line spread over
 * pieces is gathered by hold first. end_line numbers the line and has parse_line read the stamp
 * and match the message; when that fails it looks for a second stamp further along. The pieces
 * must be fed in file order and finish called after the last, or a last line without a line end is
 * lost.
 */
#include "report/log_reader.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "observe/calendar.h"

namespace quorvel_log {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool upper_hex(char c) { return digit(c) || (c >= 'A' && c <= 'F'); }

// The Modified Julian Day of 1970-01-01, where the stamps' seconds begin.
constexpr int32_t kMjd1970 = 40587;

// Matches a message against one of the watchdog's formats: %d and %ld a signed
// decimal, %x lower-case hex without leading zeros' rule, %08X exactly eight
// upper-case hex digits, %s one word. The fields' texts go to *fields.
bool match_fields(const char *fmt, const char *s, size_t n, std::vector<std::string> *fields) {
  // A format that failed halfway may have left fields here, since parse_message tries all its
  // formats with one vector.
  fields->clear();
  size_t i = 0;
  for (const char *f = fmt; *f; ++f) {
    if (*f != '%') {
      if (i >= n || s[i] != *f) return false;
      ++i;
      continue;
    }
    size_t start = i;
    ++f;
    if (std::strncmp(f, "08X", 3) == 0) {
      for (int k = 0; k < 8; ++k, ++i)
        if (i >= n || !upper_hex(s[i])) return false;
      f += 2;
    } else if (*f == 'x') {
      while (i < n && lower_hex(s[i]) && i - start < 8) ++i;
      if (i == start) return false;
    } else if (*f == 's') {
      while (i < n && s[i] != ' ') ++i;
      if (i == start) return false;
    } else {  // d or ld
      if (*f == 'l') ++f;
      if (i < n && s[i] == '-') ++i;
      // Set after the sign, so a lone minus is refused. Eleven digits are one more than an int32_t
      // can have, which leaves the range to to_i32 and cannot overflow its long long.
      size_t d0 = i;
      while (i < n && digit(s[i]) && i - d0 < 11) ++i;
      if (i == d0) return false;
    }
    fields->emplace_back(s + start, i - start);
  }
  // Bytes left over after the format refuse the message; one trailing blank is enough.
  return i == n;
}
// Most messages are told apart by their first letter, here without a call
// or a field kept.
inline bool match(const char *fmt, const char *s, size_t n, std::vector<std::string> *fields) {
  return n != 0 && s[0] == fmt[0] && match_fields(fmt, s, n, fields);
}

bool to_i32(const std::string &t, int32_t *v) {
  // strtoll sets errno on overflow but does not clear it, so an older error would be taken for
  // this one.
  errno = 0;
  char *end = nullptr;
  long long x = std::strtoll(t.c_str(), &end, 10);
  // 2147483648 passes match_fields with its ten digits and is refused here, one above INT32_MAX.
  if (errno || *end || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

// Needs no check of its own: match_fields lets through one to eight hex digits, which fit in 32
// bits.
uint32_t hex(const std::string &t) {
  return static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 16));
}

constexpr const char *kWait = "! Waiting 15 seconds.";

// Tries the formats one after another and fills *out at the first that fits. A number beyond 32
// bits ends the search with false, and *out is then unchanged.
bool parse_message(const char *s, size_t n, Body *out) {
  std::vector<std::string> f;
  int32_t a = 0, b = 0, c = 0, d = 0;
  auto is = [&](const char *text) {
    return n > 0 && s[0] == text[0] && std::strlen(text) == n && std::memcmp(text, s, n) == 0;
  };
  if (match("Slot %d TimeOut %d Key0 %x Key1 %x CheckSub %ld Func %s SQ %ld", s, n, &f)) {
    if (!to_i32(f[0], &a) || !to_i32(f[1], &b) || !to_i32(f[4], &c) || !to_i32(f[6], &d))
      return false;
    *out = rec::Settings{a, b, hex(f[2]), hex(f[3]), c, f[5], d};
  } else if (is("reset function not found!") || is("_svcStatus not found!") ||
             is("_currentSelectedCam not found!")) {
    *out = rec::BindFailed{std::string(s, n)};
  } else if (match("svcStatus Err Main %x", s, n, &f)) {
    *out = rec::StatusError{true, hex(f[0])};
  } else if (match("svcStatus Err Sub %x", s, n, &f)) {
    *out = rec::StatusError{false, hex(f[0])};
  } else if (is("Bad signal quality")) {
    *out = rec::BadSignal{};
  } else if (is("Start counter")) {
    *out = rec::CountdownStarted{};
  } else if (is("Channel changed before Reset")) {
    *out = rec::ChannelChanged{};
  } else if (is("Reset request too early")) {
    *out = rec::TooEarly{};
  } else if (is("Reset (Both, this was slot 0)! Waiting 15 seconds.")) {
    *out = rec::Reset{rec::ResetForm::Both, 0};
  } else if (is("Reset (Both, this was slot 1)! Waiting 15 seconds.")) {
    *out = rec::Reset{rec::ResetForm::Both, 1};
  } else if (match((std::string("Reset (Selected %ld)") + kWait).c_str(), s, n, &f)) {
    if (!to_i32(f[0], &a)) return false;
    *out = rec::Reset{rec::ResetForm::Selected, a};
  } else if (match((std::string("Reset (Slot %ld)") + kWait).c_str(), s, n, &f)) {
    if (!to_i32(f[0], &a)) return false;
    *out = rec::Reset{rec::ResetForm::Slot, a};
  } else if (match((std::string("Key reset (Slot %d)") + kWait).c_str(), s, n, &f)) {
    if (!to_i32(f[0], &a)) return false;
    *out = rec::KeyReset{a};
  } else if (is("Goodbye.")) {
    *out = rec::Goodbye{};
  } else if (match("Good TAPCOM request received from CallerID 0x%08X with ServiceID 0x%08X", s, n,
                   &f)) {
    *out = rec::Request{true, hex(f[0]), hex(f[1])};
  } else if (match("Bad TAPCOM request received from CallerID 0x%08X with ServiceID 0x%08X", s, n,
                   &f)) {
    *out = rec::Request{false, hex(f[0]), hex(f[1])};
  } else {
    return false;
  }
  return true;
}

// Where a time stamp could begin inside a line, after position `from`.
size_t next_stamp(const char *s, size_t n, size_t from) {
  // A stamp and its blank take 20 bytes, so a shorter line gives n at once. parse_stamp gets no
  // StampDay here, so a trial leaves the reader's day alone.
  for (size_t i = from; i + 20 <= n; ++i) {
    int64_t t;
    if (digit(s[i]) && s[i + 4] == '-' && s[i + 19] == ' ' && parse_stamp(s + i, 19, &t)) return i;
  }
  return n;
}

}  // namespace

const char kEmptyLine[] = "empty line";

bool parse_stamp(const char *s, size_t n, int64_t *seconds, StampDay *day) {
  // "dddd-dd-dd dd:dd:dd"
  if (n != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return false;
  // Means something only for digits, so each use follows the digit check of its bytes.
  auto two = [&](int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  static constexpr int kTimeDigits[] = {11, 12, 14, 15, 17, 18};
  for (int at : kTimeDigits)
    if (!digit(s[at])) return false;
  const int h = two(11), mi = two(14), se = two(17);
  if (h > 23 || mi > 59 || se > 59) return false;
  int64_t midnight;
  if (day && day->known && std::memcmp(day->date, s, 10) == 0) {
    midnight = day->seconds;
  } else {
    static constexpr int kDateDigits[] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (int at : kDateDigits)
      if (!digit(s[at])) return false;
    const int y = two(0) * 100 + two(2), mo = two(5), d = two(8);
    // a day the month does not have (2023-02-29) is no date
    if (mo < 1 || mo > 12 || d < 1 || d > tapsim::days_in_month(y, mo)) return false;
    // 1970-01-02 is day 40588, one after kMjd1970, and gives 86400. The cast comes before the
    // product, which in 32 bits would overflow for dates from 2038 on.
    midnight = static_cast<int64_t>(tapsim::mjd_from_date(y, mo, d) - kMjd1970) * 86400;
    // Kept only once the date is proved real, since the shortcut above skips all checks for an
    // equal date.
    if (day) {
      std::memcpy(day->date, s, 10);
      day->seconds = midnight;
      day->known = true;
    }
  }
  *seconds = midnight + h * 3600 + mi * 60 + se;
  return true;
}

bool parse_line(const char *s, size_t n, Record *out, std::string *why, StampDay *day) {
  if (n == 0) {
    *why = kEmptyLine;
    return false;
  }
  if (n < 20 || !parse_stamp(s, 19, &out->stamp, day)) {
    *why =
        n < 20 ? "too short for a time stamp and a message" : "no time stamp YYYY-MM-DD hh:mm:ss";
    return false;
  }
  if (s[19] != ' ') {
    *why = "no blank after the time stamp";
    return false;
  }
  // Points into the caller's bytes. With n at 20 it is empty, and parse_message refuses it.
  out->message = std::string_view(s + 20, n - 20);
  if (!parse_message(s + 20, n - 20, &out->body)) {
    *why = "not one of the watchdog's messages";
    return false;
  }
  return true;
}

// Fed ab, LF, cd and then ef, LF, it reads ab in place, holds cd, and ends the held line as cdef.
void Reader::feed(const char *data, size_t n) {
  for (size_t i = 0; i < n;) {
    const char *nl = static_cast<const char *>(std::memchr(data + i, '\n', n - i));
    const size_t end = nl ? static_cast<size_t>(nl - data) : n;
    if (nl && cur_.empty() && !too_long_) {
      // the whole line is in this piece: read where it stands, uncopied
      end_line(data + i, end - i);
    } else {
      hold(data + i, end - i);
      if (!nl) return;  // it goes on in the next piece
      end_held_line();
    }
    i = end + 1;
  }
}

void Reader::finish() {
  // too_long_ is asked as well, because cur_ is empty for a line that was given up.
  if (!cur_.empty() || too_long_) end_held_line();
}

void Reader::hold(const char *s, size_t n) {
  if (too_long_) return;
  // Tested before the append, so cur_ stays within the limit: 500 bytes held and 20 more give the
  // line up.
  if (cur_.size() + n > kLongestLine) {
    too_long_ = true;
    cur_.clear();
  } else {
    cur_.append(s, n);
  }
}

void Reader::end_held_line() {
  if (too_long_) {
    too_long_ = false;
    // The length alone makes end_line report damage before it looks at s.
    end_line(nullptr, kLongestLine + 1);
  } else {
    end_line(cur_.data(), cur_.size());
    // Only after end_line, because the record's message points into cur_.
    cur_.clear();
  }
}

void Reader::end_line(const char *s, size_t n) {
  ++line_;
  if (n > kLongestLine) {
    on_damage_({line_, "longer than " + std::to_string(kLongestLine) + " bytes"});
    return;
  }
  if (n > 0 && s[n - 1] == '\r') --n;
  // Goodbye only fills the variant; parse_line puts the real body in before on_record_ sees it.
  Record r{line_, 0, rec::Goodbye{}, {}};
  std::string why;
  if (parse_line(s, n, &r, &why, &day_)) {
    on_record_(r);
    return;
  }
  // A record cut short and the next one written on after it: the tail is
  // still a record of its own.
  size_t at = next_stamp(s, n, 1);
  if (at < n && parse_line(s + at, n - at, &r, &why, &day_)) {
    // Damage first, then the record, both with the same line number. After a stamp, a blank and
    // "Start cou" the next stamp is found at 29.
    on_damage_({line_, "cut short, the next record follows on the same line"});
    on_record_(r);
    return;
  }
  on_damage_({line_, why});
}

bool read_stream(std::FILE *f, Reader &reader, std::string *err, std::FILE *copy, uint64_t limit) {
  std::vector<char> buf(1 << 16);
  size_t got;
  bool copied = true;
  while (limit > 0 &&
         (got = std::fread(buf.data(), 1, std::min<uint64_t>(buf.size(), limit), f)) > 0) {
    reader.feed(buf.data(), got);
    limit -= got;
    if (copy) copied = std::fwrite(buf.data(), 1, got, copy) == got && copied;
  }
  const bool bad = std::ferror(f);
  // Saved before fflush can change it.
  const int e = errno;
  if (bad || !copied || (copy && std::fflush(copy) != 0)) {
    *err = bad ? std::strerror(e) : std::string("the copy of it: ") + std::strerror(errno);
    return false;
  }
  // A line cut by the limit ends here as a last line does, so it still counts.
  reader.finish();
  return true;
}

}  // namespace quorvel_log
