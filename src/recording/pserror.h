// The reader's and writer's result codes in words, for messages to people.
#ifndef CAMREPLAYER_PSERROR_H
#define CAMREPLAYER_PSERROR_H

#include <string>

// "short read (truncated file?)" for -4; "error" for a code it does not know.
std::string PsErrorText(long code);

#endif
