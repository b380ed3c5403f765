/*
 * Checks how a recording address such as "cam.ps#3.2.1" is split into a path and input counts, and
 * how devices store, copy and clone their per-input settings. The address tests build a CCfgPath
 * and read back its parts, and one of them feeds a parsed count into BoundedInputCount. The
 * settings tests parse small XML texts, hand elements to UpdateFragment and compare the stored
 * copies as text. The device tests then repeat the copy checks one level up, on devices filled by
 * a shared helper. The XML document owns the parsed elements, while a settings record owns the
 * copies it makes of them.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "device.h"
#include "options.h"

namespace {

using ox::CCfgPath;
using ox::CDevice;

// The value -1 takes when widened to size_t, so a parsed -2 shows up as kMax - 1.
const size_t kMax = std::numeric_limits<size_t>::max();

// An address text with the path and the three counts expected from it, in the order they stand
// after the '#'.
struct AddressCase {
    const char* value;
    const char* path;
    size_t devs, vids, auds;
};

class AddressValueTest : public ::testing::TestWithParam<AddressCase> {};

// The counts are taken together or not at all: "cam.ps#3.2.1" gives 3, 2 and 1, while "cam.ps#3.2"
// falls back to 1, 1, 1 and does not keep the 3. The user path must stay the full input text,
// including the '#' part.
TEST_P(AddressValueTest, ParsesPathAndCounts)
{
    const AddressCase& c = GetParam();
    const CCfgPath cfg{std::string(c.value)};
    EXPECT_EQ(cfg.GetUserPsPath(), c.value);
    EXPECT_EQ(cfg.GetPsPath(), c.path);
    EXPECT_EQ(cfg.GetNumDevs(), c.devs);
    EXPECT_EQ(cfg.GetNumVids(), c.vids);
    EXPECT_EQ(cfg.GetNumAuds(), c.auds);
}

// The path ends at the first '#', and numbers are read from there. "a#b#1.2.3" therefore gives
// path "a" and the fallback counts, because "b" is no number, and "a#1.2.3#4.5.6" stops after
// 1.2.3. Zeros written out are kept and do not trigger the fallback.
INSTANTIATE_TEST_SUITE_P(
    Values, AddressValueTest,
    ::testing::Values(AddressCase{"cam.ps", "cam.ps", 1, 1, 1},
                      AddressCase{"cam.ps#3.2.1", "cam.ps", 3, 2, 1},
                      AddressCase{"cam.ps#3.2", "cam.ps", 1, 1, 1},        // only two numbers read
                      AddressCase{"cam.ps#", "cam.ps", 1, 1, 1},
                      AddressCase{"cam.ps#x.y.z", "cam.ps", 1, 1, 1},
                      AddressCase{"#2.1.1", "", 2, 1, 1},
                      AddressCase{"cam.ps#0.0.0", "cam.ps", 0, 0, 0},
                      AddressCase{"cam.ps#2.1.1 and more", "cam.ps", 2, 1, 1},
                      AddressCase{"cam.ps# 2. +1.-0", "cam.ps", 2, 1, 0},   // sscanf rules
                      AddressCase{"a#b#1.2.3", "a", 1, 1, 1},
                      AddressCase{"a#1.2.3#4.5.6", "a", 1, 2, 3},
                      AddressCase{"cam.ps#-1.1.1", "cam.ps", kMax, 1, 1},  // widened with its sign
                      AddressCase{"cam.ps#1.-2.1", "cam.ps", 1, kMax - 1, 1},
                      AddressCase{"cam.ps#1.2147483647.1", "cam.ps", 1, 2147483647u, 1},
                      AddressCase{"", "", 1, 1, 1}));

// A default-constructed address differs from one built from an empty string: both have empty
// paths, but here the counts are 0, where the "" case above gives 1, 1, 1.
TEST(AddressValue, DefaultIsEmptyWithZeroCounts)
{
    const CCfgPath cfg;
    EXPECT_EQ(cfg.GetUserPsPath(), "");
    EXPECT_EQ(cfg.GetPsPath(), "");
    EXPECT_EQ(cfg.GetNumDevs() + cfg.GetNumVids() + cfg.GetNumAuds(), 0u);
}

// Equality and order depend on the text as typed, so "cam.ps" and "cam.ps#1.1.1" are different
// addresses although both parse to the same path and to counts of 1.
TEST(AddressValue, ComparesTheWholeValueText)
{
    const CCfgPath bare("cam.ps"), full("cam.ps#1.1.1"), again("cam.ps#1.1.1"), upper("CAM.ps");
    EXPECT_NE(bare, full) << "same recording and counts, different text";
    EXPECT_EQ(full, again);
    EXPECT_FALSE(full != again);
    EXPECT_NE(bare, upper);
    EXPECT_TRUE(bare < full);
    EXPECT_FALSE(full < bare);
    // 'C' has a lower byte value than 'c', so "CAM.ps" sorts first and case is significant.
    EXPECT_TRUE(upper < bare) << "byte order";
    CCfgPath copy;
    copy = full;
    EXPECT_EQ(copy.GetPsPath(), "cam.ps");
    EXPECT_EQ(copy.GetNumVids(), 1u);
}

// Values up to the largest int64_t are capped at 255. One above that is the first value treated as
// a widened negative number and gives 0, not 255.
TEST(BoundedInputCount, ClampsLargeCountsAndTreatsNegativeOnesAsNone)
{
    const struct {
        size_t in, out;
    } cases[] = {{0, 0},
                 {1, 1},
                 {255, 255},
                 {256, 255},
                 {2147483647u, 255},
                 {static_cast<size_t>(std::numeric_limits<int64_t>::max()), 255},
                 {static_cast<size_t>(std::numeric_limits<int64_t>::max()) + 1, 0},
                 {kMax - 1, 0},
                 {kMax, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ox::BoundedInputCount(c.in), c.out) << c.in;
    // The -1 is widened to kMax by the parser and must come out as no inputs, not as 255.
    EXPECT_EQ(ox::BoundedInputCount(CCfgPath("x#1.-1.1").GetNumVids()), 0u);
}

// The returned element belongs to doc, so doc must outlive its use. EXPECT is used because ASSERT
// macros need a function returning void; after a parse error the test carries on, and the root may
// be null.
TiXmlElement* Element(TiXmlDocument& doc, const char* text)
{
    doc.Parse(text);
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
    return doc.RootElement();
}

// Prints a node without indentation or line breaks, with attribute values in double quotes, so
// Text='one' in the source compares as Text="one". A null node gives an empty string.
std::string Compact(const TiXmlNode* node)
{
    std::string text;
    if (node)
        text << *node;
    return text;
}

TEST(InputSettings, NewRecordHasTheDefaults)
{
    const CDevice::SXmlInfo info;
    EXPECT_EQ(info.DefaultName, "");
    EXPECT_EQ(info.CustomName, "");
    EXPECT_TRUE(info.Enabled);
    // -1 differs from both 0 and 1, the values the assignment test stores in these two fields.
    EXPECT_EQ(info.IsMotion, -1);
    EXPECT_EQ(info.IsConnected, -1);
    EXPECT_TRUE(info.Fragments.empty());
}

// Fragments are keyed by element name, so one record holds at most one OSD. A null element is
// refused and leaves the record unchanged.
TEST(InputSettings, UpdateFragmentStoresAnOwnCopyAndReplacesBySameName)
{
    TiXmlDocument doc;
    TiXmlElement* root = Element(doc, "<R><OSD Text='one'><Line/></OSD><OSD Text='two'/><Schedule/></R>");
    CDevice::SXmlInfo info;
    EXPECT_FALSE(info.UpdateFragment(nullptr));
    EXPECT_TRUE(info.Fragments.empty());

    TiXmlElement* first = root->FirstChildElement("OSD");
    EXPECT_TRUE(info.UpdateFragment(first));
    ASSERT_EQ(info.Fragments.size(), 1u);
    EXPECT_NE(info.Fragments["OSD"], first) << "a copy, not the document's element";
    // Changing the source after it was stored shows that the copy is independent: it must still
    // read "one" and keep its Line child.
    first->SetAttribute("Text", "changed");
    EXPECT_EQ(Compact(info.Fragments["OSD"]), "<OSD Text=\"one\"><Line /></OSD>");

    EXPECT_TRUE(info.UpdateFragment(first->NextSiblingElement("OSD")));  // the old copy is deleted (ASan)
    EXPECT_TRUE(info.UpdateFragment(root->FirstChildElement("Schedule")));
    // Three successful calls leave two entries, as the second OSD took the place of the first.
    EXPECT_EQ(info.Fragments.size(), 2u);
    EXPECT_EQ(Compact(info.Fragments["OSD"]), "<OSD Text=\"two\" />");

    // Storing the stored element again must not read it after it is gone.
    EXPECT_TRUE(info.UpdateFragment(info.Fragments["OSD"]));
    EXPECT_EQ(Compact(info.Fragments["OSD"]), "<OSD Text=\"two\" />");
}

TEST(InputSettings, AssignmentReplacesFragmentsAndKeepsTheCustomName)
{
    TiXmlDocument doc;
    // The first three children fill dst; the trailing OSD and Schedule, marked 'src', go to src.
    // LastChild picks those later elements over the earlier ones of the same name.
    TiXmlElement* root = Element(doc, "<R><OSD a='1'/><DigPTZ b='2'/><Schedule c='3'/><OSD a='src'/>"
                                      "<Schedule c='src'/></R>");
    CDevice::SXmlInfo dst;
    dst.CustomName = "Lobby";
    dst.DefaultName = "old";
    TiXmlElement* e = root->FirstChildElement();
    for (int i = 0; i < 3; ++i, e = e->NextSiblingElement())
        dst.UpdateFragment(e);
    ASSERT_EQ(dst.Fragments.size(), 3u);

    CDevice::SXmlInfo src;
    src.DefaultName = "Front";
    src.CustomName = "not copied";
    src.Enabled = false;
    src.IsMotion = 1;
    src.IsConnected = 0;
    src.UpdateFragment(root->LastChild("OSD")->ToElement());
    src.UpdateFragment(root->LastChild("Schedule")->ToElement());

    dst = src;
    EXPECT_EQ(dst.CustomName, "Lobby");
    EXPECT_EQ(dst.DefaultName, "Front");
    EXPECT_FALSE(dst.Enabled);
    EXPECT_EQ(dst.IsMotion, 1);
    EXPECT_EQ(dst.IsConnected, 0);
    // Three fragments become two: DigPTZ is missing from src and must vanish, so assignment
    // replaces the set and does not merge it.
    ASSERT_EQ(dst.Fragments.size(), 2u);
    EXPECT_EQ(Compact(dst.Fragments["OSD"]), "<OSD a=\"src\" />");
    EXPECT_EQ(Compact(dst.Fragments["Schedule"]), "<Schedule c=\"src\" />");
    EXPECT_NE(dst.Fragments["OSD"], src.Fragments["OSD"]) << "each record owns its own copies";

    // Assigning a record to itself (the first input cloned into itself) keeps it whole.
    const CDevice::SXmlInfo& same = dst;
    dst = same;
    EXPECT_EQ(Compact(dst.Fragments["OSD"]), "<OSD a=\"src\" />");
    EXPECT_EQ(dst.DefaultName, "Front");
}

// Gives a device non-default values so that a skipped field shows up in a copy. Indexing creates
// the entries, and the second list uses key 3 with no 0 to 2 before it, so keys must survive
// copying as they are. The caller keeps ownership of fragment.
void FillDevice(CDevice& dev, TiXmlElement* fragment)
{
    dev.SetIsEnabled(false);
    CDevice::SXmlInfo& v0 = dev.GetXmlInfos(true)[0];
    v0.DefaultName = "Front";
    v0.CustomName = "Lobby front";
    v0.Enabled = false;
    v0.UpdateFragment(fragment);
    dev.GetXmlInfos(false)[3].DefaultName = "Mic";
    dev.GetInputs(true)[0].Width = 704;
    dev.GetInputs(true)[0].Name = "Front";
    dev.GetInputs(false)[3].Samplerate = 8000;
}

// The counts in the address create no entries: "#2.1.0" still leaves the input and settings maps
// empty.
TEST(Device, NewDeviceIsEnabledAndEmpty)
{
    const CDevice dev(7, CCfgPath("cam.ps#2.1.0"));
    EXPECT_EQ(dev.GetDeviceNumber(), 7);
    EXPECT_TRUE(dev.GetIsEnabled());
    EXPECT_EQ(dev.GetCfgPath().GetUserPsPath(), "cam.ps#2.1.0");
    EXPECT_TRUE(dev.GetInputs(true).empty() && dev.GetInputs(false).empty());
    EXPECT_TRUE(dev.GetXmlInfos(true).empty() && dev.GetXmlInfos(false).empty());
}

// Assignment also takes the source's device number, so copy changes from 9 to 3, while the cloning
// constructor keeps the number passed to it, 12.
TEST(Device, CopyAndCloneTakeEverythingButCustomNamesAndDeepCopyFragments)
{
    TiXmlDocument doc;
    TiXmlElement* osd = Element(doc, "<OSD Text='x'/>");
    CDevice src(3, CCfgPath("cam.ps#2.1.1"));
    FillDevice(src, osd);

    CDevice copy(9, CCfgPath("other.ps"));
    // Key 5 does not exist in src, so the later size check of 1 fails if assignment leaves old
    // entries behind.
    copy.GetXmlInfos(true)[5].DefaultName = "dropped";
    copy = src;
    CDevice clone(12, &src);

    struct {
        const CDevice* dev;
        int number;
    } results[] = {{&copy, 3}, {&clone, 12}};
    for (const auto& r : results) {
        SCOPED_TRACE(r.number);
        // Reading through a const reference rules out operator[], which would insert a missing key
        // and hide a lost entry; at() and count() do not.
        const CDevice& d = *r.dev;
        EXPECT_EQ(d.GetDeviceNumber(), r.number);
        EXPECT_FALSE(d.GetIsEnabled());
        EXPECT_EQ(d.GetCfgPath(), src.GetCfgPath());
        EXPECT_EQ(d.GetCfgPath().GetNumAuds(), 1u);
        ASSERT_EQ(d.GetXmlInfos(true).size(), 1u);
        const CDevice::SXmlInfo& v0 = d.GetXmlInfos(true).at(0);
        EXPECT_EQ(v0.DefaultName, "Front");
        // Neither target had a record 0 before, so there is no earlier name to keep and the field
        // stays at its empty default.
        EXPECT_EQ(v0.CustomName, "") << "display names are not copied";
        EXPECT_FALSE(v0.Enabled);
        ASSERT_EQ(v0.Fragments.count("OSD"), 1u);
        // Replacing a fragment deletes the stored element, so a pointer shared by two devices
        // would dangle in one of them.
        EXPECT_NE(v0.Fragments.at("OSD"), src.GetXmlInfos(true)[0].Fragments["OSD"]);
        EXPECT_EQ(Compact(v0.Fragments.at("OSD")), "<OSD Text=\"x\" />");
        ASSERT_EQ(d.GetXmlInfos(false).count(3), 1u);
        EXPECT_EQ(d.GetXmlInfos(false).at(3).DefaultName, "Mic");
        EXPECT_EQ(d.GetInputs(true).at(0).Width, 704);
        EXPECT_EQ(d.GetInputs(true).at(0).Name, "Front");
        EXPECT_EQ(d.GetInputs(false).at(3).Samplerate, 8000);
    }
    EXPECT_EQ(src.GetXmlInfos(true)[0].CustomName, "Lobby front");

    const CDevice& sameDevice = copy;
    // Self-assignment must not clear the maps before reading them, or the record and its fragment
    // would be lost.
    copy = sameDevice;
    EXPECT_EQ(copy.GetXmlInfos(true).size(), 1u);
    EXPECT_EQ(Compact(copy.GetXmlInfos(true)[0].Fragments["OSD"]), "<OSD Text=\"x\" />");
}

}  // namespace
