// One camera of `camreplay make-sample`: a thread that draws and codes its
// pictures one after the other, handing them out in order through a short queue,
// so that the cameras of a recording are coded side by side.
#ifndef CAMREPLAY_MEDIA_CAMERA_H
#define CAMREPLAY_MEDIA_CAMERA_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_encoder.h"
#include "media_pattern.h"
#include "media_schedule.h"

namespace camreplay {

struct SCodedPicture {
    int64_t frame = 0;
    bool key = false;
    std::vector<uint8_t> data;
};

struct SCameraSetup {
    int camera = 0;  // 0-15
    std::string codec;
    int width = 0, height = 0, fps = 25;
    int64_t frames = 0;
    int64_t startMs = 0;  // UTC time of picture 0, for the clock
    CMotionSchedule schedule;
};

class CSampleCamera {
public:
    CSampleCamera();
    ~CSampleCamera();  // stops the thread

    // Opens the encoder (errors are reported here) and starts coding.
    bool Start(const SCameraSetup& setup, std::string* error);
    // The next coded picture, in order; false at the end or after an error (see Error).
    bool Next(SCodedPicture* picture);
    const std::string& Error() const { return m_error; }

    // Picture time in ms from the start.
    static int64_t FrameMs(int64_t frame, int fps) { return frame * 1000 / fps; }

private:
    CSampleCamera(const CSampleCamera&);
    CSampleCamera& operator=(const CSampleCamera&);
    void Body();

    SCameraSetup m_setup;
    CVideoEncoder m_encoder;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<SCodedPicture> m_queue;
    bool m_done;
    bool m_stop;
    std::string m_error;
};

}  // namespace camreplay

#endif
