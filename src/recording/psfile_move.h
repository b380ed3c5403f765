// Moving a finished recording, its media file and its index, to its final names as one step:
// either both take their new names or the names keep what they held before.
#ifndef CAMREPLAYER_PSFILE_MOVE_H
#define CAMREPLAYER_PSFILE_MOVE_H

#include <string>

// Moves from and from + "i" to to and to + "i" (in one directory, so each rename is atomic).
// False with errno set when it cannot; to and to + "i" are then as they were.
bool MoveRecording(const std::string& from, const std::string& to);

#endif
