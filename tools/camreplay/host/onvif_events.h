// One ONVIF device's event subscriptions (pull points): each holds the messages
// posted since its last pull, lives until its termination time unless renewed,
// and there are at most a bounded number of them. Messages come from the
// plug-in's posting threads and return at once; pulls wait on the HTTP threads.
// The clock is given, so that expiry is tested without waiting.
#ifndef CAMREPLAY_ONVIF_EVENTS_H
#define CAMREPLAY_ONVIF_EVENTS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace camreplay {

struct SOnvifMessage {
    std::string topic;                                   // "tns1:VideoSource/MotionAlarm"
    long long utcMs = 0;                                 // as the plug-in stamped it
    std::string operation = "Changed";                   // or "Initialized"
    std::vector<std::pair<std::string, std::string>> source;  // SimpleItem name, value
    std::vector<std::pair<std::string, std::string>> data;
};

class COnvifEvents {
public:
    static constexpr size_t MAX_SUBSCRIPTIONS = 8;
    static constexpr size_t MAX_QUEUED = 512;                 // per subscription; the oldest go first
    static constexpr long long DEFAULT_LIFETIME_MS = 60 * 1000;
    static constexpr long long MAX_LIFETIME_MS = 24LL * 3600 * 1000;
    static constexpr long long MAX_PULL_WAIT_MS = 60 * 1000;

    // nowMs: a clock in ms that never goes back; waits still take real time.
    typedef std::function<long long()> Clock;
    explicit COnvifEvents(Clock clock);

    // False when MAX_SUBSCRIPTIONS live ones exist. initial: the state messages it starts with.
    bool Create(long long lifetimeMs, const std::vector<SOnvifMessage>& initial, uint64_t* id,
                long long* terminationMs);
    bool Renew(uint64_t id, long long lifetimeMs, long long* terminationMs);
    bool Unsubscribe(uint64_t id);
    // Waits up to waitMs for a message (none when stopping), then takes up to limit of them.
    // False when there is no such live subscription.
    bool Pull(uint64_t id, long long waitMs, size_t limit, std::vector<SOnvifMessage>* messages,
              long long* terminationMs);
    void Post(const SOnvifMessage& message);
    // Wakes every pull for good.
    void Stop();
    size_t Live();
    long long Now() const { return m_clock(); }

private:
    struct SSubscription {
        long long terminationMs = 0;
        std::deque<SOnvifMessage> queue;
        bool pulling = false;
    };
    void ExpireLocked(long long nowMs);
    static long long Lifetime(long long ms);

    Clock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::map<uint64_t, SSubscription> m_subscriptions;
    uint64_t m_nextId = 1;
    bool m_stopped = false;
};

}  // namespace camreplay

#endif
