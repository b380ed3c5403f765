// Times of recordings: UTC milliseconds since 1970, the TIME syntax of the
// tool's options, and the date and time fields of a written packet.
#ifndef CAMREPLAY_MEDIA_TIME_H
#define CAMREPLAY_MEDIA_TIME_H

#include <cstdint>
#include <string>

#include "pstypes.h"

namespace camreplay {

// The TIME syntax, for --help.
extern const char* const TIME_SYNTAX_HELP;

// Parses "now", or YYYY-MM-DD[T| ]HH:MM[:SS[.mmm]][Z] (UTC) into UTC milliseconds.
bool ParseUtcTime(const std::string& text, int64_t* utcMs);
// The current time in UTC milliseconds.
int64_t NowUtcMs();
// "2026-12-22 10:00:00.040".
std::string FormatUtcTime(int64_t utcMs);
// Whether a time can be stored in a recording (years 2000 to 2127).
bool IsRecordableTime(int64_t utcMs);
extern const int64_t FIRST_RECORDABLE_MS;
extern const int64_t END_RECORDABLE_MS;

// Fills year, month, day, hour, minute, second and milliseconds.
void SetPacketTime(PSFILE_PACKET& packet, int64_t utcMs);
// The UTC time of a packet the reader filled in.
int64_t PacketUtcMs(const PSFILE_PACKET& packet);

// Calendar fields of a UTC time.
struct SCivilTime {
    int year, month, day, hour, minute, second, millisecond;
};
SCivilTime ToCivil(int64_t utcMs);
// "2026-12-26T00:02:04.120Z"
std::string IsoTime(int64_t utcMs);
int64_t FromCivil(const SCivilTime& c);

}  // namespace camreplay

#endif
