// SPDX-License-Identifier: MIT
// The roles against a stepped system clock. The test runs itself again with
// libfaketime preloaded (see main), the monotonic clock left alone and the
// wall clock's offset read from a file on every call, which step() rewrites
// while brokers and workers run. Neither step may expire a worker nor stop
// or speed up the heartbeats.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "actor_support.hpp"
#include "broker_thread.hpp"
#include "scripted_broker.hpp"
#include "test_support.hpp"

#include <quorvex/broker.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/worker.hpp>

namespace {

using namespace qvtest;
namespace mdp = quorvex::mdp;

// The offset file of this process.
class offset_file_t {
  public:
    offset_file_t()
        : m_path("/tmp/quorvex-clock-" + std::to_string(getpid()) + ".rc")
    {}
    ~offset_file_t() { std::remove(m_path.c_str()); }
    const std::string &path() const { return m_path; }

    // Written aside and renamed, so that a reader never sees half a file.
    void write(const char *offset) const
    {
        const std::string next = m_path + ".next";
        std::ofstream(next) << offset << "\n";
        std::rename(next.c_str(), m_path.c_str());
    }

  private:
    std::string m_path;
};
const offset_file_t offset_file;

// Sets the wall clock to real time plus `offset` ("+1h", "-1h", "+0").
void step(const char *offset)
{
    offset_file.write(offset);
}

class clock_step : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The wall clock must step and the monotonic clock must not.
        const auto wall = quorvex::now_ms();
        const auto steady = quorvex::steady_ms();
        step("+1h");
        const auto stepped = quorvex::now_ms() - wall;
        const auto moved = quorvex::steady_ms() - steady;
        step("+0");
        ASSERT_GT(stepped, 3590s);
        ASSERT_LT(stepped, 3610s);
        ASSERT_LT(moved, 10s);
    }
    void TearDown() override { step("+0"); }
};

// A heartbeat round comes within one interval, and a wait of that long
// allows for a slow machine.
constexpr std::chrono::milliseconds ROUND = quorvex::HEARTBEAT_INTERVAL + 2000ms;

// A raw peer of the broker (a worker or a client) speaking logical frames
// through the library's client-side adapters.
struct peer_t {
    peer_t(zmq::context_t &ctx, int type, const std::string &endpoint)
        : sock(make_socket(ctx, type))
    {
        sock.connect(endpoint);
    }
    void send(const frames_t &frames)
    {
        auto mmsg = to_multipart(frames);
        quorvex::send_clientish(sock, mmsg);
    }
    std::optional<frames_t> recv(std::chrono::milliseconds timeout = WAIT)
    {
        if (!readable_within(sock, timeout))
            return std::nullopt;
        zmq::multipart_t mmsg;
        quorvex::recv_clientish(sock, mmsg);
        return to_frames(mmsg);
    }
    zmq::socket_t sock;
};

const frames_t HEARTBEAT{mdp::worker::ident, mdp::worker::heartbeat};

// ---------------------------------------------------------------------------
// Idle workers under both of the broker's own drivers.

struct broker_case_t {
    const char *name;
    const char *offset;
    bool actor; // the broker actor, else Broker::start
    family_t family;
};
std::ostream &operator<<(std::ostream &os, const broker_case_t &c)
{
    return os << c.name;
}

const broker_case_t BROKER_CASES[] = {
    {"start_router_forward", "+1h", false, FAMILIES[0]},
    {"start_router_back", "-1h", false, FAMILIES[0]},
    {"start_server_forward", "+1h", false, FAMILIES[1]},
    {"start_server_back", "-1h", false, FAMILIES[1]},
    {"actor_router_forward", "+1h", true, FAMILIES[0]},
    {"actor_router_back", "-1h", true, FAMILIES[0]},
};

class broker_clock_step : public clock_step,
                          public ::testing::WithParamInterface<broker_case_t> {};

