// A device's address value: the recording path, optionally followed by "#" and
// three numbers (devices, video inputs, audio inputs), e.g. "lobby.ps#2.1.1".
#ifndef CAMREPLAYER_OPTIONS_H
#define CAMREPLAYER_OPTIONS_H

#include <cstddef>
#include <string>

namespace ox {

class CCfgPath {
public:
    CCfgPath();
    explicit CCfgPath(const std::string& val);

    size_t GetNumDevs() const { return m_Devs; }
    size_t GetNumVids() const { return m_Vids; }
    size_t GetNumAuds() const { return m_Auds; }
    const std::string& GetPsPath() const { return m_PsPath; }
    const std::string& GetUserPsPath() const { return m_ConfigVal; }

    // Comparisons look at the whole value text alone.
    bool operator<(const CCfgPath& rhs) const { return m_ConfigVal < rhs.m_ConfigVal; }
    bool operator==(const CCfgPath& rhs) const { return m_ConfigVal == rhs.m_ConfigVal; }
    bool operator!=(const CCfgPath& rhs) const { return !(*this == rhs); }
    CCfgPath& operator=(const CCfgPath&) = default;
    CCfgPath(const CCfgPath&) = default;

private:
    std::string m_ConfigVal;
    std::string m_PsPath;
    size_t m_Devs;
    size_t m_Vids;
    size_t m_Auds;
};

// Counts from the host are bounded where inputs are created or tables filled:
// a count above this is treated as this, a "negative" (huge) count as none.
const size_t MAX_INPUTS = 255;
size_t BoundedInputCount(size_t count);

}  // namespace ox

#endif
