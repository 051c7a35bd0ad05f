// SPDX-License-Identifier: MIT
// quorvex_demo: a broker and an echo worker in threads of this program, on
// each socket family in turn, a few requests through a Client, the broker's
// MMI answers, a round-trip figure, a request retried after it timed out
// against a slow worker, three requests in flight at once answered out of
// order (async_client_t and a concurrent worker group), and an orderly stop.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/async_client.hpp>
#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>
#include <quorvex/worker.hpp>
#include <quorvex/worker_group.hpp>

#include "program.hpp"

using example::frames_of;
using example::frames_t;
using actor_fn = void (*)(zmq::socket_t &, std::string, int);

// One ready-made actor in a thread of its own, started and stopped over a
// pipe: a pair of inproc PAIR sockets, one end for us, one for the actor.
class actor_thread {
  public:
    actor_thread(zmq::context_t &ctx, const std::string &name, actor_fn actor,
                 std::string address, int socktype)
        : m_ours(ctx, ZMQ_PAIR), m_theirs(ctx, ZMQ_PAIR)
    {
        m_ours.set(zmq::sockopt::linger, 0);
        m_theirs.set(zmq::sockopt::linger, 0);
        m_ours.bind("inproc://" + name);
        m_theirs.connect("inproc://" + name);
        m_thread = std::thread([this, actor, address, socktype] {
            try {
                actor(m_theirs, address, socktype);
            } catch (const std::exception &e) {
                // Setup failed, so no ready message went out: send the reason
                // instead (the ready message is empty, this one is not).
                const std::string why = std::string("failed: ") + e.what();
                m_theirs.send(zmq::buffer(why));
            }
        });
    }

    // Blocks until the actor is ready to serve; false if its setup failed.
    bool wait_ready(std::string &error)
    {
        zmq::message_t msg;
        (void)m_ours.recv(msg);
        error = msg.to_string();
        if (!error.empty())
            join();
        return error.empty();
    }

    // Any message on the pipe ends the actor; it returns soon after.
    void stop()
    {
        m_ours.send(zmq::message_t(), zmq::send_flags::none);
        join();
    }

    ~actor_thread()
    {
        if (m_thread.joinable())
            stop();
    }

  private:
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    zmq::socket_t m_ours;
    zmq::socket_t m_theirs;
    std::thread m_thread;
};

// Frames as quoted text; a long frame is cut short and its size given.
static std::string show(const frames_t &frames)
{
    std::string out;
    for (const auto &f : frames) {
        if (!out.empty())
            out += ' ';
        if (f.size() > 24) {
            out += '"' + f.substr(0, 12) + "...\" (" + std::to_string(f.size()) +
                   " bytes)";
        } else {
            out += '"' + f + '"';
        }
    }
    return out.empty() ? "(no frames)" : out;
}

static frames_t call(quorvex::Client &client, const std::string &service,
                     const frames_t &body, int retries = 0)
{
    zmq::multipart_t request;
    for (const auto &f : body)
        request.addstr(f);
    // Waits up to the client's timeout per attempt; empty once the last
    // attempt timed out.
    return frames_of(client.request(service, std::move(request), retries));
}

// A worker of the service "slow" in a thread of its own. The first time it
// sees a body that begins with "slow:" it takes 1500 ms to answer; anything
// else, and the same body again, it answers at once.
class slow_worker {
  public:
    static constexpr std::chrono::milliseconds DELAY{1500};

    slow_worker(zmq::context_t &ctx, const std::string &endpoint, int socktype)
        : m_sock(ctx, socktype)
    {
        m_sock.set(zmq::sockopt::linger, 0);
        m_thread = std::thread([this, endpoint] { serve(endpoint); });
    }

    ~slow_worker()
    {
        m_stop = true;
        m_thread.join();
    }

    slow_worker(const slow_worker &) = delete;
    slow_worker &operator=(const slow_worker &) = delete;

  private:
    void serve(const std::string &endpoint)
    {
        quorvex::logbase_t quiet; // drops every line
        quorvex::Worker worker(m_sock, endpoint, "slow", quiet);
        std::set<std::string> seen;
        while (!m_stop) {
            // Worker::recv waits up to 2500 ms when nothing is there; look
            // first, so that a stop is noticed within 100 ms.
            zmq::pollitem_t item{m_sock.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0)
                continue;
            zmq::multipart_t request;
            worker.recv(request); // a heartbeat leaves it empty
            if (request.empty())
                continue;
            const std::string first = request.front().to_string();
            if (first.compare(0, 5, "slow:") == 0 && seen.insert(first).second)
                std::this_thread::sleep_for(DELAY);
            worker.send(request);
        }
    }

