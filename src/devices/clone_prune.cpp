// Makes the device list agree with the counts of the address values: clones the
// first device of a recording, removes surplus ones, then shapes every device's inputs.
#include "devicemgr.h"

#include <bitset>
#include <map>

namespace ox {

namespace {
const int MAX_DEVICE_NUMBER = 255;
}

int GetNewDeviceNumber(DEVICES& devices)
{
    // One pass over the list instead of one search per candidate number.
    std::bitset<MAX_DEVICE_NUMBER + 1> used;
    for (const boost::shared_ptr<CDevice>& pdev : devices) {
        const int number = pdev ? pdev->GetDeviceNumber() : 0;
        if (number >= 1 && number <= MAX_DEVICE_NUMBER)
            used.set(number);
    }
    for (int newid = 1; newid <= MAX_DEVICE_NUMBER; ++newid) {
        if (!used.test(newid))
            return newid;
    }
    return -1;
}

void CDeviceMgr::CloneAndPruneDevices()
{
    if (m_Devices.empty())
        return;

    // The counts of a recording come from the last of its devices in list order.
    std::map<std::string, CCfgPath> uniques;
    for (const boost::shared_ptr<CDevice>& pdev : m_Devices) {
        if (pdev)
            uniques[pdev->GetCfgPath().GetPsPath()] = pdev->GetCfgPath();
    }

    for (const std::map<std::string, CCfgPath>::value_type& entry : uniques) {
        const std::string& path = entry.first;
        const size_t wanted = entry.second.GetNumDevs();
        size_t count = 0;
        boost::shared_ptr<CDevice> psrcdev;
        for (DEVICES::iterator it = m_Devices.begin(); it != m_Devices.end();) {
            if (*it && (*it)->GetCfgPath().GetPsPath() == path) {
                if (count == wanted) {
                    it = m_Devices.erase(it);
                    continue;
                }
                if (!psrcdev)
                    psrcdev = *it;
                ++count;
            }
            ++it;
        }
        for (int newid = GetNewDeviceNumber(m_Devices); newid != -1 && count < wanted && psrcdev;
             newid = GetNewDeviceNumber(m_Devices)) {
            m_Devices.push_back(boost::shared_ptr<CDevice>(new CDevice(newid, psrcdev.get())));
            ++count;
        }
    }

    for (const boost::shared_ptr<CDevice>& pdev : m_Devices) {
        if (pdev)
            pdev->ClonePruneInputs();
    }
}

}  // namespace ox
