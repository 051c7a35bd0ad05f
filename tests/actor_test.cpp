// SPDX-License-Identifier: MIT
#include "actor_support.hpp"

#include <memory>
#include <stdexcept>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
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

} // namespace
