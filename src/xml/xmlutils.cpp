/*
 * Walks slash-separated paths of element names down a TinyXML tree, and finds, creates, copies,
 * compares and blanks elements and attributes. A path query runs level by level: the matches of
 * one segment are the parents searched for the next. The get-or-create functions look first and
 * append a child only when none matches, so a repeated call returns the element made before. New
 * elements belong to the tree they are linked into.
 */
#include "xmlutils.h"

#include <algorithm>

#include <tinyxml.h>

namespace CXMLUtils {

namespace {

// Segments of a slash-separated path; a trailing slash adds nothing.
std::vector<std::string> SplitPath(const char* xpath)
{
    std::vector<std::string> segments;
    const std::string path(xpath);
    std::string::size_type pos = 0;
    // "a/b" and "a/b/" both give a, b. "/a" gives an empty segment first and "a//b" one in the
    // middle, and an empty path gives none.
    while (pos < path.size()) {
        const std::string::size_type slash = path.find('/', pos);
        if (slash == std::string::npos) {
            segments.push_back(path.substr(pos));
            break;
        }
        segments.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return segments;
}

// Shared by the const and non-const overloads. The path is relative: its first segment names
// children of startElement, not startElement itself.
template <class ELEM, class VECTOR>
void ProcessXPathT(ELEM* startElement, const char* xpath, VECTOR& elements)
{
    if (!startElement || !xpath)
        return;
    const std::vector<std::string> names = SplitPath(xpath);
    if (names.empty())
        return;
    // Step 0 holds the start element and step k the matches of segment k. All steps are added
    // before the walk, so the name pointer taken from a step stays valid while its level is
    // searched.
    std::vector<CPathSegmentT<VECTOR> > steps(1);
    steps[0].Elements.push_back(startElement);
    for (const std::string& name : names)
        steps.emplace_back(name);
    for (size_t k = 1; k < steps.size(); ++k) {
        const char* name = steps[k].Segment.c_str();
        if (steps[k].Segment.empty())
            break;  // an empty segment matches nothing, and nothing lies below nothing
        for (ELEM* parent : steps[k - 1].Elements) {
            for (ELEM* child = parent->FirstChildElement(name); child; child = child->NextSiblingElement(name))
                steps[k].Elements.push_back(child);
        }
        if (steps[k].Elements.empty())
            break;
    }
    // After an early break the last step was never filled, so nothing is added. Matches go behind
    // whatever elements already holds, in document order.
    const VECTOR& found = steps.back().Elements;
    elements.insert(elements.end(), found.begin(), found.end());
}

TiXmlElement* AppendNew(TiXmlElement* level, const char* node)
{
    // LinkEndChild takes ownership, so the parent deletes the element and callers must not.
    TiXmlElement* elem = new TiXmlElement(node);
    level->LinkEndChild(elem);
    return elem;
}

}  // namespace

void ProcessXPath(const TiXmlElement* startElement, const char* xpath, CONSTELEMENTVECTOR& elements)
{
    ProcessXPathT(startElement, xpath, elements);
}

void ProcessXPath(TiXmlElement* startElement, const char* xpath, ELEMENTVECTOR& elements)
{
    ProcessXPathT(startElement, xpath, elements);
}

TiXmlElement* getTiXmlElement(TiXmlElement* level, const char* node)
{
    if (!level || !node)
        return nullptr;
    if (TiXmlElement* found = level->FirstChildElement(node))
        return found;
    return AppendNew(level, node);
}

// The attribute is compared as a number, so "07" matches 7. Children whose attribute is absent or
// not a number are passed over, and the first of several matches wins.
TiXmlElement* getTiXmlElement(TiXmlElement* level, const char* node, const char* attr, int val)
{
    if (!level || !node || !attr)
        return nullptr;
    for (TiXmlElement* child = level->FirstChildElement(node); child; child = child->NextSiblingElement(node)) {
        int value = 0;
        if (child->QueryIntAttribute(attr, &value) == TIXML_SUCCESS && value == val)
            return child;
    }
    TiXmlElement* elem = AppendNew(level, node);
    elem->SetAttribute(attr, val);
    return elem;
}

TiXmlElement* findTiXmlElement(TiXmlElement* level, const char* node, const char* attr, const char* val)
{
    if (!level || !node || !attr || !val)
        return nullptr;
    // The std::string overload of Attribute returns a pointer to the stored string, null when the
    // attribute is absent, so an absent attribute differs from an empty one.
    const std::string name(attr);
    for (TiXmlElement* child = level->FirstChildElement(node); child; child = child->NextSiblingElement(node)) {
        const std::string* value = child->Attribute(name);
        if (value && *value == val)
            return child;
    }
    return nullptr;
}

TiXmlElement* getTiXmlElement(TiXmlElement* level, const char* node, const char* attr, const char* val)
{
    if (!level || !node || !attr || !val)
        return nullptr;
    // Compared as text, unlike the int overload: "07" does not match "7", and a new element is
    // then appended.
    if (TiXmlElement* found = findTiXmlElement(level, node, attr, val))
        return found;
    TiXmlElement* elem = AppendNew(level, node);
    elem->SetAttribute(attr, val);
    return elem;
}

void DuplicateElement(TiXmlElement* pdst, TiXmlElement* psrc)
{
    if (!pdst || !psrc)
        return;
    // Attributes of the same name are overwritten, and those only pdst has stay.
    for (const TiXmlAttribute* a = psrc->FirstAttribute(); a; a = a->Next())
        pdst->SetAttribute(a->NameTStr(), a->ValueStr());
    // The children are listed first, so that copying an element into itself ends.
    std::vector<const TiXmlElement*> children;
    for (const TiXmlElement* child = psrc->FirstChildElement(); child; child = child->NextSiblingElement())
        children.push_back(child);
    // Clones are deep and go behind the existing children without merging, so a second call adds
    // them again. Text and comments directly under psrc are not copied.
    for (const TiXmlElement* child : children)
        pdst->LinkEndChild(child->Clone());
}

bool IsAttributeModified(int& attrValueOut, const char* pAttrName, TiXmlElement* pOldElem, TiXmlElement* pNewElem)
{
    if (!pAttrName)
        return false;
    int oldValue = 0, newValue = 0;
    const bool hasOld = pOldElem && pOldElem->QueryIntAttribute(pAttrName, &oldValue) == TIXML_SUCCESS;
    const bool hasNew = pNewElem && pNewElem->QueryIntAttribute(pAttrName, &newValue) == TIXML_SUCCESS;
    // Old 5 and new 7 give true with 7 out. A value with no old counterpart also counts as
    // modified.
    if (hasNew) {
        attrValueOut = newValue;
        return !hasOld || oldValue != newValue;
    }
    // A value gone from the new element is not a modification: old 5 and no new give false with 5
    // out. With neither, attrValueOut keeps what the caller put there.
    if (hasOld)
        attrValueOut = oldValue;
    return false;
}

void ZeroAttributeMemory(TiXmlElement* element, const char* attr)
{
    if (!element || !attr)
        return;
    for (TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
        if (a->NameTStr() == attr) {
            // In place, so that the old characters do not linger in freed memory.
            std::string& value = const_cast<std::string&>(a->ValueStr());
            // The length stays: a six-character value becomes six NUL characters, and the
            // attribute itself remains on the element.
            std::fill(value.begin(), value.end(), '\0');
            return;
        }
    }
}

}  // namespace CXMLUtils
