// Playback of a fleet: devices that start at their own point of one recording, run at
// their own clock's rate, or follow one pass by the next without a pause. Each such
// device has a cursor of its own into the pass's order, the devices in step with plain
// playback share one, and the cursors post from a schedule ordered by due time.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <ctime>
#include <map>

#include "coresharedroutines.h"
#include "fleet_schedule.h"
#include "posting.h"
#include "psfile_blocks.h"
#include "psfile_window.h"
#include "psthread.h"
#include "scenario_fleet.h"

namespace ox {

namespace {

const std::chrono::milliseconds PASS_PAUSE(1000);
// Places read at each end of the order to learn a pass's length and each channel's step.
const unsigned long SHAPE_SAMPLE = 2048;
// How far back from an offset a key frame is looked for.
const unsigned long KEY_SEARCH = 1UL << 20;
const int64_t DEFAULT_STEP_MS = 40;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t RecordedMs(CRecordedClock& clock, const PSFILE_PACKET& p)
{
    const time_t secs = clock.Seconds(p);
    return secs == -1 ? -1 : static_cast<int64_t>(secs) * 1000 + p.milliseconds;
}

bool Describe(CPSFile& ps, const CIndexOrder& order, unsigned long pos, PSFILE_PACKET& p)
{
    memset(&p, 0, sizeof(p));
    p.channel = PSFILE_ALL_CHANNELS;
    p.num = static_cast<uint32_t>(order.NumAt(pos));
    return ps.ReadNumbered(p) == 0;
}

// The recorded time of the pass's first frame and the playing time from it to where
// the next pass's first frame follows: the latest channel's last frame and its step.
struct SPassShape {
    int64_t FirstMs = -1;
    int64_t LengthMs = 0;
    std::bitset<PSFILE_CHANNELS> Video;   // the video channels seen at either end
};

bool ReadShape(CPSFile& ps, const CIndexOrder& order, SPassShape& shape)
{
    const unsigned long size = order.Size();
    CStepSampler steps;
    CRecordedClock clock;
    int64_t last[PSFILE_CHANNELS];
    std::fill(last, last + PSFILE_CHANNELS, -1);
    shape = SPassShape();
    PSFILE_PACKET p;
    const unsigned long head = std::min(size, SHAPE_SAMPLE);
    const unsigned long tail = size - std::min(size, SHAPE_SAMPLE);
    for (unsigned long pos = 0; pos < size; pos = pos + 1 == head ? std::max(head, tail) : pos + 1) {
        if (!Describe(ps, order, pos, p))
            return false;
        const int64_t ms = RecordedMs(clock, p);
        if (ms < 0 || p.channel >= PSFILE_CHANNELS)
            continue;
        if (shape.FirstMs < 0 || ms < shape.FirstMs)
            shape.FirstMs = ms;
        if (pos < head)
            steps.Add(p.channel, ms);
        if (IsVideoChannel(p.channel))
            shape.Video.set(p.channel);
        last[p.channel] = std::max(last[p.channel], ms);
    }
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c)
        if (last[c] >= 0)
            shape.LengthMs = std::max(shape.LengthMs, last[c] + steps.Step(c, DEFAULT_STEP_MS) - shape.FirstMs);
    return true;
}

// Where a pass that starts offsetMs of playing time in begins: each video channel at its
// own key frame at or before the offset (its first after it when it has none before),
// the pass at the earliest of them (place), and
// each channel that many places after it (begin); a channel without such a key frame,
// and audio, from place. Place 0 and no trim when no video channel has one.
bool StartPlace(CPSFile& ps, const CIndexOrder& order, const SPassShape& shape, int64_t offsetMs,
                unsigned long& place, unsigned long (&begin)[PSFILE_CHANNELS])
{
    place = 0;
    std::fill(begin, begin + PSFILE_CHANNELS, 0UL);
    const unsigned long size = order.Size();
    if (offsetMs <= 0 || size == 0)
        return true;
    const int64_t target = shape.FirstMs + offsetMs;
    CRecordedClock clock;
    PSFILE_PACKET p;
    // The order's times never decrease; a place without a valid date counts as its
    // next dated neighbour does.
    unsigned long lo = 0, hi = size;
    while (lo < hi) {
        const unsigned long mid = lo + (hi - lo) / 2;
        int64_t ms = -1;
        const SFrameDescriptor* key = order.KeyAt(mid);
        if (key) {
            ms = static_cast<int64_t>(key->TS) * 1000 + key->MS;
        } else {
            for (unsigned long at = mid; at < hi && ms < 0 && at < mid + 64; ++at) {
                if (!Describe(ps, order, at, p))
                    return false;
                ms = RecordedMs(clock, p);
            }
        }
        if (ms >= 0 && ms > target)
            hi = mid;
        else
            lo = mid + 1;
    }
    // lo is the first place past the offset.
    const unsigned long found = lo == 0 ? 0 : std::min(lo - 1, size - 1);
    std::bitset<PSFILE_CHANNELS> wanted = shape.Video, keyed;
    unsigned long keyAt[PSFILE_CHANNELS] = {};
    for (unsigned long back = 0; back <= found && back < KEY_SEARCH && (keyed != wanted || keyed.none()); ++back) {
        const unsigned long at = found - back;
        if (!Describe(ps, order, at, p))
            return false;
        if (!IsVideoChannel(p.channel))
            continue;
        wanted.set(p.channel);
        if (!keyed.test(p.channel) && IsKeyFrameType(p.type) && RecordedMs(clock, p) >= 0) {
            keyed.set(p.channel);
            keyAt[p.channel] = at;
        }
    }
    // A channel whose first key frame comes after the offset starts there.
    for (unsigned long at = found + 1; at < size && at - found <= KEY_SEARCH && keyed != wanted; ++at) {
        if (!Describe(ps, order, at, p))
            return false;
        if (IsVideoChannel(p.channel) && wanted.test(p.channel) && !keyed.test(p.channel) &&
            IsKeyFrameType(p.type) && RecordedMs(clock, p) >= 0) {
            keyed.set(p.channel);
            keyAt[p.channel] = at;
        }
    }
    if (keyed.none())
        return true;
    place = size;
    for (unsigned ch = 0; ch < PSFILE_CHANNELS; ++ch)
        if (keyed.test(ch))
            place = std::min(place, keyAt[ch]);
    for (unsigned ch = 0; ch < PSFILE_CHANNELS; ++ch)
        if (keyed.test(ch))
            begin[ch] = keyAt[ch] - place;
    return true;
}

// What a post and an advance touch comes first, so that a cursor's turn reads few cache
// lines: dozens of cursors' turns come between two of one cursor.
struct alignas(64) SCursor {
    explicit SCursor(CPSBlockCache* blocks) : Window(blocks) {}
    PSFILE_PACKET Packet;             // the next packet, its bytes in Window unless too big for it
    long Bytes = 0;                   // how reading the next packet's bytes went
    SCursorClock Clock;
    int64_t PlayMs = 0;               // of Packet
    int64_t StartMs = 0;              // recorded time at Start
    int64_t LapMs = 0;                // playing time added each time the recording's end is passed
    int64_t LastStampMs = -1;
    int64_t LastMs = 0;
    unsigned long Start = 0;          // place of a pass's first frame
    unsigned long Taken = 0;          // places taken in this pass
    unsigned long Places = 0;         // places a pass takes
    unsigned short LastChannel = 0;
    bool HaveLast = false;
    bool Restamp = false;             // a pass after a pause: its stamps start from the wall clock
    // While set, a channel posts only the places in [Begin, Begin + the order's size) of
    // the pass, so that each channel's pass runs from its own key frame round to it.
    bool Trim = false;
    CRecordedClock Recorded;
    std::vector<size_t> Entries[2];   // of the video and the audio table
    CPSWindow Window;                 // what it has read ahead of the recording
    int64_t OffsetMs = 0;
    unsigned long Begin[PSFILE_CHANNELS] = {};
};

// Asks for every line of the state a cursor's turn reads and writes, up to its cold tail.
void PrefetchCursor(const SCursor& c)
{
    const char* line = reinterpret_cast<const char*>(&c);
    const char* end = reinterpret_cast<const char*>(&c.OffsetMs);
    for (; line < end; line += 64)
        __builtin_prefetch(line, 1);
}

enum EAdvance { ADVANCE_PACKET, ADVANCE_PASS_END, ADVANCE_READ_ERROR };

// Describes the cursor's next packet of the pass; repeats, and packets that go back in
// a file changed under its verdict, are passed over.
EAdvance Advance(CPSFile& ps, const CIndexOrder& order, const SPassShape& shape, SCursor& c)
{
    const unsigned long size = order.Size();
    while (c.Taken < c.Places && size > 0) {
        const unsigned long taken = c.Taken;
        const unsigned long pos = (c.Start + taken) % size;
        if (pos == 0 && taken > 0) {
            c.LapMs += shape.LengthMs;
            c.HaveLast = false;
        }
        ++c.Taken;
        memset(&c.Packet, 0, sizeof(c.Packet));
        c.Packet.channel = PSFILE_ALL_CHANNELS;
        c.Packet.num = static_cast<uint32_t>(order.NumAt(pos));
        if (c.Window.Read(ps, c.Packet) != 0)
            return ADVANCE_READ_ERROR;
        if (c.Trim && c.Packet.channel < PSFILE_CHANNELS) {
            const unsigned long from = c.Begin[c.Packet.channel];
            if (taken < from || taken - from >= size)
                continue;
        }
        const int64_t ms = RecordedMs(c.Recorded, c.Packet);
        if (ms < 0)
            continue;
        if (c.HaveLast && (ms < c.LastMs || (ms == c.LastMs && c.Packet.channel <= c.LastChannel)))
            continue;
        c.HaveLast = true;
        c.LastMs = ms;
        c.LastChannel = c.Packet.channel;
        c.PlayMs = c.LapMs + ms - c.StartMs;
        // Read now, once: a fault in its bytes stops the playback when the packet is due.
        c.Bytes = c.Window.Attach(ps, c.Packet);
        return ADVANCE_PACKET;
    }
    return ADVANCE_PASS_END;
}

// A seamless device trims only its first pass: from there each channel runs on round the
// order. A device with pauses trims every pass, each one taking the places up to the
// last channel's own end.
bool PlaceCursor(CPSFile& ps, const CIndexOrder& order, const SPassShape& shape, bool seamless, SCursor& c)
{
    c.Window.Forget();
    if (!StartPlace(ps, order, shape, c.OffsetMs, c.Start, c.Begin))
        return false;
    const unsigned long span = *std::max_element(c.Begin, c.Begin + PSFILE_CHANNELS);
    c.Trim = span > 0;
    c.Places = order.Size() + (seamless ? 0 : span);
    c.StartMs = shape.FirstMs;
    PSFILE_PACKET p;
    CRecordedClock clock;
    if (order.Size() > 0 && Describe(ps, order, c.Start, p) && RecordedMs(clock, p) >= 0)
        c.StartMs = RecordedMs(clock, p);
    c.Taken = 0;
    c.LapMs = 0;
    c.HaveLast = false;
    return true;
}

}  // namespace

