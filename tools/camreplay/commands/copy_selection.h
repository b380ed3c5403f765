// What `camreplay copy` keeps, as given on its command line: times and channel lists.
#ifndef CAMREPLAY_COPY_SELECTION_H
#define CAMREPLAY_COPY_SELECTION_H

#include <cstdint>
#include <set>
#include <string>

namespace camreplay {

// A time given on the command line, made absolute (UTC ms) against the recording's first packet:
// "+SECONDS" or "SECONDS" from the first packet, "HH:MM:SS[.mmm]" on the first packet's day
// (the next day when earlier than the first packet), or "YYYY-MM-DD HH:MM:SS[.mmm]" (also with 'T').
bool ParseTime(const std::string& text, int64_t firstMs, int64_t& out);
// "0,1,16-17" into channel numbers 0-31.
bool ParseChannels(const std::string& text, std::set<unsigned>& out);

}  // namespace camreplay

#endif
