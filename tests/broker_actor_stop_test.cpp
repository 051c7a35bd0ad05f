// SPDX-License-Identifier: MIT
// The stop message ends broker_actor and echo_worker whatever their peers do:
// messages that a peer leaves unread neither hold up the actor's loop nor the
// teardown of its private context.
#include "actor_support.hpp"

#include <quorvex/broker.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

const std::string MDPC = quorvex::mdp::client::ident;
const std::string MDPW = quorvex::mdp::worker::ident;

void send_logical(zmq::socket_t &sock, const frames_t &frames)
{
    auto mmsg = to_multipart(frames);
    quorvex::send_clientish(sock, mmsg);
}

// The next message that is not a HEARTBEAT, or nullopt after WAIT.
std::optional<frames_t> recv_work(zmq::socket_t &sock)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable_within(sock, 100ms))
            continue;
        zmq::multipart_t mmsg;
        quorvex::recv_clientish(sock, mmsg);
        frames_t frames = to_frames(mmsg);
        if (frames != frames_t{MDPW, quorvex::mdp::worker::heartbeat})
            return frames;
    }
    return std::nullopt;
}

class broker_actor_stop_test : public ::testing::TestWithParam<family_t> {};

TEST_P(broker_actor_stop_test,
       broker_actor_ends_with_replies_left_for_a_client_that_does_not_read)
{
    const std::string endpoint = ipc_endpoint();
    zmq::context_t ctx;
    actor_runner broker(ctx, quorvex::broker_actor, endpoint, GetParam().broker_type,
                        "broker");
    ASSERT_TRUE(is_ready_message(broker.ready()));
    auto worker = make_socket(ctx, GetParam().peer_type);
    worker.connect(endpoint);
    auto client = make_socket(ctx, GetParam().peer_type);
    client.set(zmq::sockopt::rcvhwm, 1);
    client.connect(endpoint);
    send_logical(worker, {MDPW, quorvex::mdp::worker::ready, "big"});

    // Far more than the client's pipe and socket buffers hold.
    const std::string big(64 * 1024, 'r');
    for (int i = 0; i < 200; ++i) {
        send_logical(client, {MDPC, "big", "more"});
        auto request = recv_work(worker);
        ASSERT_TRUE(request && request->size() == 5) << "no request for the worker";
        send_logical(worker,
                     {MDPW, quorvex::mdp::worker::reply, (*request)[2], "", big});
    }
    broker.stop();
    const bool ended = broker.returned_within(WAIT);
    EXPECT_TRUE(ended) << "broker_actor did not end on its stop message";
    if (!ended)
        client.close(); // what it waits for, so that the test itself ends
    EXPECT_TRUE(broker.returned_within(WAIT));
    EXPECT_FALSE(broker.error());
}

TEST_P(broker_actor_stop_test,
       echo_worker_ends_while_its_broker_does_not_read_replies)
{
    zmq::context_t ctx;
    auto sock = make_socket(ctx, GetParam().broker_type);
    sock.set(zmq::sockopt::sndhwm, 100000);
    sock.set(zmq::sockopt::rcvhwm, 1);
    const std::string endpoint = ipc_endpoint();
    sock.bind(endpoint);
    actor_runner worker(ctx, quorvex::echo_worker, endpoint, GetParam().peer_type,
                        "worker");
    ASSERT_TRUE(is_ready_message(worker.ready()));

    // The READY tells the worker's identity; then a flood of requests whose
    // replies are never read.
    ASSERT_TRUE(readable_within(sock, WAIT)) << "no READY from the echo worker";
    zmq::multipart_t ready;
    const quorvex::remote_identity_t wid = quorvex::recv_serverish(sock, ready);
    const std::string body(1024, 'q');
    for (int i = 0; i < 3000; ++i) {
        auto request =
            to_multipart({MDPW, quorvex::mdp::worker::request, "c", "", body});
        quorvex::send_serverish(sock, request, wid);
    }
    // Time to take requests until its replies fill every queue on the way
    // and its send stops; on a slow machine it may be stopped earlier, which
    // only makes this case weaker.
    std::this_thread::sleep_for(500ms);
    worker.stop();
    bool ended = worker.returned_within(WAIT);
    EXPECT_TRUE(ended) << "echo_worker did not end on its stop message";
    // Reading its replies lets it end, so that the test itself ends.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        zmq::message_t drop;
        while (sock.recv(drop, zmq::recv_flags::dontwait)) {
        }
        ended = worker.returned_within(10ms);
    }
    EXPECT_FALSE(worker.error());
}

INSTANTIATE_TEST_SUITE_P(families, broker_actor_stop_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
