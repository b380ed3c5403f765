#ifndef CAMREPLAYER_UTIL_H
#define CAMREPLAYER_UTIL_H

#include <ctime>

// Calendar date and time taken as UTC to seconds since 1970; -1 for a field out
// of range (nothing is normalised).
time_t mkgmtime(struct tm* tm);
time_t mkgmtime(int year, int month, int day, int hour, int minute, int second);
bool is_leap(unsigned y);

#endif
