/*
 * Turns the result codes 0 to -5, numbered as in CPSFile's PSFILE_ enum, into fixed phrases for
 * people.
 */
#include "pserror.h"

std::string PsErrorText(long code)
{
    switch (code) {
    case 0: return "ok";
    case -1: return "invalid request or data";
    case -2: return "cannot open the file";
    case -3: return "seek failed";
    case -4: return "short read (truncated file?)";
    case -5: return "short write (disk full?)";
    default: return "error";
    }
}