// An idle worker that answers every heartbeat keeps being heartbeaten and
// served across the step.
TEST_P(broker_clock_step, idle_worker_is_heartbeaten_and_served_after_the_step)
{
    const broker_case_t &c = GetParam();
    zmq::context_t ctx;
    capture_log log;
    log.want_debug(false);
    std::unique_ptr<broker_thread> thread;
    std::unique_ptr<actor_runner> actor;
    std::string endpoint;
    if (c.actor) {
        endpoint = ipc_endpoint();
        actor =
            std::make_unique<actor_runner>(ctx, actor_fn{quorvex::broker_actor},
                                           endpoint, c.family.broker_type, "broker");
        ASSERT_TRUE(is_ready_message(actor->ready()));
    } else {
        thread = std::make_unique<broker_thread>(c.family.broker_type,
                                                 "tcp://127.0.0.1:*", log);
        endpoint = thread->endpoint();
    }
    peer_t worker(ctx, c.family.peer_type, endpoint);
    peer_t client(ctx, c.family.peer_type, endpoint);
    worker.send({mdp::worker::ident, mdp::worker::ready, "echo"});
    // Registered before the step: the broker's answer for the service says
    // so (the client's connection may be served before the worker's).
    std::string known;
    const auto give_up = std::chrono::steady_clock::now() + WAIT;
    while (known != "200" && std::chrono::steady_clock::now() < give_up) {
        client.send({mdp::client::ident, "mmi.service", "echo"});
        const auto answer = client.recv();
        ASSERT_TRUE(answer);
        known = answer->back();
    }
    ASSERT_EQ(known, "200");

    step(c.offset);
    for (int beat = 0; beat < 2; ++beat) {
        const auto got = worker.recv(ROUND);
        ASSERT_TRUE(got) << "no heartbeat " << beat + 1 << " after the step";
        ASSERT_EQ(*got, HEARTBEAT);
        worker.send(HEARTBEAT);
    }
    client.send({mdp::client::ident, "echo", "still there?"});
    const auto request = worker.recv();
    ASSERT_TRUE(request) << "the idle worker was not served";
    ASSERT_GE(request->size(), 3u);
    EXPECT_EQ((*request)[1], mdp::worker::request);
    EXPECT_EQ(request->back(), "still there?");
}

