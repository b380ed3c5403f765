#include "compare_channel.h"

#include <algorithm>
#include <map>
#include <set>

namespace camreplay {

namespace {

const unsigned LAST_VIDEO_CHANNEL = 15;
const size_t MATCH_SAMPLE = 256;
const uint32_t NO_SPAN = UINT32_MAX;

int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// The walk through one recorded channel, pass by pass.
class CWalk {
public:
    CWalk(const CSourceIndex& index, const SCompareChannel& source, const SCompareChannel& recorded,
          int64_t cutOffNum, SChannelComparison& out)
        : m_index(index), m_src(source.frames), m_rec(recorded.frames), m_srcChannel(source.channel),
          m_cutOffNum(cutOffNum), m_out(out), m_seen(source.frames.size(), 0), m_spanStart(source.frames.size())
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
            StartPass(static_cast<size_t>(p), r);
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

    // The source position of a recorded frame, -1 when its payload is no source frame's.
    int64_t Choose(const SCompareFrame& r, bool* newPass)
    {
        if (m_pass > 0) {
            if (m_prevPos >= 0 && Same(static_cast<size_t>(m_prevPos) + 1, r))
                return m_prevPos + 1;
            if (Same(m_maxPos + 1, r))
                return static_cast<int64_t>(m_maxPos) + 1;
        }
        const auto found = m_index.Find(r.hash, m_srcChannel);
        if (found.first == found.second)
            return -1;
        const int64_t first = found.first->position;
        if (m_pass == 0) {
            *newPass = true;
            return first;
        }
        if (r.timeMs == NO_TIME)
            return first;
        // Positions rise with source time: the nearest to where this pass puts the frame
        // lies beside the first at or after that time.
        const int64_t target = r.timeMs - m_offset;
        const CSourceIndex::SEntry* at = std::lower_bound(
            found.first, found.second, target,
            [this](const CSourceIndex::SEntry& e, int64_t t) { return m_src[e.position].timeMs < t; });
        int64_t best = at == found.second ? (at - 1)->position : at->position;
        if (at != found.first && at != found.second &&
            Abs(r.timeMs - Expected((at - 1)->position)) <= Abs(r.timeMs - Expected(at->position)))
            best = (at - 1)->position;
        // Far later than this pass puts it: the plug-in has started the next pass.
        if (r.timeMs - Expected(static_cast<size_t>(best)) > SAME_PASS_MS) {
            *newPass = true;
            return first;
        }
        return best;
    }

    void StartPass(size_t p, const SCompareFrame& r)
    {
        ClosePass(false);
        ++m_pass;
        m_offset = r.timeMs == NO_TIME ? 0 : r.timeMs - m_src[p].timeMs;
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

CSourceIndex::CSourceIndex(const SCompareRecording& source)
{
    for (const SCompareChannel& c : source.channels)
        for (size_t p = 0; p < c.frames.size(); ++p)
            m_entries.push_back(SEntry{c.frames[p].hash, c.channel, static_cast<uint32_t>(p)});
    std::sort(m_entries.begin(), m_entries.end(), [](const SEntry& a, const SEntry& b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        return a.channel != b.channel ? a.channel < b.channel : a.position < b.position;
    });
}

std::pair<const CSourceIndex::SEntry*, const CSourceIndex::SEntry*> CSourceIndex::Find(uint64_t hash,
                                                                                      unsigned channel) const
{
    const auto before = [](const SEntry& e, const std::pair<uint64_t, unsigned>& key) {
        return e.hash != key.first ? e.hash < key.first : e.channel < key.second;
    };
    const SEntry* begin = m_entries.data();
    const SEntry* end = begin + m_entries.size();
    const SEntry* first = std::lower_bound(begin, end, std::make_pair(hash, channel), before);
    const SEntry* last = std::lower_bound(first, end, std::make_pair(hash, channel + 1), before);
    return std::make_pair(first, last);
}

int CSourceIndex::MatchChannel(const SCompareChannel& recorded) const
{
    std::map<unsigned, size_t> votes;
    size_t matched = 0;
    for (const SCompareFrame& f : recorded.frames) {
        if (f.torn)
            continue;
        const auto any0 = Find(f.hash, 0);
        if (any0.first == m_entries.data() + m_entries.size() || any0.first->hash != f.hash)
            continue;
        // One vote per source channel that has the payload, a channel at a time.
        bool any = false;
        for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
            const auto found = Find(f.hash, c);
            if (found.first != found.second) {
                ++votes[c];
                any = true;
            }
        }
        if (any && ++matched >= MATCH_SAMPLE)
            break;
    }
    int best = -1;
    size_t bestVotes = 0;
    for (const auto& v : votes)
        if (v.second > bestVotes || (v.second == bestVotes && v.first == recorded.channel)) {
            best = static_cast<int>(v.first);
            bestVotes = v.second;
        }
    return best;
}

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
}

SChannelComparison CompareChannel(const CSourceIndex& index, const SCompareChannel& source,
                                  const SCompareChannel& recorded, int64_t cutOffNum)
{
    SChannelComparison out;
    out.channel = recorded.channel;
    out.sourceChannel = static_cast<int>(source.channel);
    CWalk(index, source, recorded, cutOffNum, out).Run();
    return out;
}

}  // namespace camreplay