    zmq::socket_t m_sock;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One request that times out and is answered on its retry; one that times
// out for good, whose late reply must not answer the request after it.
static bool show_retries(quorvex::Client &client, zmq::context_t &ctx,
                         const std::string &endpoint, int peer_type)
{
    using std::chrono::milliseconds;
    const milliseconds timeout(1000);
    std::printf(
        "\nretries: the worker of \"slow\" takes %lld ms over a new body that "
        "begins with\n\"slow:\"; the client waits %lld ms per attempt "
        "(set_timeout):\n",
        static_cast<long long>(slow_worker::DELAY.count()),
        static_cast<long long>(timeout.count()));
    slow_worker slow(ctx, endpoint, peer_type);
    client.set_timeout(timeout);

    auto start = std::chrono::steady_clock::now();
    const frames_t first = call(client, "slow", {"slow:first"}, 1);
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    const bool retried = first == frames_t{"slow:first"};
    std::printf(
        "  request(\"slow\", \"slow:first\", 1 retry) -> %s after %.1f s  %s\n",
        show(first).c_str(), took.count(),
        retried ? "(the first attempt timed out; the retry, under a new "
                  "routing id, was answered)"
                : "(UNEXPECTED!)");

    const frames_t second = call(client, "slow", {"slow:second"});
    const bool timed_out = second.empty();
    std::printf("  request(\"slow\", \"slow:second\", no retry) -> %s  %s\n",
                show(second).c_str(),
                timed_out ? "(timed out; its reply is still to come)"
                          : "(UNEXPECTED!)");
    const frames_t third = call(client, "slow", {"third"});
    const bool not_late = third == frames_t{"third"};
    std::printf("  request(\"slow\", \"third\") -> %s  %s\n", show(third).c_str(),
                not_late ? "(the late reply to \"slow:second\" went to the old "
                           "routing id and was dropped)"
                         : "(UNEXPECTED!)");
    client.set_timeout(quorvex::HEARTBEAT_INTERVAL);
    return retried && timed_out && not_late;
}

// Three requests in flight at once through an async_client_t to a service
// served by three worker connections (worker_group_t with concurrency 3);
// the worker waits as many ms as the body says, so the last request sent is
// answered first. Each reply still reaches its own request.
static bool show_overlapping(zmq::context_t &ctx, const std::string &endpoint,
                             int peer_type, quorvex::logbase_t &log)
{
    std::printf("\nrequests in flight at once (async_client_t, a worker group "
                "of 3 on \"delay\",\nwhich waits as many ms as the body "
                "says):\n");
    quorvex::logbase_t quiet;
    quorvex::worker_group_t group(
        {endpoint}, "delay", peer_type,
        [](zmq::multipart_t &request) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::stoi(request.front().to_string())));
            return std::move(request);
        },
        quiet, 3);
    quorvex::async_client_t client(ctx, peer_type, endpoint, log);
    const frames_t bodies{"240", "160", "80"};
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::future<bool>> matched;
    const auto start = std::chrono::steady_clock::now();
    for (const auto &b : bodies) {
        auto done = std::make_shared<std::promise<bool>>();
        matched.push_back(done->get_future());
        client.submit(
            "delay", zmq::multipart_t(b), [&, b, done](quorvex::call_result_t r) {
                const frames_t got = frames_of(r.reply);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(b);
                }
                std::printf("  reply to \"%s\": %s, %s  %s\n", b.c_str(),
                            quorvex::to_string(r.status), show(got).c_str(),
                            got == frames_t{b} ? "(its own)" : "(NOT ITS OWN!)");
                done->set_value(got == frames_t{b});
            });
        std::printf("  sent \"%s\"\n", b.c_str());
    }
    bool good = true;
    for (auto &m : matched)
        good = m.get() && good;
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("  all three in %.0f ms (one at a time: 480 ms), answered in the "
                "order %s %s %s\n",
                took.count(), order[0].c_str(), order[1].c_str(), order[2].c_str());
    return good;
}

