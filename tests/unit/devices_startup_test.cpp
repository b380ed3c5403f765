// The startup file: the largest report the plug-in can write reads back, and its save reaches
// the disk (the temporary flushed before the rename, the directory after it).
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "devicemgr.h"
#include "tempdir.h"
#include "xmlparse.h"

namespace {

// System calls of the save, in order, while recording is on.
bool g_tracing = false;
std::vector<std::string> g_calls;

// Names the file behind a descriptor through its /proc link. readlink adds no terminating zero, so
// the string is built from the returned length; a failure gives "?".
std::string PathOfFd(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

// Without a slash rfind returns npos, and npos + 1 wraps to 0, so a bare file name comes back
// whole.
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// Interposed over the C library's for the static core linked into this test.
extern "C" int fsync(int fd)
{
    typedef int (*Fn)(int);
    // RTLD_NEXT finds the definition after this one in the search order, which is the C library's;
    // a plain call to fsync here would recurse. The static keeps the lookup to the first call.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    if (g_tracing) {
        struct stat st;
        const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        // The entry is made before the real call, so g_calls holds the order of attempts, whatever
        // they return.
        g_calls.push_back(std::string("fsync ") + (dir ? "directory" : Base(PathOfFd(fd))));
    }
    return real(fd);
}

extern "C" int rename(const char* from, const char* to)
{
    typedef int (*Fn)(const char*, const char*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    if (g_tracing)
        g_calls.push_back("rename " + Base(from) + " " + Base(to));
    return real(from, to);
}

namespace {

using ox::CCfgPath;
using ox::CDevice;
using ox::CDeviceMgr;

TEST(StartupFile, SaveFlushesTheTemporaryBeforeTheRenameAndTheDirectoryAfter)
{
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd(dir.path());
    CDeviceMgr mgr;
    mgr.Devices().push_back(boost::shared_ptr<CDevice>(new CDevice(1, CCfgPath("cam.ps#1.1.0"))));
    mgr.CloneAndPruneDevices();
    // Recording covers PostConfig alone; calls made while the directory and the manager are set up
    // would otherwise upset the count of three.
    g_calls.clear();
    g_tracing = true;
    mgr.PostConfig();
    g_tracing = false;
    ASSERT_EQ(3u, g_calls.size());
    // Cuts off "fsync ", six characters, and leaves the name of the temporary. Its ending is not
    // fixed, so only the prefix is compared, and the rename must then use the very same name.
    const std::string tmp = g_calls[0].substr(6);
    EXPECT_EQ(0u, tmp.find("camreplayer.xml.tmp-")) << g_calls[0];
    EXPECT_EQ("rename " + tmp + " camreplayer.xml", g_calls[1]);
    EXPECT_EQ("fsync directory", g_calls[2]);
}

// 255 devices of 255 video and 255 audio inputs, every name 32 characters and every input
// with a settings fragment: the largest report, which must read back as it was saved.
TEST(StartupFile, LargestReportSavesAndReadsBack)
{
    fixtures::TempDir dir;
    fixtures::ScopedCwd cwd(dir.path());
    const std::string name32(32, 'n');
    TiXmlElement osd("OSD");
    osd.SetAttribute("Text", name32);
    CDeviceMgr mgr;
    for (int d = 1; d <= 255; ++d) {
        char address[64];
        // 28 zero-padded digits and ".ps" make the 31 characters; "#1.255.255" adds 10, so 41
        // characters and the terminator fit the 64 bytes. The number keeps the paths distinct.
        snprintf(address, sizeof(address), "%028d.ps#1.255.255", d);  // a 31-character path
        mgr.Devices().push_back(boost::shared_ptr<CDevice>(new CDevice(d, CCfgPath(address))));
    }
    mgr.CloneAndPruneDevices();
    for (const boost::shared_ptr<CDevice>& dev : mgr.Devices()) {
        for (bool video : {true, false}) {
            // Fewer inputs would shrink the report without notice. With 255 of each kind the loops
            // fill 255 * 2 * 255 = 130050 inputs.
            ASSERT_EQ(255u, dev->GetInputs(video).size());
            for (auto& input : dev->GetInputs(video))
                input.second.Name = name32;
            for (auto& info : dev->GetXmlInfos(video)) {
                info.second.CustomName = name32;
                info.second.DefaultName = name32;
                info.second.UpdateFragment(&osd);
            }
        }
    }
    mgr.PostConfig();

    const std::string text = fixtures::ReadFileText(dir.file("camreplayer.xml"));
    std::cout << "largest report: " << text.size() << " bytes\n";
    EXPECT_GT(text.size(), 66u * 1000u * 1000u) << "the shape the limits are measured on";
    // Half as much again must still fit: a report of 66,000,000 bytes needs a limit above
    // 99,000,000. If the report format grows, this fails before real files hit the limit.
    EXPECT_LT(text.size() * 3 / 2, ox::MAX_XML_TEXT) << "the margin the limit leaves";
    TiXmlDocument doc;
    std::string error;
    ASSERT_TRUE(ox::LoadXmlFile(doc, "camreplayer.xml", &error)) << error;
    CDeviceMgr again;
    again.FromXml(doc, true);
    again.CloneAndPruneDevices();
    ASSERT_EQ(255u, again.Devices().size());
    const CDevice& last = *again.Devices().back();
    EXPECT_EQ(255u, last.GetInputs(false).size());
    // The last entries of the last device are checked because a text cut short or a limit reached
    // while reading would lose these first.
    EXPECT_EQ(name32, last.GetXmlInfos(false).rbegin()->second.CustomName);
    EXPECT_EQ(1u, last.GetXmlInfos(true).rbegin()->second.Fragments.count("OSD"));
}

TEST(StartupFile, ByteOrderMarkReadsAsTinyXmlLoadFileReadsIt)
{
    fixtures::TempDir dir;
    const std::string text = "<?xml version=\"1.0\" ?>\n<Quol Delta=\"0\"><Devices ID=\"4718592\">"
                             "<Device Number=\"3\" ipAddress=\"caf\xC3\xA9.ps#1.1.0\" /></Devices></Quol>\n";
    fixtures::WriteFileText(dir.file("bom.xml"), "\xEF\xBB\xBF" + text);
    TiXmlDocument ours, theirs;
    std::string error;
    ASSERT_TRUE(ox::LoadXmlFile(ours, dir.file("bom.xml").c_str(), &error)) << error;
    // TinyXML's own loader serves as the reference for a file that starts with a UTF-8 byte order
    // mark.
    ASSERT_TRUE(theirs.LoadFile(dir.file("bom.xml").c_str()));
    EXPECT_EQ(ox::PrintWithoutDeclaration(theirs), ox::PrintWithoutDeclaration(ours));
    // Equal prints would also result if both readers spoiled the name in the same way, so the
    // two-byte character is looked for by itself.
    EXPECT_NE(std::string::npos, ox::PrintWithoutDeclaration(ours).find("caf\xC3\xA9.ps#1.1.0"));
}

}  // namespace
