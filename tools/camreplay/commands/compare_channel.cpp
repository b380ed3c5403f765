#include "compare_channel.h"

#include <algorithm>
#include <set>

namespace camreplay {

namespace {

const unsigned LAST_VIDEO_CHANNEL = 15;
const uint32_t NO_SPAN = UINT32_MAX;
// A pass is stamped from the whole second in which it starts: up to a second earlier.
const int64_t PASS_ROUNDING_MS = 1000;

int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// The clock shifts that may apply at an expected time, found without going through all
// of them: a periodic fault has a window every period of a long run.
class CShifts {
public:
    explicit CShifts(const std::vector<SClockShift>& all)
    {
        for (const SClockShift& s : all) {
            (s.toMs == INT64_MAX ? m_open : m_closed).push_back(s);
            if (std::find(m_values.begin(), m_values.end(), s.shiftMs) == m_values.end())
                m_values.push_back(s.shiftMs);
            if (s.toMs != INT64_MAX)
                m_maxSpan = std::max(m_maxSpan, s.toMs - s.fromMs);
        }
        std::sort(m_closed.begin(), m_closed.end(),
                  [](const SClockShift& a, const SClockShift& b) { return a.fromMs < b.fromMs; });
    }
    bool Empty() const { return m_values.empty(); }
    // The shifts there are, each once.
    const std::vector<int64_t>& Values() const { return m_values; }
    // Calls f with the shift of every window that holds time e.
    template <typename F>
    void At(int64_t e, F f) const
    {
        for (const SClockShift& s : m_open)
            if (e >= s.fromMs)
                f(s.shiftMs);
        auto it = std::upper_bound(m_closed.begin(), m_closed.end(), e,
                                   [](int64_t t, const SClockShift& s) { return t < s.fromMs; });
        while (it != m_closed.begin()) {
            --it;
            if (it->fromMs < e - m_maxSpan)
                break;
            if (e <= it->toMs)
                f(it->shiftMs);
        }
    }

private:
    std::vector<SClockShift> m_open, m_closed;
    std::vector<int64_t> m_values;
    int64_t m_maxSpan = 0;
};

// The walk through one recorded channel, pass by pass.
class CWalk {
public:
    CWalk(const CSourceIndex& index, const SCompareChannel& source, const SCompareChannel& recorded,
          int64_t cutOffNum, const std::vector<SClockShift>& shifts, SChannelComparison& out)
        : m_index(index), m_src(source.frames), m_rec(recorded.frames), m_srcChannel(source.channel),
          m_cutOffNum(cutOffNum), m_shifts(shifts), m_out(out), m_seen(source.frames.size(), 0), m_spanStart(source.frames.size())
    {
        m_out.motionCompared = recorded.channel <= LAST_VIDEO_CHANNEL;
        for (size_t p = 0; p < m_src.size(); ++p) {
            const bool on = HasMotionFlag(m_src[p].flags);
            m_spanStart[p] = !on ? NO_SPAN : p > 0 && m_spanStart[p - 1] != NO_SPAN ? m_spanStart[p - 1]
                                                                                   : static_cast<uint32_t>(p);
        }
    }

    void Run()
    {
        for (size_t i = 0; i < m_rec.size(); ++i)
            Frame(i);
        ClosePass(true);
        std::stable_sort(m_out.issues.begin(), m_out.issues.end(),
                         [](const SIssue& a, const SIssue& b) { return a.timeMs < b.timeMs; });
        m_out.Recount();
    }

private:
    int64_t Expected(size_t p) const { return m_src[p].timeMs + m_offset; }
    bool Same(size_t p, const SCompareFrame& r) const
    {
        return p < m_src.size() && m_src[p].hash == r.hash && m_src[p].length == r.length;
    }

