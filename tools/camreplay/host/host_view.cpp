/*
 * Shows the board while the host runs, in one of two ways. On a terminal each Tick redraws a table
 * on the alternate screen, with the latest log lines below it; otherwise Tick writes new lines as
 * they come and a status line about once a second. Both start from the board's inputs and the
 * rates worked out from them, and both draw new reports and log lines through TakePermanentLines.
 * Finish closes the display with a last table or status line.
 */
#include "host_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host_documents.h"
#include "printf_text.h"

namespace camreplay {

namespace {

const size_t LOG_LINES_SHOWN = 6;

const char* const DIM = "\033[2m";
const char* const BOLD = "\033[1m";
const char* const MOTION_COLOUR = "\033[1;33m";
const char* const PLAIN = "\033[0m";

void TerminalSize(int* rows, int* cols)
{
    struct winsize ws = {};
    *rows = 24;
    *cols = 80;
    // The call fails when standard output is no terminal, and a terminal may report 0 for a size
    // it does not know; the defaults of 24 by 80 stand in both cases.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_row > 0)
            *rows = ws.ws_row;
        if (ws.ws_col > 0)
            *cols = ws.ws_col;
    }
}

// Counts bytes. Colour codes would count too and could be cut in half, so callers add them after
// the cut.
std::string Fit(const std::string& s, size_t width)
{
    return s.size() <= width ? s : s.substr(0, width);
}

std::string InputLabel(const SInputView& v)
{
    return (v.audio ? "a" : "v") + std::to_string(v.input);
}

const char* StateText(const SInputView& v, int state, const char* on)
{
    if (v.audio || state < 0)
        return "-";
    return state ? on : "no";
}

const char* SeverityName(unsigned long severity)
{
    if (severity >= 100)
        return "critical";
    if (severity >= 75)
        return "error";
    if (severity >= 50)
        return "warning";
    if (severity >= 25)
        return "verbose";
    return "debug";
}

const char* const ENTER_ALTERNATE_SCREEN = "\033[?1049h\033[H";
const char* const LEAVE_ALTERNATE_SCREEN = "\033[?1049l";

// The table's columns, and the order in which a narrow terminal gives them up: the
// name shrinks first, then the scenario faults (also in the log lines below), the last
// stamp, rates and states go; lateness stays.
struct Column {
    const char* header;
    int width;
    bool left;
    int dropOrder;  // 0: never dropped
};
// DrawTable lists its cells in this order, and NAME_COLUMN is an index into it. A column added
// here needs a cell there, and a dropOrder above LAST_DROP_ORDER needs that constant raised, or
// the column is never dropped.
const Column COLUMNS[] = {
    {"dev", 4, false, 0},         {"input", 5, true, 0},      {"name", 22, true, 0},    {"conn", 4, true, 6},
    {"motion", 6, true, 5},       {"frames", 8, false, 0},    {"fps", 5, false, 4},     {"kbit/s", 8, false, 3},
    {"last stamp", 12, true, 2},  {"late p99", 10, false, 0},  {"fault", 16, true, 1},
};
const int LAST_DROP_ORDER = 6;
const size_t COLUMN_COUNT = sizeof(COLUMNS) / sizeof(COLUMNS[0]);
const size_t NAME_COLUMN = 2;
const int NAME_MIN = 10;

// Which columns are shown, and the name's width, for a terminal width.
std::vector<int> Layout(size_t width)
{
    // At full size the columns take 100 characters and ten gaps of 2, so 120 in all. An 80-column
    // terminal gives a width of 79: the name shrinks from 22 to 10 (total 108), the fault column
    // goes (90), then the last stamp (76), and the 3 left over widen the name to 13.
    std::vector<int> widths;
    for (const Column& c : COLUMNS)
        widths.push_back(c.width);
    // Width 0 marks a dropped column, which takes no gap either. The columns of order 0 stay, so n
    // is never 0 at the subtraction.
    auto total = [&widths]() {
        size_t t = 0, n = 0;
        for (int w : widths)
            if (w > 0) {
                t += static_cast<size_t>(w);
                ++n;
            }
        return t + 2 * (n - 1);
    };
    while (total() > width && widths[NAME_COLUMN] > NAME_MIN)
        --widths[NAME_COLUMN];
    for (int order = 1; total() > width && order <= LAST_DROP_ORDER; ++order)
        for (size_t i = 0; i < COLUMN_COUNT; ++i)
            if (COLUMNS[i].dropOrder == order)
                widths[i] = 0;
    // What a dropped column left over goes back to the name.
    while (total() < width && widths[NAME_COLUMN] < COLUMNS[NAME_COLUMN].width)
        ++widths[NAME_COLUMN];
    return widths;
}

std::string Cells(const std::vector<int>& widths, const std::vector<std::string>& cells)
{
    std::string line;
    for (size_t i = 0; i < COLUMN_COUNT; ++i) {
        if (widths[i] <= 0)
            continue;
        std::string cell = cells[i].substr(0, static_cast<size_t>(widths[i]));
        const std::string pad(static_cast<size_t>(widths[i]) - cell.size(), ' ');
        if (!line.empty())
            line += "  ";
        line += COLUMNS[i].left ? cell + pad : pad + cell;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// Inputs worth a row: those the plug-in reports and any that sent something.
bool Shown(const SInputView& v)
{
    return v.reported || v.frames > 0 || v.alarms > 0;
}

}  // namespace

CLiveView::CLiveView(CBoard& board, std::ostream& out, bool terminal, bool showReports, int64_t startNs)
    : m_board(board), m_out(out), m_terminal(terminal), m_showReports(showReports), m_startNs(startNs),
      m_nextStatusNs(startNs + 1000000000LL)
{
}

std::string CLiveView::StampText(unsigned long seconds, unsigned milliseconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return "?";
    // The time is UTC, without the date: 3661 s and 7 ms give "01:01:01.007".
    return Printf("%02d:%02d:%02d.%03u", tm.tm_hour, tm.tm_min, tm.tm_sec, milliseconds % 1000);
}

std::string CLiveView::Printable(const std::string& s)
{
    std::string out = s;
    // An escape or newline within a name or log text would move the cursor and spoil the table.
    // Bytes from 0x80 up pass, so UTF-8 stays whole; without the cast, a signed char would make
    // them negative and thus less than 0x20.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string CLiveView::LatenessText(int64_t us)
{
    return Printf("%lld us", static_cast<long long>(us));
}

std::string CLiveView::LogText(const SLogLine& line) const
{
    return Printf("%7.1f s  %-8s  ", static_cast<double>(line.arrivalNs - m_startNs) / 1e9,
                  SeverityName(line.severity)) +
           Printable(line.text);
}

// Takes what is new on the board, so a line is handed out once and the caller must not throw the
// result away. On a terminal the log lines go to m_recentLogs for the table, and only report lines
// are returned.
std::vector<std::string> CLiveView::TakePermanentLines()
{
    std::vector<std::string> lines;
    // Taken even when reports are not shown, so that they do not pile up on the board.
    std::vector<std::string> reports = m_board.TakeReports();
    if (m_showReports) {
        for (const std::string& r : reports) {
            lines.push_back("configuration report:");
            std::string pretty = PrettyXml(r);
            // Split before Printable, which would turn the newlines into '?'. A newline at the
            // very end adds no empty line.
            size_t start = 0;
            while (start < pretty.size()) {
                size_t end = pretty.find('\n', start);
                if (end == std::string::npos)
                    end = pretty.size();
                lines.push_back(Printable(pretty.substr(start, end - start)));
                start = end + 1;
            }
        }
    }
    std::vector<SLogLine> logs = m_board.LogsAfter(m_logSeq);
    for (const SLogLine& l : logs) {
        m_logSeq = std::max(m_logSeq, l.seq);
        if (m_terminal) {
            m_recentLogs.push_back(LogText(l));
            while (m_recentLogs.size() > LOG_LINES_SHOWN)
                m_recentLogs.pop_front();
        } else {
            lines.push_back("log: " + LogText(l));
        }
    }
    return lines;
}

void CLiveView::DrawTable(const std::vector<SInputView>& inputs, const std::map<unsigned long, Rate>& rates,
                         int64_t nowNs)
{
    int rows, cols;
    TerminalSize(&rows, &cols);
    // One column stays free, as a line that fills the last one may make the terminal wrap.
    const size_t width = static_cast<size_t>(std::max(20, cols - 1));
    // On the alternate screen each picture replaces the last; nothing piles up in the scrollback.
    std::string frame;
    if (m_onAlternateScreen) {
        frame += "\033[H\033[J";
    } else if (m_drawnLines > 0) {
        frame += Printf("\r\033[%dA\r\033[J", m_drawnLines);
    }
    // Has to come before the log block is sized, since it fills m_recentLogs. Report lines are
    // kept for Finish, because the next picture would wipe them.
    for (const std::string& l : TakePermanentLines())
        m_keptLines.push_back(l);

    std::vector<const SInputView*> shown;
    int connected = 0, moving = 0;
    for (const SInputView& v : inputs) {
        if (!Shown(v))
            continue;
        shown.push_back(&v);
        connected += v.connected == 1;
        moving += v.motion == 1 && v.connected == 1;
    }
    const std::vector<int> layout = Layout(width);
    std::vector<std::string> headers;
    for (const Column& c : COLUMNS)
        headers.push_back(c.header);
    std::vector<std::string> lines;
    lines.push_back(Fit(Printf("camreplay host  %.1f s  %zu inputs  %d connected  %d in motion  (Ctrl-C stops)",
                               static_cast<double>(nowNs - m_startNs) / 1e9, shown.size(), connected, moving),
                        width));
    lines.push_back(std::string(BOLD) + Cells(layout, headers) + PLAIN);
    // Room for the header lines, the log block and the cursor's own line.
    int logRows = static_cast<int>(std::min(m_recentLogs.size(), LOG_LINES_SHOWN));
    int tableRows = std::max(1, rows - 2 - (logRows + 2) - 2);
    size_t rowCount = shown.size();
    // With 24 rows and six log lines, tableRows is 12. For 15 inputs one of these goes to the line
    // that counts the rest, so 11 are drawn and 4 announced.
    bool cut = static_cast<int>(rowCount) > tableRows;
    if (cut)
        rowCount = static_cast<size_t>(tableRows - 1);
    for (size_t i = 0; i < rowCount; ++i) {
        const SInputView& v = *shown[i];
        auto r = rates.find(v.provider);
        Rate rate = r == rates.end() ? Rate() : r->second;
        // The cells follow the order of COLUMNS. Lateness is shown from the second frame on, since
        // a frame is measured against others of its own pass.
        std::string row = Cells(
            layout, {std::to_string(v.device), InputLabel(v), Printable(v.name), StateText(v, v.connected, "yes"),
                     StateText(v, v.motion, "MOTION"), std::to_string(v.frames), Printf("%.1f", rate.fps),
                     Printf("%.1f", rate.kbps), v.frames ? StampText(v.lastTimeStamp, v.lastMilliseconds) : "-",
                     v.frames > 1 ? LatenessText(v.lateP99Us) : "-", Printable(v.fault)});
        // Colours wrap the finished row, so they do not count in the widths. Motion is marked only
        // on a connected input; a row with frames whose connection is still unknown (-1) stays
        // plain.
        if (v.motion == 1 && v.connected == 1)
            row = MOTION_COLOUR + row + PLAIN;
        else if (v.frames == 0 || v.connected == 0)
            row = DIM + row + PLAIN;
        lines.push_back(row);
    }
    if (cut)
        lines.push_back(
            Fit(Printf("  ... %zu more inputs (a larger terminal shows them)", shown.size() - rowCount), width));
    if (logRows > 0) {
        lines.push_back(std::string(DIM) + Fit("plug-in log (debug, verbose, warning, error, critical):", width) +
                        PLAIN);
        for (size_t i = m_recentLogs.size() - static_cast<size_t>(logRows); i < m_recentLogs.size(); ++i)
            lines.push_back(Fit(m_recentLogs[i], width));
    }
    for (const std::string& l : lines)
        frame += l + "\n";
    m_drawnLines = static_cast<int>(lines.size());
    m_out << frame << std::flush;
}

void CLiveView::PrintStatus(const std::vector<SInputView>& inputs, const std::map<unsigned long, Rate>& rates,
                           int64_t nowNs)
{
    size_t shown = 0;
    int connected = 0, moving = 0;
    uint64_t frames = 0;
    double fps = 0, kbps = 0;
    int64_t worstP99 = 0;
    std::map<int, std::string> faults;
    for (const SInputView& v : inputs) {
        if (!Shown(v))
            continue;
        ++shown;
        connected += v.connected == 1;
        moving += v.motion == 1 && v.connected == 1;
        frames += v.frames;
        auto r = rates.find(v.provider);
        if (r != rates.end()) {
            fps += r->second.fps;
            kbps += r->second.kbps;
        }
        worstP99 = std::max(worstP99, v.lateP99Us);
        // One entry per device, since the fault text belongs to the device and not to its single
        // inputs; the map also lists them by device number.
        if (!v.fault.empty())
            faults[v.device] = v.fault;
    }
    std::string faultText;
    for (const auto& f : faults)
        faultText += (faultText.empty() ? "; in faults: device " : ", device ") + std::to_string(f.first) + " (" +
                     Printable(f.second) + ")";
    m_out << Printf("[%5.1f s] %zu inputs, %d connected, %d in motion, %llu frames (%.0f/s), %.1f kbit/s, "
                    "worst lateness p99 %s%s\n",
                    static_cast<double>(nowNs - m_startNs) / 1e9, shown, connected, moving,
                    static_cast<unsigned long long>(frames), fps, kbps, LatenessText(worstP99).c_str(),
                    faultText.c_str())
          << std::flush;
}

void CLiveView::Tick(int64_t nowNs)
{
    std::vector<SInputView> inputs = m_board.Inputs();
    // Updated at every tick, even when no status is due, since the rates come from the counters of
    // successive looks.
    std::map<unsigned long, Rate> rates = m_rates.Update(inputs, nowNs);
    if (m_terminal) {
        if (!m_onAlternateScreen) {
            m_out << ENTER_ALTERNATE_SCREEN;
            m_onAlternateScreen = true;
        }
        DrawTable(inputs, rates, nowNs);
        return;
    }
    for (const std::string& l : TakePermanentLines())
        m_out << l << "\n";
    m_out << std::flush;
    if (nowNs >= m_nextStatusNs) {
        PrintStatus(inputs, rates, nowNs);
        // Skips the seconds missed, so a late tick prints one status and not several: a first tick
        // 3.4 s after the start prints one line, and the next is due at 4 s.
        while (m_nextStatusNs <= nowNs)
            m_nextStatusNs += 1000000000LL;
    }
}

void CLiveView::Finish(int64_t nowNs)
{
    std::vector<SInputView> inputs = m_board.Inputs();
    std::map<unsigned long, Rate> rates = m_rates.Update(inputs, nowNs);
    if (m_terminal) {
        // Back on the normal screen: the reports and log lines kept, then the last table,
        // drawn after Close, with its inputs disconnected.
        if (m_onAlternateScreen)
            m_out << LEAVE_ALTERNATE_SCREEN;
        m_onAlternateScreen = false;
        // The normal screen comes back without a picture on it; a count left over would make
        // DrawTable move up and clear lines that are not its own.
        m_drawnLines = 0;
        const uint64_t shownSeq = m_logSeq;
        for (const std::string& l : TakePermanentLines())
            m_keptLines.push_back(l);
        for (const std::string& l : m_keptLines)
            m_out << l << "\n";
        m_keptLines.clear();
        m_recentLogs.clear();
        for (const SLogLine& l : m_board.LogsAfter(0))
            if (l.seq <= shownSeq)
                m_out << "log: " << LogText(l) << "\n";
        DrawTable(inputs, rates, nowNs);
        m_out << std::flush;
        return;
    }
    for (const std::string& l : TakePermanentLines())
        m_out << l << "\n";
    // Printed whether or not a second has passed, so that the output ends on the final counts.
    PrintStatus(inputs, rates, nowNs);
}

}  // namespace camreplay
