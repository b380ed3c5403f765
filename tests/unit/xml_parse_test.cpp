/*
 * Exercises the guards that refuse XML by nesting depth, node count or byte length, and the
 * parsing behind them. Texts are built in memory and given to ParseXml, or written to a temporary
 * directory and read by LoadXmlFile, which must apply the same limits. A refusal is checked by its
 * error text and, in several tests, by the document being left without children. The last test
 * follows attribute bytes through loading, printing and parsing again.
 */
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "tempdir.h"
#include "xmlparse.h"

namespace {

// Wraps inner in depth elements, so an element placed in inner sits at level depth + 1: Nested(99,
// "<x/>") reaches 100, which is allowed, and Nested(100, "<x/>") reaches 101, which is not.
std::string Nested(int depth, const std::string& inner)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<e>";
    s += inner;
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

// Closing tags with nothing open.
std::string Strays(size_t k)
{
    std::string s;
    for (size_t i = 0; i < k; ++i)
        s += "</a>";
    return s;
}

struct DepthCase {
    const char* name;
    std::string text;
    bool refused;
};

TEST(XmlDepth, MarkupInsideTheHundredthElementIsRefused)
{
    // The stray-tag rows catch a counter that goes below zero: 5 strays would take it to -5, and
    // the 105 nested elements would then end at an apparent depth of 100 and pass. The row with
    // 200000 strays and 200100 elements comes to the same 100. In the quoted > row, y is the 101st
    // level, and the closing tags inside the attribute value must not lower the count.
    const DepthCase cases[] = {
        {"99 deep with a child", Nested(99, "<x/>"), false},
        {"100 deep with text", Nested(100, "text"), false},
        {"100 deep, empty", Nested(100, ""), false},
        {"100 deep with an empty child", Nested(100, "<x/>"), true},
        {"100 deep with a comment", Nested(100, "<!-- c -->"), true},
        {"100 deep with a closed child", Nested(100, "<x></x>"), true},
        {"siblings do not add depth", Nested(98, "<a/><b></b><c>t</c>"), false},
        {"tags in a comment do not count", Nested(98, "<!-- " + Nested(10, "") + " -->"), false},
        {"closing tags in a comment do not count",
         "<r><!-- </r></r></r> -->" + Nested(99, "<x/>") + "</r>", true},
        {"tags in CDATA do not count", Nested(99, "<![CDATA[<a><b><c>]]>"), false},
        {"quoted > in an attribute", Nested(99, "<x a=\"></x></e></e>\"><y/></x>"), true},
        {"unterminated nesting", std::string(5000, '<') + Nested(150, ""), true},
        {"declaration with a quoted >", "<?xml version=\"1.0>\"?>" + Nested(99, "<x/>"), false},
        {"5 stray closing tags, then 105 nested", Strays(5) + Nested(104, "<x/>"), true},
        {"200000 stray closing tags, then 200100 nested", Strays(200000) + Nested(200099, "<x/>"), true},
    };
    for (const DepthCase& c : cases) {
        EXPECT_EQ(ox::ExceedsXmlDepth(c.text.c_str(), c.text.size()), c.refused) << c.name;
        TiXmlDocument doc;
        std::string error;
        bool ok = ox::ParseXml(doc, c.text, &error);
        if (c.refused) {
            EXPECT_FALSE(ok) << c.name;
            // The message is spelled out here, so a change to its wording fails this test; the
            // later tests compare with the constant.
            EXPECT_EQ(error, "Elements nested too deeply (exceeds the configured maximum parse depth).") << c.name;
            EXPECT_EQ(doc.FirstChild(), nullptr) << c.name;
        }
    }
}

TEST(XmlDepth, TenMillionNestedElementsAreRefusedWithoutRecursion)
{
    // The text is 30 million bytes of opening tags, three bytes each. A check or parser that
    // recursed once per element would risk exhausting the stack before it could report anything.
    const size_t n = 10 * 1000 * 1000;
    std::string text;
    text.reserve(n * 3 + 16);
    for (size_t i = 0; i < n; ++i)
        text += "<a>";
    TiXmlDocument doc;
    std::string error;
    EXPECT_FALSE(ox::ParseXml(doc, text, &error));
    EXPECT_EQ(error, ox::XML_DEPTH_ERROR);
}

TEST(XmlParse, TextPastANulByteIsNotSeen)
{
    // 17 is the length of the whole element. The next string needs its explicit length as well,
    // because construction from a plain C string would stop at the NUL. If the tail were read, its
    // 200 levels would be refused.
    std::string text("<Quol Delta=\"1\"/>", 17);
    text += std::string("\0<<<", 4) + Nested(200, "");
    TiXmlDocument doc;
    EXPECT_TRUE(ox::ParseXml(doc, text));
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->Value(), "Quol");
}

