// What `camreplay host` shows while it runs: on a terminal a table of the inputs that
// fits its width, redrawn on the alternate screen, with the plug-in's latest log lines
// below it, and the last table left on the normal screen at the end; otherwise one plain
// status line a second and the log lines as they come.
#ifndef CAMREPLAY_HOST_VIEW_H
#define CAMREPLAY_HOST_VIEW_H

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host_stats.h"

namespace camreplay {

class CLiveView {
public:
    CLiveView(CBoard& board, std::ostream& out, bool terminal, bool showReports, int64_t startNs);
    // Called about four times a second.
    void Tick(int64_t nowNs);
    // After the plug-in closed: what is left to show, above the summary.
    void Finish(int64_t nowNs);

    // "12:00:03.033" for a time stamp in seconds since 1970 (UTC).
    static std::string StampText(unsigned long seconds, unsigned milliseconds);
    static std::string LatenessText(int64_t us);
    // Names and texts come from recordings and the plug-in: control codes become '?'.
    static std::string Printable(const std::string& s);

private:
    typedef CInputRates::Rate Rate;
    std::vector<std::string> TakePermanentLines();
    std::string LogText(const SLogLine& line) const;
    void DrawTable(const std::vector<SInputView>& inputs, const std::map<unsigned long, Rate>& rates,
                   int64_t nowNs);
    void PrintStatus(const std::vector<SInputView>& inputs, const std::map<unsigned long, Rate>& rates,
                     int64_t nowNs);

    CBoard& m_board;
    std::ostream& m_out;
    bool m_terminal;
    bool m_showReports;
    int64_t m_startNs;
    uint64_t m_logSeq = 0;
    std::deque<std::string> m_recentLogs;
    CInputRates m_rates;
    int m_drawnLines = 0;
    bool m_onAlternateScreen = false;
    std::vector<std::string> m_keptLines;  // reports and such, shown once back on the normal screen
    int64_t m_nextStatusNs = 0;
};

}  // namespace camreplay

#endif
