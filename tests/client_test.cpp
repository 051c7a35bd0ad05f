#include "scripted_broker.hpp"

#include <quorvex/client.hpp>

using namespace qvtest;
using quorvex::Client;

namespace {

class client_test : public ::testing::TestWithParam<family_t> {
  protected:
    // Sends one request and returns the client's identity as the broker
    // sees it, so the test can answer.
    quorvex::remote_identity_t request(const frames_t &body = {"q"})
    {
        auto req = to_multipart(body);
        client.send("echo", req);
        auto in = broker.recv();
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
        EXPECT_EQ(to_frames(req), (frames_t{"MDPC01", "echo", "a", "", long_frame}));
    }
    EXPECT_TRUE(log.has('D', "client connect to " + broker.endpoint()));
    EXPECT_TRUE(log.has('D', "client send request for echo"));
}

TEST_P(client_test, recv_replaces_reply_by_the_body)
{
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
    for (const auto &l : log.lines())
        EXPECT_NE(l.level, 'E') << l.text;
}

struct bad_reply_t {
    const char *name;
    frames_t frames;
    std::string logged;
};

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

    broker.send(id, {"MDPC01", "echo", "late"});
    request({"second"});
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), frames_t{"late"});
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
        try {
            Client c(sock, "tcp://127.0.0.1:1", log);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "client must be given DEALER or CLIENT socket");
        }
        EXPECT_TRUE(log.lines().empty()) << "connected anyway";
    }
}

} // namespace
