// SPDX-License-Identifier: MIT
// The broker's statistics: every counter moves exactly as a known exchange
// says, on both socket families, and a snapshot reaches another thread
// through a feed.
#include "actor_support.hpp"

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/stats.hpp>

#include <limits>

using namespace qvtest;

namespace {

const std::string MDPC = quorvex::mdp::client::ident;
const std::string MDPW = quorvex::mdp::worker::ident;
const std::string READY = quorvex::mdp::worker::ready;
const std::string REPLY = quorvex::mdp::worker::reply;
const std::string DISCONNECT = quorvex::mdp::worker::disconnect;

// A peer of a broker driven by hand on inproc.
struct raw_peer_t {
    raw_peer_t(zmq::context_t &ctx, int type, const std::string &endpoint)
        : sock(make_socket(ctx, type))
    {
        sock.connect(endpoint);
    }
    // Takes logical frames without a delimiter: send_clientish puts on the framing that fits the
    // socket's type, so the same test body serves both families.
    void send(const frames_t &frames)
    {
        auto mmsg = to_multipart(frames);
        quorvex::send_clientish(sock, mmsg);
    }
    // Waits at most WAIT. After a timeout mmsg stays empty and so does the result, so a missing
    // answer fails the caller's comparison instead of blocking the test.
    frames_t recv()
    {
        zmq::multipart_t mmsg;
        if (readable_within(sock, WAIT))
            quorvex::recv_clientish(sock, mmsg);
        return to_frames(mmsg);
    }
    zmq::socket_t sock;
};

class broker_stats_test : public ::testing::TestWithParam<family_t> {};

TEST_P(broker_stats_test, counters_follow_a_known_exchange)
{
    zmq::context_t ctx;
    auto sock = make_socket(ctx, GetParam().broker_type);
    const std::string endpoint = inproc_name(".stats");
    sock.bind(endpoint);
    capture_log log;
    quorvex::Broker broker(sock, log);
    const int type = GetParam().peer_type;
    raw_peer_t client(ctx, type, endpoint), w(ctx, type, endpoint),
        w2(ctx, type, endpoint);
    // Hands the broker the one message just sent.
    const auto handle = [&] {
        ASSERT_TRUE(readable_within(sock, WAIT));
        broker.proc_one();
    };

    w.send({MDPW, READY, "svc"});
    handle();
    for (const frames_t &body : {frames_t{"a"}, frames_t{}}) {
        frames_t request{MDPC, "svc"};
        request.insert(request.end(), body.begin(), body.end());
        client.send(request);
        handle();
        const frames_t got = w.recv();
        ASSERT_EQ(got.size(), 5u);
        w.send({MDPW, REPLY, got[2], "", "r"});
        handle();
        EXPECT_EQ(client.recv(), (frames_t{MDPC, "svc", "r"}));
    }
    client.send({MDPC, "mmi.service", "svc"});
    handle();
    EXPECT_EQ(client.recv(), (frames_t{MDPC, "mmi.service", "200"}));
    client.send({MDPC, "none", "queued"});
    handle();
    client.send({"MDPX01"});
    handle();
    w.send({MDPW, REPLY, "nobody", "", "forged"});
    handle();
    w2.send({MDPW, READY, "svc2"});
    handle();
    w2.send({MDPW, DISCONNECT});
    handle();
    broker.proc_heartbeat(quorvex::now_ms());

    const auto before = quorvex::now_ms();
    quorvex::broker_stats_t s = broker.stats();
    EXPECT_GE(s.taken_at, before);
    EXPECT_EQ(s.requests, 4u); // two for svc, the MMI query, one for none
    EXPECT_EQ(s.replies, 3u);
    EXPECT_EQ(s.dispatched, 2u);
    EXPECT_EQ(s.mmi_queries, 1u);
    EXPECT_EQ(s.invalid_messages, 1u);
    EXPECT_EQ(s.workers_registered, 2u);
    EXPECT_EQ(s.workers_disconnected, 1u);
    EXPECT_EQ(s.workers_expired, 0u);
    EXPECT_EQ(s.workers_unreachable, 0u);
    EXPECT_EQ(s.workers_unregistered, 0u);
    EXPECT_EQ(s.heartbeat_rounds, 1u);
    const std::map<std::string, std::uint64_t> dropped{
        {"queue_full", 0},
        {"bytes_full", 0},
        {"too_many_frames", 0},
        {"too_many_workers", 0},
        {"too_many_unregistered", 0},
        {"stale_request", 0},
        {"forged_reply", 1},
        {"unroutable", 0},
        {"peer_full", 0},
        {"name_too_long", 0},
        {"too_many_service_workers", 0},
        {"client_share", 0},
        {"identity_too_long", 0},
        {"late_reply", 0},
        {"refused_ready", 0},
        {"refused_request", 0},
        {"refused_mmi", 0},
        {"tag_too_long", 0},
        {"bad_tag", 0}};
    EXPECT_EQ(s.dropped, dropped);
    ASSERT_EQ(s.services.count("svc"), 1u);
    const auto &svc = s.services["svc"];
    EXPECT_EQ(svc.workers_idle, 1u);
    EXPECT_EQ(svc.workers_busy, 0u);
    EXPECT_EQ(svc.queued, 0u);
    EXPECT_EQ(svc.requests, 2u);
    EXPECT_EQ(svc.replies, 2u);
    const auto &none = s.services["none"];
    EXPECT_EQ(none.queued, 1u);
    EXPECT_GT(none.queued_bytes, 0u);
    EXPECT_EQ(s.queued_bytes, none.queued_bytes);
    EXPECT_EQ(none.requests, 1u);
    EXPECT_EQ(s.services.count("mmi.service"), 0u);
}

// broker_actor with a feed: the application reads snapshots on its own
// thread while the actor serves.
TEST_P(broker_stats_test, the_feed_hands_snapshots_to_another_thread)
{
    const std::string endpoint = ipc_endpoint();
    zmq::context_t ctx;
    quorvex::broker_stats_feed_t feed;
    EXPECT_EQ(feed.latest(), nullptr);
    quorvex::broker_limits_t limits;
    // With room for one waiting request, the three sent to "nobody" below end as one queued and
    // two dropped as queue_full.
    limits.max_queued_per_service = 1;
    auto pipe = make_socket(ctx, ZMQ_PAIR);
    const std::string pipe_name = inproc_name(".pipe");
    pipe.bind(pipe_name);
    // Created here but used only by the actor once its thread starts; a ZeroMQ socket of this type
    // must not be used by two threads at once.
    auto theirs = make_socket(ctx, ZMQ_PAIR);
    theirs.connect(pipe_name);
    std::thread actor([&] {
        quorvex::broker_actor(theirs, endpoint, GetParam().broker_type, limits,
                              &feed, std::chrono::milliseconds(50));
    });
    ASSERT_TRUE(is_ready_message(recv_within(pipe)));

    raw_peer_t client(ctx, GetParam().peer_type, endpoint);
    for (int i = 0; i < 3; ++i)
        client.send({MDPC, "nobody", "x"});
    // Sent last on the same connection, so its answer shows that the three requests before it have
    // been handled.
    client.send({MDPC, "mmi.ping"});
    EXPECT_EQ(client.recv(), (frames_t{MDPC, "mmi.ping", "501"}));
    std::shared_ptr<const quorvex::broker_stats_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = feed.latest();
        // An earlier snapshot may still be the latest one, so poll until the count reaches 3 + 1 =
        // 4.
        if (seen && seen->requests == 4)
            break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen && seen->requests == 4) << "no fresh snapshot in the feed";
    EXPECT_EQ(seen->dropped.at("queue_full"), 2u);
    EXPECT_EQ(seen->services.at("nobody").queued, 1u);
    // The empty message tells the actor to stop. The join must come before the locals its thread
    // captured by reference go away.
    pipe.send(zmq::message_t{}, zmq::send_flags::none);
    actor.join();
}