    void Frame(size_t i)
    {
        const SCompareFrame& r = m_rec[i];
        ++m_out.frames;
        if (r.timeMs != NO_TIME) {
            if (m_prevAnyMs != NO_TIME && r.timeMs < m_prevAnyMs) {
                ++m_out.backwards;
                m_out.backSteps.push_back(STimeStep{r.timeMs, r.timeMs - m_prevAnyMs, 0, i, false, {}});
            }
            m_prevAnyMs = r.timeMs;
        }
        bool newPass = false;
        const int64_t p = r.torn ? -1 : Choose(r, &newPass);
        if (p < 0) {
            if (static_cast<int64_t>(r.num) == m_cutOffNum) {
                ++m_out.cutOff;
            } else {
                AddIssue(ISSUE_CORRUPTED, m_pass, -1, r.timeMs, static_cast<int64_t>(i));
                ++m_corruptSince;
            }
            return;
        }
        if (newPass) {
            // Corrupted frames between two passes are the frames the one before lacks at
            // its end, then those the next lacks at its start, altered: counted once, as
            // corrupted frames of the pass they belong to.
            uint64_t tail = 0, altered = 0;
            if (m_pass > 0) {
                tail = std::min<uint64_t>(m_corruptSince, m_src.size() - 1 - m_maxPos);
                altered = std::min<uint64_t>(m_corruptSince - tail, static_cast<uint64_t>(p));
            }
            for (uint64_t k = 1; k <= tail; ++k)
                m_seen[m_maxPos + k] = m_pass;
            for (auto it = m_out.issues.rbegin(); altered > 0 && it != m_out.issues.rend(); ++it) {
                if (it->kind != ISSUE_CORRUPTED || it->recordedFrame < static_cast<int64_t>(i - altered))
                    break;
                it->pass = m_pass + 1;
            }
            StartPass(static_cast<size_t>(p), r);
            for (uint64_t k = 1; k <= altered; ++k)
                m_seen[static_cast<size_t>(p) - k] = m_pass;
            m_corruptSince = 0;
        }
        const size_t pos = static_cast<size_t>(p);
        // A corrupted frame where a source frame is missing is that frame altered:
        // counted once, as corrupted.
        for (int64_t k = m_prevPos + 1; m_prevPos >= 0 && m_corruptSince > 0 && k < p; ++k, --m_corruptSince)
            m_seen[static_cast<size_t>(k)] = m_pass;
        m_corruptSince = 0;
        if (m_seen[pos] == m_pass) {
            AddIssue(ISSUE_DUPLICATED, m_pass, p, r.timeMs, static_cast<int64_t>(i));
        } else {
            m_seen[pos] = m_pass;
            m_order.push_back(static_cast<uint32_t>(pos));
            m_orderRec.push_back(static_cast<uint32_t>(i));
            ++m_out.delivered;
            ++m_passFrames;
            m_maxPos = std::max(m_maxPos, pos);
        }
        if (m_prevPos >= 0 && r.timeMs != NO_TIME && m_prevMs != NO_TIME) {
            ++m_out.steps;
            const int64_t recStep = r.timeMs - m_prevMs;
            const int64_t srcStep = m_src[pos].timeMs - m_src[static_cast<size_t>(m_prevPos)].timeMs;
            if (Abs(recStep - srcStep) > STEP_GRANULARITY_MS) {
                ++m_out.stepsOff;
                m_out.offSteps.push_back(STimeStep{r.timeMs, recStep, srcStep, i, false, {}});
            }
        }
        if (m_out.motionCompared)
            Motion(pos, r);
        m_prevPos = p;
        m_prevMs = r.timeMs;
        m_lastMs = r.timeMs;
    }

    // How much later r's time lies than where this pass puts source frame p, a clock shift
    // that may apply there taken into account: the least in size.
    int64_t Lateness(size_t p, const SCompareFrame& r) const
    {
        const int64_t e = Expected(p);
        int64_t best = r.timeMs - e;
        if (!m_shifts.Empty())
            m_shifts.At(e, [&](int64_t shift) {
                if (Abs(r.timeMs - e - shift) < Abs(best))
                    best = r.timeMs - e - shift;
            });
        return best;
    }
    int64_t Distance(size_t p, const SCompareFrame& r) const { return Abs(Lateness(p, r)); }
    // The same where the shift may belong to a later pass: r's time less any shift whose
    // window holds the time that leaves, the least in size.
    int64_t Unshifted(size_t p, const SCompareFrame& r) const
    {
        int64_t best = Lateness(p, r);
        for (int64_t v : m_shifts.Values()) {
            bool holds = false;
            m_shifts.At(r.timeMs - v, [&](int64_t s) { holds = holds || s == v; });
            if (holds && Abs(r.timeMs - v - Expected(p)) < Abs(best))
                best = r.timeMs - v - Expected(p);
        }
        return best;
    }
    bool Due(size_t p, const SCompareFrame& r) const
    {
        return Same(p, r) && Distance(p, r) <= STEP_GRANULARITY_MS;
    }

