// A progress line on stderr for long work, shown only when stderr is a terminal
// and only once the work has taken a second or more.
#ifndef CAMREPLAY_MEDIA_PROGRESS_H
#define CAMREPLAY_MEDIA_PROGRESS_H

#include <chrono>
#include <string>

namespace camreplay {

class CProgress {
public:
    explicit CProgress(const std::string& label);
    ~CProgress();  // clears the line
    // fraction: 0 to 1, or negative when unknown; detail: e.g. "12.0 s of 30.0 s".
    void Update(double fraction, const std::string& detail);
    void SetLabel(const std::string& label) { m_label = label; }
    void Clear();

private:
    typedef std::chrono::steady_clock Clock;
    std::string m_label;
    bool m_enabled;
    bool m_shown;
    Clock::time_point m_start;
    Clock::time_point m_last;
};

}  // namespace camreplay

#endif
