// camreplay: make, inspect, repair and pack recordings, and try the plug-in.
#include <algorithm>
#include <iostream>

#include "command.h"
#include "plugin_location.h"

namespace camreplay {

std::vector<Command>& Commands()
{
    static std::vector<Command> commands;
    return commands;
}

}  // namespace camreplay

int main(int argc, char** argv)
{
    using namespace camreplay;
    CLI::App app{"camreplay - recordings for the camreplayer plug-in: make, inspect, repair, pack and replay them.",
                 "camreplay"};
    app.require_subcommand(1);
    app.set_version_flag("--version", [] { return "camreplay 9.7.0.0\n" + PluginVersionLine(); });
    int exitCode = EXIT_OK;
    std::vector<Command> commands = Commands();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return a.order < b.order; });
    for (const Command& c : commands)
        c.setup(app, &exitCode);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    return exitCode;
}
