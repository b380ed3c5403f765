// What a subcommand prints about its result: for people, or with --json one object on stdout
// (schema_version, times as ISO-8601 UTC, an error object on failure); errors and warnings as
// "camreplay NAME: ..." lines on stderr either way.
#ifndef CAMREPLAY_COMMAND_OUTPUT_H
#define CAMREPLAY_COMMAND_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace camreplay {

typedef nlohmann::ordered_json Json;

// Raised when the shape of every JSON object changes incompatibly.
const int JSON_SCHEMA_VERSION = 1;

// The exit code of bad usage (EXIT_USAGE in command.h).
const int EXIT_USAGE_CODE = 2;

class CCommandOutput {
public:
    CCommandOutput(const std::string& command, bool json);

    bool IsJson() const { return m_json; }
    const std::string& Command() const { return m_command; }

    // Prints the reason and returns exitCode. With --json the error object goes to stdout too.
    int Fail(int exitCode, const std::string& reason);
    // Bad usage (exit code 2): the one way every command and the option parser report it.
    int UsageError(const std::string& reason) { return Fail(EXIT_USAGE_CODE, reason); }
    // A reason with the reader's code: "cannot open x: no such file (code -2)".
    int Fail(int exitCode, const std::string& reason, long code);
    // "camreplay NAME: warning: text" on stderr; listed under "warnings" in the JSON object.
    void Warn(const std::string& text);
    // "camreplay NAME: text" on stderr, for what is neither a result nor a warning.
    void Note(const std::string& text) const;

    // {"schema_version": 1, "command": NAME}, for the result's fields to be added to.
    nlohmann::ordered_json Envelope() const;
    // One JSON line on stdout, with the warnings so far.
    void Print(nlohmann::ordered_json object) const;

    // "2026-12-22T10:00:00.040Z".
    static std::string IsoTime(int64_t utcMs);
    // Ends a line left open on a terminal (a progress line, "^C") before a message.
    static void EndOpenLine();

private:
    std::string m_command;
    bool m_json;
    std::vector<std::string> m_warnings;
};

// "(code -2)" appended to a reason.
std::string WithCode(const std::string& reason, long code);

}  // namespace camreplay

#endif
