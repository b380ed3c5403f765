/*
 * Draws a synthetic camera picture straight into caller-owned YUV 4:2:0 planes. The constructor
 * prepares pixel rows for the bars and the ramp, so Draw mostly copies rows, then paints the box
 * and finally the text, each over what is already there. Draw changes no member: the picture
 * follows entirely from the camera, the size and the three values passed in. Positions and heights
 * are kept even where chroma is involved, because one chroma sample covers two by two pixels.
 */
#include "media_pattern.h"

#include <algorithm>
#include <cstring>

#include "media_time.h"

namespace camreplay {

namespace {

struct SColour {
    uint8_t y, u, v;
};

// Colour bars in limited-range BT.601.
const SColour BARS[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                         {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

struct SGlyph {
    char c;
    uint8_t rows[7];  // five dots per row, bit 4 leftmost
};

const SGlyph FONT[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
};

// A character without a glyph gets the rows of entry 13, the space, so that entry must keep its
// place when the table is extended.
const uint8_t* GlyphRows(char c)
{
    for (const SGlyph& g : FONT)
        if (g.c == c)
            return g.rows;
    return FONT[13].rows;  // blank
}

void FillRect(const SPicture& pic, int x0, int y0, int x1, int y1, const SColour& c)
{
    // The start is rounded down to a whole chroma sample and the chroma end is rounded up: x from
    // 5 to 10 fills luma 4 to 9 and chroma 2 to 4. A rectangle wholly outside the picture draws
    // nothing.
    x0 = std::max(0, x0) & ~1;
    y0 = std::max(0, y0) & ~1;
    x1 = std::min(pic.width, x1);
    y1 = std::min(pic.height, y1);
    if (x1 <= x0 || y1 <= y0)
        return;
    for (int y = y0; y < y1; ++y)
        std::memset(pic.plane[0] + y * pic.stride[0] + x0, c.y, x1 - x0);
    const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2;
    for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
        std::memset(pic.plane[1] + y * pic.stride[1] + cx0, c.u, cx1 - cx0);
        std::memset(pic.plane[2] + y * pic.stride[2] + cx0, c.v, cx1 - cx0);
    }
}

// A triangle wave from 0 to span and back, one pass per period ms.
int Bounce(int64_t t, int64_t period, int span)
{
    if (span <= 0)
        return 0;
    // With period 3000 and span 600, t = 1500 gives 300, t = 3000 gives 600, and t = 4500 is on
    // the way back at 300 again.
    const int64_t phase = t % (2 * period);
    const int64_t pos = phase < period ? phase : 2 * period - phase;
    return static_cast<int>(pos * span / period);
}

}  // namespace

CTestPattern::CTestPattern(int camera, int width, int height)
    : m_camera(camera), m_width(width), m_height(height), m_barsHeight((height * 2 / 3) & ~1)
{
    m_rowY.resize(2 * width);
    m_rowU.resize(width);
    m_rowV.resize(width);
    m_ramp.resize(width);
    // Each camera starts its bars at another colour.
    for (int x = 0; x < 2 * width; ++x) {
        // Eight equal bars per width: at width 640, x = 100 lies in bar 1, which camera 2 paints
        // with BARS[3]. Chroma is taken from the even columns only.
        const SColour& c = BARS[(x % width * 8 / width + camera) % 8];
        m_rowY[x] = c.y;
        if (x % 2 == 0) {
            m_rowU[x / 2] = c.u;
            m_rowV[x / 2] = c.v;
        }
    }
    for (int x = 0; x < width; ++x)
        m_ramp[x] = static_cast<uint8_t>(16 + x * 219 / width);
}

void CTestPattern::Draw(const SPicture& pic, int64_t frame, int64_t utcMs, int64_t motionMs) const
{
    const int w = m_width, h = m_height;
    // Bars scroll a pixel pair per picture, odd cameras the other way.
    const int64_t step = (frame * 2) % w;
    // The shift stays below w, so a copy of w pixels ends within the two periods. At w = 640 and
    // frame 3, odd camera indexes start at 6 and even ones at 634; the outer remainder turns a
    // full 640 into 0. It must be even, since chroma starts at shift / 2.
    const int shift = static_cast<int>(m_camera % 2 ? step : (w - step) % w) & ~1;
    for (int y = 0; y < m_barsHeight; ++y)
        std::memcpy(pic.plane[0] + y * pic.stride[0], &m_rowY[shift], w);
    for (int y = 0; y < m_barsHeight / 2; ++y) {
        std::memcpy(pic.plane[1] + y * pic.stride[1], &m_rowU[shift / 2], w / 2);
        std::memcpy(pic.plane[2] + y * pic.stride[2], &m_rowV[shift / 2], w / 2);
    }
    // Below the bars a still luma ramp, tinted per camera.
    const uint8_t tintU = static_cast<uint8_t>(128 + ((m_camera * 37) % 64) - 32);
    const uint8_t tintV = static_cast<uint8_t>(128 + ((m_camera * 53) % 64) - 32);
    for (int y = m_barsHeight; y < h; ++y)
        std::memcpy(pic.plane[0] + y * pic.stride[0], &m_ramp[0], w);
    for (int y = m_barsHeight / 2; y < h / 2; ++y) {
        std::memset(pic.plane[1] + y * pic.stride[1], tintU, w / 2);
        std::memset(pic.plane[2] + y * pic.stride[2], tintV, w / 2);
    }

    const int box = std::max(8, h / 6) & ~1;
    // The two periods differ, so the box does not just run up and down one diagonal. It rests
    // whenever motionMs stands still.
    const int bx = Bounce(motionMs, 3000 + 400 * m_camera, w - box);
    const int by = Bounce(motionMs, 2000 + 300 * m_camera, h - box);
    FillRect(pic, bx, by, bx + box, by + box, SColour{16, 128, 128});
    FillRect(pic, bx + box / 4, by + box / 4, bx + box - box / 4, by + box - box / 4, SColour{235, 128, 128});

    const std::string clock = FormatUtcTime(utcMs);
    int scale = std::max(1, h / 120);
    // A narrow picture gets a smaller clock: at 480 by 720 the scale starts at 6, and a text of 20
    // characters fits from scale 3 on, 366 pixels wide. At scale 1 the loop stops even if the text
    // is too wide, and DrawText clips it.
    while (scale > 1 && TextWidth(scale, clock.size()) > w)
        --scale;
    DrawText(pic, 0, 0, scale, "CAM " + std::to_string(m_camera + 1));
    DrawText(pic, 0, h - 9 * scale, scale, clock);
}

void CTestPattern::DrawText(const SPicture& pic, int x, int y, int scale, const std::string& text)
{
    // Nine dots high: seven for the glyph and one of margin above and below. This also sets
    // neutral chroma, so writing luma alone below gives white text.
    FillRect(pic, x, y, x + TextWidth(scale, text.size()), y + 9 * scale, SColour{16, 128, 128});
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* rows = GlyphRows(text[i]);
        // A character takes six dots, five for the glyph and one as a gap, after a margin of one
        // dot.
        const int gx = x + scale + static_cast<int>(i) * 6 * scale;
        for (int r = 0; r < 7; ++r) {
            for (int col = 0; col < 5; ++col) {
                if (!(rows[r] & (0x10 >> col)))
                    continue;
                for (int dy = 0; dy < scale; ++dy) {
                    const int py = y + scale + r * scale + dy;
                    const int px = gx + col * scale;
                    // A run that would cross the picture's edge is left out, as memset would
                    // otherwise write outside the row or plane.
                    if (py < 0 || py >= pic.height || px < 0 || px + scale > pic.width)
                        continue;
                    std::memset(pic.plane[0] + py * pic.stride[0] + px, 235, scale);
                }
            }
        }
    }
}

}  // namespace camreplay
