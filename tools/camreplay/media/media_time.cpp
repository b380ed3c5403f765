// Civil-date arithmetic on the proleptic Gregorian calendar, without the C
// library's time zone state.
#include "media_time.h"

#include <chrono>
#include <cstdio>

namespace camreplay {

const char* const TIME_SYNTAX_HELP =
    "TIME is UTC: YYYY-MM-DDTHH:MM[:SS[.mmm]] (a space may stand for the T, a final Z is allowed), "
    "e.g. 2026-12-22T10:00:00, or \"now\"; years 2000 to 2127";

namespace {

const int64_t MS_PER_DAY = 86400000;

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month formula below.
    y -= m <= 2;
    // Eras are 400-year blocks; the -399 makes the division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 0, 31, 61, 92 and
    // so on. The -3 wraps in unsigned arithmetic, but the sum still comes out as m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so 1970-01-01
    // itself gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same eras and years that start in March.
void CivilFromDays(int64_t z, int* year, int* month, int* day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on day 146096,
    // the era's last, which would otherwise count as year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

// m must be 1 to 12, as it indexes the table.
int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

const int64_t FIRST_RECORDABLE_MS = DaysFromCivil(2000, 1, 1) * MS_PER_DAY;
// Exclusive: the first millisecond that is too late.
const int64_t END_RECORDABLE_MS = DaysFromCivil(2128, 1, 1) * MS_PER_DAY;

SCivilTime ToCivil(int64_t utcMs)
{
    int64_t days = utcMs / MS_PER_DAY;
    int64_t rest = utcMs % MS_PER_DAY;
    // Division rounds toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
    // 86399999 ms left, 1969-12-31 23:59:59.999.
    if (rest < 0) {
        rest += MS_PER_DAY;
        --days;
    }
    SCivilTime c;
    CivilFromDays(days, &c.year, &c.month, &c.day);
    c.hour = static_cast<int>(rest / 3600000);
    c.minute = static_cast<int>(rest / 60000 % 60);
    c.second = static_cast<int>(rest / 1000 % 60);
    c.millisecond = static_cast<int>(rest % 1000);
    return c;
}

int64_t FromCivil(const SCivilTime& c)
{
    return DaysFromCivil(c.year, c.month, c.day) * MS_PER_DAY +
           ((c.hour * 60 + c.minute) * 60 + c.second) * int64_t(1000) + c.millisecond;
}

bool ParseUtcTime(const std::string& text, int64_t* utcMs)
{
    if (text == "now") {
        *utcMs = NowUtcMs();
        return true;
    }
    SCivilTime c = {0, 0, 0, 0, 0, 0, 0};
    char sep = 0;
    int used = 0;
    // %n does not count among the six conversions. %2d also takes a sign, which is why the range
    // test at the end looks for negative hours and minutes.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &c.year, &c.month, &c.day, &sep, &c.hour, &c.minute,
                    &used) != 6 ||
        (sep != 'T' && sep != ' '))
        return false;
    const char* p = text.c_str() + used;
    if (*p == ':') {
        // Both digits are required; the test stops at the string's end, so it never reads past the
        // terminator.
        if (!(p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9'))
            return false;
        c.second = (p[1] - '0') * 10 + (p[2] - '0');
        p += 3;
        if (*p == '.') {
            ++p;
            int digits = 0;
            int ms = 0;
            // Digits after the third are counted but dropped, so ".1239" gives 123.
            while (*p >= '0' && *p <= '9') {
                if (digits < 3)
                    ms = ms * 10 + (*p - '0');
                ++digits;
                ++p;
            }
            if (digits == 0)
                return false;
            // Scales short fractions up: ".5" becomes 500 ms.
            for (int i = digits; i < 3; ++i)
                ms *= 10;
            c.millisecond = ms;
        }
    }
    if (*p == 'Z')
        ++p;
    if (*p != '\0')
        return false;
    // The month is tested before DaysInMonth uses it.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour > 23 ||
        c.minute > 59 || c.second > 59 || c.hour < 0 || c.minute < 0)
        return false;
    *utcMs = FromCivil(c);
    return true;
}

int64_t NowUtcMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatUtcTime(int64_t utcMs)
{
    const SCivilTime c = ToCivil(utcMs);
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.millisecond);
    return buf;
}

bool IsRecordableTime(int64_t utcMs)
{
    return utcMs >= FIRST_RECORDABLE_MS && utcMs < END_RECORDABLE_MS;
}

// Leaves packet.time alone, although PacketUtcMs reads that field; the two are not a round trip on
// a packet filled only here.
void SetPacketTime(PSFILE_PACKET& packet, int64_t utcMs)
{
    const SCivilTime c = ToCivil(utcMs);
    packet.year = static_cast<uint16_t>(c.year);
    packet.month = static_cast<uint16_t>(c.month);
    packet.day = static_cast<uint16_t>(c.day);
    packet.hour = static_cast<uint32_t>(c.hour);
    packet.minute = static_cast<uint32_t>(c.minute);
    packet.second = static_cast<uint32_t>(c.second);
    packet.milliseconds = static_cast<uint32_t>(c.millisecond);
}

// packet.time counts milliseconds from midnight, so it is added to the day's start as it is.
int64_t PacketUtcMs(const PSFILE_PACKET& packet)
{
    return DaysFromCivil(packet.year, packet.month, packet.day) * MS_PER_DAY + packet.time;
}

std::string IsoTime(int64_t utcMs)
{
    const SCivilTime c = ToCivil(utcMs);
    char buf[40];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
             c.second, c.millisecond);
    return buf;
}

}  // namespace camreplay