TEST(XmlParse, MalformedTextFailsAndLeavesAnEmptyDocument)
{
    TiXmlDocument doc;
    std::string error;
    EXPECT_FALSE(ox::ParseXml(doc, "<Quol><Devices></Quol>", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(doc.FirstChild(), nullptr);
    // The same document object must be usable again after a failed parse.
    EXPECT_TRUE(ox::ParseXml(doc, "<a/>"));
    EXPECT_NE(doc.FirstChild(), nullptr);
}

TEST(XmlParse, LoadFileAppliesTheSameLimit)
{
    fixtures::TempDir dir;
    // With 101 levels the innermost element lies inside the hundredth, one more than is allowed.
    fixtures::WriteFileText(dir.file("deep.xml"), Nested(101, ""));
    fixtures::WriteFileText(dir.file("ok.xml"), "<?xml ?>\r\n<Quol Delta=\"0\">\r\n<Devices ID=\"4718592\"/></Quol>");
    TiXmlDocument doc;
    std::string error;
    EXPECT_FALSE(ox::LoadXmlFile(doc, dir.file("deep.xml").c_str(), &error));
    EXPECT_EQ(error, ox::XML_DEPTH_ERROR);
    EXPECT_FALSE(ox::LoadXmlFile(doc, dir.file("missing.xml").c_str()));
    ASSERT_TRUE(ox::LoadXmlFile(doc, dir.file("ok.xml").c_str(), &error)) << error;
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->FirstChildElement()->Value(), "Devices");
}

}  // namespace

namespace {

TEST(XmlParse, DocumentsOfTooManyNodesAreRefusedBeforeParsing)
{
    // Well under the byte limit, but millions of tiny elements.
    std::string text = "<Quol>";
    for (size_t i = 0; i < ox::MAX_XML_NODES / 2; ++i)
        text += "<a/>";
    text += "</Quol>";
    // Both limits report XML_SIZE_ERROR, so this makes sure that the refusal below comes from the
    // node count and not from the length.
    ASSERT_LT(text.size(), ox::MAX_XML_TEXT);
    TiXmlDocument doc;
    std::string error;
    EXPECT_FALSE(ox::ParseXml(doc, text, &error));
    EXPECT_EQ(error, ox::XML_SIZE_ERROR);
    // A large real shape passes: 255 devices of 255 video inputs with attributes.
    std::string big = "<Quol Delta=\"1\"><Devices ID=\"4718592\">";
    // That makes 255 * 255 = 65025 inputs, each with one child, or 130562 elements with the
    // devices, their Video elements and the two outer ones.
    for (int d = 1; d <= 255; ++d) {
        big += "<Device Number=\"" + std::to_string(d) + "\"><Video>";
        for (int i = 0; i < 255; ++i)
            big += "<Input Number=\"" + std::to_string(i) + "\" Name=\"n\"><Private DefaultName=\"x\" /></Input>";
        big += "</Video></Device>";
    }
    big += "</Devices></Quol>";
    EXPECT_TRUE(ox::ParseXml(doc, big, &error)) << error;
}

TEST(XmlParse, OverlongTextsAreRefusedBeforeParsing)
{
    std::string text = "<Quol>";
    // Each round adds 32 bytes, so the text ends just past the limit.
    while (text.size() <= ox::MAX_XML_TEXT)
        text += "<a/><a/><a/><a/><a/><a/><a/><a/>";
    text += "</Quol>";
    TiXmlDocument doc;
    std::string error;
    EXPECT_FALSE(ox::ParseXml(doc, text, &error));
    EXPECT_EQ(error, ox::XML_SIZE_ERROR);
    fixtures::TempDir dir;
    fixtures::WriteFileText(dir.file("big.xml"), text);
    EXPECT_FALSE(ox::LoadXmlFile(doc, dir.file("big.xml").c_str(), &error));
    EXPECT_EQ(error, ox::XML_SIZE_ERROR);
}

}  // namespace

namespace {

TEST(XmlParse, StartupFileBytesSurviveWhateverTheirEncoding)
{
    fixtures::TempDir dir;
    // These bytes are not valid UTF-8, so a step that checked or converted the encoding would
    // change or reject them.
    const std::string latin1 = "caf\xe9 \xff";
    const std::string utf8 = "caf\xc3\xa9";
    fixtures::WriteFileText(dir.file("s.xml"), "<?xml ?><Quol A=\"" + latin1 + "\" B=\"" + utf8 + "\"/>");
    TiXmlDocument doc;
    std::string error;
    ASSERT_TRUE(ox::LoadXmlFile(doc, dir.file("s.xml").c_str(), &error)) << error;
    EXPECT_EQ(*doc.RootElement()->Attribute(std::string("A")), latin1);
    EXPECT_EQ(*doc.RootElement()->Attribute(std::string("B")), utf8);
    // The queued text parses again as a host document with the same bytes.
    std::string text = ox::PrintWithoutDeclaration(doc);
    EXPECT_EQ(text.find("<?xml"), std::string::npos);
    TiXmlDocument again;
    ASSERT_TRUE(ox::ParseXml(again, text, &error)) << error;
    EXPECT_EQ(*again.RootElement()->Attribute(std::string("A")), latin1);
    EXPECT_EQ(*again.RootElement()->Attribute(std::string("B")), utf8);
}

}  // namespace
