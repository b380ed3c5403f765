/*
 * Keeps a queue of messages for each subscription and hands them out to pulls that wait. Post
 * appends to the live queues and wakes the waiting pulls, and each Pull empties its own queue
 * under the same mutex. Expiry has no timer: the calls that use the subscriptions first sweep out
 * the outdated ones. A pull in progress keeps its entry in the map, so Unsubscribe then leaves the
 * erasing to that pull.
 */
#include "onvif_events.h"

#include <algorithm>
#include <chrono>

namespace camreplay {

COnvifEvents::COnvifEvents(Clock clock) : m_clock(std::move(clock)) {}

// Zero and negative requests get the 60 s default, and long ones are cut: 48 hours becomes 24.
long long COnvifEvents::Lifetime(long long ms)
{
    if (ms <= 0)
        return DEFAULT_LIFETIME_MS;
    return std::min(ms, MAX_LIFETIME_MS);
}

// The caller must hold m_mutex.
void COnvifEvents::ExpireLocked(long long nowMs)
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        // One being pulled from lives at least until that pull answers.
        if (it->second.terminationMs <= nowMs && !it->second.pulling)
            it = m_subscriptions.erase(it);
        else
            ++it;
    }
}

bool COnvifEvents::Create(long long lifetimeMs, const std::vector<SOnvifMessage>& initial, uint64_t* id,
                          long long* terminationMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const long long now = m_clock();
    // Sweeping first frees the slots of outdated subscriptions before the limit is checked.
    ExpireLocked(now);
    if (m_stopped || m_subscriptions.size() >= MAX_SUBSCRIPTIONS)
        return false;
    *id = m_nextId++;
    SSubscription& s = m_subscriptions[*id];
    s.terminationMs = now + Lifetime(lifetimeMs);
    s.queue.assign(initial.begin(), initial.end());
    *terminationMs = s.terminationMs;
    return true;
}

bool COnvifEvents::Renew(uint64_t id, long long lifetimeMs, long long* terminationMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const long long now = m_clock();
    ExpireLocked(now);
    auto it = m_subscriptions.find(id);
    if (it == m_subscriptions.end())
        return false;
    // Counted from now, not added to the old time, so a renewal can also shorten the lifetime.
    it->second.terminationMs = now + Lifetime(lifetimeMs);
    *terminationMs = it->second.terminationMs;
    return true;
}

bool COnvifEvents::Unsubscribe(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ExpireLocked(m_clock());
    auto it = m_subscriptions.find(id);
    if (it == m_subscriptions.end())
        return false;
    // A pull waiting on it answers empty and finds it gone afterwards.
    it->second.terminationMs = 0;
    it->second.queue.clear();
    // A waiting Pull still holds a pointer to this entry, so it erases the entry itself on seeing
    // termination time 0.
    if (!it->second.pulling)
        m_subscriptions.erase(it);
    m_posted.notify_all();
    return true;
}

bool COnvifEvents::Pull(uint64_t id, long long waitMs, size_t limit, std::vector<SOnvifMessage>* messages,
                        long long* terminationMs)
{
    messages->clear();
    std::unique_lock<std::mutex> lock(m_mutex);
    ExpireLocked(m_clock());
    auto it = m_subscriptions.find(id);
    if (it == m_subscriptions.end())
        return false;
    // A second pull at once answers empty rather than taking a thread to wait.
    if (it->second.pulling) {
        *terminationMs = it->second.terminationMs;
        return true;
    }
    SSubscription* s = &it->second;
    s->pulling = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(std::max(waitMs, 0LL), MAX_PULL_WAIT_MS));
    // The mutex is released during the wait. The pointer stays good because map nodes don't move
    // and the pulling flag keeps other calls from erasing the entry.
    m_posted.wait_until(lock, deadline, [&] { return m_stopped || !s->queue.empty() || s->terminationMs == 0; });
    s->pulling = false;
    if (s->terminationMs == 0) {
        m_subscriptions.erase(id);
        return false;
    }
    // A limit of 0 counts as 1, so a pull that finds messages takes at least one.
    limit = std::max<size_t>(1, limit);
    while (!s->queue.empty() && messages->size() < limit) {
        messages->push_back(std::move(s->queue.front()));
        s->queue.pop_front();
    }
    *terminationMs = s->terminationMs;
    return true;
}

void COnvifEvents::Post(const SOnvifMessage& message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ExpireLocked(m_clock());
        for (auto& kv : m_subscriptions) {
            std::deque<SOnvifMessage>& q = kv.second.queue;
            if (kv.second.terminationMs == 0)
                continue;
            if (q.size() >= MAX_QUEUED)
                q.pop_front();
            q.push_back(message);
        }
    }
    m_posted.notify_all();
}

void COnvifEvents::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a pull between its check and its sleep can't miss the
        // wake-up.
        m_stopped = true;
    }
    m_posted.notify_all();
}

size_t COnvifEvents::Live()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ExpireLocked(m_clock());
    return m_subscriptions.size();
}

}  // namespace camreplay
