// SPDX-License-Identifier: MIT
#include "actor_support.hpp"

#include <memory>
#include <stdexcept>
#include <thread>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/stats.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

class actor_test : public ::testing::TestWithParam<family_t> {
  protected:
    // Starts broker_actor and one echo_worker on `endpoint` and waits for both
    // ready messages.
    void start_both()
    {
        broker = start(quorvex::broker_actor, GetParam().broker_type, "broker");
        worker = start(quorvex::echo_worker, GetParam().peer_type, "worker");
    }

    std::unique_ptr<actor_runner> start(actor_fn actor, int socktype,
                                        const std::string &name)
    {
        auto runner =
            std::make_unique<actor_runner>(ctx, actor, endpoint, socktype, name);
        EXPECT_TRUE(is_ready_message(runner->ready()))
            << name << " sent no empty ready message";
        return runner;
    }

    void TearDown() override
    {
        client.reset();
        worker2.reset();
        worker.reset();
        broker.reset();
    }

    std::string endpoint = ipc_endpoint();
    zmq::context_t ctx;
    zmq::socket_t sock = make_socket(ctx, GetParam().peer_type);
    capture_log log;
    std::unique_ptr<actor_runner> broker, worker, worker2;
    std::unique_ptr<quorvex::Client> client;
};

TEST_P(actor_test, echo_returns_both_body_frames_byte_for_byte)
{
    start_both();
    client = std::make_unique<quorvex::Client>(sock, endpoint, log);
    // The second frame holds NUL and 0xFF bytes and is long enough for the
    // packed frame's 5-byte length form.
    const frames_t body{"alpha", bytes({0, 1, 0xff, 0}) + std::string(300, 'z')};
    auto request = to_multipart(body);
    client->send("echo", request);
    zmq::multipart_t reply;
    client->recv(reply);
    EXPECT_EQ(to_frames(reply), body);
}

TEST_P(actor_test, stop_message_of_any_size_ends_each_actor)
{
    for (const size_t size : {size_t{0}, size_t{1}, size_t{5000}}) {
        SCOPED_TRACE("stop message of " + std::to_string(size) + " bytes");
        endpoint = ipc_endpoint();
        start_both();
        const std::string stop(size, 's');
        worker->stop(stop);
        broker->stop(stop);
        EXPECT_TRUE(worker->returned_within(WAIT)) << "echo_worker still running";
        EXPECT_TRUE(broker->returned_within(WAIT)) << "broker_actor still running";
        EXPECT_FALSE(worker->error());
        EXPECT_FALSE(broker->error());
        // The echo worker leaves the stop message in the pipe.
        auto left = recv_within(worker->actor_end(), SILENCE);
        ASSERT_TRUE(left) << "echo_worker read its stop message";
        EXPECT_EQ(left->front().size(), size);
        worker.reset();
        broker.reset();
    }
}

// The library's Client sends an empty request as a request without a body;
// the echo worker must see it as a request, answer it and serve on.
TEST_P(actor_test, request_without_body_is_answered_and_the_worker_serves_on)
{
    start_both();
    client = std::make_unique<quorvex::Client>(sock, endpoint, log);
    for (int i = 0; i < 3; ++i) {
        zmq::multipart_t empty;
        client->send("echo", empty);
        zmq::multipart_t reply;
        client->recv(reply);
        EXPECT_EQ(to_frames(reply), frames_t{""});
    }
    auto second = to_multipart({"second"});
    client->send("echo", second);
    zmq::multipart_t reply;
    client->recv(reply);
    EXPECT_EQ(to_frames(reply), frames_t{"second"});
    EXPECT_FALSE(log.has('E', "client timeout"));
}

// A broker actor under a steady stream of requests must still heartbeat the
// idle workers of other services, or they take it for dead and reconnect.
TEST_P(actor_test, busy_broker_actor_keeps_heartbeating_idle_workers)
{
    start_both();
    client = std::make_unique<quorvex::Client>(sock, endpoint, log);

    auto idle = make_socket(ctx, GetParam().peer_type);
    idle.connect(endpoint);
    auto ready = to_multipart({"MDPW01", "\x01", "idle"});
    quorvex::send_clientish(idle, ready);

    using quorvex::time_unit_t;
    std::vector<time_unit_t> beats;
    const auto start = quorvex::now_ms();
    while (quorvex::now_ms() - start < time_unit_t(6000)) {
        auto request = to_multipart({"busy"});
        client->send("echo", request);
        zmq::multipart_t reply;
        client->recv(reply);
        ASSERT_EQ(to_frames(reply), frames_t{"busy"});
        while (readable_within(idle, time_unit_t(0))) {
            zmq::multipart_t msg;
            quorvex::recv_clientish(idle, msg);
            if (to_frames(msg) == frames_t{"MDPW01", "\x04"})
                beats.push_back(quorvex::now_ms());
        }
    }
    ASSERT_GE(beats.size(), 2u) << "the idle worker got no regular heartbeats";
    // Seen only between round trips, which a loaded machine can stretch:
    // half a round on either side of 2500 ms.
    for (size_t i = 1; i < beats.size(); ++i) {
        const auto gap = (beats[i] - beats[i - 1]).count();
        EXPECT_GE(gap, 1250);
        EXPECT_LE(gap, 3750);
    }
}

