// SPDX-License-Identifier: MIT
// Throughput with 1, 2 and 3 brokers under the same load: clients that spread
// their requests over every broker (Client with a list of brokers) and echo
// workers that serve every broker (worker_group_t), all over tcp loopback.
//
//   quorvex_bench_scaling [--seconds S] [--rounds R] [--clients C]
//                         [--inflight K] [--workers W] [--family router|server|both]
//
// Each broker is a process of its own (this program with --serve-broker),
// so its CPU time is the broker's whole cost: its thread and its libzmq I/O
// thread. The load (C client threads with K requests in flight each, W
// worker groups) runs in this process. Per case (family, brokers) it prints
// requests per second, the brokers' CPU per request (all of them together),
// the busiest broker's CPU share (100 % = one core), the busiest load
// thread's share and the cores the load side used, and how idle the whole
// machine was: with no core left idle, the machine, not the brokers, set the
// figure. Rounds interleave the cases; the table shows medians.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/worker_group.hpp>

extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

// CPU time of a process, or of one thread of this one ("self/task/TID"),
// from /proc: utime + stime.
double proc_cpu_s(const std::string &which)
{
    FILE *f = std::fopen(("/proc/" + which + "/stat").c_str(), "r");
    if (!f)
        return 0.0;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which is in parentheses and may hold
    // spaces: state is field 3, utime 14, stime 15.
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return 0.0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2)
        return 0.0;
    return static_cast<double>(utime + stime) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Idle and total jiffies of the whole machine, from /proc/stat.
std::pair<double, double> machine_jiffies()
{
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f)
        return {0, 0};
    unsigned long long v[8] = {};
    const int n =
        std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::fclose(f);
    if (n < 4)
        return {0, 0};
    double total = 0;
    for (auto x : v)
        total += static_cast<double>(x);
    return {static_cast<double>(v[3] + v[4]), total}; // idle + iowait
}

// CPU time of every thread of this process, by thread id.
std::map<std::string, double> threads_cpu_s()
{
    std::map<std::string, double> out;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.')
            out[e->d_name] = proc_cpu_s(std::string("self/task/") + e->d_name);
    }
    closedir(dir);
    return out;
}

// A broker process: this program again, with --serve-broker, which binds a
// loopback port, prints the endpoint and serves until it is killed. Its CPU
// time is the broker's whole cost: its own thread and its I/O thread.
class broker_process {
  public:
    broker_process(const char *self, int type)
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string type_arg = std::to_string(type);
        std::string self_arg = self;
        std::string serve = "--serve-broker";
        char *argv[] = {self_arg.data(), serve.data(), type_arg.data(), nullptr};
        const int rc =
            posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start a broker process");
        }
        char line[256] = {};
        size_t got = 0;
        while (got + 1 < sizeof line) {
            const ssize_t n = read(out[0], line + got, 1);
            if (n <= 0 || line[got] == '\n')
                break;
            ++got;
        }
        close(out[0]);
        m_endpoint.assign(line, got);
        if (m_endpoint.compare(0, 6, "tcp://") != 0)
            throw std::runtime_error("the broker process did not start");
    }
    ~broker_process()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    broker_process(const broker_process &) = delete;
    broker_process &operator=(const broker_process &) = delete;

    const std::string &endpoint() const { return m_endpoint; }
    double cpu_s() const { return proc_cpu_s(std::to_string(m_pid)); }

  private:
    pid_t m_pid = -1;
    std::string m_endpoint;
};

int serve_broker(int type)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, type);
    sock.set(zmq::sockopt::linger, 0);
    sock.bind("tcp://127.0.0.1:*");
    std::printf("%s\n", sock.get(zmq::sockopt::last_endpoint).c_str());
    std::fflush(stdout);
    quorvex::logbase_t quiet; // drops every line
    quorvex::Broker broker(sock, quiet);
    broker.start(); // until killed
    return 0;
}

struct options_t {
    double seconds = 3.0;
    int rounds = 5;
    int clients = 16;
    int inflight = 64;
    int workers = 64;
    std::vector<int> families{ZMQ_ROUTER, ZMQ_SERVER};
};

struct result_t {
    double rps = 0, cpu_us = 0, broker_share = 0, load_share = 0, load_cores = 0,
           machine_idle = 0;
    long errors = 0;
};

