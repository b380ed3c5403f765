#include "web_pictures.h"
#include "hoststandin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "media_picture.h"

namespace camreplay {

namespace {

// A picture every 200 ms at most per input while every frame is decoded.
const int64_t JPEG_INTERVAL_NS = 200 * 1000000LL;
const int JPEG_MAX_WIDTH = 480;
// Buffers kept per input for the next frames: a buffer taken afresh from the allocator for every
// frame costs the posting thread page faults.
const size_t MAX_SPARE = 4;
// How often a worker looks for frames while a viewer is connected; nothing wakes it sooner.
const auto WORKER_POLL = std::chrono::milliseconds(20);
// Frames of one group of pictures waiting at most; more means the workers fell behind.
const size_t MAX_PENDING = 64;
const int64_t ADAPT_INTERVAL_NS = 1000000000LL;
// Every frame is copied for the pictures only up to this many a second in all: the posting
// threads pass each frame to every input in turn, and copies for many inputs would delay the last.
const double MAX_FULL_RATE = 500;
// Providers differ in their device and input bits.
const size_t SLOT_INDEX_SIZE = 0x10000;

// The posting threads count as quiet after this long without a frame: far more than between two
// clones of one tick, far less than between two ticks (40 ms at 25 frames a second).
const int64_t QUIET_NS = 1000000;
// Never waited longer for quiet than this: many recordings of their own may never leave a gap.
const int64_t QUIET_WAIT_MOST_NS = 15 * 1000000LL;

// The replay's threads come first: a picture late by a frame matters less than a frame late.
const int WORKER_NICENESS = 10;

// The slice a worker asks for: a replay thread woken on its core waits at most about this long,
// where a niced thread's usual slice keeps the core for milliseconds.
const uint64_t WORKER_SLICE_NS = 100000;

// Linux's sched_attr, for the scheduler's slice request; the C library need not declare it.
struct SSchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // for the usual policy, the slice asked for
    uint64_t deadline;
    uint64_t period;
};

// A kernel without slice requests keeps the usual slice.
void AskShortSlice()
{
#ifdef SYS_sched_setattr
    SSchedAttr a = {};
    a.size = sizeof(a);
    a.policy = SCHED_OTHER;
    a.nice = WORKER_NICENESS;
    a.runtime = WORKER_SLICE_NS;
    syscall(SYS_sched_setattr, 0, &a, 0);
#endif
}

int64_t SteadyNs()
{
    return camhost::SteadyNowNs();
}

// A frame as the posting thread last offered it: the same bytes posted to the next
// input, as for every clone of a device, show the same picture.
struct SLastOffer {
    const void* owner = nullptr;
    const char* data = nullptr;
    size_t length = 0;
    uint64_t signature = 0;
    int standard = -1;
    unsigned long provider = 0;
};
thread_local SLastOffer t_lastOffer;

// Bytes from the start, the end and places between, hashed: enough to tell apart the
// frames that reuse one buffer, at a cost that does not grow with the frame.
uint64_t Signature(const char* data, size_t length)
{
    uint64_t h = 1469598103934665603ULL ^ length;
    const auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    };
    const size_t edge = std::min<size_t>(length, 64);
    mix(data, edge);
    mix(data + length - edge, edge);
    for (size_t i = 1; i < 16; ++i)
        mix(data + length * i / 16, std::min<size_t>(8, length - length * i / 16));
    return h;
}

}  // namespace

int64_t QuietWaitNs(int64_t nowNs, int64_t postedNs, int64_t waitedNs)
{
    if (postedNs <= 0 || waitedNs >= QUIET_WAIT_MOST_NS)
        return 0;
    const int64_t since = nowNs - postedNs;
    // A clock that ran back counts as quiet rather than as a wait without end.
    if (since < 0 || since >= QUIET_NS)
        return 0;
    return std::min(QUIET_NS - since, QUIET_WAIT_MOST_NS - waitedNs);
}

void CPictureWorkers::AwaitQuiet() const
{
    const int64_t startNs = SteadyNs();
    for (int64_t nowNs = startNs;; nowNs = SteadyNs()) {
        const int64_t waitNs = QuietWaitNs(nowNs, m_postedNs.load(std::memory_order_relaxed), nowNs - startNs);
        if (waitNs <= 0 || m_stop)
            return;
        std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
    }
}

CPictureWorkers::CPictureWorkers(unsigned threads, double budgetCores)
    : m_budgetCores(budgetCores), m_slotIndex(new std::atomic<SSlot*>[SLOT_INDEX_SIZE])
{
    for (size_t i = 0; i < SLOT_INDEX_SIZE; ++i)
        m_slotIndex[i] = nullptr;
    for (unsigned i = 0; i < std::max(1u, threads); ++i)
        m_threads.emplace_back([this] { Work(); });
}

CPictureWorkers::~CPictureWorkers()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void CPictureWorkers::SetActive(bool active)
{
    m_active = active;
    if (active) {
        // Under the lock, so that a worker cannot miss it between its look and its wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake.notify_all();
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& kv : m_slots) {
        std::lock_guard<std::mutex> slotLock(kv.second->mutex);
        kv.second->pending.clear();
        kv.second->spare.clear();
        kv.second->needKey = true;
    }
}

