// The moving test picture of `camreplay make-sample`: scrolling colour bars
// that differ per camera, a box that moves only while motion is scheduled, the
// camera's number and a running clock, drawn into a YUV 4:2:0 picture.
#ifndef CAMREPLAY_MEDIA_PATTERN_H
#define CAMREPLAY_MEDIA_PATTERN_H

#include <cstdint>
#include <string>
#include <vector>

namespace camreplay {

struct SPicture {
    uint8_t* plane[3];  // Y, U, V
    int stride[3];
    int width;  // even
    int height; // even
};

class CTestPattern {
public:
    // camera: 0-15, shown as camera + 1.
    CTestPattern(int camera, int width, int height);
    // frame: picture number; utcMs: the clock shown; motionMs: time spent in
    // motion so far, which places the box.
    void Draw(const SPicture& pic, int64_t frame, int64_t utcMs, int64_t motionMs) const;

    // Draws text (digits, ':', '-', '.', ' ', 'A', 'C', 'M') at x, y in
    // luma with a dark backing; scale: pixels per font dot.
    static void DrawText(const SPicture& pic, int x, int y, int scale, const std::string& text);
    // Width in pixels of text drawn at scale.
    static int TextWidth(int scale, size_t chars) { return int(chars) * 6 * scale + 2 * scale; }

private:
    int m_camera;
    int m_width;
    int m_height;
    int m_barsHeight;
    std::vector<uint8_t> m_rowY;  // two periods of the bars, so any shift is one copy
    std::vector<uint8_t> m_rowU;  // two periods too, at half width
    std::vector<uint8_t> m_rowV;
    std::vector<uint8_t> m_ramp;
};

}  // namespace camreplay

#endif
