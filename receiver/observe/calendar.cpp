/*
 * Converts between calendar dates, Modified Julian Day numbers and seconds since 1970, using
 * integer arithmetic and no shared state. Text goes through parse_clock, which checks each field
 * before mjd_from_date turns it into a day count. The way back is split_days, then date_from_mjd.
 */
#include "observe/calendar.h"

#include <cstdio>

namespace tapsim {

// Civil-from-days arithmetic on the proleptic Gregorian calendar; MJD 40587
// is 1970-01-01.
void split_days(int64_t t, int64_t *days, int64_t *second_of_day) {
  *days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  *second_of_day = t - *days * 86400;
}

int32_t mjd_from_date(int year, int month, int day) {
  // Years run from March here, so a leap day comes last and shifts no other month: January 2000
  // belongs to year 1999.
  int y = year - (month <= 2);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (month + 9) % 12;
  // Days before month mp, with March as 0: mp 1 gives 155 / 5 = 31, mp 2 gives 308 / 5 = 61.
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 40587;
}

void date_from_mjd(int32_t mjd, int *year, int *month, int *day, int *weekday) {
  int z = mjd - 40587 + 719468;
  int era = (z >= 0 ? z : z - 146096) / 146097;
  int doe = z - era * 146097;
  // Takes the leap days out before dividing; the last term keeps day 146096, the final leap day of
  // an era, in year 399 instead of 400.
  int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int mp = (5 * doy + 2) / 153;
  int d = doy - (153 * mp + 2) / 5 + 1;
  int m = mp < 10 ? mp + 3 : mp - 9;
  *year = yoe + era * 400 + (m <= 2);
  *month = m;
  *day = d;
  // MJD 0 (1858-11-17) was a Wednesday; 0 is Monday.
  int wd = (mjd + 2) % 7;
  *weekday = wd < 0 ? wd + 7 : wd;
}

bool parse_clock(const std::string &date, const std::string &time, int64_t *seconds) {
  int y, mo, d, h, mi, s;
  char tail;
  if (date.size() != 10 || time.size() != 8) return false;
  // The extra %c must find nothing: a count of 4 means text follows the day.
  if (std::sscanf(date.c_str(), "%d-%d-%d%c", &y, &mo, &d, &tail) != 3) return false;
  if (std::sscanf(time.c_str(), "%d:%d:%d%c", &h, &mi, &s, &tail) != 3) return false;
  if (y < 1858 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59)
    return false;
  // a day the month does not have (2024-02-30) is no date, not 2024-03-01
  if (d > days_in_month(y, mo)) return false;
  int64_t days = mjd_from_date(y, mo, d) - 40587;
  // A null pointer only checks the text; on failure the target stays untouched.
  if (seconds) *seconds = days * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool clock_was_set(int64_t seconds) {
  constexpr int64_t first = 978307200;  // 2001-01-01 00:00:00, MJD 51910
  // Exclusive: the first second of day 65536, which 16 bits cannot hold.
  constexpr int64_t end = (65536 - 40587) * int64_t{86400};
  return seconds >= first && seconds < end;
}

}  // namespace tapsim