// Every duration lands in the first bucket whose bound it does not pass:
// around each bound, at the ends, and past them all.
TEST(latency_histogram_test, a_duration_lands_in_the_first_bucket_it_fits)
{
    using hist_t = quorvex::latency_histogram_t;
    std::vector<std::int64_t> durations = {
        -5, 0, 1, 2, 1023, 1024, std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t bound : hist_t::BOUNDS_NS)
        for (const std::int64_t d : {bound - 1, bound, bound + 1, bound / 2 * 3})
            durations.push_back(d);
    for (const std::int64_t d : durations) {
        SCOPED_TRACE(d);
        std::size_t expected = 0;
        while (expected < hist_t::BUCKETS && d > hist_t::BOUNDS_NS[expected])
            ++expected;
        hist_t h;
        h.record(d);
        EXPECT_EQ(h.counts[expected], 1u);
        EXPECT_EQ(h.count, 1u);
        EXPECT_EQ(h.sum_ns,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0)));
        EXPECT_EQ(h.sum_ns_high, 0u);
    }
}

// 10,000 requests queued for a minute each, recorded for the weeks it takes
// a signed 64-bit sum to overflow: the sum carries on, and sums add and
// subtract with their carries.
TEST(latency_histogram_test, sum_carries_past_64_bits)
{
    using hist_t = quorvex::latency_histogram_t;
    const std::int64_t minute = 60'000'000'000;
    const std::uint64_t n = 400'000'000; // past 2^64 ns at 307,445,735
    hist_t h;
    for (std::uint64_t i = 0; i < 4; ++i) {
        hist_t part;
        part.sum_ns = (n / 4) * static_cast<std::uint64_t>(minute) - 1;
        part.record(1);
        part.record(minute);
        h.add(part);
    }
    const double expected = 4 * ((n / 4) * 60.0 + 60.0);
    EXPECT_EQ(h.sum_ns_high, 1u);
    EXPECT_NEAR(h.sum_seconds(), expected, expected * 1e-12);
    EXPECT_EQ(h.count, 8u);

    hist_t one;
    one.sum_ns = ~std::uint64_t{0};
    one.record(2); // carries into the high word
    EXPECT_EQ(one.sum_ns, 1u);
    EXPECT_EQ(one.sum_ns_high, 1u);
}

