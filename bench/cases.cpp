// SPDX-License-Identifier: MIT
// The cases and one run of one case: the broker under test on a thread and
// context of its own, the workers and clients, and the CPU clocks read
// around the measured window.
#include "broker_bench.hpp"

#include <quorvex/broker.hpp>
#include <quorvex/logging.hpp>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <time.h>

namespace bench {

namespace {

// Drops every line; counts new worker records while asked to, so that a run
// starts only once every worker is registered.
class counting_log_t : public quorvex::logbase_t {
  public:
    // Carries one case from start to teardown and derives its figures from two sets of readings
    // around a measured sleep. Registration is the starting signal: this logger counts quorvex's
    // log lines, the null broker increments the same atomic itself, and clients start once
    // wait_for has seen every worker or given up. CPU time is assigned to broker or load by thread
    // name, so the names and prefixes given at creation are part of the calculation. Teardown goes
    // from clients to workers to idle helpers to the broker, and the per-client results are read
    // after the client threads have been joined.
    explicit counting_log_t(std::atomic<int> &registered) : m_registered(registered)
    {}
    void debug(const std::string &msg) override
    {
        // The text must equal the broker's message exactly; if the two differed, the count would
        // stay short and the run would end as a failed registration after the timeout.
        if (counting.load(std::memory_order_relaxed) &&
            msg == "quorvex broker registering new worker") {
            m_registered.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Once every worker is counted, no debug lines: as a broker logging at
    // info level.
    bool debug_enabled() const override
    {
        return counting.load(std::memory_order_relaxed);
    }
    // Protocol errors seen by the broker: none are expected in a benchmark.
    void error(const std::string &msg) override
    {
        // fetch_add returns the old value, so the first five errors are printed and later ones are
        // only counted; run_once adds the count to the run's bad total.
        if (errors.fetch_add(1, std::memory_order_relaxed) < 5) {
            std::fprintf(stderr, "broker error: %s\n", msg.c_str());
        }
    }
    // True from construction, so that no early registration is missed. run_once clears it from
    // another thread, hence the atomic; relaxed order is enough because no other data depends on
    // it.
    std::atomic<bool> counting{true};
    std::atomic<uint64_t> errors{0};

  private:
    // Refers to a local of run_once that is declared before the logger and so outlives it.
    std::atomic<int> &m_registered;
};

// ---------------------------------------------------------------------------
// CPU time of this process's threads, from /proc (nanoseconds on the CPU).

struct thread_cpu_t {
    std::string name;
    int64_t ns;
    int64_t runs = 0; // times it was put on a CPU
};

// Keyed by thread id, so that two snapshots can be matched thread by thread even where names
// repeat.
std::map<int, thread_cpu_t> thread_cpu()
{
    std::map<int, thread_cpu_t> out;
    DIR *dir = ::opendir("/proc/self/task");
    if (!dir) {
        return out;
    }
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::ifstream sched(base + "/schedstat");
        thread_cpu_t t;
        int64_t waited_ns = 0; // runnable, waiting for a CPU: not used
        // A thread that ends between the listing and these reads fails one of them and is left out
        // of the snapshot.
        if (std::getline(comm, t.name) && (sched >> t.ns >> waited_ns >> t.runs)) {
            out[std::atoi(e->d_name)] = t;
        }
    }
    ::closedir(dir);
    return out;
}

int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    // Widened to 64 bits before multiplying: 2 s and 5 ns gives 2,000,000,005.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Nearest rank, in microseconds. For 1,001 samples and q = 0.99, k is 990.5 cut to 990, the 991st
// smallest. nth_element reorders v, which does no harm to later calls with another q.
double percentile(std::vector<int64_t> &v, double q)
{
    if (v.empty()) {
        return 0;
    }
    const auto k =
        static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// Checks the count before the clock, so a target of 0 succeeds at once and a target reached during
// the last sleep still counts as success.
bool wait_for(const std::atomic<int> &count, int target, double seconds)
{
    const auto deadline = steady::now() + std::chrono::duration<double>(seconds);
    while (count.load() < target) {
        if (steady::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

result_t run_once(const case_t &c, bool server, bool quorvex, const options_t &opt)
{
    result_t r;
    std::atomic<int> registered{0};

    // Broker, on its own context with one I/O thread.
    zmq::context_t bctx(opt.broker_io);
    bctx.set(zmq::ctxopt::thread_name_prefix, BROKER_PREFIX);
    std::string endpoint;
    clockid_t broker_clock{};
    std::atomic<bool> broker_up{false};
    counting_log_t log(registered);
    std::thread broker([&] {
        name_thread("broker");
        pthread_getcpuclockid(pthread_self(), &broker_clock);
        count_allocations(true);
        zmq::socket_t sock(bctx, server ? zmq::socket_type::server
                                        : zmq::socket_type::router);
        sock.set(zmq::sockopt::linger, 0);
        sock.set(zmq::sockopt::backlog, 4096);
        sock.bind("tcp://127.0.0.1:*");
        endpoint = sock.get(zmq::sockopt::last_endpoint);
        try {
            if (quorvex) {
                quorvex::Broker b(sock, log);
                // Allows everything; only its cost shows.
                struct allow_all_t : quorvex::broker_policy_t {
                    bool allows(const quorvex::broker_peer_t &,
                                quorvex::broker_access_t,
                                std::string_view) const override
                    {
                        return true;
                    }
                };
                static const allow_all_t allow_all;
                if (opt.policy)
                    b.set_policy(&allow_all);
                broker_up = true;
                b.start();
            } else if (c.pipelined) {
                broker_up = true;
                run_lean_broker(sock, server, registered);
            } else {
                broker_up = true;
                run_null_broker(sock, server, registered);
            }
        } catch (const zmq::error_t &e) {
            if (!is_eterm(e)) {
                std::fprintf(stderr, "broker: %s\n", e.what());
            }
        }
    });
    while (!broker_up.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<std::unique_ptr<idle_process_t>> idle;
    for (int left = c.idle; left > 0; left -= IDLE_PER_HELPER) {
        idle.push_back(std::make_unique<idle_process_t>(
            endpoint, server, std::min(left, IDLE_PER_HELPER), opt.idle_silent));
    }

    zmq::context_t wctx(LOAD_IO_THREADS);
    wctx.set(zmq::ctxopt::thread_name_prefix, WORKER_PREFIX);
    std::vector<std::thread> workers;
    for (int i = 0; i < c.workers; ++i) {
        workers.emplace_back([&, i] {
            name_thread("worker" + std::to_string(i));
            echo_worker(wctx, server, endpoint);
        });
    }
    const bool all_registered = wait_for(registered, c.idle + c.workers, 60);
    log.counting = false;

    zmq::context_t cctx(LOAD_IO_THREADS);
    cctx.set(zmq::ctxopt::thread_name_prefix, CLIENT_PREFIX);
    std::vector<std::unique_ptr<client_stats_t>> stats;
    std::vector<std::thread> clients;
    const std::size_t expect = static_cast<std::size_t>(
        opt.seconds * 400000.0 / static_cast<double>(std::max(1, c.clients)));
    for (int i = 0; i < c.clients; ++i) {
        stats.push_back(std::make_unique<client_stats_t>());
        stats.back()->latency_ns.reserve(expect);
        clients.emplace_back([&, i, s = stats.back().get()] {
            name_thread("client" + std::to_string(i));
            if (c.inflight == 1) {
                library_client(cctx, server, endpoint, c.body, *s);
            } else {
                raw_client(cctx, server, endpoint, c.inflight, c.body, *s);
            }
        });
    }

    if (all_registered) {
        sleep_s(opt.warmup);
        auto replies = [&] {
            uint64_t n = 0;
            for (auto &s : stats) {
                n += s->replies.load(std::memory_order_relaxed);
            }
            return n;
        };
        const auto cpu0 = thread_cpu();
        const int64_t b0 = clock_ns(broker_clock);
        const uint64_t a0 = allocations();
        const uint64_t n0 = replies();
        const int64_t t0 = now_ns();
        g_recording = true;
        sleep_s(opt.seconds);
        g_recording = false;
        const int64_t t1 = now_ns();
        const uint64_t n1 = replies();
        const int64_t b1 = clock_ns(broker_clock);
        const uint64_t a1 = allocations();
        const auto cpu1 = thread_cpu();

        const double wall = static_cast<double>(t1 - t0);
        r.requests = n1 - n0;
        const double reqs = static_cast<double>(std::max<uint64_t>(r.requests, 1));
        r.rps = static_cast<double>(r.requests) / (wall / 1e9);
        r.cpu = static_cast<double>(b1 - b0) / 1000.0 / reqs;
        r.busy = static_cast<double>(b1 - b0) / wall;
        int64_t io_ns = 0;
        int64_t ctx_ns = 0;    // every thread of the broker's context
        int64_t proc_runs = 0; // the same threads and the broker's: times on a CPU
        const std::string prefix = std::to_string(BROKER_PREFIX) + "/";
        for (const auto &[tid, t] : cpu1) {
            const auto before = cpu0.find(tid);
            const int64_t d = t.ns - (before == cpu0.end() ? 0 : before->second.ns);
            const int64_t runs =
                t.runs - (before == cpu0.end() ? 0 : before->second.runs);
            if (t.name.rfind(prefix, 0) == 0) {
                ctx_ns += d;
                proc_runs += runs;
            } else if (t.name == "broker") {
                proc_runs += runs;
            }
            if (t.name.rfind(prefix + "ZMQbg/IO", 0) == 0) {
                io_ns += d;
            } else if (t.name != "broker" &&
                       t.name.find("Reaper") == std::string::npos) {
                const double share = static_cast<double>(d) / wall;
                if (share > r.load) {
                    r.load = share;
                    r.load_name = t.name;
                }
            }
        }
        r.io = static_cast<double>(io_ns) / 1000.0 / reqs;
        r.io_busy = static_cast<double>(io_ns) / wall / opt.broker_io;
        r.proc = static_cast<double>(b1 - b0 + ctx_ns) / 1000.0 / reqs;
        r.allocs = static_cast<double>(a1 - a0) / reqs;
        r.wakes = static_cast<double>(proc_runs) / reqs;
    } else {
        std::fprintf(stderr, "only %d of %d workers registered\n", registered.load(),
                     c.idle + c.workers);
        r.bad = 1;
    }

    cctx.shutdown();
    for (auto &t : clients) {
        t.join();
    }
    wctx.shutdown();
    for (auto &t : workers) {
        t.join();
    }
    for (auto &helper : idle) {
        const long d = helper->stop();
        r.disconnects += d < 0 ? 1 : d;
    }
    bctx.shutdown();
    broker.join();
    r.bad += log.errors.load();

    std::vector<int64_t> lat;
    for (auto &s : stats) {
        r.bad += s->bad.load();
        lat.insert(lat.end(), s->latency_ns.begin(), s->latency_ns.end());
    }
    r.p50 = percentile(lat, 0.50);
    r.p99 = percentile(lat, 0.99);
    r.p999 = percentile(lat, 0.999);
    return r;
}

std::vector<case_t> all_cases(bool short_mode)
{
    (void)short_mode;
    std::vector<case_t> v = {
        {"a", 1, 1, 1, 64, 0, "1 client x 1 in flight, 1 worker, 64 B"},
        {"b", 8, 16, 4, 64, 0, "8 clients x 16 in flight, 4 workers, 64 B"},
        {"c", 8, 16, 4, 4096, 0, "as b, 4 KiB body"},
        {"d10", 8, 16, 4, 64, 10, "as b, 10 idle workers of other services"},
        {"d1k", 8, 16, 4, 64, 1000, "as b, 1,000 idle workers"},
        {"d10k", 8, 16, 4, 64, 10000, "as b, 10,000 idle workers"},
        {"e", 8, 16, 16, 64, 0, "as b, 16 workers"},
        // Pipelined: 8 clients x 16 in flight, 4 or 16 workers, 64 B or
        // 4 KiB, against the lean null broker; pooled in the last table.
        {"p4-64", 8, 16, 4, 64, 0, "pipelined, 4 workers, 64 B, lean null", true},
        {"p4-4k", 8, 16, 4, 4096, 0, "pipelined, 4 workers, 4 KiB, lean null", true},
        {"p16-64", 8, 16, 16, 64, 0, "pipelined, 16 workers, 64 B, lean null", true},
        {"p16-4k", 8, 16, 16, 4096, 0, "pipelined, 16 workers, 4 KiB, lean null",
         true},
    };
    return v;
}

} // namespace bench
