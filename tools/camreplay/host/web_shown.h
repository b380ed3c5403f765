// Which inputs the web view's viewers show: each viewer's page says which of its tiles
// are on screen (in the viewport, or the enlarged one; none while its tab is hidden),
// and only the inputs some viewer shows have their frames copied and decoded. A viewer
// that has not said yet (a script reading the event stream) shows every input.
#ifndef CAMREPLAY_WEB_SHOWN_H
#define CAMREPLAY_WEB_SHOWN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace camreplay {

class CShownInputs {
public:
    // Providers are told apart by their bits below indexSize (a power of two).
    explicit CShownInputs(size_t indexSize);

    // A viewer comes (showing every input until it says otherwise) and goes.
    void Join(uint64_t viewer);
    void Leave(uint64_t viewer);
    // The inputs the viewer shows from now on, in place of what it showed; false for a viewer
    // that is not here.
    bool Show(uint64_t viewer, const std::vector<unsigned long>& providers);
    // On the posting thread, without a lock: whether some viewer shows the input.
    bool Shown(unsigned long provider) const;
    // Whether this viewer shows the input (for what it is sent).
    struct SViewerShows {
        bool all = true;
        std::set<unsigned long> providers;
        bool Has(unsigned long p) const { return all || providers.count(p) != 0; }
    };
    SViewerShows ShownBy(uint64_t viewer) const;

    // The inputs a viewer's page names, from its text: numbers apart by spaces or commas.
    // False for anything else or for more than maxCount of them.
    static bool ParseList(const std::string& text, size_t maxCount, std::vector<unsigned long>* providers);

private:
    CShownInputs(const CShownInputs&) = delete;
    CShownInputs& operator=(const CShownInputs&) = delete;
    void Count(const SViewerShows& shows, int delta);

    const size_t m_mask;
    mutable std::mutex m_mutex;  // the viewers' sets and the counts' changes
    std::map<uint64_t, SViewerShows> m_viewers;
    std::atomic<int> m_showingAll{0};
    // How many viewers show each input, by its bits below indexSize.
    std::unique_ptr<std::atomic<uint16_t>[]> m_counts;
};

}  // namespace camreplay

#endif