// Records every worker event the broker tells.
struct event_record_t : quorvex::broker_observer_t {
    struct seen_t {
        quorvex::broker_worker_event_t::kind_t kind;
        std::string reason, service, address, identity;
    };
    void worker_event(const quorvex::broker_worker_event_t &e) override
    {
        seen.push_back({e.kind, e.reason, std::string(e.service),
                        std::string(e.address), std::string(e.identity)});
    }
    std::vector<seen_t> seen;
};

// Over tcp on loopback, so that the connections have a Peer-Address: the
// histograms hold the known waits (a request that waits for a worker, a
// worker that takes its time), the worker list holds each worker's
// address and state, and the observer hears of each arrival and departure.
TEST_P(broker_stats_test, latency_workers_and_events_follow_a_known_exchange)
{
    using kind_t = quorvex::broker_worker_event_t::kind_t;
    zmq::context_t ctx;
    auto sock = make_socket(ctx, GetParam().broker_type);
    const std::string endpoint = bind_loopback(sock);
    capture_log log;
    quorvex::broker_limits_t limits;
    limits.max_queued_per_service = 1;
    const auto built = quorvex::steady_ms();
    quorvex::Broker broker(sock, log, limits);
    event_record_t events;
    broker.set_observer(&events);
    const int type = GetParam().peer_type;
    raw_peer_t client(ctx, type, endpoint), w(ctx, type, endpoint);
    const auto handle = [&] {
        ASSERT_TRUE(readable_within(sock, WAIT));
        broker.proc_one();
    };
    // The waits the histograms must show: they only need to be longer than
    // what the broker itself takes.
    const auto queue_wait = 30ms, service_wait = 60ms;

    client.send({MDPC, "svc", "first"});
    handle();
    client.send({MDPC, "svc", "second"}); // past max_queued_per_service
    handle();
    std::this_thread::sleep_for(queue_wait);
    w.send({MDPW, READY, "svc"});
    handle();
    const frames_t got = w.recv();
    ASSERT_EQ(got.size(), 5u);
    {
        const quorvex::broker_stats_t s = broker.stats();
        ASSERT_EQ(s.workers.size(), 1u);
        EXPECT_EQ(s.workers[0].service, "svc");
        EXPECT_EQ(s.workers[0].address, "127.0.0.1");
        EXPECT_EQ(s.workers[0].identity, ""); // no ZAP handler
        EXPECT_TRUE(s.workers[0].busy);
        EXPECT_LE(s.workers[0].since, s.taken_at);
        EXPECT_GE(s.heartbeat_at, built); // construction: no round yet
    }
    std::this_thread::sleep_for(service_wait);
    w.send({MDPW, REPLY, got[2], "", "r"});
    handle();
    EXPECT_EQ(client.recv(), (frames_t{MDPC, "svc", "r"}));
    const auto round_before = quorvex::steady_ms();
    broker.proc_heartbeat();

    const quorvex::broker_stats_t s = broker.stats();
    EXPECT_GE(s.heartbeat_at, round_before);
    ASSERT_EQ(s.workers.size(), 1u);
    EXPECT_FALSE(s.workers[0].busy);
    const auto &svc = s.services.at("svc");
    EXPECT_EQ(svc.dropped, 1u);
    // Each histogram holds its one duration, in the bucket of its length.
    const struct {
        const char *what;
        const quorvex::latency_histogram_t &h;
        std::chrono::milliseconds least;
    } cases[] = {{"queue", svc.queue_time, queue_wait},
                 {"service", svc.service_time, service_wait}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto least_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(c.least).count());
        EXPECT_EQ(c.h.count, 1u);
        EXPECT_GE(c.h.sum_ns, least_ns);
        EXPECT_LT(c.h.sum_ns, least_ns + 1'000'000'000); // not off by a unit
        std::size_t bucket = 0;
        while (c.h.counts[bucket] == 0 && bucket + 1 < c.h.counts.size())
            ++bucket;
        ASSERT_LT(bucket, quorvex::latency_histogram_t::BUCKETS);
        EXPECT_EQ(c.h.counts[bucket], 1u);
        EXPECT_GE(bucket, 1u);
        EXPECT_GE(static_cast<std::uint64_t>(
                      quorvex::latency_histogram_t::BOUNDS_NS[bucket]),
                  c.h.sum_ns);
        EXPECT_LT(static_cast<std::uint64_t>(
                      quorvex::latency_histogram_t::BOUNDS_NS[bucket - 1]),
                  c.h.sum_ns);
    }

    w.send({MDPW, DISCONNECT});
    handle();
    EXPECT_TRUE(broker.stats().workers.empty());
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0].kind, kind_t::registered);
    EXPECT_EQ(events.seen[1].kind, kind_t::disconnected);
    for (const auto &e : events.seen) {
        EXPECT_EQ(e.service, "svc");
        EXPECT_EQ(e.address, "127.0.0.1");
        EXPECT_FALSE(e.reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(families, broker_stats_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

} // namespace
