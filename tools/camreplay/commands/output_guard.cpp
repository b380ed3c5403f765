#include "output_guard.h"

#include <sys/stat.h>

namespace camreplay {

bool SameFile(const std::string& path, const std::string& other)
{
    struct stat a, b;
    return stat(path.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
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
