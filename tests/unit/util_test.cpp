/*
 * Checks date-to-time conversion, 32-bit tick arithmetic and text-to-integer parsing, mostly by
 * looping over tables of inputs and expected results. The date tables share one row type, in which
 * -1 marks a date that must be refused. The parsers get an error variable preset to -7, which
 * tells a parser that writes 0 from one that leaves it alone.
 */
#include <cerrno>
#include <ctime>

#include <gtest/gtest.h>

#include "performance.h"
#include "portability.h"
#include "util.h"

namespace {

struct DateCase {
    int y, mo, d, h, mi, s;
    time_t expected;
};

TEST(MkGmTime, ValidDatesMatchPosixTime)
{
    // The 2038 row is 2^31, one past the largest signed 32-bit value, so it needs a wider time_t.
    const DateCase cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2016, 1, 1, 0, 0, 0, 1451606400},
        {2000, 2, 29, 12, 0, 0, 951825600},
        {2017, 3, 14, 23, 59, 59, 1489535999},
        {2038, 1, 19, 3, 14, 8, 2147483648LL},
        {2126, 12, 31, 23, 59, 59, 4954435199LL},
        // Before 1970 the count runs from 1 January of that same year.
        {1969, 12, 31, 23, 59, 59, 365 * 86400 - 1},
        {1970, 12, 31, 23, 59, 59, 365 * 86400 - 1},
        {1900, 1, 1, 0, 0, 0, 0},
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(mkgmtime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}

TEST(MkGmTime, AgreesWithTimegmAcrossYears)
{
    for (int year = 1970; year <= 2127; year += 7) {
        for (int month = 1; month <= 12; month += 5) {
            struct tm t = {};
            t.tm_year = year - 1900;
            t.tm_mon = month - 1;
            t.tm_mday = 28;
            t.tm_hour = 13;
            t.tm_min = 7;
            t.tm_sec = 9;
            // timegm may write to the struct it is given, so it gets its own copy.
            struct tm copy = t;
            EXPECT_EQ(mkgmtime(&t), timegm(&copy)) << year << "-" << month;
        }
    }
}

TEST(MkGmTime, RejectsOutOfRangeFieldsWithoutNormalising)
{
    // 1900 and 2100 divide by 100 but not by 400, so they have no 29 February. Second 60 is
    // refused too, and 1899 lies just below the 1900 accepted above.
    const DateCase cases[] = {
        {1900, 2, 29, 0, 0, 0, -1}, {2100, 2, 29, 0, 0, 0, -1}, {2017, 1, 0, 0, 0, 0, -1},
        {2017, 0, 1, 0, 0, 0, -1},  {2017, 13, 1, 0, 0, 0, -1}, {2017, 1, 1, 24, 0, 0, -1},
        {2017, 1, 1, 0, 60, 0, -1}, {2017, 1, 1, 0, 0, 60, -1}, {1899, 12, 31, 0, 0, 0, -1},
        {2017, 4, 31, 0, 0, 0, -1}, {2017, 1, 1, -1, 0, 0, -1},
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(mkgmtime(c.y, c.mo, c.d, c.h, c.mi, c.s), -1) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(mkgmtime(nullptr), -1);
}

TEST(MkGmTime, HugeYearsReturnPromptly)
{
    struct tm t = {};
    t.tm_year = 2147481747;  // year 2147483647
    t.tm_mday = 1;
    EXPECT_GT(mkgmtime(&t), 0);
}

TEST(Performance, ElapsedIsComputedModulo32Bits)
{
    uint32_t now = CPerformance::TimeGetTime();
    uint32_t earlier = now - 512u;  // wraps when the tick is small
    EXPECT_TRUE(CPerformance::HasElapsed(earlier, 512));
    // The start lies 1000 ticks ahead, so the unsigned difference is about 2^32 - 1000 =
    // 4294966296, which is 744 short of the limit 0xFFFFFF00.
    EXPECT_FALSE(CPerformance::HasElapsed(now + 1000u, 0xFFFFFF00u)) << "a tick in the future is far off";
    EXPECT_FALSE(CPerformance::HasElapsed(CPerformance::TimeGetTime(), 100000));
}

TEST(Performance, StopWatchMovesItsStart)
{
    uint32_t start = CPerformance::TimeGetTime() - 1000u;
    // The first call must move start to the current tick; otherwise the second would also return
    // at least 1000.
    EXPECT_GE(CPerformance::StopWatch(start), 1000u);
    EXPECT_LT(CPerformance::StopWatch(start), 50u);
}

struct ConvCase {
    const char* text;
    long long value;
    int err;  // -7: left untouched
};

TEST(Conversions, StrToInt32)
{
    // Both 32-bit limits are themselves refused with ERANGE and 0; the values one inside them
    // pass.
    const ConvCase cases[] = {
        {"2147483647", 0, ERANGE},   {"-2147483648", 0, ERANGE}, {"2147483646", 2147483646, -7},
        {"-2147483647", -2147483647, -7}, {"12abc", 12, -7},     {"abc", 0, -7},
        {"  -42", -42, -7},          {"99999999999999999999", 0, ERANGE},
    };
    for (const ConvCase& c : cases) {
        int err = -7;
        EXPECT_EQ(strtoint32(c.text, &err), c.value) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    int err = -7;
    EXPECT_EQ(strtoint32(nullptr, &err), 0);
    EXPECT_EQ(err, -7);
    EXPECT_EQ(strtoint32("5", nullptr), 5);
}

TEST(Conversions, StrToUint32)
{
    // -1 wraps to 4294967295, while -4294967296 has a magnitude past 32 bits and is refused.
    // Success writes 0 to err here, where strtoint32 leaves it as it was.
    const ConvCase cases[] = {
        {"-1", 4294967295LL, 0},  {"4294967295", 4294967295LL, 0}, {"-4294967296", 0, ERANGE},
        {"4294967296", 0, ERANGE}, {"17", 17, 0},                  {"x", 0, 0},
        {"99999999999999999999", 0, ERANGE},
    };
    for (const ConvCase& c : cases) {
        int err = -7;
        EXPECT_EQ(StrToUint32(c.text, &err), static_cast<uint32_t>(c.value)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    int err = -7;
    EXPECT_EQ(StrToUint32(nullptr, &err), 0u);
    EXPECT_EQ(err, 0);
}

}  // namespace
