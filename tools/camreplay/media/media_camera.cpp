/*
 * Runs one producer thread against a consumer over a bounded queue. Body draws and encodes, and
 * its sink blocks while the queue is full; Next blocks while it is empty. One condition variable
 * serves both sides, so every change to the queue or the flags notifies it. m_error is set before
 * m_done, so read Error once Next has returned false.
 */
#include "media_camera.h"

namespace camreplay {

namespace {

const size_t QUEUE_PICTURES = 32;

}  // namespace

CSampleCamera::CSampleCamera() : m_done(false), m_stop(false) {}

CSampleCamera::~CSampleCamera()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool CSampleCamera::Start(const SCameraSetup& setup, std::string* error)
{
    m_setup = setup;
    // The second fps is the key interval: one key frame a second.
    if (!m_encoder.Open(setup.codec, setup.width, setup.height, setup.fps, setup.fps, error))
        return false;
    m_thread = std::thread(&CSampleCamera::Body, this);
    return true;
}

bool CSampleCamera::Next(SCodedPicture* picture)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Pictures still queued after m_done are handed out before Next returns false.
    m_changed.wait(lock, [this] { return !m_queue.empty() || m_done; });
    if (m_queue.empty())
        return false;
    *picture = std::move(m_queue.front());
    m_queue.pop_front();
    m_changed.notify_all();
    return true;
}

void CSampleCamera::Body()
{
    const SCameraSetup& s = m_setup;
    CTestPattern pattern(s.camera, s.width, s.height);
    std::string error;
    bool stopped = false;
    const CVideoEncoder::Sink sink = [&](const uint8_t* data, int size, int64_t frame, bool key) {
        SCodedPicture p;
        p.frame = frame;
        p.key = key;
        p.data.assign(data, data + size);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queue.size() < QUEUE_PICTURES || m_stop; });
        if (m_stop) {
            // Tells a requested stop from an encoder failure, so that no error is recorded.
            stopped = true;
            return false;
        }
        m_queue.push_back(std::move(p));
        m_changed.notify_all();
        return true;
    };
    // The box moves only while motion is on, so its place is the motion time so far.
    int64_t motionMs = 0;
    bool ok = true;
    for (int64_t k = 0; k < s.frames && ok; ++k) {
        const int64_t t = FrameMs(k, s.fps);
        pattern.Draw(m_encoder.Picture(), k, s.startMs + t, motionMs);
        // Differences of FrameMs add up without drift: at 30 fps the steps are 33, 33 and 34 ms.
        if (s.schedule.IsOn(t))
            motionMs += FrameMs(k + 1, s.fps) - t;
        ok = m_encoder.Encode(k, sink, &error);
    }
    if (ok)
        ok = m_encoder.Flush(sink, &error);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ok && !stopped)
        m_error = error;
    m_done = true;
    m_changed.notify_all();
}

}  // namespace camreplay
