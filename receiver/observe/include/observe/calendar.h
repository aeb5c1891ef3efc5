// The firmware's calendar: local time as seconds since 1970 (taken as UTC)
// and the Modified Julian Day numbers of the TAP routines.
#pragma once

#include <cstdint>
#include <string>

namespace tapsim {

// "YYYY-MM-DD" and "HH:MM:SS" as seconds since 1970 (local time taken as UTC).
bool parse_clock(const std::string &date, const std::string &time, int64_t *seconds);

// Seconds since 1970 as whole days since then and the seconds of that day
// (0 to 86399), before 1970 too.
void split_days(int64_t seconds, int64_t *days, int64_t *second_of_day);

// MJD arithmetic of the firmware's calendar (days since 1858-11-17).
int32_t mjd_from_date(int year, int month, int day);
void date_from_mjd(int32_t mjd, int *year, int *month, int *day, int *weekday);
// The days of a month (1 to 12) of the proleptic Gregorian calendar.
int days_in_month(int year, int month);

// The receiver's clock holds this time (seconds since 1970) only once it has
// been set: a receiver without a time from the broadcast starts at
// 2000-01-01, and its day count of 16 bits ends on 2038-04-22.
bool clock_was_set(int64_t seconds);

}  // namespace tapsim