    // The frame a new pass begins with: the plug-in moves a pass's times by whole seconds,
    // so the first of the payload's frames whose time fits that, else the first.
    static int64_t PassStart(const std::vector<SCompareFrame>& src, const CSourceIndex::SEntry* first,
                             const CSourceIndex::SEntry* last, const SCompareFrame& r)
    {
        if (r.timeMs != NO_TIME)
            for (const CSourceIndex::SEntry* e = first; e != last; ++e) {
                const int64_t d = r.timeMs - src[e->position].timeMs;
                if (d % 1000 == 0)
                    return e->position;
            }
        return first->position;
    }

    // The source position of a recorded frame, -1 when its payload is no source frame's.
    int64_t Choose(const SCompareFrame& r, bool* newPass)
    {
        if (m_pass > 0 && r.timeMs != NO_TIME) {
            if (m_prevPos >= 0 && Due(static_cast<size_t>(m_prevPos) + 1, r))
                return m_prevPos + 1;
            if (Due(m_maxPos + 1, r))
                return static_cast<int64_t>(m_maxPos) + 1;
        }
        const auto found = m_index.Find(r.hash, m_srcChannel);
        if (found.first == found.second)
            return -1;
        if (m_pass == 0) {
            *newPass = true;
            return PassStart(m_src, found.first, found.second, r);
        }
        if (r.timeMs == NO_TIME) {
            if (m_prevPos >= 0 && Same(static_cast<size_t>(m_prevPos) + 1, r))
                return m_prevPos + 1;
            return found.first->position;
        }
        // Positions rise with source time: the nearest to where this pass puts the frame
        // lies beside the first at or after that time (or that time moved by a clock shift).
        int64_t best = -1, bestDistance = INT64_MAX, bestTolerance = 0;
        const ptrdiff_t n = found.second - found.first;
        const auto consider = [&](int64_t target) {
            const CSourceIndex::SEntry* at = std::lower_bound(
                found.first, found.second, target,
                [this](const CSourceIndex::SEntry& e, int64_t t) { return m_src[e.position].timeMs < t; });
            const ptrdiff_t k = at - found.first;
            for (ptrdiff_t j = k - 1; j <= k; ++j) {
                if (j < 0 || j >= n)
                    continue;
                const uint32_t pos = found.first[j].position;
                const int64_t d = Distance(pos, r);
                if (d < bestDistance) {
                    best = pos;
                    bestDistance = d;
                    // Half the way to the next frame with the same payload, so that a
                    // repeated payload is never taken for its neighbour.
                    bestTolerance = SAME_PASS_MS;
                    for (ptrdiff_t o : {j - 1, j + 1})
                        if (o >= 0 && o < n)
                            bestTolerance = std::min(bestTolerance,
                                                     Abs(m_src[found.first[o].position].timeMs - m_src[pos].timeMs) / 2);
                    bestTolerance = std::max(bestTolerance, STEP_GRANULARITY_MS);
                }
            }
        };
        consider(r.timeMs - m_offset);
        for (int64_t shift : m_shifts.Values())
            consider(r.timeMs - shift - m_offset);
        if (bestDistance <= bestTolerance)
            return best;
        // No frame with this payload is due near this time in this pass.
        const bool unique = n == 1;
        const int64_t late = Unshifted(static_cast<size_t>(best), r);
        if (late > 0) {
            // A frame not yet reached, later by less than a pass lasts, is this pass's with
            // its time moved (the next pass starts after this one ends); one already passed,
            // or past every frame of the pass, begins the next pass.
            const int64_t spanMs = m_src.back().timeMs - m_src.front().timeMs;
            if (unique ? static_cast<size_t>(best) > m_maxPos && late + PASS_ROUNDING_MS < spanMs
                       : Lateness(m_src.size() - 1, r) <= 0)
                return best;
            *newPass = true;
            return PassStart(m_src, found.first, found.second, r);
        }
        if (!unique && m_prevPos >= 0 && Same(static_cast<size_t>(m_prevPos) + 1, r))
            return m_prevPos + 1;
        return best;
    }

