// camreplay pack: the single-file export, a recording carried behind an executable.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command.h"
#include "output_guard.h"
#include "recording_open.h"
#include "psexecreator.h"
#include "psfile.h"

namespace camreplay {
namespace {

// Opens a file for reading as a regular file; prints the error and returns null otherwise.
FILE* OpenInput(const std::string& path)
{
    struct stat st;
    FILE* f = stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? fopen(path.c_str(), "rb") : nullptr;
    if (!f)
        std::cerr << OpenFailureText(path, PSFILE_EOPEN) << "\n";
    return f;
}

std::string BuildErrorText(int code, const std::string& exe, const std::string& in)
{
    switch (code) {
    case -1: return "the packed file would exceed 0xEFFFFFFF bytes";
    case -2: return "copying the executable " + exe + " failed";
    case -3: return "copying the index " + in + "i failed";
    case -4: return "copying the third file failed";
    case -5: return "copying the media " + in + " failed";
    default: return "writing the location record failed";
    }
}

struct PackArgs {
    std::string exe, in, out;
    bool json = false;
};

// "lobby.ps" gives "lobby-indexed.ps": a name for a copy that is not the recording itself.
std::string IndexedName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return path.substr(0, dot) + "-indexed" + path.substr(dot);
    return path + "-indexed";
}

int RunPack(const PackArgs& a)
{
    // The recording must read as one before it is packed.
    const SRecordingCheck what = CheckRecording(a.in);
    if (what.kind == RECORDING_NONE) {
        std::cerr << NotRecordingText(a.in, what) << "\n";
        return EXIT_FAILURE_WORK;
    }
    if (what.kind == RECORDING_PACKED) {
        std::cerr << "cannot pack " << a.in << ": it is a packed file already; camreplay copy " << a.in << " "
                  << IndexedName(a.in) << " unpacks it\n";
        return EXIT_FAILURE_WORK;
    }
    CPSFile check;
    long rc = check.Open(a.in.c_str());
    if (rc != PSFILE_OK) {
        std::cerr << OpenFailureText(a.in, rc) << "\n";
        return EXIT_FAILURE_WORK;
    }
    const unsigned long packets = check.Count(PSFILE_ALL_CHANNELS);
    const bool scanned = check.IndexMode() == PSINDEX_SCANNED;
    check.Close();
    if (scanned) {
        struct stat st;
        const char* why = stat((a.in + "i").c_str(), &st) == 0 ? "the index file is empty" : "no such file";
        std::cerr << "cannot open " << a.in << "i: " << why << " (code -2); camreplay copy " << a.in << " "
                  << IndexedName(a.in) << " makes a recording with its index to pack\n";
        return EXIT_FAILURE_WORK;
    }
    const std::vector<std::string> inputs{a.exe, a.in, a.in + "i"};
    const std::vector<SClash> clashes = FindClashes({a.out}, inputs);
    if (!clashes.empty()) {
        std::cerr << ClashText(clashes.front()) << "\n";
        return EXIT_FAILURE_WORK;
    }
    // An index beside the packed file would be taken for its own; one that is an input stays.
    const std::string staleIndex = a.out + "i";
    const std::vector<SClash> staleIsInput = FindClashes({staleIndex}, inputs);
    if (!staleIsInput.empty()) {
        std::cerr << "cannot pack into " << a.out << ": " << staleIndex << " beside it is the input "
                  << staleIsInput.front().input << ", which would be taken for the packed file's index; give "
                  << "another output name\n";
        return EXIT_FAILURE_WORK;
    }

    FILE* exe = OpenInput(a.exe);
    FILE* media = exe ? OpenInput(a.in) : nullptr;
    FILE* index = media ? OpenInput(a.in + "i") : nullptr;
    CPSExeCreator creator(exe, media, index, nullptr);
    if (!index)
        return EXIT_FAILURE_WORK;

    const std::string tmp = a.out + ".partial";
    FILE* outFile = fopen(tmp.c_str(), "wb");
    if (!outFile) {
        std::cerr << "cannot create " << tmp << ": " << strerror(errno) << "\n";
        return EXIT_FAILURE_WORK;
    }
    const int built = creator.BuildExecutable(outFile);
    if (built == -1)
        fclose(outFile);
    creator.Close();
    if (built != 0) {
        std::cerr << "cannot pack " << a.in << " into " << a.out << ": " << BuildErrorText(built, a.exe, a.in)
                  << " (code " << built << ")\n";
        unlink(tmp.c_str());
        return EXIT_FAILURE_WORK;
    }
    // The result starts as the executable does, and runs as it does.
    struct stat st;
    if (stat(a.exe.c_str(), &st) == 0)
        chmod(tmp.c_str(), st.st_mode & 07777);
    if (rename(tmp.c_str(), a.out.c_str()) != 0) {
        std::cerr << "cannot rename " << tmp << " to " << a.out << ": " << strerror(errno) << "\n";
        unlink(tmp.c_str());
        return EXIT_FAILURE_WORK;
    }

    PSSingleBinEx rec;
    CPSFile packed;
    if (!FindSingleBinEx(a.out.c_str(), rec) || packed.Open(a.out.c_str(), rec.psIndex, rec.psiIndex) != PSFILE_OK ||
        packed.Count(PSFILE_ALL_CHANNELS) != packets) {
        std::cerr << "cannot pack " << a.in << " into " << a.out << ": the packed recording does not read back\n";
        return EXIT_FAILURE_WORK;
    }
    // Only once the pack has succeeded, and only a file that is no input.
    struct stat stale;
    const bool removeStale = lstat(staleIndex.c_str(), &stale) == 0;
    if (removeStale && unlink(staleIndex.c_str()) != 0) {
        std::cerr << "cannot remove the stale index " << staleIndex << " beside " << a.out << ": " << strerror(errno)
                  << "; remove it by hand\n";
        return EXIT_FAILURE_WORK;
    }
    if (removeStale)
        std::cerr << "pack: removed " << staleIndex << ", an index that does not belong to the packed file\n";
    if (a.json) {
        nlohmann::json j = {{"out", a.out},         {"packets", packets},       {"record", rec.psiIndex - 80},
                            {"index", rec.psiIndex}, {"index_size", rec.psiSize}, {"media", rec.psIndex},
                            {"media_size", rec.psSize}};
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "packed " << a.in << " (" << packets << " packets) behind " << a.exe << " into " << a.out
                  << ": index at " << rec.psiIndex << ", media at " << rec.psIndex << "\n";
    }
    return EXIT_OK;
}

const Registrar registrar("pack", 70, [](CLI::App& app, int* exitCode) {
    auto args = std::make_shared<PackArgs>();
    CLI::App* cmd = app.add_subcommand("pack", "Put a recording and its index behind an executable, in one file");
    cmd->footer("The recording is read back from OUT before the command succeeds; camreplay info OUT reads it.\n\n"
                "Example:\n"
                "  camreplay pack /usr/local/bin/viewer lobby.ps lobby-viewer");
    cmd->add_option("EXE", args->exe, "executable that the packed file starts with")->required();
    cmd->add_option("IN", args->in, "recording to pack (IN and IN + \"i\")")->required();
    cmd->add_option("OUT", args->out, "file to write")->required();
    cmd->add_flag("--json", args->json, "print the result as one JSON line");
    cmd->callback([args, exitCode]() { *exitCode = RunPack(*args); });
});

}  // namespace
}  // namespace camreplay
