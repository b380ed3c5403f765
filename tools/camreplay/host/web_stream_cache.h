// What each input carries (its standard, audio or video), cached for the posting threads and
// forgotten at each report. An entry keeps the generation it was looked up in, so a lookup that
// raced a report (read the board before it, stored after it) is not taken for a fresh one.
#ifndef CAMREPLAY_WEB_STREAM_CACHE_H
#define CAMREPLAY_WEB_STREAM_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace camreplay {

class CStreamCache {
public:
    explicit CStreamCache(size_t slots) : m_slots(slots), m_entries(new std::atomic<uint64_t>[slots])
    {
        for (size_t i = 0; i < slots; ++i)
            m_entries[i].store(0, std::memory_order_relaxed);
    }

    // Every entry is stale from now on.
    void Forget() { m_generation.fetch_add(1, std::memory_order_acq_rel); }

    // The value for slot, from lookup() when the entry is stale; lookup returns a value that fits 32 bits.
    template <class Lookup>
    int Get(size_t slot, Lookup lookup)
    {
        std::atomic<uint64_t>& entry = m_entries[slot % m_slots];
        const uint32_t generation = m_generation.load(std::memory_order_acquire);
        const uint64_t seen = entry.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(seen >> 32) == generation)
            return static_cast<int32_t>(static_cast<uint32_t>(seen));
        const int value = lookup();
        entry.store((uint64_t(generation) << 32) | static_cast<uint32_t>(value), std::memory_order_release);
        return value;
    }

private:
    CStreamCache(const CStreamCache&) = delete;
    CStreamCache& operator=(const CStreamCache&) = delete;

    const size_t m_slots;
    std::unique_ptr<std::atomic<uint64_t>[]> m_entries;
    std::atomic<uint32_t> m_generation{1};  // entries start at 0: stale
};

}  // namespace camreplay

#endif
