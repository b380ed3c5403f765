/*
 * Builds one log event on the stack and posts it before returning, so the receiver must copy the
 * text during the callback.
 */
#include "coresharedroutines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "posting.h"

namespace ox {
namespace core {

void Log(unsigned long pluginid, PluginCallType callback, LogLevel severity, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format ? format : "", args);
    va_end(args);
    // A formatting failure still posts an event, with an empty text.
    if (n < 0) {
        n = 0;
        text[0] = 0;
    }
    size_t len = strnlen(text, sizeof(text) - 1);

    EVENTPARMSIN in;
    memset(&in, 0, sizeof(in));
    in.length = sizeof(EVENTPARMSIN);
    in.version = 1;
    // The terminating zero is counted: "ok" is posted as 3 bytes.
    in.datalength = static_cast<int>(len + 1);
    in.databuffer = text;
    in.providerID = pluginid;
    in.eventType = EVENT_LOG;
    in.dataType = DATA_LOG_TEXT;
    in.commonInfo.severity = static_cast<unsigned long>(severity);

    EVENTPARMSOUT out;
    out.length = sizeof(EVENTPARMSOUT);
    out.version = 1;
    out.errorcode = 0;
    if (callback)
        callback(&in, &out);
}

}  // namespace core
}  // namespace ox
