// The tool as the web benchmarks run it: a child in a directory of its own with its output
// in a file, and the port its web view prints.
#ifndef CAMREPLAYER_BENCH_TOOL_PROCESS_H
#define CAMREPLAYER_BENCH_TOOL_PROCESS_H

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tempdir.h"

namespace bench {

// Starts args (args[0] the program) in dir with stderr to out, and stdout there too unless
// stdoutFile names a file of its own; the child's pid.
inline pid_t SpawnTool(const std::string& dir, const std::string& out, std::vector<std::string> args,
                       const std::string& stdoutFile = std::string())
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int ofd = stdoutFile.empty() ? fd : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(ofd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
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

}  // namespace bench

#endif
