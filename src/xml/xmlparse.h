// The one way configuration documents are parsed and loaded: refuses documents
// nested too deeply before TinyXML (whose parser recurses) ever sees them.
#ifndef CAMREPLAYER_XMLPARSE_H
#define CAMREPLAYER_XMLPARSE_H

#include <cstddef>
#include <string>

class TiXmlDocument;

namespace ox {

// Markup inside an element nested this deep (the root counting 1) is refused.
const int MAX_XML_DEPTH = 100;
extern const char* const XML_DEPTH_ERROR;
// Larger configuration texts are refused before parsing: TinyXML builds a node
// per element and attribute, some hundred bytes each, so a long run of tiny
// elements costs far more memory than its text. The largest report the plug-in
// writes (255 devices with 255 video and 255 audio inputs each, 32-character
// names and a settings fragment per input) saves to about 67 MB with some 4
// million nodes as counted here: the limits leave it half as much again in
// bytes and twice as many nodes.
const size_t MAX_XML_TEXT = 96u * 1024u * 1024u;
const size_t MAX_XML_NODES = 8u * 1000u * 1000u;
extern const char* const XML_SIZE_ERROR;

// True when some markup lies inside an element nested MAX_XML_DEPTH deep.
// One linear pass, no recursion.
bool ExceedsXmlDepth(const char* text, size_t length);

// Parses text into doc (cleared first). False when it does not parse or is too
// deep; error, when given, receives the reason.
bool ParseXml(TiXmlDocument& doc, const std::string& text, std::string* error = nullptr);
// Loads a file into doc through the same checks. Its bytes are taken as they
// stand (TinyXML's legacy encoding): the startup file holds whatever bytes the
// host's documents carried, and its empty declaration would otherwise make
// TinyXML read it as UTF-8 and fail on any other byte. A file that starts with
// a UTF-8 byte-order mark is read as UTF-8, as TinyXML's LoadFile reads it.
bool LoadXmlFile(TiXmlDocument& doc, const char* path, std::string* error = nullptr);
// Prints doc compactly, leaving out its declarations, so that the text parses
// again with its bytes as they stand.
std::string PrintWithoutDeclaration(const TiXmlDocument& doc);

}  // namespace ox

#endif
