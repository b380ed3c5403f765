/*
 * Redraws one status line in place on stderr, rate-limited by a steady clock. Each draw returns to
 * the first column and erases the line before writing. m_shown records that a line stands there,
 * so Clear, which the destructor also calls, writes nothing when none does.
 */
#include "media_progress.h"

#include <cstdio>
#include <unistd.h>

namespace camreplay {

CProgress::CProgress(const std::string& label)
    : m_label(label), m_enabled(isatty(STDERR_FILENO) == 1), m_shown(false), m_start(Clock::now()),
      m_last(m_start)
{
}

CProgress::~CProgress()
{
    Clear();
}

void CProgress::Update(double fraction, const std::string& detail)
{
    if (!m_enabled)
        return;
    const Clock::time_point now = Clock::now();
    // The first draw waits for one second of work; later ones come at least 200 ms apart.
    if (now - m_start < std::chrono::seconds(1) || (m_shown && now - m_last < std::chrono::milliseconds(200)))
        return;
    m_last = now;
    m_shown = true;
    if (fraction >= 0)
        std::fprintf(stderr, "\r\033[K%s %3.0f%%  %s", m_label.c_str(), fraction > 1 ? 100.0 : fraction * 100,
                     detail.c_str());
    else
        std::fprintf(stderr, "\r\033[K%s  %s", m_label.c_str(), detail.c_str());
    std::fflush(stderr);
}

void CProgress::Clear()
{
    if (m_shown) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        m_shown = false;
    }
}

}  // namespace camreplay
