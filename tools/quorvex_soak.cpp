// SPDX-License-Identifier: MIT
// Soak: many requests through a real broker, workers and clients on one socket
// family, every reply checked, and the broker's resident memory watched.
//
//   quorvex_soak --socket router|server --requests N
//                [--clients C] [--workers W] [--warmup N] [--max-growth-mib M]
//
// The broker runs in a child process of its own (fork before any ZeroMQ
// context exists), bound to tcp on 127.0.0.1 with an OS-chosen port, driven by
// proc_one and proc_heartbeat, so its RSS, read from /proc/<pid>/status, is
// the broker's alone. Workers and clients are threads of this process, one
// socket each. Every client sends its share of the requests one after the
// other; each request names its client and sequence number and carries one to
// four frames of sizes around the packed frame's short/long boundary, and the
// reply must equal it frame for frame. The broker's RSS is read once the
// warm-up requests are answered (default a tenth) and again after the last
// reply. Exit status 1 on a lost or wrong reply or when the RSS grew by more
// than --max-growth-mib (default 4) after warm-up; 2 on a usage error.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

#include "tool_support.hpp"

namespace {

using namespace std::chrono_literals;

const char *const SERVICE = "soak";

struct options_t {
    bool server = false;
    std::uint64_t requests = 0;
    unsigned clients = 8;
    unsigned workers = 4;
    std::uint64_t warmup = 0; // 0: a tenth of the requests
    double max_growth_mib = 4;
};

const char USAGE[] =
    "usage: quorvex_soak --socket router|server --requests N [--clients C]\n"
    "                    [--workers W] [--warmup N] [--max-growth-mib M]\n";

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "quorvex_soak: %s\n%s", why, USAGE);
    std::exit(2);
}

std::uint64_t parse_count(const char *text, const char *what)
{
    std::uint64_t value = 0;
    if (!tools::parse_count(text, value))
        usage((std::string("bad ") + what).c_str());
    return value;
}

options_t parse_options(int argc, char **argv)
{
    options_t opt;
    bool have_socket = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            usage(("missing value after " + arg).c_str());
        const char *value = argv[++i];
        if (arg == "--socket") {
            const std::string family = value;
            if (family != "router" && family != "server")
                usage("bad --socket");
            opt.server = family == "server";
            have_socket = true;
        } else if (arg == "--requests") {
            opt.requests = parse_count(value, "--requests");
        } else if (arg == "--clients") {
            opt.clients = static_cast<unsigned>(parse_count(value, "--clients"));
        } else if (arg == "--workers") {
            opt.workers = static_cast<unsigned>(parse_count(value, "--workers"));
        } else if (arg == "--warmup") {
            opt.warmup = parse_count(value, "--warmup");
        } else if (arg == "--max-growth-mib") {
            opt.max_growth_mib =
                static_cast<double>(parse_count(value, "--max-growth-mib"));
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    if (!have_socket)
        usage("--socket is required");
    if (opt.requests == 0)
        usage("--requests must be at least 1");
    if (opt.clients == 0 || opt.clients > 256)
        usage("--clients must be 1 to 256");
    if (opt.workers == 0 || opt.workers > 256)
        usage("--workers must be 1 to 256");
    if (opt.warmup == 0)
        opt.warmup = opt.requests / 10;
    if (opt.warmup >= opt.requests)
        usage("--warmup must be below --requests");
    return opt;
}

using tools::mib;
using tools::rss_kib;

// ---------------------------------------------------------------------------
// Broker process

// Serves until `control` is readable or closed (the parent's stop byte, or
// the parent died).
// Writes the bound endpoint and a newline to `report` first.
int run_broker(bool server, int control, int report)
{
    quorvex::logbase_t log; // drops every line
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, server ? ZMQ_SERVER : ZMQ_ROUTER);
    sock.set(zmq::sockopt::linger, 0);
    // A gone peer is then known on ROUTER as on SERVER (see Broker).
    if (!server)
        sock.set(zmq::sockopt::router_mandatory, true);
    sock.bind("tcp://127.0.0.1:*");
    const std::string endpoint = sock.get(zmq::sockopt::last_endpoint) + "\n";
    if (write(report, endpoint.data(), endpoint.size()) !=
        static_cast<ssize_t>(endpoint.size())) {
        return 1;
    }
    close(report);

    quorvex::Broker broker(sock, log);
    // Deadlines on the monotonic clock: setting the system time during a
    // soak neither expires the workers nor stops the heartbeats.
    quorvex::time_unit_t heartbeat_at =
        quorvex::steady_ms() + quorvex::HEARTBEAT_INTERVAL;
    for (;;) {
        zmq::pollitem_t items[] = {{sock.handle(), 0, ZMQ_POLLIN, 0},
                                   {nullptr, control, ZMQ_POLLIN | ZMQ_POLLERR, 0}};
        const auto now = quorvex::steady_ms();
        const auto timeout = heartbeat_at > now ? heartbeat_at - now : 0ms;
        zmq::poll(items, 2, timeout);
        if (items[1].revents != 0)
            return 0;
        if (items[0].revents & ZMQ_POLLIN)
            broker.proc_one();
        if (quorvex::steady_ms() >= heartbeat_at) {
            broker.proc_heartbeat();
            heartbeat_at = quorvex::steady_ms() + quorvex::HEARTBEAT_INTERVAL;
        }
    }
}

