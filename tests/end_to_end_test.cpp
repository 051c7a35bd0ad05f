// SPDX-License-Identifier: MIT
// Client and Worker through a real Broker, on both socket families: the
// library's three roles talking to each other, nothing scripted.
#include "broker_fixture.hpp"

#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

class end_to_end_test : public broker_fixture {
  protected:
    int peer_type() const { return server() ? ZMQ_CLIENT : ZMQ_DEALER; }

    // The worker's next request body; heartbeats on the way are handled by
    // Worker::recv and leave `request` empty.
    frames_t next_request(quorvex::Worker &worker)
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        zmq::multipart_t request;
        while (request.empty() && std::chrono::steady_clock::now() < deadline)
            worker.recv(request);
        return to_frames(request);
    }
};

TEST_P(end_to_end_test, request_comes_back_unchanged_and_mmi_knows_the_service)
{
    auto wsock = make_socket(m_ctx, peer_type());
    auto csock = make_socket(m_ctx, peer_type());
    quorvex::Worker worker(wsock, m_endpoint, "echo", m_log);
    quorvex::Client client(csock, m_endpoint, m_log);

    // Bodies around the packed frame's length forms (254 is the longest
    // one-byte length, 255 and up take five bytes), empty frames anywhere,
    // and bytes that are not text.
    const std::string binary = bytes({0, 0xff, 0x01, 0}) + std::string(60, '\0');
    const frames_t bodies[] = {
        {"hello"},
        {"", "middle", ""},
        {""},
        {std::string(254, 'a'), std::string(255, 'b'), std::string(256, 'c')},
        {binary, std::string(70000, 'z'), "tail"},
    };
    for (const auto &body : bodies) {
        SCOPED_TRACE("body of " + std::to_string(body.size()) + " frames, first " +
                     std::to_string(body.front().size()) + " bytes");
        auto request = to_multipart(body);
        client.send("echo", request);
        const frames_t got = next_request(worker);
        EXPECT_EQ(got, body) << "the worker was handed another body";

        auto reply = to_multipart(got);
        worker.send(reply);
        zmq::multipart_t answer;
        client.recv(answer);
        EXPECT_EQ(to_frames(answer), body) << "the client got another reply";
    }

    auto query = to_multipart({"echo"});
    client.send("mmi.service", query);
    zmq::multipart_t answer;
    client.recv(answer);
    EXPECT_EQ(to_frames(answer), frames_t{"200"});
    EXPECT_FALSE(m_log.has('E', "client timeout"));
}

// Loggers that want no debug lines are handed none by any of the three roles,
// while error lines still reach them.
TEST_P(end_to_end_test, loggers_that_want_no_debug_lines_get_none)
{
    m_log.want_debug(false);
    capture_log peer_log;
    peer_log.want_debug(false);
    auto wsock = make_socket(m_ctx, peer_type());
    auto csock = make_socket(m_ctx, peer_type());
    quorvex::Worker worker(wsock, m_endpoint, "echo", peer_log);
    quorvex::Client client(csock, m_endpoint, peer_log);
    auto request = to_multipart({"hello"});
    client.send("echo", request);
    auto reply = to_multipart(next_request(worker));
    EXPECT_EQ(to_frames(reply), frames_t{"hello"});
    worker.send(reply);
    zmq::multipart_t answer;
    client.recv(answer);
    EXPECT_EQ(to_frames(answer), frames_t{"hello"});

    peer_t stranger = peer();
    stranger.send({"MDPX99"});
    stranger.ping();
    for (const auto *log : {&m_log, &peer_log})
        for (const auto &line : log->lines())
            EXPECT_NE(line.level, 'D') << line.text;
    EXPECT_TRUE(log_has_prefix('E', "quorvex broker invalid message from "));
}

INSTANTIATE_TEST_SUITE_P(families, end_to_end_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

// Peers that know nothing of this library: a classic Majordomo client on a
// REQ socket, whose socket adds and strips the empty delimiter itself, and a
// worker on a DEALER socket that writes every frame by hand.
using classic_peer_test = end_to_end_test;

TEST_P(classic_peer_test, req_client_and_hand_written_dealer_worker_are_served)
{
    const std::string W = quorvex::mdp::worker::ident;
    auto raw_worker = make_socket(m_ctx, ZMQ_DEALER);
    raw_worker.connect(m_endpoint);
    send_raw(raw_worker, {"", W, "\x01", "classic"});

    // The next frames for the hand-written worker other than a HEARTBEAT.
    const auto worker_recv = [&] {
        for (;;) {
            auto parts = recv_within(raw_worker);
            if (!parts)
                return frames_t{"<nothing>"};
            frames_t frames = to_frames(*parts);
            if (frames != frames_t{"", W, "\x04"})
                return frames;
        }
    };

    // A REQ client asks the hand-written worker.
    auto req = make_socket(m_ctx, ZMQ_REQ);
    req.connect(m_endpoint);
    send_raw(req, {quorvex::mdp::client::ident, "classic", "ping", ""});
    frames_t request = worker_recv();
    ASSERT_EQ(request.size(), 7u) << "REQUEST: delimiter, header, command, "
                                     "client, empty, body";
    EXPECT_EQ(request[2], "\x02");
    EXPECT_EQ(request[4], "");
    EXPECT_EQ((frames_t{request[5], request[6]}), (frames_t{"ping", ""}));
    send_raw(raw_worker, {"", W, "\x03", request[3], "", "pong", ""});
    auto reply = recv_within(req);
    ASSERT_TRUE(reply) << "no reply at the REQ client";
    EXPECT_EQ(to_frames(*reply),
              (frames_t{quorvex::mdp::client::ident, "classic", "pong", ""}));

    // The library's Client asks the same worker.
    auto csock = make_socket(m_ctx, ZMQ_DEALER);
    quorvex::Client client(csock, m_endpoint, m_log);
    auto body = to_multipart({"hello"});
    client.send("classic", body);
    request = worker_recv();
    ASSERT_EQ(request.size(), 6u);
    send_raw(raw_worker, {"", W, "\x03", request[3], "", request[5]});
    zmq::multipart_t answer;
    client.recv(answer);
    EXPECT_EQ(to_frames(answer), frames_t{"hello"});

    // A REQ client asks the library's Worker.
    auto wsock = make_socket(m_ctx, ZMQ_DEALER);
    quorvex::Worker worker(wsock, m_endpoint, "echo", m_log);
    send_raw(req, {quorvex::mdp::client::ident, "echo", "a", "", "b"});
    const frames_t got = next_request(worker);
    EXPECT_EQ(got, (frames_t{"a", "", "b"}));
    auto back = to_multipart(got);
    worker.send(back);
    reply = recv_within(req);
    ASSERT_TRUE(reply) << "no reply from the library's worker at the REQ client";
    EXPECT_EQ(to_frames(*reply),
              (frames_t{quorvex::mdp::client::ident, "echo", "a", "", "b"}));
}

// REQ and hand-written DEALER peers belong to the ROUTER family.
INSTANTIATE_TEST_SUITE_P(router, classic_peer_test,
                         ::testing::Values(family_t::router_dealer), family_name);

} // namespace
