/*
 * Turns command-line text into absolute UTC milliseconds and channel sets. ParseTime picks one of
 * three forms by looking first for a colon and then for a leading date, and leaves the time of day
 * to ParseClock. Both public parsers report bad text by returning false.
 */
#include "copy_selection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media_time.h"

namespace camreplay {

namespace {

const int64_t MS_PER_DAY = 86400000;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    return FromCivil(SCivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), 0, 0, 0, 0}) /
           MS_PER_DAY;
}

// Reads "HH:MM:SS[.mmm]" into ms since midnight; false when it is not such a time.
bool ParseClock(const std::string& s, int64_t& ms)
{
    unsigned h, m, sec, n = 0;
    char tail[8] = "";
    if (sscanf(s.c_str(), "%2u:%2u:%2u%n", &h, &m, &sec, &n) != 3 || h > 23 || m > 59 || sec > 59)
        return false;
    int64_t frac = 0;
    const std::string rest = s.substr(n);
    if (!rest.empty()) {
        // The length test catches trailing junk: ".5x" scans one digit but has two characters
        // after the dot.
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 4 || sscanf(rest.c_str(), ".%3[0-9]", tail) != 1 ||
            strlen(tail) != rest.size() - 1)
            return false;
        std::string digits = tail;
        // Padding on the right makes the digits a fraction: ".5" becomes "500", thus 500 ms, not
        // 5.
        digits.resize(3, '0');
        frac = std::stoi(digits);
    }
    ms = ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + frac;
    return true;
}

}  // namespace

bool ParseTime(const std::string& text, int64_t firstMs, int64_t& out)
{
    if (text.empty())
        return false;
    if (text.find(':') == std::string::npos) {
        const char* s = text.c_str() + (text[0] == '+');
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it, so a stale value would refuse
        // good input.
        errno = 0;
        const double seconds = strtod(s, &end);
        // Written as a negation so that NaN is refused too; the upper bound keeps the conversion
        // to milliseconds in range.
        if (end == s || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 1e9)
            return false;
        out = firstMs + static_cast<int64_t>(seconds * 1000 + 0.5);
        return true;
    }
    unsigned y, mo, d;
    int n = 0;
    if (sscanf(text.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &n) == 3 && n == 10 && text.size() > 11 &&
        (text[10] == ' ' || text[10] == 'T')) {
        int64_t ms;
        if (mo < 1 || mo > 12 || d < 1 || d > 31 || !ParseClock(text.substr(11), ms))
            return false;
        out = DaysFromCivil(y, mo, d) * MS_PER_DAY + ms;
        return true;
    }
    int64_t ms;
    if (!ParseClock(text, ms))
        return false;
    const int64_t day = firstMs - firstMs % MS_PER_DAY;
    // With a first packet at 23:50:00, "00:10:00" falls on the next day, while "23:50:00" itself
    // stays on the same day.
    out = day + ms < firstMs ? day + MS_PER_DAY + ms : day + ms;
    return true;
}

bool ParseChannels(const std::string& text, std::set<unsigned>& out)
{
    size_t pos = 0;
    // The <= lets an empty last item be seen, so "0," is refused, as is empty text.
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        unsigned a, b;
        int n = 0;
        // Requiring the whole item to be consumed refuses "1x" and also "123", of which %2u reads
        // only "12".
        if (sscanf(item.c_str(), "%2u-%2u%n", &a, &b, &n) == 2 && size_t(n) == item.size()) {
        } else if (sscanf(item.c_str(), "%2u%n", &a, &n) == 1 && size_t(n) == item.size()) {
            b = a;
        } else {
            return false;
        }
        if (a > b || b > 31)
            return false;
        // Channels go in as items are read, so a false return can leave earlier ones in the set.
        for (unsigned c = a; c <= b; ++c)
            out.insert(c);
        pos = comma + 1;
    }
    return !out.empty();
}

}  // namespace camreplay
