/*
 * Turns UTC calendar fields into seconds by checking each field, counting whole days and then
 * adding the time of day. The six-argument form fills a struct tm and passes it to the pointer
 * form, so both apply the same checks.
 */
#include "util.h"

#include <cstdint>

namespace {
const int ndays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
}

bool is_leap(unsigned y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }

time_t mkgmtime(struct tm* tm)
{
    if (!tm || tm->tm_year < 0)
        return -1;
    // Must precede the day check, which uses tm_mon as an index into ndays.
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return -1;
    if (tm->tm_mday < 1)
        return -1;
    unsigned year = static_cast<unsigned>(tm->tm_year) + 1900;
    int leap = is_leap(year) ? 1 : 0;
    if (tm->tm_mday > ndays[leap][tm->tm_mon])
        return -1;
    if (tm->tm_hour < 0 || tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 ||
        tm->tm_sec > 59)
        return -1;

    int64_t days = 0;
    if (tm->tm_year > 70) {
        // Whole 400-year cycles first, so that absurd years do not take ages.
        unsigned cycles = (year - 1970) / 400;
        // Any 400 years hold 400 * 365 + 97 = 146097 days. For 2400, one cycle leads to 2370 and
        // the loop adds the remaining 30 years.
        days += static_cast<int64_t>(cycles) * 146097;
        unsigned y = 1970 + cycles * 400;
        for (; y < year; ++y)
            days += is_leap(y) ? 366 : 365;
    }
    for (int m = 0; m < tm->tm_mon; ++m)
        days += ndays[leap][m];
    days += tm->tm_mday - 1;
    return static_cast<time_t>(((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec);
}

time_t mkgmtime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = -1;
    t.tm_yday = -1;
    t.tm_isdst = 0;
    return mkgmtime(&t);
}