// One client thread: keeps `inflight` requests outstanding, spread over the
// brokers by the socket, and counts the replies while `counting` is set.
void client_loop(zmq::context_t &ctx, int type,
                 const std::vector<std::string> &brokers, int inflight,
                 const std::atomic<bool> &stop, const std::atomic<bool> &counting,
                 std::atomic<long> &replies, std::atomic<long> &errors)
{
    quorvex::logbase_t quiet;
    zmq::socket_t sock(ctx, type);
    quorvex::Client client(sock, brokers, quiet);
    const std::string body(64, 'b');
    const auto send_one = [&] {
        zmq::multipart_t request;
        request.addstr(body);
        client.send("echo", request);
    };
    for (int i = 0; i < inflight; ++i)
        send_one();
    long mine = 0;
    while (!stop) {
        zmq::multipart_t reply;
        client.recv(reply);
        if (reply.empty()) {
            ++errors; // a timeout: one fewer in flight from now on
            continue;
        }
        if (counting)
            ++mine;
        send_one();
    }
    replies += mine;
}

result_t run_case(const char *self, int broker_type, int nbrokers,
                  const options_t &opt)
{
    const int peer_type = broker_type == ZMQ_SERVER ? ZMQ_CLIENT : ZMQ_DEALER;
    std::vector<std::unique_ptr<broker_process>> brokers;
    std::vector<std::string> endpoints;
    for (int i = 0; i < nbrokers; ++i) {
        brokers.push_back(std::make_unique<broker_process>(self, broker_type));
        endpoints.push_back(brokers.back()->endpoint());
    }
    quorvex::logbase_t quiet;
    std::vector<std::unique_ptr<quorvex::worker_group_t>> workers;
    for (int i = 0; i < opt.workers; ++i) {
        workers.push_back(std::make_unique<quorvex::worker_group_t>(
            endpoints, "echo", peer_type,
            [](zmq::multipart_t &request) { return std::move(request); }, quiet));
    }
    // Every broker knows the service before the clients start.
    zmq::context_t ctx(8); // the clients' I/O threads
    for (const auto &endpoint : endpoints) {
        zmq::socket_t sock(ctx, peer_type);
        quorvex::Client probe(sock, endpoint, quiet);
        for (int i = 0; i < 100; ++i) {
            zmq::multipart_t query;
            query.addstr("echo");
            zmq::multipart_t answer = probe.request("mmi.service", std::move(query));
            if (!answer.empty() && answer.front().to_string() == "200")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::atomic<bool> stop{false}, counting{false};
    std::atomic<long> replies{0}, errors{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < opt.clients; ++i) {
        clients.emplace_back(client_loop, std::ref(ctx), peer_type,
                             std::cref(endpoints), opt.inflight, std::cref(stop),
                             std::cref(counting), std::ref(replies),
                             std::ref(errors));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // warm up

    std::vector<double> broker0;
    for (auto &b : brokers)
        broker0.push_back(b->cpu_s());
    const auto load0 = threads_cpu_s();
    const double self0 = proc_cpu_s("self");
    const auto machine0 = machine_jiffies();
    const auto start = steady::now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    counting = false;
    const double wall = std::chrono::duration<double>(steady::now() - start).count();
    const auto load1 = threads_cpu_s();
    const double self1 = proc_cpu_s("self");
    const auto machine1 = machine_jiffies();
    double broker_cpu = 0, busiest_broker = 0, busiest_load = 0;
    for (size_t i = 0; i < brokers.size(); ++i) {
        const double used = brokers[i]->cpu_s() - broker0[i];
        broker_cpu += used;
        busiest_broker = std::max(busiest_broker, used);
    }
    for (const auto &[tid, cpu] : load1) {
        const auto before = load0.find(tid);
        busiest_load = std::max(
            busiest_load, cpu - (before == load0.end() ? 0.0 : before->second));
    }
    stop = true;
    for (auto &c : clients)
        c.join();

    result_t r;
    r.rps = static_cast<double>(replies) / wall;
    r.cpu_us = replies > 0 ? broker_cpu / static_cast<double>(replies) * 1e6 : 0;
    r.broker_share = busiest_broker / wall;
    r.load_share = busiest_load / wall;
    r.load_cores = (self1 - self0) / wall;
    const double jiffies = machine1.second - machine0.second;
    r.machine_idle = jiffies > 0 ? (machine1.first - machine0.first) / jiffies : 0;
    r.errors = errors;
    workers.clear();
    brokers.clear();
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

[[noreturn]] void usage(const char *what)
{
    std::fprintf(
        stderr,
        "quorvex_bench_scaling: %s\n"
        "usage: quorvex_bench_scaling [--seconds S] [--rounds R] "
        "[--clients C]\n"
        "       [--inflight K] [--workers W] [--family router|server|both]\n",
        what);
    std::exit(2);
}

options_t parse(int argc, char **argv)
{
    options_t opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: quorvex_bench_scaling [--seconds S] [--rounds R] "
                        "[--clients C]\n"
                        "       [--inflight K] [--workers W] "
                        "[--family router|server|both]\n");
            std::exit(0);
        }
        if (i + 1 >= argc)
            usage(("missing value for " + arg).c_str());
        const std::string value = argv[++i];
        const double n = std::atof(value.c_str());
        if (arg == "--seconds" && n > 0) {
            opt.seconds = n;
        } else if (arg == "--rounds" && n >= 1) {
            opt.rounds = static_cast<int>(n);
        } else if (arg == "--clients" && n >= 1) {
            opt.clients = static_cast<int>(n);
        } else if (arg == "--inflight" && n >= 1) {
            opt.inflight = static_cast<int>(n);
        } else if (arg == "--workers" && n >= 1) {
            opt.workers = static_cast<int>(n);
        } else if (arg == "--family" && value == "router") {
            opt.families = {ZMQ_ROUTER};
        } else if (arg == "--family" && value == "server") {
            opt.families = {ZMQ_SERVER};
        } else if (arg == "--family" && value == "both") {
            opt.families = {ZMQ_ROUTER, ZMQ_SERVER};
        } else {
            usage(("bad option " + arg + " " + value).c_str());
        }
    }
    return opt;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--serve-broker")
        return serve_broker(std::atoi(argv[2]));
    const options_t opt = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%d clients x %d in flight, %d echo workers on every broker, "
                "64-byte bodies, %.1f s per case, median of %d rounds\n",
                opt.clients, opt.inflight, opt.workers, opt.seconds, opt.rounds);

    // results[family][brokers - 1] holds every round's figures.
    std::vector<std::vector<std::vector<result_t>>> results(
        opt.families.size(), std::vector<std::vector<result_t>>(3));
    for (int round = 0; round < opt.rounds; ++round) {
        for (size_t f = 0; f < opt.families.size(); ++f) {
            for (int n = 1; n <= 3; ++n) {
                results[f][n - 1].push_back(
                    run_case(argv[0], opt.families[f], n, opt));
                const result_t &r = results[f][n - 1].back();
                std::fprintf(
                    stderr, "round %d %s %d broker(s): %.0f req/s\n", round + 1,
                    opt.families[f] == ZMQ_ROUTER ? "ROUTER" : "SERVER", n, r.rps);
            }
        }
    }

    std::printf("| family | brokers | req/s | vs 1 broker | broker cpu us/req | "
                "busiest broker | busiest load thread | load cores | machine idle | "
                "timeouts |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t f = 0; f < opt.families.size(); ++f) {
        double base = 0;
        for (int n = 1; n <= 3; ++n) {
            std::vector<double> rps, cpu, bshare, cshare, lcores, idle;
            long errors = 0;
            for (const auto &r : results[f][n - 1]) {
                rps.push_back(r.rps);
                cpu.push_back(r.cpu_us);
                bshare.push_back(r.broker_share);
                cshare.push_back(r.load_share);
                lcores.push_back(r.load_cores);
                idle.push_back(r.machine_idle);
                errors += r.errors;
            }
            const double m = median(rps);
            if (n == 1)
                base = m;
            std::printf(
                "| %s | %d | %.0f | %.2fx | %.1f | %.0f %% | %.0f %% | %.1f | "
                "%.0f %% | %ld |\n",
                opt.families[f] == ZMQ_ROUTER ? "ROUTER" : "SERVER", n, m,
                base > 0 ? m / base : 0.0, median(cpu), median(bshare) * 100,
                median(cshare) * 100, median(lcores), median(idle) * 100, errors);
        }
    }
    return 0;
}