INSTANTIATE_TEST_SUITE_P(cases, broker_clock_step, ::testing::ValuesIn(BROKER_CASES),
                         [](const auto &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The broker's limits, its stats feed and its drop lines.

class limits_clock_step : public clock_step,
                          public ::testing::WithParamInterface<const char *> {};

// A busy worker and a queued request are far from max_busy and
// max_request_age however the wall clock steps; the stats feed keeps its
// interval and a dropped READY gets its error line once a second has passed.
TEST_P(limits_clock_step, ages_feed_and_drop_lines_ignore_the_step)
{
    zmq::context_t ctx;
    auto sock = make_socket(ctx, ZMQ_ROUTER);
    const std::string endpoint = bind_loopback(sock);
    capture_log log;
    log.want_debug(false);
    quorvex::broker_limits_t limits;
    limits.max_workers = 1;
    limits.max_busy = 60s;
    limits.max_request_age = 60s;
    quorvex::Broker broker(sock, log, limits);
    quorvex::broker_stats_feed_t feed;
    broker.set_stats_feed(&feed, 100ms);
    std::thread running([&] {
        try {
            broker.start();
        } catch (const zmq::error_t &) {
            // ETERM: the end of the test
        }
    });
    struct stop_t {
        zmq::context_t &ctx;
        std::thread &running;
        ~stop_t()
        {
            ctx.shutdown();
            running.join();
        }
    } stop{ctx, running};

    peer_t worker(ctx, ZMQ_DEALER, endpoint);
    peer_t client(ctx, ZMQ_DEALER, endpoint);
    peer_t extra(ctx, ZMQ_DEALER, endpoint);
    worker.send({mdp::worker::ident, mdp::worker::ready, "svc"});
    client.send({mdp::client::ident, "svc", "first"});
    const auto first = worker.recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 5u);
    client.send({mdp::client::ident, "svc", "second"});
    // Past max_workers: dropped with an error line.
    const auto errors = [&] {
        std::size_t n = 0;
        for (const auto &line : log.lines())
            n += line.level == 'E';
        return n;
    };
    extra.send({mdp::worker::ident, mdp::worker::ready, "svc"});
    const auto dropped_at = quorvex::steady_ms();

    step(GetParam());
    // Snapshots keep coming at their interval, and a heartbeat round runs.
    std::shared_ptr<const quorvex::broker_stats_t> seen = feed.latest();
    int fresh = 0;
    const auto until = std::chrono::steady_clock::now() + ROUND;
    const std::uint64_t rounds = seen ? seen->heartbeat_rounds : 0;
    while (std::chrono::steady_clock::now() < until &&
           (fresh < 5 || !seen || seen->heartbeat_rounds == rounds)) {
        const auto latest = feed.latest();
        if (latest != seen) {
            seen = latest;
            ++fresh;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_GE(fresh, 5) << "the feed fell behind its 100 ms interval";
    ASSERT_GT(seen->heartbeat_rounds, rounds) << "no heartbeat round";
    EXPECT_EQ(seen->workers_expired, 0u);
    EXPECT_EQ(seen->dropped.at("stale_request"), 0u);
    EXPECT_EQ(seen->services.at("svc").queued, 1u);

    // The busy worker still holds its request: its reply goes through and
    // the queued request follows.
    worker.send({mdp::worker::ident, mdp::worker::reply, (*first)[2], "", "one"});
    const auto reply = client.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->back(), "one");
    // The round sent the busy worker a HEARTBEAT, as it does every worker.
    auto second = worker.recv();
    while (second && *second == HEARTBEAT)
        second = worker.recv();
    ASSERT_TRUE(second) << "the queued request was lost";
    EXPECT_EQ(second->back(), "second");

    // A second of the monotonic clock after the first drop, the next one
    // gets its line.
    while (quorvex::steady_ms() - dropped_at < 1100ms)
        std::this_thread::sleep_for(10ms);
    const std::size_t before = errors();
    extra.send({mdp::worker::ident, mdp::worker::ready, "svc"});
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (errors() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GT(errors(), before) << "the drop line stayed rate-limited";
}

INSTANTIATE_TEST_SUITE_P(steps, limits_clock_step, ::testing::Values("+1h", "-1h"),
                         [](const auto &info) {
                             return std::string(info.param[0] == '+' ? "forward"
                                                                     : "back");
                         });

// ---------------------------------------------------------------------------
// The worker (in the echo worker actor) against a scripted broker.

struct worker_case_t {
    const char *name;
    const char *offset;
    family_t family;
};
std::ostream &operator<<(std::ostream &os, const worker_case_t &c)
{
    return os << c.name;
}

const worker_case_t WORKER_CASES[] = {
    {"dealer_forward", "+1h", FAMILIES[0]},
    {"dealer_back", "-1h", FAMILIES[0]},
    {"client_forward", "+1h", FAMILIES[1]},
    {"client_back", "-1h", FAMILIES[1]},
};

class worker_clock_step : public clock_step,
                          public ::testing::WithParamInterface<worker_case_t> {};

// Heartbeaten by its broker every 100 ms, the worker sends its own
// heartbeats every 2500 ms across the step: not none (a deadline an hour
// ahead), not one per message (a deadline an hour behind).
TEST_P(worker_clock_step, heartbeats_every_interval_after_the_step)
{
    const worker_case_t &c = GetParam();
    zmq::context_t ctx;
    scripted_broker broker(ctx, c.family.broker_type);
    actor_runner actor(ctx, quorvex::echo_worker, broker.endpoint(),
                       c.family.peer_type, "worker");
    ASSERT_TRUE(is_ready_message(actor.ready()));
    const auto ready = broker.recv();
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->frames,
              (frames_t{mdp::worker::ident, mdp::worker::ready, "echo"}));

    step(c.offset);
    // Two intervals and a half from the READY: two heartbeats are due.
    const auto until =
        std::chrono::steady_clock::now() + 2 * quorvex::HEARTBEAT_INTERVAL + 1000ms;
    int beats = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (const auto got = broker.recv(100ms)) {
            EXPECT_EQ(got->frames, HEARTBEAT);
            ++beats;
        } else {
            broker.send(ready->from, HEARTBEAT);
        }
    }
    EXPECT_GE(beats, 2) << "the worker stopped heartbeating";
    EXPECT_LE(beats, 3) << "the worker heartbeats more often than every interval";
}

INSTANTIATE_TEST_SUITE_P(cases, worker_clock_step, ::testing::ValuesIn(WORKER_CASES),
                         [](const auto &info) {
                             return std::string(info.param.name);
                         });

} // namespace

// libfaketime reads its settings when it is loaded: the process starts over
// with them (once: the preload is then in place).
int main(int argc, char **argv)
{
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, QV_FAKETIME_LIB) == nullptr) {
        std::string libs = QV_FAKETIME_LIB;
        if (preload != nullptr && *preload != '\0')
            libs += std::string(":") + preload;
        setenv("LD_PRELOAD", libs.c_str(), 1);
        setenv("FAKETIME_NO_CACHE", "1", 1);
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        // ASan wants to come first among the preloads; libfaketime only
        // wraps the clock calls, so the order does not matter here.
        std::string asan = "verify_asan_link_order=0";
        if (const char *given = std::getenv("ASAN_OPTIONS"))
            asan = std::string(given) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("clock_step_test: exec with libfaketime");
        return 1;
    }
    offset_file.write("+0");
    setenv("FAKETIME_TIMESTAMP_FILE", offset_file.path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
