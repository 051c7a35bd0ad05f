// SPDX-License-Identifier: MIT
// End-to-end benchmark of the broker over tcp loopback, on both socket
// families, against a null broker: a raw libzmq broker of one thread and one
// socket that does the least a Majordomo broker can (register workers, forward
// each request to an idle worker and each reply back; no heartbeats, no expiry,
// no MMI). Both brokers get exactly the same load, run after run, interleaved.
//
// Threads of one run: the broker (quorvex::Broker::start, or the null broker)
// on a context of its own with one I/O thread; the workers (quorvex::Worker,
// echoing each request), one thread each; the clients, one thread each, raw
// sockets that keep several requests in flight (case a uses quorvex::Client);
// for case d, a child process that holds the extra idle workers.
//
// Figures per run: replies per second, round-trip latency percentiles, the
// broker thread's CPU time per request (CLOCK_THREAD_CPUTIME_ID of that thread,
// read the same way for both brokers) and its libzmq I/O thread's CPU time per
// request. The busiest load-side thread's CPU share shows whether the load side
// could have been the limit.
#include "broker_bench.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace bench;

namespace {

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t comma = s.find(',', start);
        const std::size_t end = comma == std::string::npos ? s.size() : comma;
        if (end > start) {
            out.push_back(s.substr(start, end - start));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The extra sockets of 10,000 idle workers need more descriptors than the
// usual soft limit.
int raise_fd_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
        return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 30));
    }
    return 1024;
}

void usage()
{
    std::fprintf(
        stderr,
        "usage: quorvex_bench_broker [--short] [--runs N] [--seconds S]\n"
        "         [--warmup S] [--cases a,b,c,d10,d1k,d10k,e,p4-64,p4-4k,p16-64,\n"
        "         p16-4k, or pipelined for the four p cases] [--broker-io N]\n"
        "         [--families router,server] [--brokers quorvex,null] "
        "[--idle-silent]\n"
        "         [--policy]\n"
        "         [--out PREFIX]   writes PREFIX.csv and PREFIX-runs.csv\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::string(argv[1]) == "--idle-helper") {
        raise_fd_limit();
        return idle_helper(argv[2], std::string(argv[3]) == "server",
                           std::atoi(argv[4]), std::string(argv[5]) == "silent");
    }
    options_t opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--short") {
            opt.short_mode = true;
            opt.runs = 1;
            opt.warmup = 0.1;
            opt.seconds = 0.25;
        } else if (a == "--runs" && has_value) {
            opt.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && has_value) {
            opt.seconds = std::atof(argv[++i]);
        } else if (a == "--idle-silent") {
            opt.idle_silent = true;
        } else if (a == "--policy") {
            opt.policy = true;
        } else if (a == "--broker-io" && has_value) {
            opt.broker_io = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--warmup" && has_value) {
            opt.warmup = std::atof(argv[++i]);
        } else if (a == "--cases" && has_value) {
            opt.cases = split(argv[++i]);
        } else if (a == "--families" && has_value) {
            opt.families = split(argv[++i]);
        } else if (a == "--brokers" && has_value) {
            opt.brokers = split(argv[++i]);
        } else if (a == "--out" && has_value) {
            opt.out = argv[++i];
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }

    const int fd_limit = raise_fd_limit();
    std::vector<case_t> cases;
    for (auto &c : all_cases(opt.short_mode)) {
        const bool named = contains(opt.cases, c.name) ||
                           (c.pipelined && contains(opt.cases, "pipelined"));
        if (!opt.cases.empty() && !named) {
            continue;
        }
        // Each idle worker costs the broker one descriptor.
        if (c.idle + 1000 > fd_limit) {
            std::printf("case %s skipped: needs %d descriptors, the limit is %d\n",
                        c.name.c_str(), c.idle + 1000, fd_limit);
            continue;
        }
        cases.push_back(c);
    }

    std::printf(
        "quorvex broker benchmark: %u cores, %d run(s) of %.2f s (after %.2f s "
        "warm-up) per case, family and broker, in interleaved rounds\n",
        std::thread::hardware_concurrency(), opt.runs, opt.seconds, opt.warmup);
    std::fflush(stdout);

    results_t results;
    std::FILE *raw = open_runs_csv(opt.out);
    uint64_t bad = 0;
    // Rounds outermost: every case, family and broker is sampled across the
    // whole run, so that a change in the machine's load over time spreads
    // over all of them instead of skewing one case against another.
    for (int run = 0; run < opt.runs; ++run) {
        for (const auto &c : cases) {
            for (const auto &fam : opt.families) {
                // Alternate which broker goes first.
                std::vector<std::string> order = opt.brokers;
                if (run % 2) {
                    std::reverse(order.begin(), order.end());
                }
                for (const auto &b : order) {
                    const result_t r =
                        run_once(c, fam == "server", b == "quorvex", opt);
                    results[fam][c.name][b].push_back(r);
                    bad +=
                        r.bad + static_cast<uint64_t>(std::max(0L, r.disconnects));
                    report_run(raw, fam, c.name, b, run, r);
                }
            }
        }
    }
    if (raw) {
        std::fclose(raw);
    }

    report_all(results, cases, opt);
    if (bad > 0) {
        std::printf("FAILED: %" PRIu64
                    " malformed or missing replies, unregistered or "
                    "disconnected workers\n",
                    bad);
        return 1;
    }
    return 0;
}
