// Device address values: the parse into recording path and counts, the bounds
// put on the counts, and devices shaped by them (inputs cloned and pruned, devices
// cloned and pruned by the manager), which must stay within the bounds whatever
// the counts say.
//
// Input: the address value up to the first NUL; after it, byte 0 is the device
// number, byte 1 a count of pairs of bytes that follow and give input numbers
// (video and audio in turn) that carry host settings before the shaping, and the
// rest a second address value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devicemgr.h"
#include "fuzz_check.h"
#include "options.h"

namespace {

// A count the host might send: a small number, a huge one or a "negative" one.
const size_t PROBES[] = {0, 1, 2, 254, 255, 256, 0x7FFFFFFF, 0x80000000ull, 0xFFFFFFFFull,
                         0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, ~size_t(0)};

void CheckBounds()
{
    for (size_t count : PROBES) {
        const size_t bounded = ox::BoundedInputCount(count);
        Check(bounded <= ox::MAX_INPUTS);
        Check(count > ox::MAX_INPUTS || bounded == count);
    }
}

void CheckParse(const std::string& value, const ox::CCfgPath& cfg)
{
    Check(cfg.GetUserPsPath() == value);
    const std::string::size_type hash = value.find('#');
    Check(cfg.GetPsPath() == (hash == std::string::npos ? value : value.substr(0, hash)));
    Check(cfg.GetPsPath().find('#') == std::string::npos);
    if (hash == std::string::npos)
        Check(cfg.GetNumDevs() == 1 && cfg.GetNumVids() == 1 && cfg.GetNumAuds() == 1);
    // Every count is a 32-bit number widened with its sign.
    for (size_t n : {cfg.GetNumDevs(), cfg.GetNumVids(), cfg.GetNumAuds()}) {
        const int64_t s = static_cast<int64_t>(n);
        Check(s >= INT32_MIN && s <= INT32_MAX);
    }
    // The same text parses the same; a copy compares equal and orders like its text.
    ox::CCfgPath again(value), copy;
    copy = cfg;
    Check(again == cfg && copy == cfg && !(copy != cfg) && !(copy < cfg));
    Check(again.GetNumDevs() == cfg.GetNumDevs() && again.GetNumVids() == cfg.GetNumVids() &&
          again.GetNumAuds() == cfg.GetNumAuds() && again.GetPsPath() == cfg.GetPsPath());
}

// Inputs 0 .. bounded count - 1 exist with settings and streams; nothing beyond
// what the device held and that range.
void CheckInputs(ox::CDevice& dev, bool video, size_t held)
{
    const size_t count = video ? dev.GetCfgPath().GetNumVids() : dev.GetCfgPath().GetNumAuds();
    const size_t bounded = ox::BoundedInputCount(count);
    ox::CDevice::XMLINFOS& infos = dev.GetXmlInfos(video);
    ox::STREAMMAP& streams = dev.GetInputs(video);
    Check(infos.size() <= (held < count ? held : count) + bounded);
    Check(streams.size() <= (held < count ? held : count) + bounded);
    for (size_t i = 0; i < bounded; ++i) {
        ox::CDevice::XMLINFOS::iterator info = infos.find(static_cast<int>(i));
        Check(info != infos.end() && !info->second.CustomName.empty());
        Check(streams.count(static_cast<int>(i)) == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckBounds();
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const std::string value(reinterpret_cast<const char*>(data), nul ? static_cast<size_t>(nul - data) : size);
    const uint8_t* rest = nul ? nul + 1 : data + size;
    size_t restLen = static_cast<size_t>(data + size - rest);

    const ox::CCfgPath cfg(value);
    CheckParse(value, cfg);

    const int devnum = restLen > 0 ? 1 + rest[0] % 255 : 1;
    size_t pairs = restLen > 1 ? rest[1] % 33 : 0;
    const size_t skip = restLen < 2 ? restLen : 2;
    rest += skip;
    restLen -= skip;
    if (pairs > restLen / 2)
        pairs = restLen / 2;
    ox::CDevice dev(devnum, cfg);
    // Settings the host gave for inputs with any numbers, some of them far out.
    size_t held[2] = {0, 0};
    for (size_t i = 0; i < pairs; ++i) {
        const bool video = i % 2 == 0;
        const int number = (rest[2 * i] & 0x80)
                               ? static_cast<int>((int64_t(rest[2 * i + 1]) << 24) - 0x80000000ll)
                               : rest[2 * i + 1];
        ox::CDevice::SXmlInfo& info = dev.GetXmlInfos(video)[number];
        info.DefaultName = std::string(rest[2 * i] & 7, 'n');
        info.Enabled = (rest[2 * i] & 8) == 0;
        if (rest[2 * i] & 0x10) {
            ox::SStream& stream = dev.GetInputs(video)[number];
            stream.Width = rest[2 * i + 1];
        }
    }
    held[0] = dev.GetXmlInfos(true).size();
    held[1] = dev.GetXmlInfos(false).size();
    if (dev.GetInputs(true).size() > held[0])
        held[0] = dev.GetInputs(true).size();
    if (dev.GetInputs(false).size() > held[1])
        held[1] = dev.GetInputs(false).size();
    dev.ClonePruneInputs();
    CheckInputs(dev, true, held[0]);
    CheckInputs(dev, false, held[1]);
    const size_t vids = dev.GetXmlInfos(true).size(), auds = dev.GetXmlInfos(false).size();

    // A clone has its own number and names of its own for the inputs it shapes.
    const int clonenum = devnum % 255 + 1;
    ox::CDevice clone(clonenum, &dev);
    Check(clone.GetDeviceNumber() == clonenum && clone.GetCfgPath() == cfg);
    clone.ClonePruneInputs();
    CheckInputs(clone, true, vids);
    CheckInputs(clone, false, auds);
    std::string prefix = std::to_string(clonenum);
    prefix.insert(0, prefix.size() < 3 ? 3 - prefix.size() : 0, '0');
    const size_t shaped = ox::BoundedInputCount(cfg.GetNumVids());
    for (size_t i = 0; i < shaped; ++i)
        Check(clone.GetXmlInfos(true)[static_cast<int>(i)].CustomName.compare(0, prefix.size() + 1, prefix + "-") == 0);

    // With a second value, the manager clones and prunes devices by the counts of
    // both: never more than the device numbers it has, whatever the counts. The
    // largest shapes (255 devices of 510 inputs) take a quarter of a second each and
    // are left to the end-to-end test of absurd counts.
    const std::string other(reinterpret_cast<const char*>(rest) + 2 * pairs, restLen - 2 * pairs);
    if (other.empty())
        return 0;
    const ox::CCfgPath second(other);
    CheckParse(other, second);
    size_t inputs = 0;
    for (const ox::CCfgPath* c : {&cfg, &second}) {
        const size_t devs = c->GetNumDevs() < 255 ? c->GetNumDevs() : 255;
        inputs += devs * (ox::BoundedInputCount(c->GetNumVids()) + ox::BoundedInputCount(c->GetNumAuds()));
    }
    if (inputs > 4096)
        return 0;
    ox::CDeviceMgr mgr;
    mgr.Devices().push_back(boost::shared_ptr<ox::CDevice>(new ox::CDevice(devnum, cfg)));
    mgr.Devices().push_back(boost::shared_ptr<ox::CDevice>(new ox::CDevice(clonenum, second)));
    mgr.CloneAndPruneDevices();
    Check(mgr.Devices().size() <= 255);
    for (const boost::shared_ptr<ox::CDevice>& d : mgr.Devices()) {
        Check(d && d->GetDeviceNumber() >= 1 && d->GetDeviceNumber() <= 255);
        Check(d->GetXmlInfos(true).size() <= ox::MAX_INPUTS && d->GetXmlInfos(false).size() <= ox::MAX_INPUTS);
    }
    return 0;
}
