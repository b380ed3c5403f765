// printf into a std::string, for the tool's tables and drawings.
#ifndef CAMREPLAY_PRINTF_TEXT_H
#define CAMREPLAY_PRINTF_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace camreplay {

// At most 511 characters; longer texts are cut.
inline std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printf(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace camreplay

#endif
