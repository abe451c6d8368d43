#pragma once

// A helper process of a benchmark, started inside a network namespace, so
// that each end of a link has its own process as it would on its own machine.
// The parent talks to it in lines over its standard input and output.

#include "link/support/NetnsLab.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace gossway::test {

struct Child {
    pid_t pid = 0;
    FILE *in = nullptr;  // its standard input
    FILE *out = nullptr; // its standard output

    bool send(const std::string &line)
    {
        return std::fputs((line + "\n").c_str(), in) >= 0 && std::fflush(in) == 0;
    }
    std::string reply()
    {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, out))
            return "error the end exited";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    std::string ask(const std::string &line)
    {
        send(line);
        return reply();
    }
    void finish()
    {
        if (!pid)
            return;
        send("quit");
        std::fclose(in);
        std::fclose(out);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
};

// Starts `argv` inside a namespace; with pipes when `talk` is set.
inline Child spawnIn(const NetnsLab &lab, const std::string &ns, std::vector<std::string> args, bool talk)
{
    Child c;
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (talk) {
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return c;
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&fa, toChild[1]);
        posix_spawn_file_actions_addclose(&fa, fromChild[0]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A child started from a thread inside the namespace starts there.
    lab.in(ns, [&] {
        if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            c.pid = 0;
    });
    posix_spawn_file_actions_destroy(&fa);
    if (talk) {
        close(toChild[0]);
        close(fromChild[1]);
        c.in = fdopen(toChild[1], "w");
        c.out = fdopen(fromChild[0], "r");
    }
    return c;
}

} // namespace gossway::test
