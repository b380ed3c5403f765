/*
 * Tries up to four candidate paths and returns the first that applies as a PluginChoice. A path
 * named by the caller or the environment ends the search even when no file is there, so found must
 * be checked separately from path. PluginVersionLine repeats the search without a caller's path,
 * so it does not reflect a --plugin option.
 */
#include "plugin_location.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef CAMREPLAY_PLUGIN_FROM_BINDIR
#define CAMREPLAY_PLUGIN_FROM_BINDIR "../lib/camreplayer/libcamreplayer.so"
#endif

namespace camreplay {

namespace {

const char* const PLUGIN_FILE = "libcamreplayer.so";

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ToolDirectory()
{
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Without the "bin/.." detour, so that the line shows where the file is.
std::string Normal(const std::string& path)
{
    // Works on the text alone: "/opt/x/bin/../lib/p.so" becomes "/opt/x/lib/p.so". Empty parts and
    // "." vanish, a ".." above the root is dropped, and the result starts with a slash.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == ".." && !parts.empty())
            parts.pop_back();
        else if (!part.empty() && part != "." && part != "..")
            parts.push_back(part);
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

}  // namespace

PluginChoice ChoosePlugin(const std::string& given)
{
    if (!given.empty())
        return PluginChoice{given, "given with --plugin", IsFile(given)};
    const char* env = getenv("CAMREPLAYER_PLUGIN");
    // A variable that is set but empty counts as not set.
    if (env && *env)
        return PluginChoice{env, "named by CAMREPLAYER_PLUGIN", IsFile(env)};
    const std::string dir = ToolDirectory();
    const std::string installed = dir + "/" + CAMREPLAY_PLUGIN_FROM_BINDIR;
    if (IsFile(installed))
        return PluginChoice{Normal(installed), "installed beside the tool", true};
    const std::string built = dir + "/" + PLUGIN_FILE;
    if (IsFile(built))
        return PluginChoice{built, "built beside the tool", true};
    // The installed path is returned although nothing is there, so that path and source together
    // name both places searched.
    return PluginChoice{Normal(installed), "not found; expected here or " + built, false};
}

std::string PluginVersionLine()
{
    const PluginChoice choice = ChoosePlugin("");
    return "plug-in: " + choice.path + " (" + choice.source + ")";
}

}  // namespace camreplay
