/*
 * Pins down the behaviour of the CXMLUtils helpers that search, extend, copy, compare and wipe
 * TinyXML elements. Most tests parse a small literal document, call a helper on its root, and
 * compare either the ids of the elements found or the whole subtree printed on one line. The
 * elements belong to the TiXmlDocument local to each test, so it has to outlive the pointers taken
 * from it. Path lookup and attribute comparison run from parameter tables; the other helpers have
 * tests of their own.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "xmlutils.h"

namespace {

// A parse error is recorded without stopping the test, and the returned root is owned by doc.
TiXmlElement* ParseRoot(TiXmlDocument& doc, const char* text)
{
    doc.Parse(text);
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
    return doc.RootElement();
}

// Joins the id attributes with commas in vector order, so one string checks both content and
// order. An element without an id shows as "?" instead of vanishing from the result.
std::string Ids(const CONSTELEMENTVECTOR& elements)
{
    std::string ids;
    for (const TiXmlElement* e : elements) {
        const char* id = e->Attribute("id");
        ids += (ids.empty() ? "" : ",") + std::string(id ? id : "?");
    }
    return ids;
}

// TinyXML's stream operator prints without line breaks or indentation, so a whole subtree can be
// compared with one literal.
std::string Compact(const TiXmlNode& node)
{
    std::string text;
    text << node;
    return text;
}

// The shape sets traps for the path search: Audio stands between the two Video elements, a comment
// and text lie between inputs, one Input is nested in another, and AudioChannel contains the name
// Channel.
const char* const kDevice =
    "<Device>"
    "<Video id='v1'><Input id='a'/><!-- note -->text<Input id='b'><Input id='nested'/></Input></Video>"
    "<Audio id='au'><Input id='m'/></Audio>"
    "<Video id='v2'><Input id='c'/><Other id='x'/></Video>"
    "<Codec><Encoder><Channel id='ch0'/><AudioChannel id='ac0'/><Channel id='ch1'/></Encoder>"
    "<Encoder><Channel id='ch2'/></Encoder></Codec>"
    "</Device>";

// An empty ids string means that the path must find nothing.
struct PathCase {
    const char* path;
    const char* ids;
};

class ProcessXPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ProcessXPathTest, FindsTheElementsAtThePathInLevelOrder)
{
    TiXmlDocument doc;
    const TiXmlElement* device = ParseRoot(doc, kDevice);
    CONSTELEMENTVECTOR found;
    CXMLUtils::ProcessXPath(device, GetParam().path, found);
    EXPECT_EQ(Ids(found), GetParam().ids) << "path '" << GetParam().path << "'";
}

// Video/Input goes first to v1 and v2, then to their direct children: a and b from v1, c from v2.
// The nested input is a child of b, so it takes a third segment to reach it. Codec/Encoder/Channel
// likewise gathers ch0 and ch1 from the first Encoder before ch2 from the second.
INSTANTIATE_TEST_SUITE_P(Paths, ProcessXPathTest,
                         ::testing::Values(PathCase{"Video/Input", "a,b,c"},  // two parents, in order
                                           PathCase{"Video", "v1,v2"},
                                           PathCase{"Video/", "v1,v2"},       // a trailing slash adds nothing
                                           PathCase{"/Video/Input", ""},      // leading slash: empty segment
                                           PathCase{"Video//Input", ""},      // doubled slash: empty segment
                                           PathCase{"", ""},                  // no segments: not the start
                                           PathCase{"Device", ""},            // the start's own name is no step
                                           PathCase{"video/Input", ""},       // case-sensitive
                                           PathCase{"Video/Input/Input", "nested"},
                                           PathCase{"Codec/Encoder/Channel", "ch0,ch1,ch2"},
                                           PathCase{"Codec/Encoder/AudioChannel", "ac0"},
                                           PathCase{"Codec/Missing/Channel", ""}));

TEST(ProcessXPath, AppendsToTheVectorAndIgnoresNullArguments)
{
    TiXmlDocument doc;
    TiXmlElement* device = ParseRoot(doc, kDevice);
    // The vector is not cleared between calls: the first leaves m, the unmatched path and the two
    // null calls add nothing, and the last appends a, b and c after it.
    CONSTELEMENTVECTOR found;
    CXMLUtils::ProcessXPath(device, "Audio/Input", found);
    CXMLUtils::ProcessXPath(device, "Codec/Encoder/Nothing", found);
    CXMLUtils::ProcessXPath(static_cast<const TiXmlElement*>(nullptr), "Video", found);
    CXMLUtils::ProcessXPath(static_cast<const TiXmlElement*>(device), nullptr, found);
    CXMLUtils::ProcessXPath(device, "Video/Input", found);
    EXPECT_EQ(Ids(found), "m,a,b,c");

    // The modifiable variant returns elements of the same document.
    ELEMENTVECTOR writable;
    CXMLUtils::ProcessXPath(device, "Video/Input", writable);
    ASSERT_EQ(writable.size(), 3u);
    // Index 2 is input c in the second Video. Reading the change back through device shows that
    // the vector points into the document and holds no copies.
    writable[2]->SetAttribute("id", "changed");
    EXPECT_STREQ(device->FirstChildElement("Video")->NextSiblingElement("Video")->FirstChildElement("Input")
                     ->Attribute("id"),
                 "changed");
}

TEST(GetTiXmlElement, ByNameReusesTheFirstChildOrAppendsOne)
{
    TiXmlDocument doc;
    TiXmlElement* root = ParseRoot(doc, "<R><A n='1'/><B/><A n='2'/></R>");
    // Two children are named A; the first in document order is the one returned.
    EXPECT_EQ(CXMLUtils::getTiXmlElement(root, "A"), root->FirstChildElement("A"));
    TiXmlElement* created = CXMLUtils::getTiXmlElement(root, "C");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(root->LastChild(), created);
    EXPECT_EQ(created->FirstAttribute(), nullptr);
    EXPECT_EQ(CXMLUtils::getTiXmlElement(nullptr, "A"), nullptr);
    EXPECT_EQ(CXMLUtils::getTiXmlElement(root, nullptr), nullptr);
    // Only C has been added, so neither the reuse of A nor the calls with null arguments changed
    // the tree.
    EXPECT_EQ(Compact(*root), "<R><A n=\"1\" /><B /><A n=\"2\" /><C /></R>");
}

TEST(GetTiXmlElement, ByIntegerAttributeMatchesOnlyNumericValues)
{
    TiXmlDocument doc;
    TiXmlElement* root =
        ParseRoot(doc, "<R><Device Number='three'/><Device/><Device Number=' 3'/><Device Number='3x'/></R>");
    // This is the third Device, with the value ' 3'. The first does not read as a number and the
    // second has no attribute, so both are passed over.
    TiXmlElement* three = root->FirstChildElement("Device")->NextSiblingElement()->NextSiblingElement();
    EXPECT_EQ(CXMLUtils::getTiXmlElement(root, "Device", "Number", 3), three) << "leading space, sscanf rules";

    // No Device has number 4, so one is appended with the attribute already set; the repeated call
    // below must find it and not append another.
    TiXmlElement* four = CXMLUtils::getTiXmlElement(root, "Device", "Number", 4);
    EXPECT_EQ(root->LastChild(), four);
    EXPECT_STREQ(four->Attribute("Number"), "4");
    EXPECT_EQ(CXMLUtils::getTiXmlElement(root, "Device", "Number", 4), four);
    // "three" is never taken for any number.
    TiXmlElement* zero = CXMLUtils::getTiXmlElement(root, "Device", "Number", 0);
    // A new element for 0 shows that neither the unreadable 'three' nor the missing attribute was
    // taken as zero.
    EXPECT_EQ(root->LastChild(), zero);
    EXPECT_EQ(CXMLUtils::getTiXmlElement(root, "Device", nullptr, 3), nullptr);
}

TEST(GetTiXmlElement, ByTextAttributeComparesExactly)
{
    TiXmlDocument doc;
    TiXmlElement* root = ParseRoot(doc, "<R><Private DefaultName='Front '/><Private DefaultName='Back'/></R>");
    TiXmlElement* back = root->FirstChildElement()->NextSiblingElement();
    EXPECT_EQ(CXMLUtils::findTiXmlElement(root, "Private", "DefaultName", "Back"), back);
    // The stored value ends in a space, so it does not equal "Front". The find variant then
    // returns null and adds nothing, while the get variant below appends an element.
    EXPECT_EQ(CXMLUtils::findTiXmlElement(root, "Private", "DefaultName", "Front"), nullptr);
    EXPECT_EQ(CXMLUtils::findTiXmlElement(root, "Private", "DefaultName", nullptr), nullptr);

    EXPECT_EQ(CXMLUtils::getTiXmlElement(root, "Private", "DefaultName", "Back"), back);
    TiXmlElement* front = CXMLUtils::getTiXmlElement(root, "Private", "DefaultName", "Front");
    EXPECT_EQ(root->LastChild(), front);
    // Empty text is a value like any other: it gets an element of its own with an empty attribute.
    TiXmlElement* empty = CXMLUtils::getTiXmlElement(root, "Private", "DefaultName", "");
    EXPECT_NE(empty, front);
    EXPECT_EQ(Compact(*root), "<R><Private DefaultName=\"Front \" /><Private DefaultName=\"Back\" />"
                              "<Private DefaultName=\"Front\" /><Private DefaultName=\"\" /></R>");
}

TEST(DuplicateElement, CopiesAttributesInPlaceAndChildElementsOnly)
{
    TiXmlDocument doc;
    TiXmlElement* root = ParseRoot(doc, "<R><Dst a='old' z='keep'><Old/></Dst>"
                                        "<Src b='2' a='new'>text<X><Y/></X><!--c--><Z/></Src></R>");
    TiXmlElement* dst = root->FirstChildElement("Dst");
    TiXmlElement* src = root->FirstChildElement("Src");
    CXMLUtils::DuplicateElement(dst, src);
    // Attribute a is overwritten where it stands, z stays, and b is added at the end. The existing
    // child Old is kept, X arrives with its own child Y, and the text and comment of the source
    // are left out.
    EXPECT_EQ(Compact(*dst), "<Dst a=\"new\" z=\"keep\" b=\"2\"><Old /><X><Y /></X><Z /></Dst>");
    CXMLUtils::DuplicateElement(nullptr, src);
    CXMLUtils::DuplicateElement(dst, nullptr);

    // Into itself: each child is copied once.
    CXMLUtils::DuplicateElement(src, src);
    EXPECT_EQ(Compact(*src), "<Src b=\"2\" a=\"new\">text<X><Y /></X><!--c--><Z /><X><Y /></X><Z /></Src>");
}

// An expected value of -99 is the preset of the test, meaning that the helper must leave the
// output alone.
struct ModifiedCase {
    const char* oldElem;  // null: no element
    const char* newElem;
    int expectedValue;
    bool expectedResult;
};

class IsAttributeModifiedTest : public ::testing::TestWithParam<ModifiedCase> {};

TEST_P(IsAttributeModifiedTest, FollowsTheTable)
{
    const ModifiedCase& c = GetParam();
    TiXmlDocument oldDoc, newDoc;
    TiXmlElement* oldElem = c.oldElem ? ParseRoot(oldDoc, c.oldElem) : nullptr;
    TiXmlElement* newElem = c.newElem ? ParseRoot(newDoc, c.newElem) : nullptr;
    int value = -99;
    EXPECT_EQ(CXMLUtils::IsAttributeModified(value, "V", oldElem, newElem), c.expectedResult);
    EXPECT_EQ(value, c.expectedValue);
}

// A readable new value is stored, and the result is true if the old one differs or cannot be read:
// 5 to 6 gives 6 and true, 5 to 5 gives 5 and false. Without a readable new value the old one is
// stored and the result is false, so a removed attribute does not count as modified.
INSTANTIATE_TEST_SUITE_P(Table, IsAttributeModifiedTest,
                         ::testing::Values(ModifiedCase{nullptr, nullptr, -99, false},
                                           ModifiedCase{"<E/>", "<E V='x'/>", -99, false},
                                           ModifiedCase{"<E V='4'/>", "<E/>", 4, false},
                                           ModifiedCase{"<E V='4'/>", nullptr, 4, false},
                                           ModifiedCase{nullptr, "<E V='5'/>", 5, true},
                                           ModifiedCase{"<E V='x'/>", "<E V='5'/>", 5, true},
                                           ModifiedCase{"<E V='5'/>", "<E V='6'/>", 6, true},
                                           ModifiedCase{"<E V='5'/>", "<E V='5'/>", 5, false}));

TEST(ZeroAttributeMemory, ClearsTheCharactersButKeepsTheAttribute)
{
    TiXmlDocument doc;
    TiXmlElement* elem = ParseRoot(doc, "<E Password='secret' Other='x'/>");
    const std::string* before = elem->Attribute(std::string("Password"));
    // The address is taken before the wipe, so that the check below can tell overwriting from
    // replacing the string's storage.
    const char* storage = before->data();
    CXMLUtils::ZeroAttributeMemory(elem, "Password");
    const std::string* after = elem->Attribute(std::string("Password"));
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(elem->Attribute("Password"), "");
    // The string keeps the six characters of its old length, now all NUL, which is why the
    // C-string view above reads as empty.
    EXPECT_EQ(after->size(), 6u);
    EXPECT_EQ(after->data(), storage) << "overwritten in place";
    EXPECT_EQ(*after, std::string(6, '\0'));
    EXPECT_STREQ(elem->Attribute("Other"), "x");
    CXMLUtils::ZeroAttributeMemory(elem, "Missing");
    CXMLUtils::ZeroAttributeMemory(nullptr, "Password");
    CXMLUtils::ZeroAttributeMemory(elem, nullptr);
}

}  // namespace
