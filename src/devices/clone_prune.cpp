// Makes the device list agree with the counts of the address values: clones the
// first device of a recording, removes surplus ones, then shapes every device's inputs.
#include "devicemgr.h"

#include <bitset>
#include <map>
#include <string>
#include <vector>

namespace ox {

namespace {
const int MAX_DEVICE_NUMBER = 255;
}  // namespace

int GetNewDeviceNumber(DEVICES& devices)
{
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

namespace {

// How many devices of the list hold each clone number, kept up to date while
// devices are removed and cloned so that each free number is found at once.
class CNumberUse {
public:
    explicit CNumberUse(const DEVICES& devices) : m_Count(MAX_DEVICE_NUMBER + 1, 0)
    {
        for (const boost::shared_ptr<CDevice>& pdev : devices) {
            if (pdev)
                Change(pdev->GetDeviceNumber(), 1);
        }
    }
    void Change(int number, int delta)
    {
        if (number >= 1 && number <= MAX_DEVICE_NUMBER)
            m_Count[number] += delta;
    }
    // As GetNewDeviceNumber over the current list.
    int Lowest() const
    {
        for (int newid = 1; newid <= MAX_DEVICE_NUMBER; ++newid) {
            if (m_Count[newid] == 0)
                return newid;
        }
        return -1;
    }

private:
    std::vector<int> m_Count;
};

}  // namespace

void CDeviceMgr::CloneAndPruneDevices()
{
    if (m_Devices.empty())
        return;

    // Each recording's devices in list order; its counts come from the last of them.
    struct SRecording {
        CCfgPath Cfg;
        std::vector<size_t> Devices;
    };
    std::map<std::string, SRecording> uniques;
    for (size_t i = 0; i < m_Devices.size(); ++i) {
        if (!m_Devices[i])
            continue;
        SRecording& recording = uniques[m_Devices[i]->GetCfgPath().GetPsPath()];
        recording.Cfg = m_Devices[i]->GetCfgPath();
        recording.Devices.push_back(i);
    }

    // Recordings are taken in path order: surplus devices go, then clones of the
    // first device come, numbered from what the list holds at that moment. A
    // recording's clones follow the list and are never another recording's surplus.
    CNumberUse numbers(m_Devices);
    std::vector<bool> removed(m_Devices.size(), false);
    DEVICES clones;
    for (const std::map<std::string, SRecording>::value_type& entry : uniques) {
        const SRecording& recording = entry.second;
        const size_t wanted = recording.Cfg.GetNumDevs();
        size_t count = 0;
        for (size_t i : recording.Devices) {
            if (count == wanted) {
                removed[i] = true;
                numbers.Change(m_Devices[i]->GetDeviceNumber(), -1);
            } else {
                ++count;
            }
        }
        const CDevice* psrcdev = recording.Devices.empty() || wanted == 0 ? nullptr
                                                                          : m_Devices[recording.Devices.front()].get();
        for (int newid = numbers.Lowest(); newid != -1 && count < wanted && psrcdev; newid = numbers.Lowest()) {
            clones.push_back(boost::shared_ptr<CDevice>(new CDevice(newid, psrcdev)));
            numbers.Change(newid, 1);
            ++count;
        }
    }

    size_t kept = 0;
    for (size_t i = 0; i < m_Devices.size(); ++i) {
        if (!removed[i])
            m_Devices[kept++].swap(m_Devices[i]);
    }
    m_Devices.resize(kept);
    m_Devices.insert(m_Devices.end(), clones.begin(), clones.end());

    for (const boost::shared_ptr<CDevice>& pdev : m_Devices) {
        if (pdev)
            pdev->ClonePruneInputs();
    }
}

}  // namespace ox
