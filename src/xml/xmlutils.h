// Element path queries and get-or-create children over TinyXML trees.
#ifndef CAMREPLAYER_XMLUTILS_H
#define CAMREPLAYER_XMLUTILS_H

#include <string>

#include "xmlutils_common.h"

namespace CXMLUtils {

// One level of a path walk: a segment name and the elements that matched it.
template <class VECTOR>
struct CPathSegmentT {
    // Leaves Segment empty, for the start element, which is given rather than matched by name.
    CPathSegmentT() {}
    explicit CPathSegmentT(const std::string& segment) : Segment(segment) {}
    std::string Segment;
    VECTOR Elements;
};
typedef CPathSegmentT<ELEMENTVECTOR> CPathSegment;
typedef CPathSegmentT<CONSTELEMENTVECTOR> CConstPathSegment;

// Results are appended; clear elements first to get only this query's matches. The pointers last
// no longer than the tree.
void ProcessXPath(const TiXmlElement* startElement, const char* xpath, CONSTELEMENTVECTOR& elements);
void ProcessXPath(TiXmlElement* startElement, const char* xpath, ELEMENTVECTOR& elements);
TiXmlElement* getTiXmlElement(TiXmlElement* level, const char* node);
TiXmlElement* getTiXmlElement(TiXmlElement* level, const char* node, const char* attr, int val);
TiXmlElement* getTiXmlElement(TiXmlElement* level, const char* node, const char* attr, const char* val);
// A miss returns null and adds nothing, unlike the getTiXmlElement overloads.
TiXmlElement* findTiXmlElement(TiXmlElement* level, const char* node, const char* attr, const char* val);
void DuplicateElement(TiXmlElement* pdst, TiXmlElement* psrc);
// Either element may be null and then counts as lacking the attribute.
bool IsAttributeModified(int& attrValueOut, const char* pAttrName, TiXmlElement* pOldElem, TiXmlElement* pNewElem);
void ZeroAttributeMemory(TiXmlElement* element, const char* attr);

}  // namespace CXMLUtils

#endif
