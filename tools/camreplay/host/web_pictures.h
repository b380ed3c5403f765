// The web view's pictures: each video input has a slot that the posting thread
// fills with the frames since the latest key frame and returns; worker threads,
// below the replay's priority, decode from the slots and keep each input's latest
// picture as JPEG. When decoding every frame would cost more than its budget, only
// key frames are taken, so that the view, never the replay, is what slows down.
// Devices cloned from one recording are posted the same packet one after the
// other: an input whose frame is the one just offered for another input shows
// that input's picture, and its frames are neither copied nor decoded again.
#ifndef CAMREPLAY_WEB_PICTURES_H
#define CAMREPLAY_WEB_PICTURES_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camreplay {

class CPictureCoder;

// How long a thread that runs beside the replay should still wait, at nowNs, for the posting
// threads to be quiet, having waited waitedNs already; 0 when it may go on.
int64_t QuietWaitNs(int64_t nowNs, int64_t postedNs, int64_t waitedNs);

struct STilePicture {
    uint64_t seq = 0;                          // rises with every new picture of the input
    std::shared_ptr<const std::string> jpeg;
};

class CPictureWorkers {
public:
    // Decoding is given about budgetCores of the machine when every frame is decoded.
    CPictureWorkers(unsigned threads, double budgetCores);
    ~CPictureWorkers();
    CPictureWorkers(const CPictureWorkers&) = delete;
    CPictureWorkers& operator=(const CPictureWorkers&) = delete;

    // Frames are taken only while active (a viewer is connected); turning it off drops what waits.
    void SetActive(bool active);
    // On the posting thread: copies the frame into the input's slot and returns. hash, when not 0,
    // is one the caller already has of the whole frame (the stand-in's), which saves taking one here.
    void Offer(unsigned long provider, int standard, bool key, const char* data, size_t length, uint64_t hash = 0);
    // On the posting thread, for a frame of an input no viewer shows: nothing is copied, and
    // once shown again the input's pictures start from its next key frame.
    void Skip(unsigned long provider);
    std::map<unsigned long, STilePicture> Pictures() const;

    // On a posting thread, for every frame while active: when the replay last posted one.
    void Posted(int64_t nowNs) { m_postedNs.store(nowNs, std::memory_order_relaxed); }
    // Returns once the posting threads have been quiet for a moment, or after a few milliseconds
    // at most: clones of a recording are posted one after the other at each tick, and a picture
    // made or a state sent between the ticks takes no core the last clones are waiting for.
    void AwaitQuiet() const;

    // About once a second: whether the next second decodes every frame or key frames only.
    void Adapt(int64_t nowNs);
    bool KeysOnly() const { return m_keysOnly; }

private:
    struct SSlot {
        std::mutex mutex;                      // guards the fields up to coder
        std::vector<std::vector<uint8_t>> pending;
        std::vector<std::vector<uint8_t>> spare;   // decoded frames' buffers, for the next ones
        bool pendingAlone = false;             // the pending key frame follows skipped frames
        bool queued = false, busy = false, needKey = true;
        bool keysOnly = false;                 // the mode its pending frames were taken in
        int standard = -1;
        STilePicture picture;
        // Only the worker that set busy touches these.
        std::unique_ptr<CPictureCoder> coder;
        int coderStandard = -1;
        int64_t lastJpegNs = 0;
        // The input whose picture this one shows, 0 for its own; the posting thread writes it.
        std::atomic<unsigned long> mirrorOf{0};
        // Its frames are being skipped; the posting thread writes it.
        std::atomic<bool> skipping{false};
        // A frame was dropped without the lock: the next one taken needs a key frame first.
        std::atomic<bool> restart{false};
    };
    SSlot* SlotOf(unsigned long provider);
    // Under the slot's lock: frames done with, kept for their buffers.
    static void Recycle(SSlot& slot, std::vector<std::vector<uint8_t>>& frames);
    void Work();
    void Process(unsigned long provider, SSlot& slot);

    const double m_budgetCores;
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_keysOnly{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_postedNs{0};
    std::atomic<uint64_t> m_offered{0};      // every video frame seen while active
    std::atomic<uint64_t> m_decoded{0};
    std::atomic<int64_t> m_decodeNs{0};
    int64_t m_lastAdaptNs = 0;
    uint64_t m_lastOffered = 0, m_lastDecoded = 0;
    int64_t m_lastDecodeNs = 0;
    double m_nsPerFrame = 0;

    mutable std::mutex m_mutex;               // the slot table and the ready queue
    std::condition_variable m_wake;
    std::map<unsigned long, std::unique_ptr<SSlot>> m_slots;
    std::unique_ptr<std::atomic<SSlot*>[]> m_slotIndex;  // the same slots, found without the lock
    std::deque<unsigned long> m_ready;
    std::vector<std::thread> m_threads;
};

}  // namespace camreplay

#endif
