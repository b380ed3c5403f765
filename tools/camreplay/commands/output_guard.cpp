/*
 * Compares files by their identity on disk, not by the spelling of their paths, so that a command
 * can refuse an output that would overwrite an input or a recording's index. FindClashes applies
 * SameFile to the pairs and ClashText words one result; IndexOutputText words what
 * IndexOfRecording finds. The checks only call stat, so their answers hold for the moment of the
 * call.
 */
#include "output_guard.h"

#include <sys/stat.h>

namespace camreplay {

bool SameFile(const std::string& path, const std::string& other)
{
    struct stat a, b;
    // stat follows symbolic links, so a link equals its target. An output that does not exist yet
    // matches nothing.
    return stat(path.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string IndexOfRecording(const std::string& path)
{
    // Leaves out names with nothing before the "i": "dir/i" would give "dir/", which names no
    // recording.
    if (path.size() < 2 || path.back() != 'i' || path[path.size() - 2] == '/')
        return "";
    const std::string media = path.substr(0, path.size() - 1);
    struct stat index, m;
    return stat(path.c_str(), &index) == 0 && S_ISREG(index.st_mode) && stat(media.c_str(), &m) == 0 &&
                   S_ISREG(m.st_mode)
               ? media
               : "";
}

std::string IndexOutputText(const std::string& out)
{
    const std::string media = IndexOfRecording(out);
    if (media.empty())
        return "";
    return "cannot write " + out + ": it is the index of the recording " + media +
           ", which it would destroy; give another output name";
}

std::vector<SClash> FindClashes(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs)
{
    std::vector<SClash> clashes;
    for (const std::string& out : outputs)
        for (const std::string& in : inputs)
            if (SameFile(out, in))
                clashes.push_back(SClash{out, in});
    return clashes;
}

std::string ClashText(const SClash& clash)
{
    const std::string same = clash.output == clash.input ? "it is an input" : "it is the input " + clash.input;
    return "cannot write " + clash.output + ": " + same + ", which it would destroy; give another output name";
}

}  // namespace camreplay
