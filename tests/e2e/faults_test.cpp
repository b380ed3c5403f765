// Faults from outside the plug-in: the host process killed while it saves its
// startup file, and a playing recording taken away and put back.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include <tinyxml.h>

#include "playback_e2e.h"

namespace playback_e2e {
namespace {

const char* const STARTUP = "camreplayer.xml";

// Two documents whose reports differ, so that each pass saves the startup file again;
// many inputs make the reports long and the saves slow.
std::string DeviceSet(bool both)
{
    return std::string("<Quol Delta=\"1\"><Devices ID=\"4718592\">") +
           "<Device Number=\"1\" ipAddress=\"a.ps#1.255.255\"/>" +
           "<Device Number=\"2\" ipAddress=\"" + (both ? "b.ps#1.255.0" : "") + "\"/></Devices></Quol>";
}

// Loads the plug-in and feeds it documents until killed; never returns.
[[noreturn]] void RunFeedingHost()
{
    alarm(30);  // never outlive a parent that failed
    camhost::Host host;
    host.SetRecordEvents(false);
    if (!host.Load() || !host.StartWorker())
        _exit(3);
    for (unsigned i = 0;; ++i) {
        host.SendConfig(DeviceSet(i % 2 == 0));
        usleep(15000);
    }
}

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The device numbers of a complete report, or false when text is not one.
bool ReadReport(const std::string& text, std::set<int>& devices, std::string& why)
{
    devices.clear();
    const std::string::size_type end = text.find_last_not_of(" \r\n\t");
    const std::string closing = "</Quol>";
    if (end == std::string::npos || end + 1 < closing.size() ||
        text.compare(end + 1 - closing.size(), closing.size(), closing) != 0) {
        why = "does not end with </Quol>";
        return false;
    }
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (doc.Error()) {
        why = std::string("does not parse: ") + doc.ErrorDesc();
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "Quol") {
        why = "root is not Quol";
        return false;
    }
    const TiXmlElement* block = root->FirstChildElement("Devices");
    for (const TiXmlElement* d = block ? block->FirstChildElement("Device") : nullptr; d;
         d = d->NextSiblingElement("Device")) {
        int n = 0;
        if (d->QueryIntAttribute("Number", &n) == TIXML_SUCCESS)
            devices.insert(n);
    }
    return true;
}

typedef PlaybackTest Faults;

TEST_F(Faults, AHostKilledWhileSavingLeavesACompleteStartupFile)
{
    // A save left behind by a process that is gone, holding a device that must never appear.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string stale = std::string(STARTUP) + ".tmp-" + std::to_string(gone) + "-0";
    fixtures::WriteFileText(dir.file(stale),
                            "<?xml ?><Quol Delta=\"0\"><Devices ID=\"4718592\"><Device Number=\"77\" "
                            "ipAddress=\"stale.ps\"/></Devices></Quol>\n");

    const std::set<std::set<int> > reports = {{}, {1}, {1, 2}};
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMs(20, 220);
    bool saved = false;
    for (int kill = 0; kill < 30; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const pid_t child = fork();
        if (child == 0)
            RunFeedingHost();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(milliseconds(delayMs(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the host ended by itself, status " << status;

        const std::string text = fixtures::ReadFileText(dir.file(STARTUP));
        if (text.empty() && access(dir.file(STARTUP).c_str(), F_OK) != 0) {
            EXPECT_FALSE(saved) << "a saved startup file went missing";
        } else {
            saved = true;
            std::set<int> devices;
            std::string why;
            EXPECT_TRUE(ReadReport(text, devices, why)) << why << ":\n" << text;
            EXPECT_EQ(reports.count(devices), 1u) << text;
        }
        size_t temps = 0;
        for (const std::string& name : FilesIn(dir.path()))
            temps += name.compare(0, strlen(STARTUP) + 1, std::string(STARTUP) + ".") == 0 ? 1 : 0;
        EXPECT_LE(temps, 1u) << "temporary files pile up";
    }
    ASSERT_TRUE(saved);

    // The file is read back at the next start: its devices come back, nothing of the stale save.
    std::set<int> expected;
    std::string why;
    ASSERT_TRUE(ReadReport(fixtures::ReadFileText(dir.file(STARTUP)), expected, why)) << why;
    ASSERT_TRUE(host.Load());
    ASSERT_TRUE(host.StartWorker());
    std::set<int> first;
    for (const Event& e : host.Events())
        if (e.eventType == CONFIG && e.fromWorker) {
            ASSERT_TRUE(ReadReport(e.Text(), first, why)) << why;
            break;
        }
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first.count(77), 0u);
    // The dead process's save is cleared away.
    EXPECT_NE(access(dir.file(stale).c_str(), F_OK), 0);
}

TEST_F(Faults, ARecordingTruncatedRemovedAndRestoredPlaysAgainBesideAnUndisturbedOne)
{
    const unsigned spacingMs = 50;
    fixtures::RecordingBuilder moving, steady;
    moving.Video(0, 64, 64, "Moving", 0);
    steady.Video(0, 64, 64, "Steady", 0);
    for (unsigned i = 0; i < 40; ++i)
        moving.Packet(fixtures::VideoFrame(0, T0 + spacingMs * i, 1, 200));
    for (unsigned i = 0; i < 300; ++i)  // longer than the test: one pass throughout
        steady.Packet(fixtures::VideoFrame(0, T0 + spacingMs * i, 1, 64));
    Write(moving, "moving.ps");
    Write(moving, "moving-copy.ps");
    Write(steady, "steady.ps");
    std::map<uint64_t, unsigned> steadyIndex;
    for (unsigned i = 0; i < steady.packets().size(); ++i)
        steadyIndex[HashOf(steady.packets()[i])] = i;

    Start({{1, "moving.ps#1.1.0"}, {2, "steady.ps#1.1.0"}});
    ASSERT_TRUE(WaitForFrames({{VideoId(1, 0), 5}, {VideoId(2, 0), 5}}, seconds(10)));

    // Truncated under the playing thread: its run ends and the input is reported gone.
    const size_t cutAt = host.EventCount();
    ASSERT_EQ(truncate(dir.file("moving.ps").c_str(), 0), 0);
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& ev) {
            return CountLogs(std::vector<Event>(ev.begin() + long(cutAt), ev.end()),
                             "Failed to open moving.ps (error -4).") >= 1;
        },
        seconds(10)));
    // Removed: it is tried again about once a second.
    const size_t removedAt = host.EventCount();
    ASSERT_EQ(unlink(dir.file("moving.ps").c_str()), 0);
    ASSERT_EQ(unlink(dir.file("moving.psi").c_str()), 0);
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& ev) {
            return CountLogs(std::vector<Event>(ev.begin() + long(removedAt), ev.end()),
                             "Failed to open moving.ps (error -2).") >= 2;
        },
        seconds(10)));
    // Restored: it plays again from its first packet.
    const size_t restoredAt = host.EventCount();
    ASSERT_EQ(rename(dir.file("moving-copy.psi").c_str(), dir.file("moving.psi").c_str()), 0);
    ASSERT_EQ(rename(dir.file("moving-copy.ps").c_str(), dir.file("moving.ps").c_str()), 0);
    ASSERT_TRUE(host.WaitFor(
        [&](const std::vector<Event>& ev) {
            size_t n = 0;
            for (size_t i = restoredAt; i < ev.size(); ++i)
                n += IsFrameOf(ev[i], VideoId(1, 0)) ? 1 : 0;
            return n >= 3;
        },
        seconds(10)));
    std::vector<Event> events = host.Events();

    // Before the cut nothing was amiss; from the cut to the restore the input went and
    // stayed gone; after the restore it came back with the recording's first packet.
    std::vector<Event> cutToRestore(events.begin() + long(cutAt), events.begin() + long(restoredAt));
    std::vector<camreplay::SAlarm> gone = AlarmsOf(cutToRestore, 1);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(camreplay::SAlarm::MOTION, gone[0].kind);
    EXPECT_EQ(camreplay::SAlarm::CONNECTION, gone[1].kind);
    EXPECT_FALSE(gone[1].on);
    EXPECT_GE(CountLogs(cutToRestore, "Closed moving.ps."), 1u);
    std::vector<Event> afterRestore(events.begin() + long(restoredAt), events.end());
    std::vector<camreplay::SAlarm> back = AlarmsOf(afterRestore, 1);
    ASSERT_GE(back.size(), 1u);
    EXPECT_EQ(camreplay::SAlarm::CONNECTION, back[0].kind);
    EXPECT_TRUE(back[0].on);
    std::vector<Event> again = FramesOf(afterRestore, VideoId(1, 0));
    for (size_t i = 0; i < again.size() && i < moving.packets().size(); ++i)
        EXPECT_EQ(again[i].payloadHash, HashOf(moving.packets()[i])) << i;
    EXPECT_EQ(CountLogs(afterRestore, "Opened moving.ps."), 1u);

    // The other recording played on at its pace, and its input was never reported gone.
    std::vector<Event> frames = FramesOf(events, VideoId(2, 0));
    ASSERT_GE(frames.size(), 40u);
    std::vector<int64_t> arrivals;
    std::vector<double> due;
    for (size_t f = 0; f < frames.size(); ++f) {
        auto idx = steadyIndex.find(frames[f].payloadHash);
        ASSERT_NE(idx, steadyIndex.end());
        EXPECT_EQ(idx->second, f) << "steady.ps skipped or repeated a packet";
        arrivals.push_back(frames[f].arrivalNs);
        due.push_back(spacingMs * double(f));
    }
    const std::vector<double> late = LatenessMs(arrivals, due);
    for (size_t f = 0; f < late.size(); ++f)
        EXPECT_LT(late[f], 150.0) << f;
    EXPECT_GT(frames.back().arrivalNs, events[restoredAt].arrivalNs);
    size_t connected = 0;
    for (const camreplay::SAlarm& a : AlarmsOf(events, 2)) {
        if (a.kind == camreplay::SAlarm::CONNECTION) {
            EXPECT_TRUE(a.on) << "steady.ps reported gone";
            ++connected;
        }
    }
    EXPECT_EQ(connected, 1u);
    EXPECT_EQ(CountLogs(events, "Closed steady.ps."), 0u);
}

}  // namespace
}  // namespace playback_e2e
