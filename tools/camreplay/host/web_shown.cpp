/*
 * Keeps the set of inputs each viewer shows, and beside the sets a table of counters that Shown
 * reads without taking the mutex. Join, Leave and Show change a viewer's set under the mutex and
 * carry the change into the counters through Count. Providers with the same low bits share a
 * counter, so Shown can answer true for an input that no viewer shows.
 */
#include "web_shown.h"

#include <cctype>
#include <utility>
#include <cstdlib>

namespace camreplay {

CShownInputs::CShownInputs(size_t indexSize) : m_mask(indexSize - 1), m_counts(new std::atomic<uint16_t>[indexSize])
{
    // Before C++20 a default-constructed atomic holds no defined value, so the counters are zeroed
    // by hand.
    for (size_t i = 0; i < indexSize; ++i)
        m_counts[i].store(0, std::memory_order_relaxed);
}

void CShownInputs::Count(const SViewerShows& shows, int delta)
{
    if (shows.all) {
        m_showingAll.fetch_add(delta, std::memory_order_release);
        return;
    }
    // A delta of -1 becomes 65535, and the addition wraps modulo 65536: 3 + 65535 gives 2.
    for (unsigned long p : shows.providers)
        m_counts[p & m_mask].fetch_add(static_cast<uint16_t>(delta), std::memory_order_release);
}

void CShownInputs::Join(uint64_t viewer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Join would count the viewer twice, while Leave takes it off once.
    if (m_viewers.count(viewer))
        return;
    Count(m_viewers[viewer], +1);
}

void CShownInputs::Leave(uint64_t viewer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_viewers.find(viewer);
    if (it == m_viewers.end())
        return;
    Count(it->second, -1);
    m_viewers.erase(it);
}

bool CShownInputs::Show(uint64_t viewer, const std::vector<unsigned long>& providers)
{
    SViewerShows shows;
    shows.all = false;
    for (unsigned long p : providers)
        shows.providers.insert(p);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_viewers.find(viewer);
    // Counts added for a viewer that has left would never be taken off again.
    if (it == m_viewers.end())
        return false;
    // Counted up before down, so that an input shown before and after is never taken for hidden.
    Count(shows, +1);
    Count(it->second, -1);
    it->second = std::move(shows);
    return true;
}

bool CShownInputs::Shown(unsigned long provider) const
{
    return m_showingAll.load(std::memory_order_acquire) > 0 ||
           m_counts[provider & m_mask].load(std::memory_order_acquire) > 0;
}

CShownInputs::SViewerShows CShownInputs::ShownBy(uint64_t viewer) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_viewers.find(viewer);
    if (it == m_viewers.end()) {
        SViewerShows none;
        none.all = false;
        return none;
    }
    return it->second;
}

// Empty text is a valid list of no inputs. On false, the numbers read so far stay in the list.
bool CShownInputs::ParseList(const std::string& text, size_t maxCount, std::vector<unsigned long>* providers)
{
    providers->clear();
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ',' || c == '\n' || c == '\r' || c == '\t') {
            ++i;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        // Providers are 32-bit numbers; longer digits are not one of them.
        if (end - i > 10 || providers->size() >= maxCount)
            return false;
        const unsigned long long v = std::strtoull(text.substr(i, end - i).c_str(), nullptr, 10);
        // Ten digits can still exceed 32 bits, as 9999999999 does.
        if (v > 0xFFFFFFFFULL)
            return false;
        providers->push_back(static_cast<unsigned long>(v));
        i = end;
    }
    return true;
}

}  // namespace camreplay
