/*
 * Sends messages for people to stderr and JSON to stdout, so a script can parse stdout alone.
 * Failures end in the two-argument Fail, which builds its error object on Envelope and hands it to
 * Print. Warnings gather in the instance until Print adds them, so a command must raise them
 * before it prints.
 */
#include "command_output.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "media_time.h"

namespace camreplay {

std::string WithCode(const std::string& reason, long code)
{
    return reason + " (code " + std::to_string(code) + ")";
}

CCommandOutput::CCommandOutput(const std::string& command, bool json) : m_command(command), m_json(json) {}

int CCommandOutput::Fail(int exitCode, const std::string& reason)
{
    // An empty command gives "camreplay: reason", with no stray space before the colon.
    std::cerr << "camreplay" << (m_command.empty() ? "" : " " + m_command) << ": " << reason << std::endl;
    if (m_json) {
        nlohmann::ordered_json j = Envelope();
        j["error"] = {{"message", reason}, {"exit_code", exitCode}};
        Print(j);
    }
    return exitCode;
}

int CCommandOutput::Fail(int exitCode, const std::string& reason, long code)
{
    return Fail(exitCode, WithCode(reason, code));
}

void CCommandOutput::Warn(const std::string& text)
{
    m_warnings.push_back(text);
    std::cerr << "camreplay " << m_command << ": warning: " << text << std::endl;
}

void CCommandOutput::Note(const std::string& text) const
{
    std::cerr << "camreplay " << m_command << ": " << text << std::endl;
}

nlohmann::ordered_json CCommandOutput::Envelope() const
{
    nlohmann::ordered_json j;
    j["schema_version"] = JSON_SCHEMA_VERSION;
    j["command"] = m_command;
    return j;
}

void CCommandOutput::Print(nlohmann::ordered_json object) const
{
    // Without warnings the key is absent, not an empty array.
    if (!m_warnings.empty())
        object["warnings"] = m_warnings;
    // Names from recordings and media need not be UTF-8; replace what is not rather than fail.
    std::cout << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
}

std::string CCommandOutput::IsoTime(int64_t utcMs)
{
    // Unqualified, the name would find this member, which would call itself without end.
    return ::camreplay::IsoTime(utcMs);
}

void CCommandOutput::EndOpenLine()
{
    // A stderr redirected to a file or pipe gets no stray line break.
    if (isatty(STDERR_FILENO))
        fputs("\n", stderr);
}

}  // namespace camreplay
