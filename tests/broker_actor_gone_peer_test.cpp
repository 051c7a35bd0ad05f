// broker_actor on both socket families knows a peer that has gone without a
// word: a worker that vanished is not handed the next request while another
// sits idle, and a reply to a client that vanished counts as unroutable.
#include "actor_support.hpp"

#include <memory>
#include <thread>

#include <quorvex/broker.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/stats.hpp>

using namespace qvtest;

namespace {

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
    const std::uint64_t n = 3;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto client = peer();
        client->send({MDPC, "svc", "job"});
        const frames_t work = w->recv();
        ASSERT_EQ(work.size(), 5u);
        client->vanish();
        sync(*other, "svc", "200");
        w->send({MDPW, REPLY, work[2], "", "done"});
    }
    // Replies: the answers to the syncs' MMI queries alone.
    const auto s = snapshot_when([&](const quorvex::broker_stats_t &s) {
        return s.replies + s.dropped.at("unroutable") == 2 * n;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dropped.at("unroutable"), n);
    EXPECT_EQ(s->replies, n);
}

INSTANTIATE_TEST_SUITE_P(families, broker_actor_gone_peer_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
