// SPDX-License-Identifier: MIT
// The broker's clock in real time: heartbeats to idle workers while the
// broker is busy, both under its own loop and as the broker actor, and the
// expiry of silent or vanished idle workers. Each case takes several seconds.
#include "broker_fixture.hpp"

#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

using namespace qvtest;

namespace {

using steady = std::chrono::steady_clock;

const messages_t NOTHING{};
const messages_t GOT_DISCONNECT{{MDPW, DISCONNECT}};

// For about 8 s a client keeps one worker busy with back-to-back requests
// while another worker idles. The idle one must get a HEARTBEAT about every
// 2500 ms however many messages the broker handles in between; it answers
// each, as a live worker does, so that it does not expire.
void heartbeats_reach_the_idle_worker_under_load(const std::function<peer_t()> &peer)
{
    peer_t idle = peer();
    idle.send({MDPW, READY, "idle.svc"});
    ASSERT_EQ(idle.ping(), NOTHING);
    peer_t busy = peer();
    busy.send({MDPW, READY, "busy.svc"});
    ASSERT_EQ(busy.ping(), NOTHING);
    peer_t client = peer();

    const auto start = steady::now();
    std::vector<steady::time_point> beats;
    int served = 0;
    while (steady::now() < start + std::chrono::milliseconds(8000)) {
        client.send({MDPC, "busy.svc", "work"});
        auto request = busy.recv_work();
        ASSERT_TRUE(request && request->size() == 5)
            << "no request for the busy worker";
        busy.send({MDPW, REPLY, (*request)[2], "", "done"});
        ASSERT_EQ(client.recv_work(), (frames_t{MDPC, "busy.svc", "done"}));
        ++served;
        if (auto msg = idle.recv(2ms)) {
            EXPECT_EQ(*msg, (frames_t{MDPW, HEARTBEAT}));
            beats.push_back(steady::now());
            idle.send({MDPW, HEARTBEAT});
        }
    }
    EXPECT_GE(served, 100) << "the broker was not kept busy";
    ASSERT_GE(beats.size(), 3u) << "the idle worker was starved of heartbeats";
    // A heartbeat is seen only between two round trips, which a loaded
    // machine can stretch: the bounds leave half a round on either side of
    // 2500 ms, which still tells a round run twice or one skipped.
    EXPECT_LE(beats.front() - start, std::chrono::milliseconds(3750));
    for (size_t i = 1; i < beats.size(); ++i) {
        const auto gap = beats[i] - beats[i - 1];
        EXPECT_GE(gap, std::chrono::milliseconds(1250)) << "heartbeat " << i;
        EXPECT_LE(gap, std::chrono::milliseconds(3750)) << "heartbeat " << i;
    }
}

class broker_timing_test : public broker_fixture {};

TEST_P(broker_timing_test, own_loop_heartbeats_idle_workers_under_steady_load)
{
    heartbeats_reach_the_idle_worker_under_load([this] { return peer(); });
}

TEST_P(broker_timing_test,
       silent_idle_workers_expire_at_the_first_purge_after_7500ms)
{
    // The schedule hangs on the broker's heartbeat rounds, 2.5 s apart, as
    // a clock worker sees them: round R reaches it at r. Worker a becomes
    // idle at r + 1 s and expires at R + 8.5 s, between the rounds at R + 7.5
    // and R + 10; a request for another service just after its expiry
    // purges it. Worker b becomes idle at r + 3.5 s and expires at R + 11 s;
    // the round at R + 12.5 s purges it. Every step is a second or more away
    // from a round, and the request that purges a follows a's expiry by the
    // broker's own clock: it goes out 7.6 s after the READY was confirmed.
    peer_t client = peer();
    peer_t a = peer();
    peer_t b = peer();
    const std::string expired = "quorvex broker deleting expired worker: ";
    const std::string a_expired = expired + quorvex::printable(identity_of(a));
    const std::string b_expired = expired + quorvex::printable(identity_of(b));
    peer_t clock = worker("expire.clock");
    // Until they are deleted the workers hear only heartbeats; deletion
    // itself sends nothing. The clock answers its heartbeats and stays.
    // Waits until `until`, or until the broker has logged `line` (never,
    // for an empty one).
    auto idle_until = [&](steady::time_point until, const std::string &line) {
        while (steady::now() < until && !m_log.has('D', line)) {
            for (peer_t *w : {&a, &b, &clock}) {
                if (auto msg = w->recv(10ms)) {
                    EXPECT_EQ(*msg, (frames_t{MDPW, HEARTBEAT}));
                    if (w == &clock)
                        clock.send({MDPW, HEARTBEAT});
                }
            }
        }
    };
    const auto beat = clock.recv(WAIT);
    ASSERT_EQ(beat, (frames_t{MDPW, HEARTBEAT})) << "no heartbeat round";
    const auto round = steady::now();
    clock.send({MDPW, HEARTBEAT});

    idle_until(round + 1000ms, "");
    a.send({MDPW, READY, "expire.a"});
    EXPECT_EQ(mmi(client, "expire.a"), "200");
    const auto a_ready = steady::now(); // a's expiry is stamped before this
    idle_until(round + 3500ms, "");
    const auto b_ready = steady::now(); // b's expiry is stamped after this
    b.send({MDPW, READY, "expire.b"});
    EXPECT_EQ(mmi(client, "expire.b"), "200");

    idle_until(a_ready + 7600ms, a_expired);
    EXPECT_FALSE(m_log.has('D', a_expired)) << "deleted before any purge was due";
    client.send({MDPC, "nobody", "purge"});
    client.ping();
    EXPECT_TRUE(m_log.has('D', a_expired)) << "the dispatch did not purge";
    EXPECT_FALSE(m_log.has('D', b_expired));
    EXPECT_EQ(mmi(client, "expire.a"), "404");
    EXPECT_EQ(mmi(client, "expire.b"), "200");

    idle_until(round + 12500ms + WAIT, b_expired);
    ASSERT_TRUE(m_log.has('D', b_expired)) << "the heartbeat round did not purge";
    EXPECT_GE(steady::now() - b_ready, 7500ms);
    EXPECT_EQ(mmi(client, "expire.b"), "404");
    EXPECT_FALSE(m_log.has('D', "quorvex broker disconnect worker"));

    // Strangers now: a HEARTBEAT is refused, a READY registers afresh.
    a.send({MDPW, HEARTBEAT});
    EXPECT_EQ(a.ping(), GOT_DISCONNECT);
    b.send({MDPW, READY, "expire.b"});
    EXPECT_EQ(b.ping(), NOTHING);
    EXPECT_EQ(mmi(client, "expire.b"), "200") << "a fresh READY did not register";
}

INSTANTIATE_TEST_SUITE_P(families, broker_timing_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

// A SERVER cannot send to a peer that has gone: the heartbeat round deletes
// such a worker long before its expiry, and sends it no DISCONNECT.
class broker_server_timing_test : public broker_fixture {};

TEST_P(broker_server_timing_test,
       vanished_idle_worker_is_deleted_by_the_next_heartbeat)
{
    peer_t client = peer();
    std::string wid;
    {
        // Closed just after a heartbeat round: by the next one the broker's
        // socket has long seen the connection close. (While it is closing, a
        // send to it fails as to a full queue, and "peer gone" is not logged.)
        peer_t w = worker("vanish.svc");
        ASSERT_EQ(w.recv(quorvex::HEARTBEAT_INTERVAL + WAIT),
                  (frames_t{MDPW, HEARTBEAT}))
            << "no heartbeat round";
        wid = identity_of(w);
    }
    const auto closed_at = steady::now();
    const std::string gone = "quorvex broker peer gone: " + quorvex::printable(wid);
    while (!m_log.has('D', gone) && steady::now() < closed_at + 5s)
        client.recv(50ms);
    EXPECT_TRUE(m_log.has('D', gone));
    EXPECT_EQ(mmi(client, "vanish.svc"), "404");
    EXPECT_LT(steady::now() - closed_at, std::chrono::milliseconds(7000))
        << "deleted by expiry rather than because it could not be reached";
    EXPECT_FALSE(m_log.has('D', "quorvex broker disconnect worker"));
}

INSTANTIATE_TEST_SUITE_P(server, broker_server_timing_test,
                         ::testing::Values(family_t::server_client), family_name);

// The broker actor keeps its own heartbeat schedule. It runs in a thread of
// the test behind a PAIR pipe, and is reached over ipc from another context.
class broker_actor_timing_test : public ::testing::TestWithParam<family_t> {
  protected:
    void SetUp() override
    {
        m_pipe.bind(inproc_name("pipe"));
        m_actor_end.connect(inproc_name("pipe"));
        const int type =
            GetParam() == family_t::server_client ? ZMQ_SERVER : ZMQ_ROUTER;
        m_thread = std::thread([this, type] {
            try {
                quorvex::broker_actor(m_actor_end, m_endpoint, type);
            } catch (const std::exception &e) {
                m_error = e.what();
            }
        });
    }
    void TearDown() override
    {
        m_pipe.send(zmq::message_t{}, zmq::send_flags::none);
        m_thread.join();
        EXPECT_EQ(m_error, "");
    }

    zmq::context_t m_ctx;
    zmq::socket_t m_pipe = make_socket(m_ctx, ZMQ_PAIR);
    zmq::socket_t m_actor_end = make_socket(m_ctx, ZMQ_PAIR);
    const std::string m_endpoint = "ipc:///tmp/quorvex-broker-timing-" +
                                   std::to_string(getpid()) + "-" + GetParam().name +
                                   ".ipc";
    std::thread m_thread;
    std::string m_error;
};

TEST_P(broker_actor_timing_test, actor_heartbeats_idle_workers_under_steady_load)
{
    ASSERT_TRUE(recv_within(m_pipe)) << "the actor never got ready";
    heartbeats_reach_the_idle_worker_under_load(
        [this] { return peer_t(m_ctx, GetParam(), m_endpoint); });
}

INSTANTIATE_TEST_SUITE_P(families, broker_actor_timing_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
