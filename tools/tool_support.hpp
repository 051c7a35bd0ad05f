// SPDX-License-Identifier: MIT
// What the programs in tools/ share: a process's memory from /proc, whole
// numbers from the command line, and an echo worker that runs until told to
// stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/version.hpp>
#include <quorvex/worker.hpp>

namespace tools {

// Prints "<program> <version>" and exits 0 when the only argument is
// --version.
inline void version_if_asked(int argc, char **argv, const char *program)
{
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("%s %s\n", program, quorvex::version());
        std::exit(0);
    }
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1 if it
// cannot be read.
inline long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = field + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0)
            return std::atol(line.c_str() + key.size());
    }
    return -1;
}

inline long rss_kib(pid_t pid)
{
    return status_kib(pid, "VmRSS");
}

inline double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// A whole number of decimal digits; false for anything else (a sign, an
// empty text, trailing characters, overflow).
inline bool parse_count(const char *text, std::uint64_t &out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
        text[0] == '+') {
        return false;
    }
    out = value;
    return true;
}

// Echoes every request to `service` until `stop`; polls so that it notices
// the stop within 100 ms, and lets Worker::recv handle heartbeats and
// reconnects. An exception ends it with a line on stderr and `failed` set.
inline void echo_until(zmq::context_t &ctx, int peer_type, const std::string &endpoint,
                       const std::string &service, const std::atomic<bool> &stop,
                       std::atomic<bool> &failed, const char *program)
{
    using namespace std::chrono_literals;
    try {
        quorvex::logbase_t log;
        zmq::socket_t sock(ctx, peer_type);
        quorvex::Worker worker(sock, endpoint, service, log);
        while (!stop.load()) {
            zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, 100ms) == 0)
                continue;
            zmq::multipart_t request;
            worker.recv(request);
            if (!request.empty())
                worker.send(request);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: worker: %s\n", program, e.what());
        failed = true;
    }
}

} // namespace tools
