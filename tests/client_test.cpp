// SPDX-License-Identifier: MIT
#include "scripted_broker.hpp"

#include <future>
#include <stdexcept>

#include <quorvex/client.hpp>

using namespace qvtest;
using quorvex::Client;

namespace {

// Each test gets its own context, broker and client. Declaration order matters: the broker must be
// bound before the client is given its endpoint, and destruction in reverse order ends the client
// before its socket, and both sockets before the context.
class client_test : public ::testing::TestWithParam<family_t> {
  protected:
    // Sends one request and returns the client's identity as the broker
    // sees it, so the test can answer.
    quorvex::remote_identity_t request(const frames_t &body = {"q"})
    {
        // A named message, because send works on the caller's object and changes it.
        auto req = to_multipart(body);
        client.send("echo", req);
        auto in = broker.recv();
        // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a
        // function with a result cannot do.
        EXPECT_TRUE(in) << "request did not reach the broker";
        return in ? in->from : quorvex::remote_identity_t{};
    }

    zmq::context_t ctx;
    scripted_broker broker{ctx, GetParam().broker_type};
    zmq::socket_t sock = make_socket(ctx, GetParam().peer_type);
    capture_log log;
    Client client{sock, broker.endpoint(), log};
};

TEST_P(client_test, sends_header_service_and_body)
{
    // 300 bytes is more than one length byte can express, and the empty frame before it must
    // survive too.
    const std::string long_frame(300, 'z');
    auto req = to_multipart({"a", "", long_frame});
    client.send("echo", req);
    auto in = broker.recv_raw();
    ASSERT_TRUE(in) << "request did not reach the broker";
    EXPECT_EQ(in->frames,
              wire_of(GetParam(), {"MDPC01", "echo", "a", "", long_frame}));

    // DEALER's send consumes the message; CLIENT's packs a copy.
    if (GetParam().peer_type == ZMQ_DEALER) {
        EXPECT_TRUE(req.empty());
    } else {
        // The header and service were put in front of the caller's own message, so after a send it
        // is no longer the bare body and cannot serve as one again.
        EXPECT_EQ(to_frames(req), (frames_t{"MDPC01", "echo", "a", "", long_frame}));
    }
    EXPECT_TRUE(log.has('D', "client connect to " + broker.endpoint()));
    EXPECT_TRUE(log.has('D', "client send request for echo"));
}

TEST_P(client_test, recv_replaces_reply_by_the_body)
{
    // ROUTER and SERVER can only address a peer they have heard from, so a request has to come
    // first.
    const auto id = request();
    const std::string long_frame(255, 'y');
    broker.send(id, {"MDPC01", "echo", "x", "", long_frame});
    auto reply = to_multipart({"old", "older"});
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), (frames_t{"x", "", long_frame}));
}

TEST_P(client_test, reply_of_header_and_service_only_is_empty_without_error)
{
    const auto id = request();
    broker.send(id, {"MDPC01", "echo"});
    auto reply = to_multipart({"old"});
    client.recv(reply);
    EXPECT_TRUE(reply.empty());
    // An empty reply is also what a timeout or a bad reply gives; the absence of an error line is
    // what tells an empty body apart.
    for (const auto &l : log.lines())
        EXPECT_NE(l.level, 'E') << l.text;
}

struct bad_reply_t {
    const char *name;
    frames_t frames;
    std::string logged;
};

// Shared by the recv and the request tests. The last row starts with the six right bytes but is
// seven long, so it passes only if the header is compared as a whole frame.
const bad_reply_t BAD_REPLIES[] = {
    {"no frames", {}, "client invalid reply"},
    {"header only", {"MDPC01"}, "client invalid replyMDPC01"},
    {"worker header", {"MDPW01", "echo", "x"}, "client invalid replyMDPW01"},
    {"header with extra byte",
     {"MDPC01x", "echo", "x"},
     "client invalid replyMDPC01x"},
};

TEST_P(client_test, logs_bad_replies_and_leaves_reply_empty)
{
    const auto id = request();
    for (const auto &c : BAD_REPLIES) {
        SCOPED_TRACE(c.name);
        broker.send(id, c.frames);
        auto reply = to_multipart({"old"});
        EXPECT_NO_THROW(client.recv(reply));
        EXPECT_TRUE(reply.empty());
        EXPECT_TRUE(log.has('E', c.logged));
    }
    // The same client and connection go on working after the bad replies.
    broker.send(id, {"MDPC01", "echo", "good"});
    zmq::multipart_t reply;
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), frames_t{"good"});
}

// Waits out the 2500 ms reply timeout once.
TEST_P(client_test, timeout_empties_reply_and_late_reply_comes_with_next_recv)
{
    const auto id = request({"first"});
    auto reply = to_multipart({"old"});
    client.recv(reply);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(log.has('E', "client timeout"));

    // Plain send and recv match nothing up: recv takes whatever arrives next. "second" is never
    // answered, so what comes back can only be the reply to "first".
    broker.send(id, {"MDPC01", "echo", "late"});
    request({"second"});
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), frames_t{"late"});
}

