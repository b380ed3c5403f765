// PLACEHOLDER: replaced by the device model.
#include "device.h"
namespace ox {
CDevice::SXmlInfo::SXmlInfo() : Enabled(true), IsMotion(-1), IsConnected(-1) {}
CDevice::SXmlInfo::~SXmlInfo() {}
CDevice::CDevice(int devnum, const CCfgPath& cfgpath) : m_IsEnabled(true), m_CfgPath(cfgpath), m_DeviceNumber(devnum) {}
// Does nothing here: the input maps keep their entries whatever counts the address value gives.
void CDevice::ClonePruneInputs() {}
}
