/*
 * Turns an open recording into one SVG drawing. RecordingPictureSvg reads the packets once into
 * per-channel lists, then builds an SPlot whose pieces map a time to a horizontal position, and
 * the drawing functions share that plot. Each of them appends its elements to the same string, so
 * the order of the calls decides what covers what. The lists keep the recording's packet order,
 * not time order, because backward time jumps are found from it. The caller's string is replaced
 * only once the drawing is complete.
 */
#include "recording_picture.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "psfile.h"
#include "printf_text.h"
#include "util.h"

namespace camreplay {

namespace {

// With the margins below, the plot is 1200 - 190 - 20 = 990 px wide.
const int WIDTH = 1200;
const int LEFT = 190;           // channel labels
const int RIGHT = 20;
const int TOP = 64;             // title and legend
// A lane shares its 46 px from the top: key frame marks at 1 to 8, the motion strip at 9 to 15,
// density bars between 16 and 38, clips at 41 to 46. Changing one height means checking the
// others.
const int LANE = 46;
const int LANE_GAP = 8;
const int AXIS = 34;
const int BUCKETS = 400;        // density bars across the plot
const int MOTION_STRIP = 6;     // under the key frames' marks
// The recording's own pieces of time: a hole in its packets' times (a clock jump, a pause in
// the recording) longer than this breaks the axis; the longest holes when there are many.
const int64_t MIN_BREAK_MS = 30000;
// Twelve pieces make at most 11 breaks of 16 px, 176 px in all, which leaves 814 of the 990 px for
// recorded time.
const int MAX_PIECES = 12;
const double BREAK_PX = 16;
// A piece gets at least this share of the plot, however short it is.
const double MIN_PIECE_SHARE = 0.1;
// Spans (motion, clips, gaps) stay visible at any scale.
const double MIN_SPAN_PX = 3;
// A pause this many times the channel's usual packet interval (and at least 2 s) is a gap.
const int64_t GAP_FACTOR = 8;
const int64_t MIN_GAP_MS = 2000;

struct SPacket {
    int64_t ms;
    bool key;
    bool motion;
};

std::string Escape(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

// -1 for a time that is no calendar time.
int64_t PacketMs(const PSFILE_PACKET& p)
{
    const time_t t = mkgmtime(p.year, p.month, p.day, p.hour, p.minute, p.second);
    // Milliseconds above 999 mark the time as invalid too. The seconds are widened before the
    // multiplication, so the product is formed in 64 bits.
    return t < 0 || p.milliseconds > 999 ? -1 : static_cast<int64_t>(t) * 1000 + p.milliseconds;
}

int64_t TmMs(const struct tm& t)
{
    // mkgmtime takes a pointer to a struct it may change, so it gets a copy and the caller's time
    // stays as it was. The result is in whole seconds; DrawClips allows for that at a clip's end.
    struct tm copy = t;
    const time_t s = mkgmtime(&copy);
    return s < 0 ? -1 : static_cast<int64_t>(s) * 1000;
}

std::string ClockText(int64_t ms, bool withMs)
{
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again: -1000 ms gives 86399, shown as 23:59:59. The date is dropped.
    const int64_t day = ((ms / 1000) % 86400 + 86400) % 86400;
    std::string s = Printf("%02d:%02d:%02d", int(day / 3600), int(day / 60 % 60), int(day % 60));
    if (withMs)
        s += Printf(".%03d", int((ms % 1000 + 1000) % 1000));
    return s;
}

// A tick step of 1, 2, 5, 10, 15 or 30 units that gives about eight ticks.
int64_t TickStep(int64_t spanMs)
{
    static const int64_t steps[] = {100,     200,     500,     1000,     2000,     5000,     10000,   15000,
                                    30000,   60000,   120000,  300000,   600000,   900000,   1800000, 3600000,
                                    7200000, 10800000, 21600000, 43200000, 86400000};
    // The first step with a quotient of at most 10 wins: for 60000 ms, 5000 gives 12 and is passed
    // over, 10000 gives 6 and is taken.
    for (int64_t s : steps)
        if (spanMs / s <= 10)
            return s;
    // Reached from 11 days up, where even one-day steps are too many. The result is an eighth of
    // the span and not a round unit.
    return spanMs / 8 + 1;
}

// The packets of each channel by time, and the span they cover.
struct SPacketsByChannel {
    // The map is ordered, so the lanes come out by ascending channel number.
    std::map<unsigned, std::vector<SPacket>> channels;
    // Until a packet is stored, first lies above last; the span means something only when channels
    // is not empty.
    int64_t first = INT64_MAX, last = INT64_MIN;
};

// Collects the time, key and motion marks of the packets and leaves out those that cannot be read,
// have a channel number out of range or carry no valid time. Nothing is reported for them; the
// caller sees only an empty map when none was left.
void ReadChannelPackets(CPSFile& f, unsigned long total, SPacketsByChannel& out)
{
    for (unsigned long n = 0; n < total; ++n) {
        PSFILE_PACKET p;
        // The request is built afresh for each packet, because Read puts the packet's own channel
        // where PSFILE_ALL_CHANNELS stood.
        memset(&p, 0, sizeof(p));
        p.channel = PSFILE_ALL_CHANNELS;
        p.num = static_cast<uint32_t>(n);
        if (f.Read(p) != PSFILE_OK || p.channel >= PSFILE_CHANNELS)
            continue;
        const int64_t ms = PacketMs(p);
        if (ms < 0)
            continue;
        out.channels[p.channel].push_back(SPacket{ms, IsKeyFrameType(p.type), HasMotionFlag(p.flags)});
        out.first = std::min(out.first, ms);
        out.last = std::max(out.last, ms);
    }
}

// A stretch of time without a break: firstMs and lastMs are times of real packets, x0 and x1 its
// edges in pixels. Both times are equal when the piece holds a single moment.
struct SPiece {
    int64_t firstMs, lastMs;
    double x0, x1;
};

// Pieces of the sorted packet times, laid out across [left, left + plot].
std::vector<SPiece> Pieces(std::vector<int64_t> times, double left, double plot)
{
    // Holes show up only between neighbours in time, so the times are sorted first; they came in
    // by value, and the caller's order is untouched. There must be at least one time, since the
    // last piece ends at times.size() - 1.
    std::sort(times.begin(), times.end());
    std::vector<std::pair<int64_t, size_t>> holes;  // (length, index of the time after it)
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > MIN_BREAK_MS)
            holes.emplace_back(times[i] - times[i - 1], i);
    // Longest first, so that the cut below drops the shortest holes. Those then stay inside a
    // piece and take up room as if they were recorded time.
    std::sort(holes.rbegin(), holes.rend());
    if (holes.size() > MAX_PIECES - 1)
        holes.resize(MAX_PIECES - 1);
    std::vector<size_t> starts = {0};
    for (const auto& h : holes)
        starts.push_back(h.second);
    // The holes came in order of length; the pieces need their starts in order of time.
    std::sort(starts.begin(), starts.end());
    std::vector<SPiece> pieces;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A piece ends at the time just before the next piece's start. Hole indexes begin at 1 and
        // differ, so no piece is empty.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : times.size() - 1;
        pieces.push_back(SPiece{times[starts[k]], times[end], 0, 0});
    }
    int64_t covered = 0;
    for (const SPiece& p : pieces)
        covered += p.lastMs - p.firstMs;
    const double room = plot - BREAK_PX * static_cast<double>(pieces.size() - 1);
    std::vector<double> weights;
    double sum = 0;
    for (const SPiece& p : pieces) {
        // Pieces of 90 s and 1 s weigh 0.989 and 0.1, the second raised from 0.011. Divided by
        // their sum of 1.089, the short one gets about 89 of the 974 px. The floor of 1 on covered
        // avoids dividing by zero when every piece is a single moment.
        const double w = pieces.size() == 1 ? 1.0
                                            : std::max(static_cast<double>(p.lastMs - p.firstMs) /
                                                           static_cast<double>(std::max<int64_t>(covered, 1)),
                                                       MIN_PIECE_SHARE);
        weights.push_back(w);
        sum += w;
    }
    double x = left;
    for (size_t k = 0; k < pieces.size(); ++k) {
        pieces[k].x0 = x;
        pieces[k].x1 = x + room * weights[k] / sum;
        x = pieces[k].x1 + BREAK_PX;
    }
    return pieces;
}

// Each unit takes over at two of its own, so 120 s reads "2 min", 7200 s "2.0 h" and 172800 s "2
// days".
std::string DurationText(int64_t ms)
{
    const double s = static_cast<double>(ms) / 1000.0;
    if (s < 120)
        return Printf("%.0f s", s);
    if (s < 7200)
        return Printf("%.0f min", s / 60);
    if (s < 172800)
        return Printf("%.1f h", s / 3600);
    return Printf("%.0f days", s / 86400);
}

// Where a time lies across the plot: on the axis broken at the recording's holes.
struct SPlot {
    int64_t first = 0, last = 0, span = 1;
    double width = WIDTH - LEFT - RIGHT;
    std::vector<SPiece> pieces;
    // A time in a hole lies in the break after its piece.
    double X(int64_t ms) const
    {
        // Finds the last piece that starts at or before ms; the pieces must be in time order. A
        // time before the recording stays with the first piece and is drawn at its left edge.
        size_t k = 0;
        while (k + 1 < pieces.size() && ms >= pieces[k + 1].firstMs)
            ++k;
        const SPiece& p = pieces[k];
        // A piece of a single moment is answered here or by the next test, so the division at the
        // end never sees a zero length.
        if (ms <= p.firstMs)
            return p.x0;
        // Within a hole the position moves 1 px per millisecond up to the middle of the break: 3
        // ms after the piece gives 3 px, anything from 8 ms on gives 8 px.
        if (ms >= p.lastMs)
            return k + 1 < pieces.size() ? std::min(p.x1 + BREAK_PX / 2, p.x1 + 1.0 * (ms - p.lastMs)) : p.x1;
        return p.x0 + (p.x1 - p.x0) * static_cast<double>(ms - p.firstMs) / static_cast<double>(p.lastMs - p.firstMs);
    }
};

void DrawTitle(std::string& s, const std::string& name, const std::string& title, unsigned long total,
               const SPlot& plot, int height)
{
    s += Printf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
             "font-family=\"sans-serif\" font-size=\"12\">\n",
             WIDTH, height, WIDTH, height);
    s += Printf("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", WIDTH, height);
    s += "<text x=\"10\" y=\"22\" font-size=\"16\" font-weight=\"bold\">" + Escape(name.empty() ? title : name) +
         "</text>\n";
    // The total is the recording's own count, so it includes packets ReadChannelPackets passed
    // over. The duration runs from first to last time, holes included.
    s += "<text x=\"10\" y=\"42\" fill=\"#555\">" + Escape(title) + ": " + std::to_string(total) +
         " packets, " + ClockText(plot.first, true) + " to " + ClockText(plot.last, true) + " UTC, " +
         Printf("%.1f s", static_cast<double>(plot.last - plot.first) / 1000.0) + "</text>\n";
    // These colours must match the ones written out in the functions that draw the lanes.
    const char* legend[][2] = {{"#9aa5b1", "packets"}, {"#1f6feb", "key frames"}, {"#f0a020", "motion"},
                               {"#2da44e", "clips"},   {"#d1242f", "gaps"},       {"#8250df", "time jumps"}};
    for (int i = 0; i < 6; ++i) {
        const int lx = WIDTH - 560 + i * 92;
        s += Printf("<rect x=\"%d\" y=\"12\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"22\">%s</text>\n",
                 lx, legend[i][0], lx + 16, legend[i][1]);
    }
}

