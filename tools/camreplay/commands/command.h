// Each subcommand registers itself from its own file: a static Registrar names a
// function that adds the subcommand to the application.
#ifndef CAMREPLAY_COMMAND_H
#define CAMREPLAY_COMMAND_H

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace camreplay {

// Exit codes of the tool.
enum { EXIT_OK = 0, EXIT_FAILURE_WORK = 1, EXIT_USAGE = 2 };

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

// "cannot open lobby.ps: no such file (code -2)": the text for a CPSFile code.
std::string PsErrorText(long code);

}  // namespace camreplay

#endif
