// SPDX-License-Identifier: MIT
// One client process with a window of requests in flight, through quorvex's
// Broker to echo workers: the benchmark's raw load generator (one socket,
// hand-framed, no matching) against async_client_t, on both socket
// families: with request tags (one connection, the broker carries the tags)
// and with lanes (one connection per request, request_tags false). Prints
// requests per second, the client side's CPU per request (its own thread
// and its context's I/O threads) and the broker's for each, and each
// client's throughput and broker CPU against the raw generator's, round by
// round (they run back to back in every round).
//
//   quorvex_bench_async [--window 64] [--workers 16] [--rounds 5] [--seconds 2]
//                       [--io 1] [--broker-io 2] [--lanes]
//                       [--family router|server|both]
#include "broker_bench.hpp"

#include <quorvex/async_client.hpp>
#include <quorvex/broker.hpp>
#include <quorvex/logging.hpp>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace bench;

// Starts one broker per socket family in this process, loads it in turn with a raw client and the
// async client, and prints medians over the rounds. run_raw and run_async each build a fresh
// client context and pass measure a function that reads their reply counter; measure turns two
// sets of readings into rates. CPU time is assigned by thread name alone, so the names and context
// prefixes set here must match the strings measure looks for. Sockets and contexts are shut down
// before the threads that use them are joined, because that is what ends those threads' loops.
class quiet_log_t : public quorvex::logbase_t {
  public:
    bool debug_enabled() const override { return false; }
};

// CPU nanoseconds of this process's threads whose name starts with `prefix`.
int64_t cpu_ns_of(const std::string &prefix)
{
    int64_t total = 0;
    DIR *dir = ::opendir("/proc/self/task");
    if (!dir) {
        return 0;
    }
    // Each entry is a thread id; a thread that ends between the listing and the reads below makes
    // a read fail and is skipped.
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::ifstream sched(base + "/schedstat");
        std::string name;
        int64_t ns = 0;
        // The first field of schedstat is the time spent on a CPU in nanoseconds, summed since the
        // thread started, so callers must subtract two readings.
        if (std::getline(comm, name) && (sched >> ns) &&
            name.compare(0, prefix.size(), prefix) == 0) {
            total += ns;
        }
    }
    ::closedir(dir);
    return total;
}

// measure fills in the rates; bad is set afterwards by its caller and covers the client's whole
// life, warm-up included.
struct figures_t {
    double rps = 0;
    double cpu_us = 0;    // client side, per request
    double broker_us = 0; // the broker's thread and its I/O threads, per request
    uint64_t bad = 0;
};

struct setup_t {
    int window = 64;
    int workers = 16;
    int rounds = 5;
    int io_threads = 1; // of the client's context
    int broker_io = 2;  // of the broker's context
    bool lanes = false; // also the raw generator on one socket per request
    int families = 3;   // bit 0: ROUTER/DEALER, bit 1: SERVER/CLIENT
    double warmup = 0.3;
    double seconds = 2.0;
    std::size_t body = 64;
};

// Counts replies over the window; the client's threads are named "ld..." and
// its context's I/O threads carry the prefix CLIENT_PREFIX.
template <typename Replies> figures_t measure(const setup_t &s, Replies replies)
{
    // Gives the connections time to come up and the window time to fill before the first reading.
    sleep_s(s.warmup);
    // The slash ends the number, so that prefix 1 does not also match a name starting with 10.
    const std::string io = std::to_string(CLIENT_PREFIX) + "/";
    const std::string bio = std::to_string(BROKER_PREFIX) + "/";
    // Both ends take their readings in the same order, so each difference spans about the same
    // time: the sleep plus one pass of /proc scans.
    const uint64_t r0 = replies();
    const int64_t c0 = cpu_ns_of("ld") + cpu_ns_of(io);
    const int64_t b0 = cpu_ns_of("broker") + cpu_ns_of(bio);
    const int64_t t0 = now_ns();
    sleep_s(s.seconds);
    const uint64_t r1 = replies();
    const int64_t c1 = cpu_ns_of("ld") + cpu_ns_of(io);
    const int64_t b1 = cpu_ns_of("broker") + cpu_ns_of(bio);
    const int64_t t1 = now_ns();
    figures_t f;
    // With 200,000 replies in 2.0 s and 1.5e9 ns of client CPU, rps is 100,000 and cpu_us is 1.5e9
    // / 1e3 / 200,000 = 7.5. Without replies the CPU figures stay 0 instead of dividing by zero.
    const double n = static_cast<double>(r1 - r0);
    f.rps = n / (static_cast<double>(t1 - t0) / 1e9);
    f.cpu_us = n > 0 ? static_cast<double>(c1 - c0) / 1e3 / n : 0;
    f.broker_us = n > 0 ? static_cast<double>(b1 - b0) / 1e3 / n : 0;
    return f;
}