// Motion first, under everything.
void DrawMotion(std::string& s, const std::vector<SPacket>& packets, const SPlot& plot, int y)
{
    for (size_t i = 0; i < packets.size();) {
        if (!packets[i].motion) {
            ++i;
            continue;
        }
        // A run goes on as long as neighbouring packets carry the flag, and ends at the last one's
        // time.
        size_t j = i;
        while (j + 1 < packets.size() && packets[j + 1].motion)
            ++j;
        const double x0 = plot.X(packets[i].ms), x1 = std::max(plot.X(packets[j].ms), x0 + MIN_SPAN_PX);
        // A strip of its own, so that the packets' bars do not hide it.
        s += Printf("<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#f0a020\" opacity=\"0.9\">"
                    "<title>motion %.1f s</title></rect>\n",
                    x0, y + 9, x1 - x0, MOTION_STRIP, static_cast<double>(packets[j].ms - packets[i].ms) / 1000.0);
        i = j + 1;
    }
}

// Density: packets per bucket, scaled to the lane's fullest bucket.
void DrawDensity(std::string& s, const std::vector<SPacket>& packets, const SPlot& plot, int y)
{
    std::vector<unsigned> buckets(BUCKETS, 0);
    const double bw = plot.width / BUCKETS;
    // The last time falls on the right edge, (1180 - 190) / 2.475 = 400, one past the end, hence
    // the upper limit. The lower one is applied before the cast, as a negative double has no
    // defined value as size_t.
    for (const SPacket& p : packets)
        ++buckets[std::min<size_t>(BUCKETS - 1, static_cast<size_t>(std::max(0.0, (plot.X(p.ms) - LEFT) / bw)))];
    // Not zero: a channel enters the map with its first packet, so its list holds at least one.
    const unsigned fullest = *std::max_element(buckets.begin(), buckets.end());
    for (int b = 0; b < BUCKETS; ++b) {
        if (!buckets[b])
            continue;
        const double h = (LANE - 24) * static_cast<double>(buckets[b]) / fullest;
        s += Printf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"#9aa5b1\"/>\n", LEFT + b * bw,
                 y + LANE - 8 - h, bw, h);
    }
}

