/*
 * Splits an address value into its recording path and counts, and bounds a count before it is
 * used.
 */
#include "options.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace ox {

CCfgPath::CCfgPath() : m_Devs(0), m_Vids(0), m_Auds(0) {}

CCfgPath::CCfgPath(const std::string& val) : m_ConfigVal(val), m_PsPath(val), m_Devs(1), m_Vids(1), m_Auds(1)
{
    const std::string::size_type hash = val.find('#');
    if (hash == std::string::npos)
        return;
    m_PsPath = val.substr(0, hash);
    int32_t devs = 0, vids = 0, auds = 0;
    // Fewer than three numbers leave all counts at 1, as in "lobby.ps#2.1", though the path is
    // already cut.
    if (sscanf(val.c_str() + hash + 1, "%d.%d.%d", &devs, &vids, &auds) != 3)
        return;
    // Widened with the sign: a negative number becomes a huge count.
    m_Devs = static_cast<size_t>(static_cast<int64_t>(devs));
    m_Vids = static_cast<size_t>(static_cast<int64_t>(vids));
    m_Auds = static_cast<size_t>(static_cast<int64_t>(auds));
}

size_t BoundedInputCount(size_t count)
{
    // With a 64-bit size_t, -1 gives 0 here, while 300 goes on and becomes 255.
    if (count > static_cast<size_t>(std::numeric_limits<int64_t>::max()))
        return 0;
    return count < MAX_INPUTS ? count : MAX_INPUTS;
}

}  // namespace ox
