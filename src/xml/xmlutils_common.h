/*
 * Names the element lists that path queries fill, using only a forward declaration.
 */
#ifndef CAMREPLAYER_XMLUTILS_COMMON_H
#define CAMREPLAYER_XMLUTILS_COMMON_H

#include <vector>

class TiXmlElement;

typedef std::vector<TiXmlElement*> ELEMENTVECTOR;
typedef std::vector<const TiXmlElement*> CONSTELEMENTVECTOR;

#endif