// Key frames, one mark per pixel at most.
void DrawKeyFrames(std::string& s, const std::vector<SPacket>& packets, const SPlot& plot, int y)
{
    // Plot positions begin at LEFT, so -1 matches none and the first key frame is drawn. Only the
    // latest mark is remembered.
    int lastX = -1;
    for (const SPacket& p : packets) {
        const int x = static_cast<int>(plot.X(p.ms));
        if (!p.key || x == lastX)
            continue;
        lastX = x;
        s += Printf("<rect x=\"%d\" y=\"%d\" width=\"1\" height=\"7\" fill=\"#1f6feb\"/>\n", x, y + 1);
    }
}

// Gaps and jumps against the usual interval between packets.
void DrawGaps(std::string& s, const std::vector<SPacket>& packets, const SPlot& plot, int y)
{
    std::vector<int64_t> steps;
    for (size_t i = 1; i < packets.size(); ++i)
        if (packets[i].ms > packets[i - 1].ms)
            steps.push_back(packets[i].ms - packets[i - 1].ms);
    int64_t usual = 0;
    if (!steps.empty()) {
        // The median is not pulled up by a few long pauses: steps of 40, 40, 40 and 5000 ms give
        // 40, and the limit is the 2000 ms minimum. A channel with a packet each second gets 8000
        // ms.
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        usual = steps[steps.size() / 2];
    }
    const int64_t gapMs = std::max(MIN_GAP_MS, GAP_FACTOR * usual);
    for (size_t i = 1; i < packets.size(); ++i) {
        const int64_t step = packets[i].ms - packets[i - 1].ms;
        if (step > gapMs) {
            const double x0 = plot.X(packets[i - 1].ms), x1 = plot.X(packets[i].ms);
            s += Printf("<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#d1242f\" opacity=\"0.35\">"
                     "<title>gap of %.1f s</title></rect>\n",
                     x0, y, std::max(MIN_SPAN_PX, x1 - x0), LANE, static_cast<double>(step) / 1000.0);
        } else if (step < 0) {
            // The line stands at the earlier time the recording jumped back to, not where it left
            // off.
            const double x = plot.X(packets[i].ms);
            s += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#8250df\" stroke-width=\"2\">"
                     "<title>time jumps back %.1f s</title></line>\n",
                     x, y, x, y + LANE, static_cast<double>(-step) / 1000.0);
        }
    }
}

