// camreplay: make, inspect, repair and pack recordings, and try the plug-in.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "command.h"
#include "version.h"

namespace camreplay {

// The list is built on the first call, so code that runs before main, in whatever order the files
// are initialized, can already add to it through the reference.
std::vector<Command>& Commands()
{
    static std::vector<Command> commands;
    return commands;
}

namespace {

// The error of a command that did not start, or of no command at all (an empty name).
int UsageError(const std::string& command, const std::string& text, bool json)
{
    CCommandOutput out(command, json);
    return out.UsageError(text);
}

}  // namespace

}  // namespace camreplay

int main(int argc, char** argv)
{
    using namespace camreplay;
    CLI::App app{"camreplay - recordings for the camreplayer plug-in: make, inspect, repair, pack and replay them.",
                 "camreplay"};
    app.formatter(HelpFormatter());
    app.require_subcommand(1);
    app.add_flag("-V,--version", "Print the version, the build, the plug-in it loads and the libraries in use");
    app.footer("camreplay help COMMAND (or camreplay COMMAND --help) shows a command's options and examples.");
    int exitCode = EXIT_OK;
    // Sorts a copy, so the shared list keeps its own order. std::sort is not stable: commands with
    // equal order values may come out either way round.
    std::vector<Command> commands = Commands();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return a.order < b.order; });
    std::vector<std::string> names;
    for (const Command& c : commands) {
        // Setup gets the address of exitCode, the value main returns when the parse ends without
        // an exception.
        c.setup(app, &exitCode);
        names.push_back(c.name);
    }
    // Looked for in the raw arguments, because after a failed parse the command's own flag cannot
    // be relied on. Only the exact word counts, at any position.
    bool json = false;
    for (int i = 1; i < argc; ++i)
        json = json || strcmp(argv[i], "--json") == 0;

    const std::string first = argc > 1 ? argv[1] : "";
    // Answered before the parse, which would otherwise fail for want of the one required
    // subcommand.
    if (first == "-V" || first == "--version") {
        for (const std::string& line : VersionLines())
            std::cout << line << "\n";
        return EXIT_OK;
    }
    auto known = [&names](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    auto unknown = [&](const std::string& n) {
        const std::string close = ClosestName(n, names);
        return UsageError("", "unknown command '" + n + "'" + (close.empty() ? "" : " (did you mean '" + close + "'?)") +
                                           "; camreplay --help lists them",
                          false);
    };
    if (first == "help") {
        if (argc < 3) {
            std::cout << app.help();
            return EXIT_OK;
        }
        // Checked first because get_subcommand throws for a name it does not have, and this call
        // stands outside the try block below.
        if (!known(argv[2]))
            return unknown(argv[2]);
        std::cout << app.get_subcommand(argv[2])->help("camreplay");
        return EXIT_OK;
    }
    if (!first.empty() && first[0] != '-' && !known(first))
        return unknown(first);
    // An option before any command: only --help and --version are the tool's own.
    if (!first.empty() && first[0] == '-' && first != "-h" && first != "--help") {
        // Accepts beginnings of "--version" from four characters up: "--ver" matches, "--versions"
        // does not. The three-character "--v" is therefore listed by itself, and a bare "--" gets
        // no suggestion.
        const bool versionLike = first == "-v" || first == "--v" || first == "-version" ||
                                 (first.size() > 3 && std::string("--version").compare(0, first.size(), first) == 0);
        return UsageError("camreplay", "unknown option '" + first + "'" +
                                           (versionLike ? " (did you mean -V or --version?)" : "") +
                                           "; options follow a command (camreplay --help lists them)",
                          false);
    }
    // Reached with no arguments or with an empty first one. The help goes to stderr here, since
    // this counts as a usage error, unlike "help" above.
    if (first.empty()) {
        std::cerr << app.help();
        return EXIT_USAGE;
    }
    // The two help exceptions derive from ParseError in CLI11, so their handlers must come before
    // it, or a request for help would be reported as an error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // By now first is a known command or a help option; in the second case the message points
        // to the general help and stays plain text even with --json.
        const std::string command = known(first) ? first : "";
        const std::string help = command.empty() ? "camreplay --help" : "camreplay " + command + " --help";
        return UsageError(command, UsageErrorText(e) + " (see " + help + ")", json && known(first));
    }
    return exitCode;
}
