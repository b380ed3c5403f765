// Which plug-in the tool loads: the one named, else the installed one relative to
// the tool itself (so that a moved or extracted tree works), else the one built
// beside it.
#ifndef CAMREPLAY_PLUGIN_LOCATION_H
#define CAMREPLAY_PLUGIN_LOCATION_H

#include <string>

namespace camreplay {

struct PluginChoice {
    std::string path;   // what dlopen is given
    std::string source; // how it was chosen, for people
    bool found = false; // the file exists
};

// given: --plugin as an absolute path, or empty.
PluginChoice ChoosePlugin(const std::string& given);

// "plug-in: /usr/lib/x86_64-linux-gnu/camreplayer/libcamreplayer.so (installed beside the tool)"
std::string PluginVersionLine();

}  // namespace camreplay

#endif