// Runs the whole demonstration on one socket family; false if anything did
// not come back as expected.
static bool run_family(const char *title, int broker_type, int peer_type,
                       const std::string &endpoint)
{
    std::printf("\n== %s ==\n", title);
    bool good = true;

    // The actors make contexts of their own, so they meet over ipc (tcp would
    // do as well); the pipes are inproc in this context.
    zmq::context_t ctx;
    std::string error;
    std::printf("starting broker_actor, bound to %s\n", endpoint.c_str());
    actor_thread broker(ctx, "demo-broker-pipe", quorvex::broker_actor, endpoint,
                        broker_type);
    if (!broker.wait_ready(error)) {
        std::printf("broker_actor %s\n", error.c_str());
        return false;
    }
    std::printf(
        "broker_actor is ready (its empty ready message came over the pipe)\n");
    actor_thread worker(ctx, "demo-worker-pipe", quorvex::echo_worker, endpoint,
                        peer_type);
    if (!worker.wait_ready(error)) {
        std::printf("echo_worker %s\n", error.c_str());
        return false;
    }
    std::printf("echo_worker is ready and has sent READY for the service "
                "\"echo\" to the broker\n");

    quorvex::console_log log; // prints the client's errors, such as a timeout
    zmq::socket_t sock(ctx, peer_type);
    {
        quorvex::Client client(sock, endpoint, log);

        std::printf("\nrequests to \"echo\" (the worker sends each body back):\n");
        const struct {
            const char *what;
            frames_t body;
        } requests[] = {
            {"one frame", {"hello"}},
            {"three frames", {"one", "two", "three"}},
            {"an empty frame in the middle", {"before", "", "after"}},
            {"a frame longer than 255 bytes", {std::string(300, 'x')}},
        };
        for (const auto &r : requests) {
            const frames_t reply = call(client, "echo", r.body);
            const bool same = reply == r.body;
            good = good && same;
            std::printf("  %s\n    sent:  %s\n    reply: %s  %s\n", r.what,
                        show(r.body).c_str(), show(reply).c_str(),
                        same ? "(unchanged)" : "(DIFFERENT!)");
        }

        std::printf("\nMMI queries, answered by the broker itself:\n");
        const struct {
            const char *service;
            frames_t body;
            const char *expected;
            const char *meaning;
        } queries[] = {
            {"mmi.service", {"echo"}, "200", "a worker serves \"echo\""},
            {"mmi.service", {"nosuch"}, "404", "no worker serves \"nosuch\""},
            {"mmi.foo", {}, "501", "the broker has no MMI service \"mmi.foo\""},
        };
        for (const auto &q : queries) {
            const frames_t reply = call(client, q.service, q.body);
            const std::string code = reply.empty() ? "no reply" : reply.front();
            good = good && code == q.expected;
            std::printf("  %-11s %-10s -> %s  (%s)\n", q.service,
                        q.body.empty() ? "" : ("\"" + q.body.front() + "\"").c_str(),
                        code.c_str(),
                        code == q.expected ? q.meaning : "UNEXPECTED!");
        }

        // One request at a time: each figure is a full round trip, client to
        // broker to worker and back.
        const int rounds = 2000;
        const frames_t body{std::string(64, 'r')};
        int answered = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            answered += call(client, "echo", body) == body;
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        good = good && answered == rounds;
        std::printf(
            "\nround trip: %d requests of 64 bytes, one at a time, %.1f us each "
            "(%.0f per second)\n",
            rounds, took.count() / rounds, rounds / took.count() * 1e6);

        good = show_retries(client, ctx, endpoint, peer_type) && good;
    }
    good = show_overlapping(ctx, endpoint, peer_type, log) && good;

    std::printf("\nstopping: a message on each pipe ends its actor\n");
    worker.stop();
    std::printf("  echo_worker has returned\n");
    broker.stop();
    std::printf("  broker_actor has returned\n");
    return good;
}

int main(int argc, char **argv)
{
    CLI::App app(
        "Runs quorvex's broker_actor and echo_worker in threads, on "
        "ROUTER/DEALER\nand then on SERVER/CLIENT sockets, sends a few "
        "requests and MMI queries\nthrough a Client, prints what comes "
        "back, retries a request that a slow\nworker lets time out, and stops "
        "both actors.",
        "quorvex_demo");
    example::set_up(app);
    example::parse(app, argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf("quorvex demo: Majordomo (MDP/0.1) request/reply through a broker\n"
                "Lines with a time stamp come from the library's own logger.\n");
    const std::string base = "ipc:///tmp/quorvex-demo-" + std::to_string(getpid());
    bool good =
        run_family("ROUTER/DEALER: broker on ROUTER, worker and client on DEALER",
                   ZMQ_ROUTER, ZMQ_DEALER, base + "-router.ipc");
    good = run_family("SERVER/CLIENT: broker on SERVER, worker and client on CLIENT "
                      "(one packed frame per message)",
                      ZMQ_SERVER, ZMQ_CLIENT, base + "-server.ipc") &&
           good;
    std::printf("\n%s\n", good ? "demo finished: everything came back as expected"
                               : "demo finished: SOMETHING WENT WRONG (see above)");
    return good ? 0 : 1;
}
