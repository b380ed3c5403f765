// PLACEHOLDER: replaced by the configuration reader.
#include "devicemgr.h"
namespace ox {
bool CDeviceMgr::FromXml(const TiXmlDocument&, bool) { return false; }
}