void CPictureWorkers::Offer(unsigned long provider, int standard, bool key, const char* data, size_t length,
                            uint64_t hash)
{
    if (!m_active || length == 0)
        return;
    ++m_offered;
    const bool keysOnly = m_keysOnly;
    // The common case while busy costs the posting thread no lock at all.
    if (keysOnly && !key)
        return;
    SSlot* slot = SlotOf(provider);
    if (slot->skipping.load(std::memory_order_relaxed))
        slot->skipping.store(false, std::memory_order_relaxed);
    const uint64_t signature = hash ? hash : Signature(data, length);
    SLastOffer& last = t_lastOffer;
    if (last.owner == this && last.data == data && last.length == length && last.standard == standard &&
        last.signature == signature && last.provider != provider) {
        slot->mirrorOf.store(last.provider, std::memory_order_relaxed);
        return;
    }
    last.owner = this;
    last.data = data;
    last.length = length;
    last.signature = signature;
    last.standard = standard;
    last.provider = provider;
    if (slot->mirrorOf.load(std::memory_order_relaxed) != 0) {
        // Its own frames again: its own picture from its next key frame.
        slot->mirrorOf.store(0, std::memory_order_relaxed);
        slot->restart.store(true, std::memory_order_relaxed);
    }
    {
        // The posting thread never waits for a worker: the workers run below every other thread,
        // and one that holds a lock can wait long for a core on a busy machine. When the slot or
        // the queue is held, this frame goes and the input's pictures start again at a key frame.
        std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            slot->restart.store(true, std::memory_order_relaxed);
            return;
        }
        if (slot->restart.exchange(false, std::memory_order_relaxed))
            slot->needKey = true;
        // A decoder restarted for a key frame alone has lost the references the next frames need.
        if (slot->standard != standard || slot->keysOnly != keysOnly) {
            slot->standard = standard;
            slot->keysOnly = keysOnly;
            slot->needKey = true;
        }
        if (!key && (keysOnly || slot->needKey))
            return;
        if (key) {
            slot->pendingAlone = keysOnly;
            Recycle(*slot, slot->pending);
            slot->needKey = false;
        } else if (slot->pending.size() >= MAX_PENDING) {
            slot->pending.clear();
            slot->needKey = true;
            return;
        }
        std::vector<uint8_t> frame;
        if (!slot->spare.empty()) {
            frame.swap(slot->spare.back());
            slot->spare.pop_back();
            frame.clear();
        }
        frame.reserve(length + PICTURE_INPUT_PADDING);
        frame.insert(frame.end(), data, data + length);
        frame.resize(length + PICTURE_INPUT_PADDING, 0);
        slot->pending.push_back(std::move(frame));
        if (!slot->queued && !slot->busy) {
            // Held, the queue takes the slot with the next frame, or when its worker is done.
            std::unique_lock<std::mutex> queue(m_mutex, std::try_to_lock);
            if (queue.owns_lock()) {
                m_ready.push_back(provider);
                slot->queued = true;
            }
        }
    }
    // No worker is woken from here: waking a sleeping thread costs the posting thread a system call
    // and, on a virtual machine, a signal to another processor, tens of microseconds at every tick.
    // The workers look at the queue every WORKER_POLL.
}

void CPictureWorkers::Skip(unsigned long provider)
{
    SSlot* slot = m_slotIndex[provider & (SLOT_INDEX_SIZE - 1)].load(std::memory_order_acquire);
    // An input never offered has nothing to drop; the common case is one relaxed load.
    if (!slot || slot->skipping.load(std::memory_order_relaxed))
        return;
    slot->skipping.store(true, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // What waits is decoded; the next frame offered starts again at a key frame.
        slot->restart.store(true, std::memory_order_relaxed);
        return;
    }
    slot->pending.clear();
    slot->needKey = true;
}

void CPictureWorkers::Recycle(SSlot& slot, std::vector<std::vector<uint8_t>>& frames)
{
    for (std::vector<uint8_t>& f : frames)
        if (slot.spare.size() < MAX_SPARE)
            slot.spare.push_back(std::move(f));
    frames.clear();
}

CPictureWorkers::SSlot* CPictureWorkers::SlotOf(unsigned long provider)
{
    std::atomic<SSlot*>& indexed = m_slotIndex[provider & (SLOT_INDEX_SIZE - 1)];
    SSlot* slot = indexed.load(std::memory_order_acquire);
    if (!slot) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unique_ptr<SSlot>& s = m_slots[provider];
        if (!s)
            s.reset(new SSlot);
        slot = s.get();
        indexed.store(slot, std::memory_order_release);
    }
    return slot;
}

