// The tool as the web benchmarks run it: a child in a directory of its own with its output
// in a file, and the port its web view prints.
#ifndef CAMREPLAYER_BENCH_TOOL_PROCESS_H
#define CAMREPLAYER_BENCH_TOOL_PROCESS_H

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tempdir.h"

namespace bench {

namespace detail {

// The child's side: into dir, stdin from /dev/null when asked, stderr to out and stdout to
// stdoutFile (out when empty), then args; never returns.
inline void ExecInto(const std::string& dir, const std::string& out, const std::string& stdoutFile, bool nullStdin,
                     bool searchPath, std::vector<std::string>& args)
{
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int ofd = stdoutFile.empty() ? fd : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (nullStdin)
        dup2(open("/dev/null", O_RDONLY), 0);
    dup2(ofd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (searchPath)
        execvp(argv[0], argv.data());
    else
        execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace detail

// Starts args (args[0] the program) in dir with stderr to out, and stdout there too unless
// stdoutFile names a file of its own; the child's pid.
inline pid_t SpawnTool(const std::string& dir, const std::string& out, std::vector<std::string> args,
                       const std::string& stdoutFile = std::string())
{
    const pid_t pid = fork();
    if (pid == 0)
        detail::ExecInto(dir, out, stdoutFile, false, false, args);
    return pid;
}

// The port of "web view: http://127.0.0.1:PORT/" once out shows it (within about 30 s), else 0.
inline int WebPortOf(const std::string& out)
{
    for (int i = 0; i < 3000; ++i) {
        const std::string text = fixtures::ReadFileText(out);
        const size_t at = text.find("web view: http://127.0.0.1:");
        if (at != std::string::npos)
            return atoi(text.c_str() + at + 27);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Starts argv (argv[0] searched in PATH) in dir with stdin from /dev/null and stdout and stderr to out.
inline pid_t SpawnProgram(const std::string& dir, const std::string& out, std::vector<std::string> argv)
{
    const pid_t pid = fork();
    if (pid == 0)
        detail::ExecInto(dir, out, std::string(), true, true, argv);
    return pid;
}

// User and system seconds a process (all its threads) has used so far; 0 once it has gone.
inline double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold spaces: the fields are counted after it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    for (size_t end; at < text.size() && (end = text.find(' ', at)) != std::string::npos; at = end + 1)
        fields.push_back(text.substr(at, end - at));
    if (fields.size() < 13)
        return 0;
    // utime and stime, fields 14 and 15 of the line.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// SIGINT to each, then SIGKILL to any still running after five seconds; every one reaped.
inline void StopProcesses(const std::vector<pid_t>& pids)
{
    for (pid_t p : pids)
        kill(p, SIGINT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t p : pids) {
        int status = 0;
        while (waitpid(p, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(p, SIGKILL);
                waitpid(p, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace bench

#endif