void DrawClips(std::string& s, const std::vector<PSClip>& clips, unsigned c, const SPlot& plot, int y)
{
    for (const PSClip& clip : clips) {
        if (clip.channel != c || TmMs(clip.first) < 0 || TmMs(clip.last) < 0)
            continue;
        const double x0 = std::max<double>(LEFT, plot.X(TmMs(clip.first)));
        // A clip's last time is in whole seconds; 999 ms more take in the whole of that second.
        const double x1 = std::min(LEFT + plot.width, plot.X(TmMs(clip.last) + 999));
        if (x1 < x0)
            continue;
        s += Printf("<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"5\" fill=\"#2da44e\"/>\n", x0, y + LANE - 5,
                 std::max(MIN_SPAN_PX, x1 - x0));
    }
}

void DrawLane(std::string& s, CPSFile& f, unsigned c, const std::vector<SPacket>& packets,
              const std::vector<PSClip>& clips, const SPlot& plot, int y)
{
    PSFILE_CHANNEL info;
    memset(&info, 0, sizeof(info));
    std::string label = (IsVideoChannel(c) ? "video " : "audio ") + std::to_string(c);
    if (f.ChannelInfo(static_cast<unsigned short>(c), info) == PSFILE_OK && info.name && *info.name)
        label = Escape(info.name);
    // The label is appended and kept out of the format string, since Escape leaves percent signs
    // as they are.
    s += Printf("<text x=\"10\" y=\"%d\" font-weight=\"bold\">", y + 18) + label + "</text>\n";
    s += Printf("<text x=\"10\" y=\"%d\" fill=\"#555\">ch %u, %zu packets</text>\n", y + 34, c, packets.size());
    s += Printf("<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#f4f6f8\"/>\n", LEFT, y, plot.width, LANE);
    // Later elements cover earlier ones, so gaps and clips are drawn over the bars.
    DrawMotion(s, packets, plot, y);
    DrawDensity(s, packets, plot, y);
    if (IsVideoChannel(c))
        DrawKeyFrames(s, packets, plot, y);
    DrawGaps(s, packets, plot, y);
    DrawClips(s, clips, c, plot, y);
}