bool MeasurePass(CPSFile& ps, int64_t& lengthMs)
{
    CIndexOrder order;
    const std::atomic<bool> stop(false);
    SPassShape shape;
    const bool ok = order.Begin(ps, stop) == FRAMEMAP_DONE && ReadShape(ps, order, shape);
    order.Release();
    lengthMs = shape.LengthMs;
    return ok;
}

bool CPSThread::PlayFleet()
{
    const bool seamless = m_Scenario.Fleet.Loop == LOOP_SEAMLESS;
    const EFrameMapResult begun = m_Order.Begin(m_PS, m_IsSignaled);
    if (begun != FRAMEMAP_DONE)
        return begun != FRAMEMAP_READ_ERROR;
    SPassShape shape;
    if (!ReadShape(m_PS, m_Order, shape))
        return false;
    SPSFileStamp stamps[2];
    m_PS.Stamps(stamps[0], stamps[1]);

    std::vector<int> devices;
    for (const INPFLAGS* table : {&m_VidFlags, &m_AudFlags})
        for (const SInputFlags& f : *table)
            devices.push_back(f.Dev);
    const std::vector<SDevicePlan> plans = PlanFleet(m_Scenario.Fleet, m_Scenario.Seed, devices, shape.LengthMs);
    const size_t own = static_cast<size_t>(
        std::count_if(plans.begin(), plans.end(), [](const SDevicePlan& plan) { return !plan.Lockstep(); }));

    // The cursors' index entries and media bytes, shared: cursors near one another in the
    // file, or all of them in a recording the blocks hold, read each block once a pass.
    // The blocks grow with the cursors, up to READER_BYTES each less its own window, and
    // with the recording (all of it and a block per cursor when that fits). Each cursor
    // holds one block of each kind at most, so the others always find one to read into.
    const size_t readers = own + 1;
    const uint64_t budget = readers * (CPSBlockCache::READER_BYTES - CPSWindow::OWN_BYTES);
    const uint64_t size = static_cast<uint64_t>(std::max<long long>(m_PS.Size(), 0));
    const uint64_t packets = m_PS.Count(PSFILE_ALL_CHANNELS);
    CPSBlockCache blocks(CPSBlockCache::MediaSlotsFor(readers, budget, size, packets),
                         CPSBlockCache::EntrySlotsFor(readers, budget, size, packets));
    // The devices in step with plain playback share the first cursor.
    std::vector<SCursor> cursors;
    cursors.reserve(own + 1);
    cursors.emplace_back(&blocks);
    std::map<int, size_t> cursorOf;
    for (const SDevicePlan& plan : plans) {
        size_t index = 0;
        if (!plan.Lockstep()) {
            index = cursors.size();
            cursors.emplace_back(&blocks);
            cursors[index].OffsetMs = plan.OffsetMs;
            cursors[index].Clock.SetDriftPpm(plan.DriftPpm);
        }
        cursorOf[plan.Dev] = index;
        ox::core::Log(SYSTEM_ID, m_pfnEventCallBack, LOG_WARNING, "Scenario %s: device %d starts at %.3f s, drift %+.1f ppm.",
                      m_CfgPath.GetPsPath().c_str(), plan.Dev, static_cast<double>(plan.OffsetMs) / 1000.0,
                      plan.DriftPpm);
    }
    for (size_t i = 0; i < m_VidFlags.size(); ++i)
        cursors[cursorOf[m_VidFlags[i].Dev]].Entries[0].push_back(i);
    for (size_t i = 0; i < m_AudFlags.size(); ++i)
        cursors[cursorOf[m_AudFlags[i].Dev]].Entries[1].push_back(i);

    CDueHeap schedule;
    schedule.Reserve(cursors.size());
    // Starts a pass of every device at startNs, its stamps from the wall clock then.
    auto startAll = [&](int64_t startNs, bool restamp) {
        schedule.Clear();
        blocks.Forget();
        const int64_t wallMs = static_cast<int64_t>(time(nullptr)) * 1000;
        for (size_t i = 0; i < cursors.size(); ++i) {
            SCursor& c = cursors[i];
            if (c.Entries[0].empty() && c.Entries[1].empty())
                continue;
            if (!PlaceCursor(m_PS, m_Order, shape, seamless, c))
                return false;
            c.Clock.StartNs = startNs;
            c.Clock.StampBaseMs = wallMs + c.StartMs % 1000;
            c.Restamp = restamp;
            const EAdvance first = Advance(m_PS, m_Order, shape, c);
            if (first == ADVANCE_READ_ERROR)
                return false;
            if (first == ADVANCE_PACKET)
                schedule.Push(c.Clock.DueNs(c.PlayMs), i);
        }
        // Nothing to post: the run waits for its stop, as a pass with no frames does.
        while (schedule.Empty() && WaitUntil(std::chrono::steady_clock::now() + PASS_PAUSE)) {
        }
        return true;
    };
    if (!startAll(NowNs(), false))
        return false;

    // The cursors due at one wake-up: all posted under one hold of the lock, then all
    // advanced without it, so that their reads never keep the lock from the manager.
    std::vector<std::pair<int64_t, size_t>> due;
    due.reserve(cursors.size());
    boost::unique_lock<boost::mutex> posting(m_Mutex, boost::defer_lock);
    // A cursor's state lies in many cache lines that the other cursors' posts have long
    // pushed out: those of the cursor four ahead are asked for, and what they point to
    // (its bytes, its entries, its next index entry) once they have come, two ahead.
    const size_t AHEAD = 2;
    const size_t FAR_AHEAD = 4;
    auto nextNum = [&](const SCursor& c) {
        return static_cast<uint32_t>(m_Order.NumAt((c.Start + c.Taken) % m_Order.Size()));
    };
    PSFILE_PACKET packet;
    // The clock is read again only once the cursors due by the last reading are posted.
    int64_t nowNs = NowNs();
    while (!m_IsSignaled) {
        if (schedule.TopDue() > nowNs && schedule.TopDue() > (nowNs = NowNs())) {
            if (!WaitUntil(TIMEPOINT(std::chrono::nanoseconds(schedule.TopDue()))))
                return true;
            nowNs = NowNs();
        }
        due.clear();
        while (!schedule.Empty() && schedule.TopDue() <= nowNs) {
            due.emplace_back(schedule.TopDue(), schedule.Top());
            schedule.Pop();
        }
        for (size_t k = 0; k < due.size() && k < FAR_AHEAD; ++k)
            PrefetchCursor(cursors[due[k].second]);
        for (size_t k = 0; k < due.size(); ++k) {
            if (k + FAR_AHEAD < due.size())
                PrefetchCursor(cursors[due[k + FAR_AHEAD].second]);
            if (k + AHEAD < due.size()) {
                const SCursor& n = cursors[due[k + AHEAD].second];
                __builtin_prefetch(n.Packet.buffer);
                __builtin_prefetch(n.Entries[IsVideoChannel(n.Packet.channel) ? 0 : 1].data());
                if (n.Taken < n.Places && m_Order.Size() > 0)
                    n.Window.Prefetch(nextNum(n));
            }
            SCursor& c = cursors[due[k].second];
            if (c.Bytes != 0)
                return false;
            // Posted where it lies; the cursor describes its next packet over it afterwards.
            PSFILE_PACKET* post = &c.Packet;
            if (!c.Packet.buffer) {
                if (posting.owns_lock())
                    posting.unlock();
                packet = c.Packet;
                packet.length = FRAME_BUFFER_SIZE;
                packet.buffer = m_FrameBuffer;
                if (c.Window.Read(m_PS, packet) != 0)
                    return false;
                post = &packet;
            }
            if (c.Restamp) {
                c.Restamp = false;
                c.Clock.StampBaseMs = static_cast<int64_t>(time(nullptr)) * 1000 + c.StartMs % 1000;
                // A seamless device's stamps never go back, even over a recording that changed.
                if (seamless && c.LastStampMs >= 0)
                    c.Clock.StampBaseMs = std::max(c.Clock.StampBaseMs, c.LastStampMs + 1 - c.PlayMs);
            }
            const int64_t stamp = c.Clock.StampMs(c.PlayMs);
            c.LastStampMs = stamp;
            post->milliseconds = static_cast<uint32_t>(stamp % 1000);
            if (!posting.owns_lock())
                posting.lock();
            // The time it was due at stands for now, as in plain playback: no clock read per post.
            PostToEntriesHeld(&c.Entries[0], &c.Entries[1], *post, static_cast<unsigned int>(stamp / 1000),
                              due[k].first);
        }
        if (posting.owns_lock())
            posting.unlock();

        bool restarted = false;
        for (size_t k = 0; k < due.size() && !restarted; ++k) {
            if (k + FAR_AHEAD < due.size())
                PrefetchCursor(cursors[due[k + FAR_AHEAD].second]);
            if (k + AHEAD < due.size()) {
                const SCursor& n = cursors[due[k + AHEAD].second];
                if (n.Taken < n.Places && m_Order.Size() > 0)
                    n.Window.PrefetchBytes(m_PS, nextNum(n));
            }
            SCursor& c = cursors[due[k].second];
            EAdvance next = Advance(m_PS, m_Order, shape, c);
            if (next == ADVANCE_PASS_END) {
                SPSFileStamp now[2];
                if (!m_PS.Stamps(now[0], now[1]) || now[0] != stamps[0] || now[1] != stamps[1]) {
                    // The recording changed: every device starts a pass over it as it stands.
                    m_Order.End();
                    const EFrameMapResult again = m_Order.Begin(m_PS, m_IsSignaled);
                    if (again != FRAMEMAP_DONE)
                        return again != FRAMEMAP_READ_ERROR;
                    if (!ReadShape(m_PS, m_Order, shape))
                        return false;
                    m_PS.Stamps(stamps[0], stamps[1]);
                    const int64_t pauseNs = std::chrono::duration_cast<std::chrono::nanoseconds>(PASS_PAUSE).count();
                    if (!startAll(NowNs() + (seamless ? 0 : pauseNs), true))
                        return false;
                    restarted = true;
                    continue;
                }
                c.Taken = 0;
                c.HaveLast = false;
                if (seamless) {
                    // The playing time runs on; a pass from the first place passes the end here.
                    if (c.Start == 0)
                        c.LapMs += shape.LengthMs;
                    c.Trim = false;
                } else {
                    c.LapMs = 0;
                    c.Restamp = true;
                    c.Clock.StartNs =
                        NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(PASS_PAUSE).count();
                }
                next = Advance(m_PS, m_Order, shape, c);
            }
            if (next == ADVANCE_READ_ERROR)
                return false;
            if (next == ADVANCE_PACKET)
                schedule.Push(c.Clock.DueNs(c.PlayMs), due[k].second);
        }
        while (schedule.Empty() && WaitUntil(std::chrono::steady_clock::now() + PASS_PAUSE)) {
        }
    }
    return true;
}

}  // namespace ox