TEST_P(client_test, request_sends_the_same_wire_bytes_on_every_attempt)
{
    const frames_t body{"a", "", std::string(300, 'z')};
    // With 2 retries this makes 3 attempts of 200 ms, so request returns empty after about 600 ms.
    client.set_timeout(200ms); // nobody answers: every attempt times out
    EXPECT_TRUE(client.request("echo", to_multipart(body), 2).empty());

    std::vector<quorvex::remote_identity_t> senders;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto in = broker.recv_raw();
        ASSERT_TRUE(in) << "attempt did not reach the broker";
        // Each attempt has to start from the untouched body: sending an already prefixed message
        // again would put "MDPC01", "echo" on the wire twice.
        EXPECT_EQ(in->frames, wire_of(GetParam(), {"MDPC01", "echo", "a", "",
                                                   std::string(300, 'z')}));
        // A new routing id per attempt keeps a late answer to an earlier one from being taken for
        // the current one.
        for (const auto &earlier : senders)
            EXPECT_NE(in->from, earlier) << "an attempt reused a routing id";
        senders.push_back(in->from);
    }
    EXPECT_TRUE(broker.silent()) << "more than 1 + retries attempts";
    EXPECT_EQ(log.count('E', "client timeout"), 3u);
    EXPECT_EQ(log.count('D', "client retry request for echo"), 2u);
}

TEST_P(client_test, request_skips_malformed_and_other_service_replies)
{
    client.set_timeout(WAIT);
    // request blocks, so it runs on its own thread while this one plays the broker. If an
    // assertion below returns early, the future's destructor still waits for the request to end,
    // so the fixture outlives it.
    auto answer = std::async(std::launch::async, [this] {
        return to_frames(client.request("echo", to_multipart({"q"})));
    });
    auto in = broker.recv();
    ASSERT_TRUE(in) << "request did not reach the broker";
    // Unlike recv, which returns empty on a bad reply, request logs it and goes on waiting for a
    // good one.
    for (const auto &c : BAD_REPLIES)
        broker.send(in->from, c.frames);
    broker.send(in->from, {"MDPC01", "mmi.service", "200"});
    broker.send(in->from, {"MDPC01", "echo", "good", ""});
    ASSERT_EQ(answer.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(answer.get(), (frames_t{"good", ""}));
    for (const auto &c : BAD_REPLIES)
        EXPECT_TRUE(log.has('E', c.logged)) << c.name;
    EXPECT_TRUE(log.has('E', "client reply from another service: mmi.service"));
}

// Timing with bounds far from both the timeout set and the 2500 ms default.
TEST_P(client_test, set_timeout_is_honoured_by_recv_and_each_request_attempt)
{
    client.set_timeout(200ms);
    const auto start = std::chrono::steady_clock::now();
    zmq::multipart_t reply;
    client.recv(reply);
    const auto recv_took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(recv_took, 200ms);
    // The 2500 ms default would overshoot this bound.
    EXPECT_LT(recv_took, 2000ms);

    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.request("echo", to_multipart({"q"}), 1).empty());
    const auto request_took = std::chrono::steady_clock::now() - again;
    // Two attempts of 200 ms make 400 ms; two at the default would take 5000 ms, beyond the upper
    // bound.
    EXPECT_GE(request_took, 400ms);
    EXPECT_LT(request_took, 4000ms);
}

INSTANTIATE_TEST_SUITE_P(families, client_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

TEST(client_construction_test, refuses_sockets_that_are_not_dealer_or_client)
{
    zmq::context_t ctx;
    for (int type : {ZMQ_ROUTER, ZMQ_SERVER, ZMQ_PAIR, ZMQ_REQ}) {
        SCOPED_TRACE(type);
        auto sock = make_socket(ctx, type);
        capture_log log;
        // EXPECT_THROW would check the type alone; the message matters here as well.
        try {
            Client c(sock, "tcp://127.0.0.1:1", log);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "client must be given DEALER or CLIENT socket");
        }
        // A client that connects logs a line, so an empty log shows the socket type was checked
        // first.
        EXPECT_TRUE(log.lines().empty()) << "connected anyway";
    }
}

TEST(client_construction_test, refuses_negative_retries_and_timeouts_not_positive)
{
    zmq::context_t ctx;
    auto sock = make_socket(ctx, ZMQ_DEALER);
    capture_log log;
    // A ZeroMQ connect completes in the background, so no broker has to listen here.
    Client client(sock, "tcp://127.0.0.1:1", log);
    EXPECT_THROW(client.request("echo", to_multipart({"q"}), -1),
                 std::invalid_argument);
    // Zero is the boundary: the smallest timeout accepted is a positive one.
    for (auto timeout : {0ms, -1ms}) {
        SCOPED_TRACE(timeout.count());
        EXPECT_THROW(client.set_timeout(timeout), std::invalid_argument);
    }
    // send logs this line for a request that goes out, so the negative count was refused before
    // anything was sent.
    EXPECT_FALSE(log.has('D', "client send request for echo"));
}

} // namespace