// Each piece's own ticks, about one label per 110 px; between pieces a break and the time it leaves out.
void DrawAxis(std::string& s, const SPlot& plot, int height)
{
    const int axisY = height - AXIS + 4;
    for (size_t k = 0; k < plot.pieces.size(); ++k) {
        const SPiece& p = plot.pieces[k];
        s += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#333\"/>\n", p.x0, axisY, p.x1,
                    axisY);
        const double widthPx = std::max(1.0, p.x1 - p.x0);
        const int64_t pieceSpan = std::max<int64_t>(p.lastMs - p.firstMs, 1);
        // The step is chosen for the time 1100 px would show, and at most about ten steps fit
        // there. A 60 s piece across 990 px counts as 66666 ms, gets 10000 ms steps, and its
        // labels stand 165 px apart.
        const int64_t step = TickStep(static_cast<int64_t>(static_cast<double>(pieceSpan) * 1100.0 / widthPx));
        // Rounds up to a multiple of the step, so ticks fall on round UTC times: 12345 with a step
        // of 1000 starts at 13000.
        for (int64_t t = (p.firstMs + step - 1) / step * step; t <= p.lastMs; t += step) {
            const double x = plot.X(t);
            s += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#333\"/>", x, axisY, x, axisY + 5);
            s += Printf("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">", x, axisY + 18) +
                 ClockText(t, step < 1000) + "</text>\n";
        }
        if (k + 1 < plot.pieces.size()) {
            const double bx = p.x1 + BREAK_PX / 2;
            // Runs from above the first lane down to the axis, because a break applies to all
            // channels.
            s += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#8b949e\" "
                        "stroke-dasharray=\"3 3\"/>\n",
                        bx, TOP, bx, axisY);
            s += Printf("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" font-weight=\"bold\">//</text>", bx,
                        axisY + 4);
            s += Printf("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#8250df\">+%s</text>\n", bx,
                        axisY + 30, DurationText(plot.pieces[k + 1].firstMs - p.lastMs).c_str());
        }
    }
    s += Printf("<text x=\"%.1f\" y=\"%d\" text-anchor=\"end\" fill=\"#555\">UTC</text>\n", LEFT + plot.width,
             axisY + 30);
}

}  // namespace

bool RecordingPictureSvg(CPSFile& f, const std::string& title, std::string* svg, std::string* error)
{
    const unsigned long total = f.Count(PSFILE_ALL_CHANNELS);
    if (total == 0) {
        *error = "the recording has no packets";
        return false;
    }
    SPacketsByChannel read;
    ReadChannelPackets(f, total, read);
    if (read.channels.empty()) {
        *error = "no packet of the recording could be read";
        return false;
    }
    SPlot plot;
    plot.first = read.first;
    plot.last = read.last;
    plot.span = std::max<int64_t>(read.last - read.first, 1);
    // Times of all channels go in together, so the axis breaks only where every channel is silent;
    // a pause in one channel is left to DrawGaps.
    std::vector<int64_t> times;
    for (const auto& kv : read.channels)
        for (const SPacket& p : kv.second)
            times.push_back(p.ms);
    plot.pieces = Pieces(times, LEFT, plot.width);
    const int height = TOP + static_cast<int>(read.channels.size()) * (LANE + LANE_GAP) + AXIS;

    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    // The name is copied into a string here; a missing name stays empty and DrawTitle falls back
    // to title.
    const std::string name = f.FileInfo(hdr) == PSFILE_OK && hdr.name ? hdr.name : "";
    std::vector<PSClip> clips;
    for (unsigned long i = 0; i < f.Clips(); ++i) {
        PSClip c;
        if (f.Clip(i, c) == PSFILE_OK)
            clips.push_back(c);
    }

    std::string s;
    DrawTitle(s, name, title, total, plot, height);
    int lane = 0;
    for (const auto& kv : read.channels)
        DrawLane(s, f, kv.first, kv.second, clips, plot, TOP + lane++ * (LANE + LANE_GAP));
    DrawAxis(s, plot, height);
    s += "</svg>\n";
    svg->swap(s);
    return true;
}

}  // namespace camreplay
