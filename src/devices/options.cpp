// PLACEHOLDER: replaced by the device model.
#include "options.h"
namespace ox {
CCfgPath::CCfgPath() : m_Devs(0), m_Vids(0), m_Auds(0) {}
CCfgPath::CCfgPath(const std::string& val) : m_ConfigVal(val), m_PsPath(val), m_Devs(1), m_Vids(1), m_Auds(1) {}
size_t BoundedInputCount(size_t count) { return count; }
}
