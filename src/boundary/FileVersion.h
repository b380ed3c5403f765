#ifndef CAMREPLAYER_FILEVERSION_H
#define CAMREPLAYER_FILEVERSION_H

namespace ox {
// The plug-in's version text; a static string the caller does not free.
const char* GetVersion();
}

#endif
