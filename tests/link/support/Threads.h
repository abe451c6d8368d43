#pragma once

// This process's threads, as /proc lists them, for tests that check what a
// part leaves running once it has closed.

#include "link/library/Netstack.h"
#include "link/support/LinkEnd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace gossway::test {

// The threads of this process with the given name, or all of them.
inline size_t threadsNamed(const std::string &name = {})
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm;
        std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> comm;
        n += name.empty() || comm == name;
    }
    if (d)
        closedir(d);
    return n;
}

// How often a thread of this process has given up its processor to wait.
inline uint64_t voluntarySwitches(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stoull(line.substr(24));
    return 0;
}

// Whether a thread of this process is asleep, waiting on something.
inline bool isAsleep(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')'); // the name may hold spaces and parentheses
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

inline long currentTid() { return long(::syscall(SYS_gettid)); }

// A stream accepted by `server`'s stack whose handler, once its stream
// fails, takes a while longer before it returns: closing the stack returns
// only after it has, and leaves none of the stack's flow threads running.
inline void closingTheStackJoinsItsHandlers(Netstack &server, Netstack &client, const Address6 &serverAddress,
                                            uint16_t port)
{
    using namespace std::chrono_literals;
    std::atomic<bool> returned{false};
    std::promise<void> reading;
    server.setTcpDecision([&](const Flow &f) -> Netstack::StreamHandler {
        if (f.localPort != port)
            return nullptr;
        return [&](std::unique_ptr<LinkStream> s) {
            std::vector<uint8_t> buf(100);
            reading.set_value();
            EXPECT_FALSE(s->read(buf)); // until the stack closes
            // What a handler does after its stream ended (closing the local
            // side, logging) still belongs to the stack's lifetime.
            std::this_thread::sleep_for(300ms);
            returned = true;
        };
    });
    auto dialed = client.dialTCP(Context::background().withTimeout(30s), serverAddress, port);
    ASSERT_TRUE(dialed) << dialed.error().message;
    ASSERT_EQ(reading.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(threadsNamed("gw-flow"), 1u);
    const auto began = std::chrono::steady_clock::now();
    server.close();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(returned);
    EXPECT_EQ(threadsNamed("gw-flow"), 0u);
}

} // namespace gossway::test
