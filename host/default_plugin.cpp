// Apart from the Host, so that a program that names its plug-in does not carry
// the build tree's path.
#include <cstdlib>

#include "hoststandin.h"

namespace camhost {

std::string DefaultPluginPath()
{
    const char* env = getenv("CAMREPLAYER_PLUGIN");
    if (env && *env)
        return env;
#ifdef CAMREPLAYER_DEFAULT_PLUGIN
    return CAMREPLAYER_DEFAULT_PLUGIN;
#else
    return "libcamreplayer.so";
#endif
}

}  // namespace camhost