    void StartPass(size_t p, const SCompareFrame& r)
    {
        ClosePass(false);
        ++m_pass;
        m_offset = r.timeMs == NO_TIME ? 0 : r.timeMs - m_src[p].timeMs;
        // A pass that begins under a clock shift: its stamp lies outside the shift's
        // window, where the stamp without the shift lies inside.
        bool shifted = false, plain = false;
        int64_t shift = 0;
        for (int64_t v : m_shifts.Values()) {
            if (r.timeMs == NO_TIME || shifted)
                break;
            m_shifts.At(r.timeMs - v, [&](int64_t s) { shifted = shifted || s == v; });
            shift = v;
        }
        if (shifted)
            m_shifts.At(r.timeMs, [&](int64_t s) { plain = plain || s == shift; });
        if (shifted && !plain)
            m_offset -= shift;
        m_passStart = m_pass == 1 ? p : 0;
        m_maxPos = p;
        m_passFrames = 0;
        m_passFirstMs = r.timeMs;
        m_prevMotion = false;
        if (m_pass > 1 && r.timeMs != NO_TIME && m_lastMs != NO_TIME)
            m_out.seams.push_back(SSeam{m_pass, r.timeMs, r.timeMs - m_lastMs});
        m_prevPos = -1;
    }

    void ClosePass(bool last)
    {
        if (m_pass == 0)
            return;
        const size_t end = last ? m_maxPos : m_src.size() - 1;
        for (size_t p = m_passStart; p <= end; ++p)
            if (m_seen[p] != m_pass)
                AddIssue(ISSUE_MISSING, m_pass, static_cast<int64_t>(p), Expected(p), -1);
        Reordered();
        std::set<uint32_t> spans;
        for (size_t p = m_passStart; p <= end; ++p)
            if (m_spanStart[p] != NO_SPAN && (p == m_passStart || m_spanStart[p] == p))
                spans.insert(m_spanStart[p]);
        m_out.sourceSpans += spans.size();
        for (uint32_t s : spans) {
            if (m_spansMet.count(s))
                continue;
            ++m_out.missedSpans;
            const size_t first = std::max<size_t>(s, m_passStart);
            m_out.spans.push_back(SMotionSpan{m_pass, first, Expected(first), NO_TIME, 0});
        }
        m_spansMet.clear();
        if (m_passFrames > 0) {
            SPass pass;
            pass.number = m_pass;
            pass.firstSourceFrame = *std::min_element(m_order.begin(), m_order.end());
            pass.lastSourceFrame = m_maxPos;
            pass.firstMs = m_passFirstMs;
            pass.lastMs = m_lastMs;
            pass.frames = m_passFrames;
            m_out.passes.push_back(pass);
        }
        m_order.clear();
        m_orderRec.clear();
    }

    // Frames out of order: those outside a longest run of rising source positions.
    void Reordered()
    {
        const size_t n = m_order.size();
        std::vector<uint32_t> tails;       // positions in m_order ending the best run of each length
        std::vector<int64_t> before(n, -1);
        for (size_t i = 0; i < n; ++i) {
            auto it = std::lower_bound(tails.begin(), tails.end(), m_order[i],
                                       [&](uint32_t k, uint32_t v) { return m_order[k] < v; });
            const size_t len = static_cast<size_t>(it - tails.begin());
            before[i] = len > 0 ? static_cast<int64_t>(tails[len - 1]) : -1;
            if (it == tails.end())
                tails.push_back(static_cast<uint32_t>(i));
            else
                *it = static_cast<uint32_t>(i);
        }
        std::vector<bool> inOrder(n, false);
        for (int64_t k = tails.empty() ? -1 : tails.back(); k >= 0; k = before[static_cast<size_t>(k)])
            inOrder[static_cast<size_t>(k)] = true;
        for (size_t i = 0; i < n; ++i)
            if (!inOrder[i])
                AddIssue(ISSUE_REORDERED, m_pass, m_order[i], m_rec[m_orderRec[i]].timeMs, m_orderRec[i]);
    }

