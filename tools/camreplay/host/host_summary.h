// The end of a `camreplay host` run: one line per input, and whether every
// enabled input that could receive frames did.
#ifndef CAMREPLAY_HOST_SUMMARY_H
#define CAMREPLAY_HOST_SUMMARY_H

#include <ostream>
#include <vector>

#include "host_stats.h"

namespace camreplay {

// False when an enabled input received nothing although its recording has a
// channel of its kind (or cannot be read); each such input is named on err.
bool PrintSummary(const std::vector<InputView>& inputs, double seconds, std::ostream& out, std::ostream& err);

}  // namespace camreplay

#endif
