// The live table of `camreplay host` on an 80-column terminal (a pseudo-terminal made by
// script(1)): drawn on the alternate screen, every line within the width with the
// lateness column kept, and the last table, after Close, left on the normal screen.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// The text without terminal control sequences (ESC [ parameters letter) and carriage returns.
std::string WithoutEscapes(const std::string& s)
{
    std::string plain;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !isalpha(static_cast<unsigned char>(s[i])))
                ++i;
            continue;
        }
        if (s[i] != '\r')
            plain += s[i];
    }
    return plain;
}

}  // namespace

TEST(HostLiveTable, FitsEightyColumnsOnTheAlternateScreenAndEndsWithTheClosedInputs)
{
    if (RunProgram("/tmp", {"script", "--version"}).exit != 0)
        GTEST_SKIP() << "script(1) is needed for a pseudo-terminal";
    TempDir dir;
    RecordingBuilder b;
    b.Name("lobby").Video(0, 352, 288, "A camera with a long name", 0);
    for (uint32_t i = 0; i < 100; ++i)
        b.Packet(VideoFrame(0, 36000000 + 40 * i, i % 25 == 0 ? 1 : 2, 300));
    ASSERT_EQ(0, b.Write(dir.file("lobby.ps")));
    const std::string command =
        std::string("stty cols 80 rows 24; ") + CAMREPLAY_TOOL_PATH + " host lobby.ps#2.1.0 --seconds 2.5";
    const ToolRun r = RunProgram(dir.path(), {"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(0, r.exit) << r.out << r.err;
    const size_t enter = r.out.find("\x1b[?1049h"), leave = r.out.find("\x1b[?1049l");
    ASSERT_NE(std::string::npos, enter) << "the table is not drawn on the alternate screen";
    ASSERT_NE(std::string::npos, leave);
    EXPECT_LT(enter, leave);
    // Every picture on the alternate screen starts at the top left, so nothing scrolls.
    const std::string live = r.out.substr(enter, leave - enter);
    size_t pictures = 0;
    for (size_t at = live.find("\x1b[H\x1b[J"); at != std::string::npos; at = live.find("\x1b[H\x1b[J", at + 1))
        ++pictures;
    EXPECT_GE(pictures, 5u);
    EXPECT_EQ(std::string::npos, live.find("\x1b[A")) << "no cursor-up redraws on the alternate screen";
    std::istringstream lines(WithoutEscapes(r.out));
    bool header = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("summary after") == 0)
            break;  // the summary is not the live table
        EXPECT_LE(TerminalColumns(line), 79u) << line;
        header = header || (line.find(" dev  input  name") == 0 && line.find("late p99") != std::string::npos);
    }
    EXPECT_TRUE(header) << WithoutEscapes(r.out);
    // The last table, back on the normal screen, was drawn after Close: both inputs disconnected.
    const std::string after = WithoutEscapes(r.out.substr(leave));
    int closedRows = 0;
    std::istringstream rows(after);
    for (std::string line; std::getline(rows, line);)
        closedRows += (line.find("   1  v0  ") == 0 || line.find("   2  v0  ") == 0) && line.find("  no  ") != std::string::npos;
    EXPECT_EQ(2, closedRows) << after;
    EXPECT_NE(std::string::npos, after.find("0 connected")) << after;
    EXPECT_NE(std::string::npos, after.find("warning   Opened lobby.ps.")) << after;
}
