/*
 * Orders cursors in a binary heap of due times and, separately, learns each channel's step from
 * its stamps. Reading, updating or popping the heap's top needs at least one item, so a caller
 * tests for empty first. The sampler stores gaps as stamps arrive and computes a median only when
 * asked.
 */
#include "fleet_schedule.h"

#include <algorithm>
#include <functional>

namespace ox {

namespace {

typedef std::pair<int64_t, size_t> ITEM;

// Works on a copy, since nth_element reorders it. v must not be empty; an even count gives the
// upper middle, so 10, 20, 30, 40 gives 30.
int64_t Median(std::vector<int64_t> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

void CDueHeap::Push(int64_t due, size_t cursor)
{
    m_Items.push_back(ITEM(due, cursor));
    std::push_heap(m_Items.begin(), m_Items.end(), std::greater<ITEM>());
}

void CDueHeap::UpdateTop(int64_t due)
{
    // Sifts the first item down in place: half the work of a pop and a push.
    const ITEM item(due, Top());
    const size_t n = m_Items.size();
    size_t at = 0;
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= n)
            break;
        if (child + 1 < n && m_Items[child + 1] < m_Items[child])
            ++child;
        if (!(m_Items[child] < item))
            break;
        m_Items[at] = m_Items[child];
        at = child;
    }
    m_Items[at] = item;
}

void CDueHeap::Pop()
{
    std::pop_heap(m_Items.begin(), m_Items.end(), std::greater<ITEM>());
    m_Items.pop_back();
}

CStepSampler::CStepSampler()
{
    for (int64_t& l : m_Last)
        l = -1;
}

void CStepSampler::Add(unsigned channel, int64_t ms)
{
    if (channel >= PSFILE_CHANNELS || ms < 0)
        return;
    // A repeat or a step back adds no sample but still becomes the reference: 0, 40, 40, 30, 70
    // gives 40 and 40.
    if (m_Last[channel] >= 0 && ms > m_Last[channel] && m_Steps[channel].size() < SAMPLES)
        m_Steps[channel].push_back(ms - m_Last[channel]);
    m_Last[channel] = ms;
}

int64_t CStepSampler::Step(unsigned channel, int64_t fallbackMs) const
{
    if (channel < PSFILE_CHANNELS && !m_Steps[channel].empty())
        return Median(m_Steps[channel]);
    std::vector<int64_t> all;
    for (const std::vector<int64_t>& s : m_Steps)
        all.insert(all.end(), s.begin(), s.end());
    return all.empty() ? fallbackMs : Median(all);
}

}  // namespace ox