figures_t run_raw(const setup_t &s, bool server, const std::string &endpoint)
{
    zmq::context_t ctx(s.io_threads);
    ctx.set(zmq::ctxopt::thread_name_prefix, CLIENT_PREFIX);
    client_stats_t stats;
    std::thread t([&] {
        name_thread("ldraw");
        raw_client(ctx, server, endpoint, s.window, s.body, stats);
    });
    figures_t f = measure(s, [&] { return stats.replies.load(); });
    // The shutdown makes the client thread's socket calls end with ETERM, so it has to come before
    // the join; after the join the bad count is final.
    ctx.shutdown();
    t.join();
    f.bad = stats.bad.load();
    return f;
}

// The raw load generator's framing on `window` sockets, one request in flight
// on each, all watched by one zmq poller: what one connection per request
// costs by itself, without async_client_t's work (deadlines, results,
// callbacks). A diagnostic row, not the goal's reference.
void raw_lanes(zmq::context_t &ctx, bool server, const std::string &endpoint,
               int window, std::size_t body_size, client_stats_t &stats)
{
    std::vector<zmq::socket_t> lanes;
    void *poller = zmq_poller_new();
    for (int i = 0; i < window; ++i) {
        lanes.emplace_back(ctx, server ? zmq::socket_type::client
                                       : zmq::socket_type::dealer);
        lanes.back().set(zmq::sockopt::linger, 0);
        lanes.back().connect(endpoint);
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        zmq_poller_add(poller, lanes[i].handle(), reinterpret_cast<void *>(i),
                       ZMQ_POLLIN);
    }
    const std::string body(body_size, 'x');
    auto send_one = [&](zmq::socket_t &sock) {
        send_request(sock, server, body.data(), body_size);
    };
    std::vector<zmq_poller_event_t> events(lanes.size());
    zmq::message_t frame;
    try {
        for (auto &lane : lanes) {
            send_one(lane);
        }
        for (;;) {
            const int rc = zmq_poller_wait_all(poller, events.data(),
                                               static_cast<int>(events.size()), -1);
            if (rc < 0) {
                if (zmq_errno() == EINTR) {
                    continue;
                }
                throw zmq::error_t();
            }
            for (int e = 0; e < rc; ++e) {
                zmq::socket_t &sock =
                    lanes[reinterpret_cast<std::size_t>(events[e].user_data)];
                std::size_t frames = 0, last = 0;
                do {
                    if (!sock.recv(frame, zmq::recv_flags::dontwait)) {
                        break;
                    }
                    ++frames;
                    last = frame.size();
                } while (frame.more());
                if (frames == 0) {
                    continue;
                }
                const std::size_t want =
                    server ? entry_size(6) + entry_size(4) + entry_size(body_size)
                           : body_size;
                if (frames != (server ? 1u : 4u) || last != want) {
                    stats.bad.fetch_add(1, std::memory_order_relaxed);
                }
                stats.replies.fetch_add(1, std::memory_order_relaxed);
                send_one(sock);
            }
        }
    } catch (const zmq::error_t &e) {
        if (!is_eterm(e)) {
            std::fprintf(stderr, "lanes: %s\n", e.what());
            stats.bad.fetch_add(1, std::memory_order_relaxed);
        }
    }
    zmq_poller_destroy(&poller);
}