INSTANTIATE_TEST_SUITE_P(families, actor_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

// Both actors check the socket type during setup, before the ready message.
TEST(actor_setup_test, wrong_socket_type_throws_before_any_ready_message)
{
    const struct {
        const char *name;
        actor_fn actor;
        int socktype;
        const char *what;
    } cases[] = {
        {"broker_actor on DEALER", quorvex::broker_actor, ZMQ_DEALER,
         "quorvex::Broker requires SERVER or ROUTER socket"},
        {"echo_worker on ROUTER", quorvex::echo_worker, ZMQ_ROUTER,
         "worker must be given DEALER or CLIENT socket"},
    };
    zmq::context_t ctx;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = make_socket(ctx, ZMQ_PAIR);
        auto theirs = make_socket(ctx, ZMQ_PAIR);
        ours.bind(inproc_name(c.name));
        theirs.connect(inproc_name(c.name));
        try {
            c.actor(theirs, ipc_endpoint(), c.socktype);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_FALSE(readable_within(ours, SILENCE)) << "a ready message was sent";
    }
}

// A stats interval that is not above 0 is refused during setup: the actor
// would otherwise publish with every pass and never wait.
TEST(actor_setup_test, broker_actor_refuses_a_stats_interval_not_above_zero)
{
    zmq::context_t ctx;
    quorvex::broker_stats_feed_t feed;
    for (const auto interval : {0ms, -1ms}) {
        SCOPED_TRACE(interval.count());
        auto ours = make_socket(ctx, ZMQ_PAIR);
        auto theirs = make_socket(ctx, ZMQ_PAIR);
        const std::string pipe =
            inproc_name(".interval" + std::to_string(interval.count()));
        ours.bind(pipe);
        theirs.connect(pipe);
        std::exception_ptr error;
        std::thread actor([&] {
            try {
                quorvex::broker_actor(theirs, ipc_endpoint(), ZMQ_ROUTER,
                                      quorvex::broker_limits_t{}, &feed, interval);
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (readable_within(ours, SILENCE)) {
            ADD_FAILURE() << "the actor started";
            ours.send(zmq::message_t{}, zmq::send_flags::none);
        }
        actor.join();
        ASSERT_TRUE(error) << "no exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "broker_actor needs a stats interval above 0");
        } catch (...) {
            ADD_FAILURE() << "not std::invalid_argument";
        }
    }
}

// ---------------------------------------------------------------------------
// broker_actor on both socket families knows a peer that has gone without a
// word: a worker that vanished is not handed the next request while another
// sits idle, and a reply to a client that vanished counts as unroutable.
const std::string MDPC = quorvex::mdp::client::ident;
const std::string MDPW = quorvex::mdp::worker::ident;
const std::string READY = quorvex::mdp::worker::ready;
const std::string REQUEST = quorvex::mdp::worker::request;
const std::string REPLY = quorvex::mdp::worker::reply;

// A peer in a context of its own: vanish() closes the context, which returns
// only once the connection is closed, as when the peer's process dies.
struct peer_t {
    peer_t(int type, const std::string &endpoint)
        : ctx(std::make_unique<zmq::context_t>()), sock(make_socket(*ctx, type))
    {
        sock.connect(endpoint);
    }
    void send(const frames_t &frames)
    {
        auto mmsg = to_multipart(frames);
        quorvex::send_clientish(sock, mmsg);
    }
    frames_t recv()
    {
        zmq::multipart_t mmsg;
        if (readable_within(sock, WAIT))
            quorvex::recv_clientish(sock, mmsg);
        return to_frames(mmsg);
    }
    void vanish()
    {
        sock.close();
        ctx->close();
    }
    std::unique_ptr<zmq::context_t> ctx;
    zmq::socket_t sock;
};

class broker_actor_gone_peer_test : public ::testing::TestWithParam<family_t> {
  protected:
    void SetUp() override
    {
        m_pipe.bind(m_pipe_name);
        m_theirs.connect(m_pipe_name);
        m_actor = std::thread([this] {
            quorvex::broker_actor(m_theirs, m_endpoint, GetParam().broker_type,
                                  quorvex::broker_limits_t{}, &m_feed,
                                  std::chrono::milliseconds(20));
        });
        ASSERT_TRUE(is_ready_message(recv_within(m_pipe)));
    }

    void TearDown() override
    {
        m_pipe.send(zmq::message_t{}, zmq::send_flags::none);
        m_actor.join();
    }

    std::unique_ptr<peer_t> peer()
    {
        return std::make_unique<peer_t>(GetParam().peer_type, m_endpoint);
    }

    // A round trip through the broker: what the broker's socket learnt
    // before it (such as a connection that closed) is known after it.
    void sync(peer_t &client, const std::string &service, const std::string &status)
    {
        client.send({MDPC, "mmi.service", service});
        EXPECT_EQ(client.recv(), (frames_t{MDPC, "mmi.service", status}));
    }

    // Waits until the broker has `n` idle workers of `service`.
    void wait_idle(const std::string &service, std::size_t n)
    {
        const auto s = snapshot_when([&](const quorvex::broker_stats_t &s) {
            const auto it = s.services.find(service);
            return it != s.services.end() && it->second.workers_idle == n;
        });
        ASSERT_TRUE(s && s->services.count(service) &&
                    s->services.at(service).workers_idle == n)
            << "the broker never had " << n << " idle workers";
    }

    // The first snapshot for which `done` holds, or the last one seen.
    template <typename F>
    std::shared_ptr<const quorvex::broker_stats_t> snapshot_when(F done)
    {
        std::shared_ptr<const quorvex::broker_stats_t> seen;
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = m_feed.latest();
            if (seen && done(*seen))
                break;
            std::this_thread::sleep_for(5ms);
        }
        return seen;
    }

    std::string m_endpoint = ipc_endpoint();
    zmq::context_t m_ctx;
    std::string m_pipe_name = inproc_name(".pipe");
    zmq::socket_t m_pipe = make_socket(m_ctx, ZMQ_PAIR);
    zmq::socket_t m_theirs = make_socket(m_ctx, ZMQ_PAIR);
    quorvex::broker_stats_feed_t m_feed;
    std::thread m_actor;
};

TEST_P(broker_actor_gone_peer_test, a_vanished_worker_is_skipped_and_its_peer_serves)
{
    auto client = peer();
    auto live = peer();
    live->send({MDPW, READY, "svc"});
    wait_idle("svc", 1);
    // The worker that became idle last is served first: a later millisecond
    // puts the one about to vanish ahead of the live one.
    std::this_thread::sleep_for(2ms);
    auto ghost = peer();
    ghost->send({MDPW, READY, "svc"});
    wait_idle("svc", 2);
    ghost->vanish();
    sync(*client, "svc", "200");

    client->send({MDPC, "svc", "job"});
    const frames_t work = live->recv();
    ASSERT_EQ(work.size(), 5u) << "the request went to the vanished worker";
    EXPECT_EQ(work[4], "job");
    live->send({MDPW, REPLY, work[2], "", "done"});
    EXPECT_EQ(client->recv(), (frames_t{MDPC, "svc", "done"}));
    // Replies: the answer to the sync's MMI query and the worker's.
    const auto s = snapshot_when(
        [](const quorvex::broker_stats_t &s) { return s.replies == 2; });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->workers_unreachable, 1u);
    EXPECT_EQ(s->services.at("svc").workers_idle, 1u);
}

TEST_P(broker_actor_gone_peer_test, a_reply_to_a_vanished_client_is_unroutable)
{
    auto other = peer();
    auto w = peer();
    w->send({MDPW, READY, "svc"});
    wait_idle("svc", 1);
    // The sync's round trip need not find the closed connection gone from
    // the broker's socket: a pipe that has not seen it yet takes the reply
    // (counted as a reply, and lost), and a SERVER's pipe that is still
    // closing refuses it as full. Such attempts are made again with a fresh
    // client, until n replies have counted as unroutable.
    const std::uint64_t n = 3;
    std::uint64_t attempts = 0, unroutable = 0;
    while (unroutable < n && attempts < 20) {
        ++attempts;
        auto client = peer();
        client->send({MDPC, "svc", "job"});
        const frames_t work = w->recv();
        ASSERT_EQ(work.size(), 5u);
        client->vanish();
        sync(*other, "svc", "200");
        w->send({MDPW, REPLY, work[2], "", "done"});
        // Two outcomes an attempt: the sync's MMI answer and the reply.
        const auto outcomes = [](const quorvex::broker_stats_t &s) {
            return s.replies + s.dropped.at("unroutable") +
                   s.dropped.at("peer_full");
        };
        const auto s = snapshot_when([&](const quorvex::broker_stats_t &s) {
            return outcomes(s) == 2 * attempts;
        });
        ASSERT_TRUE(s && outcomes(*s) == 2 * attempts)
            << "the broker did not account for attempt " << attempts;
        EXPECT_GE(s->replies, attempts) << "a sync's MMI answer was not a reply";
        unroutable = s->dropped.at("unroutable");
    }
    EXPECT_EQ(unroutable, n) << "in " << attempts << " attempts";
}

INSTANTIATE_TEST_SUITE_P(families, broker_actor_gone_peer_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
