/*
 * Converts decimal text with the C library's wider types, then checks the range before narrowing,
 * with errno carrying the library's failures.
 */
#include "portability.h"

#include <cerrno>
#include <cstdlib>

#define CAMREPLAYER_EXPORT __attribute__((visibility("default")))

// *err is written only on failure, so a caller that tests it must clear it first; StrToUint32 sets
// it on every call.
extern "C" CAMREPLAYER_EXPORT int strtoint32(const char* input, int* err)
{
    if (!input)
        return 0;
    errno = 0;
    long value = strtol(input, nullptr, 10);
    if (errno != 0) {
        if (err)
            *err = errno;
        return 0;
    }
    if (value < -2147483647L || value > 2147483646L) {
        if (err)
            *err = ERANGE;
        return 0;
    }
    return static_cast<int>(value);
}

extern "C" CAMREPLAYER_EXPORT uint32_t StrToUint32(const char* input, int* err)
{
    errno = 0;
    uint32_t result = 0;
    if (input) {
        long long value = strtoll(input, nullptr, 10);
        if (errno == 0) {
            // Negative values in range wrap when cast: -1 gives 4294967295.
            if (value < -4294967295LL || value > 4294967295LL)
                errno = ERANGE;
            else
                result = static_cast<uint32_t>(value);
        }
    }
    if (err)
        *err = errno;
    return result;
}