    void Motion(size_t pos, const SCompareFrame& r)
    {
        const bool on = HasMotionFlag(r.flags);
        if (on != HasMotionFlag(m_src[pos].flags))
            ++m_out.flagsDiffer;
        if (on && !m_prevMotion) {
            ++m_out.recordedSpans;
            const uint32_t span = m_spanStart[pos];
            if (span == NO_SPAN || m_spansMet.count(span)) {
                ++m_out.extraSpans;
            } else {
                m_spansMet.insert(span);
                const size_t first = std::max<size_t>(span, m_passStart);
                const int64_t delay = r.timeMs == NO_TIME ? 0 : r.timeMs - Expected(first);
                m_out.spans.push_back(SMotionSpan{m_pass, first, Expected(first), r.timeMs, delay});
            }
        }
        m_prevMotion = on;
    }

    void AddIssue(EIssueKind kind, unsigned pass, int64_t sourceFrame, int64_t timeMs, int64_t recordedFrame)
    {
        // Consecutive frames of one fault make one run.
        if (!m_out.issues.empty()) {
            SIssue& last = m_out.issues.back();
            const int64_t n = static_cast<int64_t>(last.count);
            if (last.kind == kind && last.pass == pass && kind != ISSUE_REORDERED &&
                (sourceFrame < 0 || last.sourceFrame + n == sourceFrame) &&
                (recordedFrame < 0 || last.recordedFrame + n == recordedFrame)) {
                ++last.count;
                return;
            }
        }
        SIssue issue;
        issue.kind = kind;
        issue.pass = pass;
        issue.sourceFrame = sourceFrame;
        issue.timeMs = timeMs;
        issue.recordedFrame = recordedFrame;
        m_out.issues.push_back(issue);
    }

    const CSourceIndex& m_index;
    const std::vector<SCompareFrame>& m_src;
    const std::vector<SCompareFrame>& m_rec;
    const unsigned m_srcChannel;
    const int64_t m_cutOffNum;
    const CShifts m_shifts;
    SChannelComparison& m_out;
    std::vector<uint32_t> m_seen;       // the pass in which each source frame arrived
    std::vector<uint32_t> m_spanStart;  // the first frame of the motion span a frame is in
    std::vector<uint32_t> m_order, m_orderRec;  // this pass's source frames as they came, and where
    std::set<uint32_t> m_spansMet;
    unsigned m_pass = 0;
    int64_t m_offset = 0;
    size_t m_passStart = 0, m_maxPos = 0;
    uint64_t m_passFrames = 0;
    int64_t m_passFirstMs = NO_TIME;
    int64_t m_prevPos = -1;
    int64_t m_prevMs = NO_TIME, m_lastMs = NO_TIME, m_prevAnyMs = NO_TIME;
    bool m_prevMotion = false;
    uint64_t m_corruptSince = 0;        // corrupted frames since the last that matched
};

}  // namespace

void SChannelComparison::Recount()
{
    missing = duplicated = reordered = corrupted = explained = 0;
    for (const SIssue& i : issues) {
        if (i.explained) {
            explained += i.count;
            continue;
        }
        switch (i.kind) {
        case ISSUE_MISSING: missing += i.count; break;
        case ISSUE_DUPLICATED: duplicated += i.count; break;
        case ISSUE_REORDERED: reordered += i.count; break;
        case ISSUE_CORRUPTED: corrupted += i.count; break;
        }
    }
    stepsOff = backwards = 0;
    for (const STimeStep& s : offSteps)
        stepsOff += s.explained ? 0 : 1;
    for (const STimeStep& s : backSteps)
        backwards += s.explained ? 0 : 1;
}

SChannelComparison CompareChannel(const CSourceIndex& index, const SCompareChannel& source,
                                  const SCompareChannel& recorded, int64_t cutOffNum,
                                  const std::vector<SClockShift>& shifts)
{
    SChannelComparison out;
    out.channel = recorded.channel;
    out.sourceChannel = static_cast<int>(source.channel);
    CWalk(index, source, recorded, cutOffNum, shifts, out).Run();
    return out;
}

}  // namespace camreplay
