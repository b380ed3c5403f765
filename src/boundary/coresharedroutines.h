// Routines shared by the host's device plug-ins.
#ifndef CAMREPLAYER_CORESHAREDROUTINES_H
#define CAMREPLAYER_CORESHAREDROUTINES_H

#include "pluginIF.h"

enum LogLevel {
    LOG_DEBUG = 0,
    LOG_VERBOSE = 25,
    LOG_WARNING = 50,
    LOG_ERROR = 75,
    LOG_CRITICAL = 100
};

namespace ox {
namespace core {
// Formats a log line in the manner of printf (at most 511 characters) and posts
// it as a log event through the given callback. A null callback posts nothing.
void Log(unsigned long pluginid, PluginCallType callback, LogLevel severity, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}  // namespace core
}  // namespace ox

#endif
