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

// Opens a file for reading as a regular file; says why and returns null otherwise.
FILE* OpenInput(const std::string& path, CCommandOutput& out)
{
    struct stat st;
    // On Linux fopen can open a directory for reading, and only the reads then fail, so
    // directories are turned away beforehand.
    FILE* f = stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? fopen(path.c_str(), "rb") : nullptr;
    if (!f)
        out.Fail(EXIT_FAILURE_WORK, OpenFailureText(path, PSFILE_EOPEN));
    return f;
}

// Turns a failed result of BuildExecutable into words. It must not be given 0, which would fall
// through to the location record text. RunPack passes no third file, but the text for one is kept
// with the other codes.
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

// in names the media file alone. Its index is taken to be the same path with "i" appended.
struct PackArgs {
    std::string exe, in, out;
    bool json = false;
};

// "lobby.ps" gives "lobby-indexed.ps": a name for a copy that is not the recording itself.
std::string IndexedName(const std::string& path)
{
    // After a slash, a dot counts only inside the last part of the path and not as its first
    // character. "a.b/lobby" becomes "a.b/lobby-indexed" and "dir/.ps" becomes "dir/.ps-indexed".
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return path.substr(0, dot) + "-indexed" + path.substr(dot);
    return path + "-indexed";
}

// Makes its checks on the recording and the names before creating anything, builds the result
// under a temporary name, renames it into place, reads it back, and last of all removes a stale
// index. The order matters: an existing OUT is untouched until the rename, and a stale index until
// the read-back has succeeded.
int RunPack(const PackArgs& a, CCommandOutput& out)
{
    // The recording must read as one before it is packed.
    const SRecordingCheck what = CheckRecording(a.in);
    if (what.kind == RECORDING_NONE)
        return out.Fail(EXIT_FAILURE_WORK, NotRecordingText(a.in, what));
    if (what.kind == RECORDING_PACKED)
        return out.Fail(EXIT_FAILURE_WORK, "cannot pack " + a.in + ": it is a packed file already; camreplay copy " +
                                               a.in + " " + IndexedName(a.in) + " unpacks it");
    CPSFile check;
    long rc = check.Open(a.in.c_str());
    if (rc != PSFILE_OK)
        return out.Fail(EXIT_FAILURE_WORK, OpenFailureText(a.in, rc));
    // Kept for the end, where the packed file must give the same number.
    const unsigned long packets = check.Count(PSFILE_ALL_CHANNELS);
    // A recording can be opened without a usable index by scanning it, but packing copies the
    // index file itself, so a scanned recording is refused.
    const bool scanned = check.IndexMode() == PSINDEX_SCANNED;
    check.Close();
    if (scanned) {
        struct stat st;
        // The index could not be used, so if the file exists it is reported as empty, and
        // otherwise as missing.
        const char* why = stat((a.in + "i").c_str(), &st) == 0 ? "the index file is empty" : "no such file";
        return out.Fail(EXIT_FAILURE_WORK, "cannot open " + a.in + "i: " + why + " (code -2); camreplay copy " +
                                               a.in + " " + IndexedName(a.in) +
                                               " makes a recording with its index to pack");
    }
    // The index is listed as an input in its own right, so that OUT cannot be written over it
    // either.
    const std::vector<std::string> inputs{a.exe, a.in, a.in + "i"};
    const std::vector<SClash> clashes = FindClashes({a.out}, inputs);
    if (!clashes.empty())
        return out.Fail(EXIT_FAILURE_WORK, ClashText(clashes.front()));
    // An index beside the packed file would be taken for its own; one that is an input stays.
    const std::string staleIndex = a.out + "i";
    const std::vector<SClash> staleIsInput = FindClashes({staleIndex}, inputs);
    if (!staleIsInput.empty())
        return out.Fail(EXIT_FAILURE_WORK, "cannot pack into " + a.out + ": " + staleIndex +
                                               " beside it is the input " + staleIsInput.front().input +
                                               ", which would be taken for the packed file's index; give another "
                                               "output name");

    // Each file is opened only if the one before it was. A non-null index therefore means that all
    // three are open, and a failure is reported once, by the OpenInput call that met it.
    FILE* exe = OpenInput(a.exe, out);
    FILE* media = exe ? OpenInput(a.in, out) : nullptr;
    FILE* index = media ? OpenInput(a.in + "i", out) : nullptr;
    CPSExeCreator creator(exe, media, index, nullptr);
    if (!index)
        return EXIT_FAILURE_WORK;

    // In the same directory as OUT, so that the rename stays within one file system and replaces
    // OUT in a single step.
    const std::string tmp = a.out + ".partial";
    FILE* outFile = fopen(tmp.c_str(), "wb");
    if (!outFile)
        return out.Fail(EXIT_FAILURE_WORK, "cannot create " + tmp + ": " + strerror(errno));
    const int built = creator.BuildExecutable(outFile);
    // On this result alone RunPack closes the file itself. On the others it leaves that to the
    // creator.
    if (built == -1)
        fclose(outFile);
    creator.Close();
    // The temporary file is removed before the error is reported, and the builder's own code is
    // passed along with the text.
    if (built != 0) {
        unlink(tmp.c_str());
        return out.Fail(EXIT_FAILURE_WORK, "cannot pack " + a.in + " into " + a.out + ": " +
                                               BuildErrorText(built, a.exe, a.in), built);
    }
    // The result starts as the executable does, and runs as it does.
    struct stat st;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 0100755 becomes 0755.
    if (stat(a.exe.c_str(), &st) == 0)
        chmod(tmp.c_str(), st.st_mode & 07777);
    if (rename(tmp.c_str(), a.out.c_str()) != 0) {
        // Copied before unlink, which may change errno.
        const std::string why = strerror(errno);
        unlink(tmp.c_str());
        return out.Fail(EXIT_FAILURE_WORK, "cannot rename " + tmp + " to " + a.out + ": " + why);
    }

    PSSingleBinEx rec;
    CPSFile packed;
    // The tests depend on their order: FindSingleBinEx fills in the offsets, Open uses them, and
    // only an opened file can be counted. The count is compared with the one taken from the source
    // recording.
    if (!FindSingleBinEx(a.out.c_str(), rec) || packed.Open(a.out.c_str(), rec.psIndex, rec.psiIndex) != PSFILE_OK ||
        packed.Count(PSFILE_ALL_CHANNELS) != packets)
        return out.Fail(EXIT_FAILURE_WORK,
                        "cannot pack " + a.in + " into " + a.out + ": the packed recording does not read back");
    // Only once the pack has succeeded, and only a file that is no input.
    struct stat stale;
    // lstat looks at the name itself, so a symbolic link is found even when its target is gone,
    // and unlink then removes the link and not the target.
    const bool removeStale = lstat(staleIndex.c_str(), &stale) == 0;
    if (removeStale && unlink(staleIndex.c_str()) != 0)
        return out.Fail(EXIT_FAILURE_WORK, "cannot remove the stale index " + staleIndex + " beside " + a.out + ": " +
                                               strerror(errno) + "; remove it by hand");
    if (removeStale)
        out.Note("removed " + staleIndex + ", an index that does not belong to the packed file");
    if (out.IsJson()) {
        Json j = out.Envelope();
        // The position of the location record is not read from rec but derived as 80 bytes before
        // the index: an index at 100080 gives a record at 100000.
        j.update({{"exe", a.exe},           {"in", a.in},
                  {"out", a.out},           {"packets", packets},
                  {"record", rec.psiIndex - 80}, {"index", rec.psiIndex},
                  {"index_size", rec.psiSize},   {"media", rec.psIndex},
                  {"media_size", rec.psSize}});
        out.Print(j);
    } else {
        std::cout << "packed " << a.in << " (" << packets << " packets) behind " << a.exe << " into " << a.out
                  << ": index at " << rec.psiIndex << ", media at " << rec.psIndex << "\n";
    }
    return EXIT_OK;
}

const Registrar registrar("pack", 70, [](CLI::App& app, int* exitCode) {
    // Shared with the callback, which runs during parsing, after this lambda has returned. The
    // options write into these members, so they have to live that long.
    auto args = std::make_shared<PackArgs>();
    CLI::App* cmd = AddCommand(app, "pack", "Put a recording and its index behind an executable, in one file",
                "The recording is read back from OUT before the command succeeds; camreplay info OUT reads it.\n\n"
                "Example:\n"
                "  camreplay pack /usr/local/bin/viewer lobby.ps lobby-viewer");
    cmd->add_option("EXE", args->exe, "Executable that the packed file starts with")->required();
    cmd->add_option("IN", args->in, "Recording to pack (IN and IN + \"i\")")->required();
    cmd->add_option("OUT", args->out, "File to write")->required();
    AddJsonFlag(cmd, &args->json);
    cmd->callback([args, exitCode]() {
        CCommandOutput out("pack", args->json);
        *exitCode = RunPack(*args, out);
    });
});

}  // namespace
}  // namespace camreplay