// ---------------------------------------------------------------------------
// Workers and clients

struct shared_t {
    std::string endpoint;
    int peer_type = ZMQ_DEALER;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0}; // replies received, good or bad
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<bool> failed{false}; // an exception ended a thread
};

void run_worker(zmq::context_t &ctx, shared_t &shared)
{
    tools::echo_until(ctx, shared.peer_type, shared.endpoint, SERVICE, shared.stop,
                      shared.failed, "quorvex_soak");
}

// The frames of request `seq` of client `client`: its name first, so that a
// reply meant for another request never matches, then up to three frames
// whose sizes cycle through empty, short, and lengths on both sides of 255.
std::vector<std::string> make_request(unsigned client, std::uint64_t seq)
{
    static const std::size_t SIZES[] = {0, 1, 17, 254, 255, 256, 1000, 4096};
    std::vector<std::string> frames;
    frames.push_back(std::to_string(client) + ":" + std::to_string(seq));
    std::uint64_t x = seq * 0x9E3779B97F4A7C15ull + client;
    const std::size_t extra = static_cast<std::size_t>(x % 4);
    for (std::size_t i = 0; i < extra; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t size = SIZES[(x >> 33) % (sizeof SIZES / sizeof SIZES[0])];
        std::string frame(size, '\0');
        for (std::size_t j = 0; j < size; ++j) {
            frame[j] = static_cast<char>((x >> (j % 56)) + j);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

bool same(const zmq::multipart_t &reply, const std::vector<std::string> &frames)
{
    if (reply.size() != frames.size())
        return false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const zmq::message_t &got = reply[i];
        if (got.size() != frames[i].size() ||
            (got.size() != 0 &&
             std::memcmp(got.data(), frames[i].data(), got.size()) != 0)) {
            return false;
        }
    }
    return true;
}

void run_client(zmq::context_t &ctx, shared_t &shared, unsigned client,
                std::uint64_t count)
{
    try {
        quorvex::logbase_t log;
        zmq::socket_t sock(ctx, shared.peer_type);
        quorvex::Client cli(sock, shared.endpoint, log);
        for (std::uint64_t seq = 0; seq < count && !shared.failed.load(); ++seq) {
            const std::vector<std::string> frames = make_request(client, seq);
            zmq::multipart_t request;
            for (const auto &f : frames)
                request.addstr(f);
            cli.send(SERVICE, request);
            zmq::multipart_t reply;
            cli.recv(reply); // empty after the client's 2500 ms timeout
            if (reply.empty()) {
                ++shared.lost;
            } else if (!same(reply, frames)) {
                ++shared.wrong;
            }
            ++shared.answered;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quorvex_soak: client %u: %s\n", client, e.what());
        shared.failed = true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    tools::version_if_asked(argc, argv, "quorvex_soak");
    const options_t opt = parse_options(argc, argv);
    const char *family = opt.server ? "SERVER/CLIENT" : "ROUTER/DEALER";

    int control[2];
    int report[2];
    if (pipe(control) != 0 || pipe(report) != 0) {
        std::perror("quorvex_soak: pipe");
        return 1;
    }
    const pid_t broker_pid = fork();
    if (broker_pid < 0) {
        std::perror("quorvex_soak: fork");
        return 1;
    }
    if (broker_pid == 0) {
        close(control[1]);
        close(report[0]);
        int status = 1;
        try {
            status = run_broker(opt.server, control[0], report[1]);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "quorvex_soak: broker: %s\n", e.what());
        }
        std::fflush(stderr);
        _exit(status);
    }
    close(control[0]);
    close(report[1]);

    shared_t shared;
    shared.peer_type = opt.server ? ZMQ_CLIENT : ZMQ_DEALER;
    {
        char c;
        while (read(report[0], &c, 1) == 1 && c != '\n')
            shared.endpoint += c;
        close(report[0]);
    }
    if (shared.endpoint.empty()) {
        std::fprintf(stderr, "quorvex_soak: the broker did not start\n");
        close(control[1]);
        waitpid(broker_pid, nullptr, 0);
        return 1;
    }

    std::printf(
        "soak %s: %llu requests, %u clients, %u workers, broker pid %d on %s\n",
        family, static_cast<unsigned long long>(opt.requests), opt.clients,
        opt.workers, static_cast<int>(broker_pid), shared.endpoint.c_str());
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    long rss_start = rss_kib(broker_pid);
    long rss_warm = -1;
    long rss_peak = rss_start;
    {
        zmq::context_t ctx;
        std::vector<std::thread> workers;
        std::vector<std::thread> clients;
        for (unsigned i = 0; i < opt.workers; ++i) {
            workers.emplace_back(run_worker, std::ref(ctx), std::ref(shared));
        }
        for (unsigned i = 0; i < opt.clients; ++i) {
            const std::uint64_t share = opt.requests / opt.clients +
                                        (i < opt.requests % opt.clients ? 1 : 0);
            clients.emplace_back(run_client, std::ref(ctx), std::ref(shared), i,
                                 share);
        }

        // Watch the broker while the clients work.
        std::uint64_t next_progress = opt.requests / 10;
        for (;;) {
            const std::uint64_t done = shared.answered.load();
            const long rss = rss_kib(broker_pid);
            if (rss > rss_peak)
                rss_peak = rss;
            if (rss_warm < 0 && done >= opt.warmup) {
                rss_warm = rss;
                std::printf(
                    "  warm-up done after %llu requests: broker RSS %.2f MiB\n",
                    static_cast<unsigned long long>(done), mib(rss));
            }
            if (done >= next_progress && done < opt.requests) {
                std::printf(
                    "  %3llu%%  RSS %.2f MiB\n",
                    static_cast<unsigned long long>(done * 100 / opt.requests),
                    mib(rss));
                std::fflush(stdout);
                next_progress += opt.requests / 10;
            }
            if (done >= opt.requests || shared.failed.load())
                break;
            std::this_thread::sleep_for(50ms);
        }
        for (auto &t : clients)
            t.join();
        shared.stop = true;
        for (auto &t : workers)
            t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
            .count();
    const long rss_end = rss_kib(broker_pid);
    if (rss_end > rss_peak)
        rss_peak = rss_end;

    // The stop byte; a parent that dies closes the pipe, which ends the
    // broker as well (POLLHUP comes through as ZMQ_POLLERR).
    const char stop = 'q';
    (void)!write(control[1], &stop, 1);
    close(control[1]);
    int status = 0;
    waitpid(broker_pid, &status, 0);
    const bool broker_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;

    const std::uint64_t lost = shared.lost.load();
    const std::uint64_t wrong = shared.wrong.load();
    const std::uint64_t answered = shared.answered.load();
    const double growth = mib(rss_end - rss_warm);
    std::printf("soak %s: requests %llu, answered %llu, lost %llu, wrong %llu, "
                "%.1f s (%.0f requests/s)\n",
                family, static_cast<unsigned long long>(opt.requests),
                static_cast<unsigned long long>(answered - lost - wrong),
                static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(wrong), seconds,
                static_cast<double>(answered) / seconds);
    std::printf(
        "soak %s: broker RSS start %.2f MiB, after warm-up %.2f MiB, "
        "end %.2f MiB, peak %.2f MiB, growth after warm-up %+.2f MiB (limit %.0f)\n",
        family, mib(rss_start), mib(rss_warm), mib(rss_end), mib(rss_peak), growth,
        opt.max_growth_mib);

    bool ok = true;
    if (shared.failed.load() || answered != opt.requests) {
        std::printf("soak %s: FAILED: a client or worker stopped early\n", family);
        ok = false;
    }
    if (lost != 0 || wrong != 0) {
        std::printf("soak %s: FAILED: %llu replies lost, %llu wrong\n", family,
                    static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(wrong));
        ok = false;
    }
    if (rss_warm < 0 || rss_end < 0) {
        std::printf("soak %s: FAILED: could not read the broker's RSS\n", family);
        ok = false;
    } else if (growth > opt.max_growth_mib) {
        std::printf("soak %s: FAILED: broker RSS grew by %.2f MiB after warm-up\n",
                    family, growth);
        ok = false;
    }
    if (!broker_ok) {
        std::printf("soak %s: FAILED: the broker process ended badly (status %d)\n",
                    family, status);
        ok = false;
    }
    if (ok)
        std::printf("soak %s: passed\n", family);
    return ok ? 0 : 1;
}