void CPictureWorkers::Work()
{
    // Niced, not idle-class: an idle-class worker gets next to no core while other work keeps the
    // machine busy, and the view's pictures would stop exactly when a busy machine is being
    // watched. On Linux the niceness is the thread's own; failing, the worker runs at the usual
    // priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), WORKER_NICENESS);
    AskShortSlice();
    for (;;) {
        unsigned long provider;
        SSlot* slot;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto ready = [this] { return m_stop || !m_ready.empty(); };
            while (!ready()) {
                if (m_active)
                    m_wake.wait_for(lock, WORKER_POLL);
                else
                    m_wake.wait(lock, [&] { return ready() || m_active; });
            }
            if (m_stop)
                return;
            provider = m_ready.front();
            m_ready.pop_front();
            slot = m_slots[provider].get();
        }
        // The frames that come meanwhile join the slot's, and are decoded together.
        AwaitQuiet();
        Process(provider, *slot);
    }
}

void CPictureWorkers::Process(unsigned long provider, SSlot& slot)
{
    std::vector<std::vector<uint8_t>> frames;
    bool alone;
    int standard;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        frames.swap(slot.pending);
        alone = slot.pendingAlone;
        slot.pendingAlone = false;
        standard = slot.standard;
        slot.queued = false;
        slot.busy = true;
    }
    const int64_t startNs = SteadyNs();
    if (!slot.coder || slot.coderStandard != standard) {
        slot.coder.reset(new CPictureCoder);
        std::string error;
        slot.coderStandard = slot.coder->Open(standard, &error) ? standard : -1;
    }
    bool fresh = false;
    if (slot.coderStandard >= 0) {
        for (size_t i = 0; i < frames.size(); ++i)
            fresh = slot.coder->Decode(frames[i].data(), frames[i].size() - PICTURE_INPUT_PADDING,
                                       alone && i == 0) ||
                    fresh;
    }
    const int64_t decodedNs = SteadyNs();
    m_decoded += frames.size();
    m_decodeNs += decodedNs - startNs;
    std::string jpeg;
    const bool due = m_keysOnly || decodedNs - slot.lastJpegNs >= JPEG_INTERVAL_NS;
    const bool made = fresh && due && slot.coder->Jpeg(JPEG_MAX_WIDTH, &jpeg);
    if (made) {
        slot.lastJpegNs = decodedNs;
    }
    bool enqueue = false;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        Recycle(slot, frames);
        if (made) {
            ++slot.picture.seq;
            slot.picture.jpeg = std::make_shared<const std::string>(std::move(jpeg));
        }
        slot.busy = false;
        if (!slot.pending.empty() && !slot.queued) {
            slot.queued = true;
            enqueue = true;
        }
    }
    if (enqueue) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(provider);
        m_wake.notify_one();
    }
}

std::map<unsigned long, STilePicture> CPictureWorkers::Pictures() const
{
    std::map<unsigned long, STilePicture> pictures;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& kv : m_slots) {
        std::lock_guard<std::mutex> slotLock(kv.second->mutex);
        if (kv.second->picture.jpeg)
            pictures[kv.first] = kv.second->picture;
    }
    for (const auto& kv : m_slots) {
        const unsigned long mirror = kv.second->mirrorOf.load(std::memory_order_relaxed);
        auto shown = mirror ? pictures.find(mirror) : pictures.end();
        // Its own count added keeps the number rising past the pictures it had of its own.
        if (shown != pictures.end())
            pictures[kv.first] = STilePicture{kv.second->picture.seq + shown->second.seq, shown->second.jpeg};
    }
    return pictures;
}

void CPictureWorkers::Adapt(int64_t nowNs)
{
    if (nowNs - m_lastAdaptNs < ADAPT_INTERVAL_NS)
        return;
    const double seconds = static_cast<double>(nowNs - m_lastAdaptNs) / 1e9;
    const uint64_t offered = m_offered, decoded = m_decoded;
    const int64_t decodeNs = m_decodeNs;
    const bool keysOnly = m_keysOnly;
    // Only a second of every frame decoded tells what every frame costs (key frames cost more);
    // while key frames only are taken, the cost measured last holds, against the frames offered now.
    if (m_lastAdaptNs && !keysOnly && decoded > m_lastDecoded) {
        const double perFrame = static_cast<double>(decodeNs - m_lastDecodeNs) /
                                static_cast<double>(decoded - m_lastDecoded);
        m_nsPerFrame = m_nsPerFrame > 0 ? 0.5 * m_nsPerFrame + 0.5 * perFrame : perFrame;
    }
    if (m_lastAdaptNs && m_nsPerFrame > 0) {
        // What decoding every offered frame would cost, in cores.
        const double rate = static_cast<double>(offered - m_lastOffered) / seconds;
        const double cores = m_nsPerFrame * rate / 1e9;
        if (cores > m_budgetCores || rate > MAX_FULL_RATE)
            m_keysOnly = true;
        else if (cores < 0.7 * m_budgetCores && rate < 0.8 * MAX_FULL_RATE)
            m_keysOnly = false;
    }
    m_lastAdaptNs = nowNs;
    m_lastOffered = offered;
    m_lastDecoded = decoded;
    m_lastDecodeNs = decodeNs;
}

}  // namespace camreplay
