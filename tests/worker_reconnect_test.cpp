// SPDX-License-Identifier: MIT
// The worker's own heartbeats and its reconnect when the broker falls silent.
// These wait out the real protocol timers (about 10 s per case).
#include "scripted_broker.hpp"

#include <atomic>
#include <thread>

#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

class worker_reconnect_test : public ::testing::TestWithParam<family_t> {};

using clock_t_ = std::chrono::steady_clock;

// Worker messages that reach `broker` before `deadline`.
std::vector<frames_t> collect_until(scripted_broker &broker,
                                    clock_t_::time_point deadline)
{
    std::vector<frames_t> out;
    for (auto now = clock_t_::now(); now < deadline; now = clock_t_::now()) {
        auto in = broker.recv(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (in)
            out.push_back(in->frames);
    }
    return out;
}

TEST_P(worker_reconnect_test, silent_broker_gets_two_heartbeats_then_a_new_ready)
{
    zmq::context_t ctx;
    scripted_broker broker(ctx, GetParam().broker_type);
    auto sock = make_socket(ctx, GetParam().peer_type);
    capture_log log;
    const auto start = clock_t_::now();
    quorvex::Worker worker(sock, broker.endpoint(), "echo", log);

    // Three silent waits of 2500 ms, then a 2500 ms pause and the reconnect.
    std::thread loop([&] {
        for (int i = 0; i < 3; ++i) {
            auto request = to_multipart({"kept"});
            worker.recv(request);
            EXPECT_EQ(to_frames(request), frames_t{"kept"});
        }
    });

    struct arrival_t {
        frames_t frames;
        double seconds;
    };
    std::vector<arrival_t> arrivals;
    while (arrivals.size() < 4) {
        auto in = broker.recv(14000ms);
        if (!in)
            break;
        const std::chrono::duration<double> at = clock_t_::now() - start;
        arrivals.push_back({in->frames, at.count()});
    }
    loop.join();
    EXPECT_TRUE(broker.silent()) << "more than READY, 2 HEARTBEATs, READY";

    const frames_t ready{"MDPW01", "\x01", "echo"};
    const frames_t heartbeat{"MDPW01", "\x04"};
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[0].frames, ready);
    EXPECT_EQ(arrivals[1].frames, heartbeat);
    EXPECT_EQ(arrivals[2].frames, heartbeat);
    EXPECT_EQ(arrivals[3].frames, ready);
    // Heartbeats about every 2.5 s, the reconnect about 10 s after the connect.
    EXPECT_GT(arrivals[1].seconds, 2.0);
    EXPECT_LT(arrivals[1].seconds, 3.5);
    EXPECT_GT(arrivals[2].seconds, 4.5);
    EXPECT_LT(arrivals[2].seconds, 6.0);
    EXPECT_GT(arrivals[3].seconds, 9.0);
    EXPECT_LT(arrivals[3].seconds, 12.0);

    std::vector<std::string> debug;
    for (const auto &l : log.lines())
        if (l.level == 'D')
            debug.push_back(l.text);
    const std::string &addr = broker.endpoint();
    EXPECT_EQ(debug, (std::vector<std::string>{
                         "worker constructing on " + addr,
                         "worker connect to " + addr,
                         "worker send READY",
                         "worker send HEARTBEAT",
                         "worker send HEARTBEAT",
                         "worker disconnect from broker - retrying...",
                         "worker disconnect from " + addr,
                         "worker connect to " + addr,
                         "worker send READY",
                     }));
}

// Two silent waits, then a message that is not even valid: it still proves
// the broker alive, so the third silent wait after it must not reconnect.
TEST_P(worker_reconnect_test, any_broker_message_refills_liveness)
{
    zmq::context_t ctx;
    scripted_broker broker(ctx, GetParam().broker_type);
    auto sock = make_socket(ctx, GetParam().peer_type);
    capture_log log;
    const auto start = clock_t_::now();
    quorvex::Worker worker(sock, broker.endpoint(), "echo", log);
    auto ready = broker.recv();
    ASSERT_TRUE(ready);

    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            zmq::multipart_t request;
            worker.recv(request);
        }
    });
    auto before = collect_until(broker, start + 6000ms);
    broker.send(ready->from, {"MDPW01", "\x01", "echo"});
    // Without the refill the worker would give up at about 8.5 s.
    auto after = collect_until(broker, start + 10000ms);
    stop = true;
    loop.join();

    EXPECT_FALSE(log.has('D', "worker disconnect from broker - retrying..."));
    EXPECT_TRUE(log.has('E', "worker invalid command: \\x01"));
    const frames_t heartbeat{"MDPW01", "\x04"};
    EXPECT_EQ(before, (std::vector<frames_t>{heartbeat, heartbeat}));
    for (const auto &f : after)
        EXPECT_EQ(f, heartbeat);
}

// A broker that refuses the READY with a DISCONNECT would be asked again at
// once, without end: the worker waits the reconnect interval, twice as long
// while the DISCONNECTs go on, and the interval again once a HEARTBEAT shows
// it registered. One info line tells of them (about 12.5 s per case).
TEST_P(worker_reconnect_test, disconnects_in_a_row_back_off)
{
    zmq::context_t ctx;
    scripted_broker broker(ctx, GetParam().broker_type);
    auto sock = make_socket(ctx, GetParam().peer_type);
    capture_log log;
    quorvex::Worker worker(sock, broker.endpoint(), "echo", log);
    auto ready = broker.recv();
    ASSERT_TRUE(ready);

    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            zmq::multipart_t request;
            worker.recv(request);
        }
    });
    const frames_t ready_frames{"MDPW01", "\x01", "echo"};
    // DISCONNECT, then the seconds the next READY may come within.
    struct round_t {
        bool heartbeat_first;
        double low, high;
    };
    const round_t rounds[] = {
        {false, 2.0, 3.5}, {false, 4.5, 6.0}, {true, 2.0, 3.5}};
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.low);
        if (r.heartbeat_first)
            broker.send(ready->from, {"MDPW01", "\x04"});
        broker.send(ready->from, {"MDPW01", "\x05"});
        const auto sent = clock_t_::now();
        ready = broker.recv(8000ms);
        const std::chrono::duration<double> took = clock_t_::now() - sent;
        ASSERT_TRUE(ready) << "no READY after a DISCONNECT";
        EXPECT_EQ(ready->frames, ready_frames);
        EXPECT_GT(took.count(), r.low);
        EXPECT_LT(took.count(), r.high);
    }
    stop = true;
    loop.join();

    std::vector<std::string> info;
    for (const auto &l : log.lines())
        if (l.level == 'I')
            info.push_back(l.text);
    EXPECT_EQ(info, std::vector<std::string>{
                        "worker disconnected by the broker at " + broker.endpoint() +
                        ", connecting again in 2500 ms (1 since "
                        "the last line)"});
}

INSTANTIATE_TEST_SUITE_P(families, worker_reconnect_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