figures_t run_lanes(const setup_t &s, bool server, const std::string &endpoint)
{
    zmq::context_t ctx(s.io_threads);
    ctx.set(zmq::ctxopt::thread_name_prefix, CLIENT_PREFIX);
    client_stats_t stats;
    std::thread t([&] {
        name_thread("ldlanes");
        raw_lanes(ctx, server, endpoint, s.window, s.body, stats);
    });
    figures_t f = measure(s, [&] { return stats.replies.load(); });
    ctx.shutdown();
    t.join();
    f.bad = stats.bad.load();
    return f;
}

figures_t run_async(const setup_t &s, bool server, const std::string &endpoint,
                    bool tags)
{
    zmq::context_t ctx(s.io_threads);
    ctx.set(zmq::ctxopt::thread_name_prefix, CLIENT_PREFIX);
    quiet_log_t quiet;
    quorvex::async_options_t options;
    options.window = s.window;
    options.request_tags = tags;
    options.call.timeout = std::chrono::milliseconds(5000);
    std::atomic<uint64_t> replies{0}, bad{0};
    std::atomic<bool> named{false};
    const std::string body(s.body, 'x');
    {
        quorvex::async_client_t client(ctx, server ? ZMQ_CLIENT : ZMQ_DEALER,
                                       endpoint, quiet, options);
        // Every reply's callback (on the client's thread) sends the next
        // request: the window stays full. With tags, the first requests wait
        // for the broker's answer to the query.
        std::function<void(quorvex::call_result_t)> again;
        again = [&](quorvex::call_result_t r) {
            if (!named.exchange(true)) {
                name_thread("ldasync");
            }
            if (r.status == quorvex::call_status_t::stopped) {
                return;
            }
            if (r.status != quorvex::call_status_t::ok || r.reply.size() != 1 ||
                r.reply[0].size() != s.body) {
                bad.fetch_add(1, std::memory_order_relaxed);
            }
            replies.fetch_add(1, std::memory_order_relaxed);
            zmq::multipart_t next;
            next.addstr(body);
            client.submit(SERVICE, std::move(next), again);
        };
        for (int i = 0; i < s.window; ++i) {
            zmq::multipart_t request;
            request.addstr(body);
            client.submit(SERVICE, std::move(request), again);
        }
        figures_t f = measure(s, [&] { return replies.load(); });
        client.stop();
        f.bad = bad.load();
        return f;
    }
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double lowest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double highest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char **argv)
{
    setup_t s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> double {
            return i + 1 < argc ? std::atof(argv[++i]) : 0;
        };
        if (a == "--window") {
            s.window = static_cast<int>(next());
        } else if (a == "--workers") {
            s.workers = static_cast<int>(next());
        } else if (a == "--rounds") {
            s.rounds = static_cast<int>(next());
        } else if (a == "--seconds") {
            s.seconds = next();
        } else if (a == "--io") {
            s.io_threads = static_cast<int>(next());
        } else if (a == "--broker-io") {
            s.broker_io = static_cast<int>(next());
        } else if (a == "--lanes") {
            s.lanes = true;
        } else if (a == "--family" && i + 1 < argc) {
            const std::string f = argv[++i];
            s.families = f == "router" ? 1 : f == "server" ? 2 : f == "both" ? 3 : 0;
        } else if (a == "--short") {
            s.rounds = 1;
            s.seconds = 0.3;
            s.warmup = 0.1;
        } else {
            std::fprintf(stderr,
                         "usage: quorvex_bench_async [--window N] [--workers N] "
                         "[--rounds N] [--seconds S] [--io N] [--broker-io N] "
                         "[--lanes] [--family router|server|both] [--short]\n");
            return 2;
        }
    }
    if (s.window < 1 || s.workers < 1 || s.rounds < 1 || s.seconds <= 0 ||
        s.io_threads < 1 || s.broker_io < 1 || s.families == 0) {
        std::fprintf(stderr, "quorvex_bench_async: bad arguments\n");
        return 2;
    }

    std::printf("window %d, %d workers, body %zu B, %d rounds of %.1f s, "
                "client context %d I/O thread(s), broker context %d\n",
                s.window, s.workers, s.body, s.rounds, s.seconds, s.io_threads,
                s.broker_io);
    std::printf("%-8s %-8s %12s %14s %14s %6s  %s\n", "family", "client", "req/s",
                "client us/req", "broker us/req", "bad", "req/s range");
    int status = 0;
    for (const bool server : {false, true}) {
        if ((s.families & (server ? 2 : 1)) == 0) {
            continue;
        }
        zmq::context_t bctx(s.broker_io);
        bctx.set(zmq::ctxopt::thread_name_prefix, BROKER_PREFIX);
        zmq::socket_t bsock(bctx, server ? zmq::socket_type::server
                                         : zmq::socket_type::router);
        bsock.set(zmq::sockopt::linger, 0);
        bsock.bind("tcp://127.0.0.1:*");
        const std::string endpoint = bsock.get(zmq::sockopt::last_endpoint);
        quiet_log_t quiet;
        quorvex::Broker broker(bsock, quiet);
        std::thread bt([&] {
            name_thread("broker");
            try {
                broker.start();
            } catch (const zmq::error_t &) {
                // ETERM: the run is over
            }
        });
        zmq::context_t wctx(LOAD_IO_THREADS);
        wctx.set(zmq::ctxopt::thread_name_prefix, WORKER_PREFIX);
        std::vector<std::thread> workers;
        for (int w = 0; w < s.workers; ++w) {
            workers.emplace_back([&] { echo_worker(wctx, server, endpoint); });
        }
        sleep_s(0.3); // the workers' READY

        // The clients of a round, run back to back; the first is the
        // reference of the ratios.
        struct kind_t {
            kind_t(const char *name_, std::function<figures_t()> run_)
                : name(name_), run(std::move(run_))
            {}
            const char *name;
            std::function<figures_t()> run;
            std::vector<double> rps, cpu, broker, rps_ratio, broker_ratio;
            uint64_t bad = 0;
        };
        std::vector<kind_t> kinds;
        kinds.emplace_back("raw", [&] { return run_raw(s, server, endpoint); });
        kinds.emplace_back("tags",
                           [&] { return run_async(s, server, endpoint, true); });
        kinds.emplace_back("lanes",
                           [&] { return run_async(s, server, endpoint, false); });
        if (s.lanes) {
            kinds.emplace_back("rawlanes",
                               [&] { return run_lanes(s, server, endpoint); });
        }
        for (int r = 0; r < s.rounds; ++r) {
            figures_t ref;
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                const figures_t f = kinds[k].run();
                if (k == 0) {
                    ref = f;
                }
                kinds[k].rps.push_back(f.rps);
                kinds[k].cpu.push_back(f.cpu_us);
                kinds[k].broker.push_back(f.broker_us);
                kinds[k].rps_ratio.push_back(ref.rps > 0 ? f.rps / ref.rps : 0);
                kinds[k].broker_ratio.push_back(
                    ref.broker_us > 0 ? f.broker_us / ref.broker_us : 0);
                kinds[k].bad += f.bad;
            }
        }
        const char *fam = server ? "server" : "router";
        for (const kind_t &k : kinds) {
            std::printf("%-8s %-8s %12.0f %14.2f %14.2f %6llu  %.0f-%.0f\n", fam,
                        k.name, median(k.rps), median(k.cpu), median(k.broker),
                        static_cast<unsigned long long>(k.bad), lowest(k.rps),
                        highest(k.rps));
            if (k.bad > 0) {
                status = 1;
            }
        }
        for (std::size_t i = 1; i < kinds.size(); ++i) {
            const kind_t &k = kinds[i];
            std::printf("%-8s %s/raw per round: throughput median %.2f (%.2f-%.2f), "
                        "broker CPU median %.2f (%.2f-%.2f)\n",
                        fam, k.name, median(k.rps_ratio), lowest(k.rps_ratio),
                        highest(k.rps_ratio), median(k.broker_ratio),
                        lowest(k.broker_ratio), highest(k.broker_ratio));
        }

        wctx.shutdown();
        for (auto &w : workers) {
            w.join();
        }
        bctx.shutdown();
        bt.join();
    }
    return status;
}
