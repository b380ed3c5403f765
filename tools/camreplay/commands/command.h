// The pieces every subcommand shares. A new subcommand, in its own cmd_NAME.cpp:
//
//   Registrar registrar("name", 80, [](CLI::App& app, int* exitCode) {
//       auto o = std::make_shared<Options>();
//       CLI::App* cmd = AddCommand(app, "name", "What it does, in one line", FOOTER_WITH_EXAMPLES);
//       cmd->add_option("--seconds", o->seconds, "...")->type_name("N")->check(PositiveNumber("seconds"));
//       AddJsonFlag(cmd, &o->json);
//       cmd->callback([o, exitCode] {
//           CCommandOutput out("name", o->json);
//           *exitCode = Run(*o, out);  // out.Fail(EXIT_FAILURE_WORK, "cannot open x: no such file (code -2)")
//       });                            // or out.Print(result) with result from out.Envelope()
//   });
//
// Errors go through CCommandOutput (command_output.h): "camreplay name: reason" on stderr and, with
// --json, an error object on stdout. Help texts go through the shared formatter (help_format.h):
// no type labels, footers wrapped at 80 columns. Bad option values throw CLI::ValidationError with
// a message as people write it; main prints it as a usage error (exit 2).
#ifndef CAMREPLAY_COMMAND_H
#define CAMREPLAY_COMMAND_H

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_output.h"
#include "help_format.h"
#include "pserror.h"

namespace camreplay {

// Exit codes of the tool.
enum { EXIT_OK = 0, EXIT_FAILURE_WORK = 1, EXIT_USAGE = EXIT_USAGE_CODE, EXIT_INTERRUPTED = 130 };

// Adds a subcommand to app; its callback sets *exitCode when it runs.
typedef std::function<void(CLI::App& app, int* exitCode)> CommandSetup;

struct Command {
    std::string name;
    int order;  // position in --help
    CommandSetup setup;
};

std::vector<Command>& Commands();

struct Registrar {
    Registrar(const std::string& name, int order, CommandSetup setup)
    {
        Commands().push_back(Command{name, order, std::move(setup)});
    }
};


}  // namespace camreplay

#endif
