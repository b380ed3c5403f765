// `camreplay import` warns, and goes on, where the recording cannot keep what the input
// has: an input that ends early, a rotation, a creation time out of range, more channels
// than a recording describes.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tempdir.h"
#include "tool_run.h"

using namespace fixtures;

namespace {

// Makes small videos with ffmpeg, each with one property that a recording cannot keep, and checks
// that import still succeeds and names the loss. Two inputs are altered after encoding: one gets a
// rotation matrix written into its track header, the other loses its tail. The warning has to
// appear both on stderr and in the JSON, and an ordinary video has to give none.
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    // The highest byte goes first, as MP4 stores numbers: 0x10000 becomes 00 01 00 00.
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The video track's display matrix set to a quarter turn clockwise.
void RotateTrack(const std::string& path)
{
    std::vector<uint8_t> b = ReadFileBytes(path);
    const uint8_t tag[] = {'t', 'k', 'h', 'd'};
    // The first tkhd box is the right one because the file has a single track. The matrix is
    // overwritten in place, so no box size or offset changes.
    auto it = std::search(b.begin(), b.end(), tag, tag + 4);
    ASSERT_NE(b.end(), it);
    // The matrix follows the version and flags, times, track id, duration, layer, group and volume.
    const size_t matrix = static_cast<size_t>(it - b.begin()) + 4 + 40;
    // 0x10000 is 1.0 and 0xFFFF0000 is -1.0 in 16.16 fixed point; the last value is 1.0 in 2.30.
    const uint32_t values[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
        PutBE32(b, matrix + 4 * i, values[i]);
    WriteFileBytes(path, b);
}

}  // namespace

TEST(ToolImportWarnings, WhatTheRecordingCannotKeepIsSaidAndTheImportGoesOn)
{
    // Without ffmpeg there are no inputs to make, so the test is skipped instead of failing.
    if (RunProgram("/tmp", {"ffmpeg", "-version"}).exit != 0)
        GTEST_SKIP() << "ffmpeg is needed";
    TempDir dir;
    const std::string video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=4 -c:v mpeg4 ";
    ASSERT_EQ(0, RunFfmpeg(dir.path(), video + "rotated.mp4").exit);
    RotateTrack(dir.file("rotated.mp4"));
    ASSERT_EQ(0, RunFfmpeg(dir.path(), video + "-f lavfi -i sine=duration=4 -c:a ac3 -ac 6 six.mkv").exit);
    ASSERT_EQ(0, RunFfmpeg(dir.path(), video + "-metadata creation_time=1990-01-01T00:00:00Z old.mp4").exit);
    // faststart puts the movie header in front of the media data. At the end of the file it would
    // go with the cut, and the input could not be opened.
    ASSERT_EQ(0, RunFfmpeg(dir.path(), video + "-movflags +faststart cut.mp4").exit);
    std::vector<uint8_t> cut = ReadFileBytes(dir.file("cut.mp4"));
    // A little over half the file remains, so import has frames to keep before it meets the early
    // end.
    cut.resize(cut.size() * 55 / 100);
    WriteFileBytes(dir.file("cut.mp4"), cut);
    ASSERT_EQ(0, RunFfmpeg(dir.path(), video + "whole.mp4").exit);

    // The text for cut.mp4 stops after the colon, so the detail that follows it is left open.
    struct Case {
        const char* input;
        const char* warning;  // empty: none
    } cases[] = {
        {"rotated.mp4", "stream 0 (mpeg4): the input is shown rotated by 90 degrees; the recording keeps the pictures "
                        "as coded, unrotated"},
        {"six.mkv", "stream 1 (ac3): 6 audio channels described as stereo"},
        {"old.mp4", "the file's creation time 1990-01-01T00:00:00.000000Z lies outside the years 2000 to 2127 that a "
                    "recording holds; starting now instead"},
        {"cut.mp4", "the input ends early (truncated?): "},
        {"whole.mp4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const ToolRun r = RunTool(dir.path(), {"import", c.input, std::string(c.input) + ".ps", "--json"});
        ASSERT_EQ(0, r.exit) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        if (!*c.warning) {
            // The control case: stderr must be quite empty, and the JSON must lack the key rather
            // than hold an empty list.
            EXPECT_EQ("", r.err);
            EXPECT_FALSE(j.contains("warnings")) << r.out;
            continue;
        }
        EXPECT_NE(std::string::npos, r.err.find(std::string("camreplay import: warning: ") + c.warning)) << r.err;
        ASSERT_TRUE(j["warnings"].is_array()) << r.out;
        EXPECT_NE(std::string::npos, j["warnings"][0].get<std::string>().find(c.warning)) << r.out;
        // Packets on the first channel show that the import carried on after its warning.
        EXPECT_GT(j["channels"][0]["packets"], 0);
    }
}
