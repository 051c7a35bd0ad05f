// SPDX-License-Identifier: MIT
// quorvex_titanic_bench: acknowledged posts per second, every one durable
// (WAL, synchronous=FULL), from 1 and from 64 concurrent posters: first
// into the store alone (the same inserts and commits, no broker, no
// network), the bare SQLite group-commit limit of this machine and disk;
// then through a broker to the titanic service. Prints the posts that
// shared each fsync.
//
//   quorvex_titanic_bench --seconds 5 --dir /var/tmp
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <quorvex/broker.hpp>

#include "../program.hpp"
#include "store.hpp"
#include "titanic.hpp"
#include "titanic_client.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct figure_t {
    double posts_per_s = 0;
    double posts_per_fsync = 0;
};

std::string fresh_db(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/quorvex-titanic-bench-" +
                             std::to_string(getpid()) + "-" + name + ".db";
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(path + suffix);
    return path;
}

void remove_db(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(path + suffix);
}

// Runs `posters` threads, each calling `post` in a loop for `seconds`;
// `post` answers whether its post was acknowledged.
template <typename Post> double run_posters(int posters, double seconds, Post post)
{
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> acked{0};
    std::vector<std::thread> threads;
    const auto start = clock_type::now();
    for (int t = 0; t < posters; ++t)
        threads.emplace_back([&, t] {
            auto poster = post(t);
            while (!stop)
                if (poster())
                    ++acked;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    const double elapsed =
        std::chrono::duration<double>(clock_type::now() - start).count();
    return static_cast<double>(acked) / elapsed;
}

figure_t bare_store(const std::string &dir, int posters, double seconds,
                    const std::string &body)
{
    quorvex::logbase_t quiet;
    const std::string path = fresh_db(dir, "store");
    figure_t f;
    {
        quorvex::titanic::limits_t limits;
        limits.max_requests = 0;
        limits.max_bytes = 0;
        quorvex::titanic::detail::store_t store(path, limits, quiet);
        f.posts_per_s = run_posters(posters, seconds, [&](int) {
            return [&] {
                auto p = std::make_shared<std::promise<bool>>();
                auto done = p->get_future();
                store.post("echo", body, [p](quorvex::titanic::detail::answer_t a) {
                    p->set_value(a.code == "200");
                });
                return done.get();
            };
        });
        quorvex::titanic::stats_t s;
        store.add_stats(s);
        f.posts_per_fsync = s.posts_per_fsync();
    }
    remove_db(path);
    return f;
}

figure_t through_broker(const std::string &dir, int posters, double seconds,
                        const std::string &body)
{
    quorvex::logbase_t quiet;
    zmq::context_t broker_ctx;
    zmq::socket_t broker_sock(broker_ctx, ZMQ_ROUTER);
    broker_sock.set(zmq::sockopt::linger, 0);
    broker_sock.bind("tcp://127.0.0.1:*");
    const std::string endpoint = broker_sock.get(zmq::sockopt::last_endpoint);
    quorvex::Broker broker(broker_sock, quiet);
    std::thread broker_thread([&] {
        try {
            broker.start();
        } catch (const zmq::error_t &) {
            // ETERM: shut down below
        }
    });
    const std::string path = fresh_db(dir, "service");
    figure_t f;
    {
        quorvex::titanic::options_t o;
        o.brokers = {endpoint};
        o.db_path = path;
        o.limits.max_requests = 0;
        o.limits.max_bytes = 0;
        o.posters = std::max(posters, 1);
        // Stored, never forwarded: what is measured is the acknowledgement.
        o.services = {"nobody"};
        quorvex::titanic::server_t server(o, quiet);
        std::vector<std::unique_ptr<zmq::context_t>> contexts;
        for (int t = 0; t < posters; ++t)
            contexts.push_back(std::make_unique<zmq::context_t>());
        // A first post per poster, so that no poster waits for titanic's
        // workers to be registered inside the measured time.
        {
            quorvex::titanic::client_t c(*contexts.front(), ZMQ_DEALER, {endpoint},
                                         quiet, quorvex::time_unit_t{10000});
            zmq::multipart_t m;
            m.addstr(body);
            c.post("nobody", std::move(m));
        }
        const auto before = server.stats();
        f.posts_per_s = run_posters(posters, seconds, [&](int t) {
            auto client = std::make_shared<quorvex::titanic::client_t>(
                *contexts[static_cast<std::size_t>(t)], ZMQ_DEALER,
                std::vector<std::string>{endpoint}, quiet,
                quorvex::time_unit_t{10000});
            return [client, &body] {
                zmq::multipart_t m;
                m.addstr(body);
                return client->post("nobody", std::move(m)).code == "200";
            };
        });
        const auto after = server.stats();
        const auto commits = after.post_commits - before.post_commits;
        f.posts_per_fsync = commits == 0
                                ? 0.0
                                : static_cast<double>(after.posts - before.posts) /
                                      static_cast<double>(commits);
        server.stop();
        server.wait();
    }
    broker_ctx.shutdown();
    broker_thread.join();
    remove_db(path);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app(
        "Measures acknowledged durable posts per second, into the store alone\n"
        "and through a broker to the titanic service.",
        "quorvex_titanic_bench");
    example::set_up(app);
    double seconds = 3;
    app.add_option("--seconds", seconds, "time per case (default 3)")
        ->type_name("S")
        ->check(CLI::Range(0.1, 600.0));
    std::string dir = ".";
    app.add_option("--dir", dir,
                   "where the database files go (default .): its disk "
                   "is what is measured")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    int body_size = 100;
    app.add_option("--body", body_size, "bytes per request body (default 100)")
        ->type_name("BYTES")
        ->check(CLI::Range(0, 1 << 20));
    example::parse(app, argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string body(static_cast<std::size_t>(body_size), 'b');
    std::printf("%-28s %8s %12s %14s\n", "case", "posters", "posts/s",
                "posts/fsync");
    double bare64 = 0, service64 = 0;
    for (const int posters : {1, 64}) {
        const figure_t f = bare_store(dir, posters, seconds, body);
        std::printf("%-28s %8d %12.0f %14.1f\n", "bare SQLite store", posters,
                    f.posts_per_s, f.posts_per_fsync);
        if (posters == 64)
            bare64 = f.posts_per_s;
    }
    for (const int posters : {1, 64}) {
        const figure_t f = through_broker(dir, posters, seconds, body);
        std::printf("%-28s %8d %12.0f %14.1f\n", "titanic through a broker", posters,
                    f.posts_per_s, f.posts_per_fsync);
        if (posters == 64)
            service64 = f.posts_per_s;
    }
    std::printf("64 posters, titanic / bare store: %.2f\n",
                bare64 > 0 ? service64 / bare64 : 0.0);
    return 0;
}
