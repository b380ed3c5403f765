// The tool's help and usage texts: one formatter for every subcommand's --help (no type
// labels, texts wrapped at 80 columns), option checks whose messages read as people write
// them, usage errors in words, and "did you mean" for a mistyped command.
#ifndef CAMREPLAY_HELP_FORMAT_H
#define CAMREPLAY_HELP_FORMAT_H

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace camreplay {

const size_t HELP_WIDTH = 80;

// The formatter main gives the application; subcommands inherit it.
std::shared_ptr<CLI::Formatter> HelpFormatter();

// A subcommand with its one-line description and its footer (notes and examples).
CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& description,
                     const std::string& footer);
// --json: one JSON object on stdout.
CLI::Option* AddJsonFlag(CLI::App* cmd, bool* json);

// Lines longer than width broken at spaces; a continuation keeps the line's indent (and two
// more spaces for an indented line, such as an example).
std::string WrapText(const std::string& text, size_t width = HELP_WIDTH);

// "--seconds must be a positive number of seconds, got -1".
CLI::Validator PositiveNumber(const std::string& unit);
// "--fps must be a whole number from 1 to 60, got 0".
CLI::Validator WholeNumber(long long low, long long high);

// A parse error of CLI11 as one line in words: "unknown option --bogus", "OUT is missing".
std::string UsageErrorText(const CLI::ParseError& e);

// The closest name, when one is close enough to be a typing slip; empty otherwise.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& names);

}  // namespace camreplay

#endif
