// SPDX-License-Identifier: MIT
// The byte bounds of the patched libzmq on the socket types the broker does
// not use. On what a socket queues toward its peers (ZMQ_SNDHWMBYTES,
// ZMQ_SNDHWMBYTESTOTAL): a bound that refused a message must let the socket
// send again once its peer has read, whichever way the socket chooses its
// peers, and a conflating socket, which holds one message per peer, is
// never refused. On what it takes in (ZMQ_MAXMSGBYTES) over udp, where
// there is no connection to end: a datagram past the bound is dropped; and
// a peer's routing id is not counted in it. A routing id announced over
// WebSocket is bounded to 255 bytes as over ZMTP. What was queued toward a
// peer that has gone leaves the total.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

using namespace qvtest;

namespace {

constexpr int MAXMSGBYTES = 4011;
constexpr int SNDHWMBYTES = 4012;
constexpr int SNDHWMBYTESTOTAL = 4013;

void set_bound(zmq::socket_t &sock, int option, std::int64_t bytes)
{
    int rc;
    if (option == SNDHWMBYTESTOTAL) {
        rc = zmq_setsockopt(sock.handle(), option, &bytes, sizeof bytes);
    } else {
        const int value = static_cast<int>(bytes);
        rc = zmq_setsockopt(sock.handle(), option, &value, sizeof value);
    }
    ASSERT_EQ(rc, 0) << "this libzmq lacks the byte bounds: " << zmq_strerror(errno);
}

// True if the socket took the whole message; false on EAGAIN.
bool try_send(zmq::socket_t &sock, const std::string &body)
{
    return sock.send(zmq::buffer(body), zmq::send_flags::dontwait).has_value();
}

// Sends `body` until the receiver gets it (resending while the sender
// refuses or, for PUB, drops it); true if it arrived within WAIT.
bool arrives(zmq::socket_t &sender, zmq::socket_t &receiver, const std::string &body)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        try_send(sender, body);
        auto parts = recv_within(receiver, 20ms);
        if (parts && parts->back().to_string() == body)
            return true;
    }
    return false;
}

void drain(zmq::socket_t &receiver)
{
    while (recv_within(receiver, SILENCE)) {
    }
}

struct pair_case_t {
    const char *name;
    int sender;
    int receiver;
};

const pair_case_t PAIRS[] = {
    {"PUSH to PULL", ZMQ_PUSH, ZMQ_PULL},
    {"DEALER to ROUTER", ZMQ_DEALER, ZMQ_ROUTER},
    {"PUB to SUB", ZMQ_PUB, ZMQ_SUB},
};

// A receiver that reads nothing makes its peer queue: it holds one message
// and small kernel buffers.
zmq::socket_t slow_receiver(zmq::context_t &ctx, int type)
{
    zmq::socket_t r = make_socket(ctx, type);
    r.set(zmq::sockopt::rcvhwm, 1);
    r.set(zmq::sockopt::rcvbuf, 4096);
    if (type == ZMQ_SUB)
        r.set(zmq::sockopt::subscribe, "");
    return r;
}

// The bound on all peers together refuses a peer that has something
// queued; once that peer has read it all, the socket sends to it again.
TEST(libzmq_bounds_test, a_peer_refused_by_the_total_is_sent_to_again_once_it_reads)
{
    for (const auto &c : PAIRS) {
        SCOPED_TRACE(c.name);
        zmq::context_t ctx;
        zmq::socket_t receiver = slow_receiver(ctx, c.receiver);
        const std::string endpoint = bind_loopback(receiver);
        zmq::socket_t sender = make_socket(ctx, c.sender);
        sender.set(zmq::sockopt::sndbuf, 4096);
        set_bound(sender, SNDHWMBYTESTOTAL, 256 * 1024);
        sender.connect(endpoint);
        ASSERT_TRUE(arrives(sender, receiver, "hello"));

        // Past the total while the receiver reads nothing. PUB never
        // refuses, it drops: it sends as many as the others could queue.
        const std::string big(64 * 1024, 'b');
        bool refused = false;
        for (int i = 0; i < 4096 && !refused; ++i)
            refused = !try_send(sender, big) && c.sender != ZMQ_PUB;
        if (c.sender != ZMQ_PUB) {
            ASSERT_TRUE(refused) << "the total never refused a message";
        }

        drain(receiver);
        EXPECT_TRUE(arrives(sender, receiver, "fresh"))
            << "the peer is never sent to again";
    }
}

// The bounds apply to connections made before they were set, however much
// the socket sent on them before: what the peer read then is not counted as
// queued.
TEST(libzmq_bounds_test, a_bound_set_on_a_connection_that_sent_counts_only_what_is_queued)
{
    for (const int option : {SNDHWMBYTES, SNDHWMBYTESTOTAL}) {
        SCOPED_TRACE(option == SNDHWMBYTES ? "ZMQ_SNDHWMBYTES" : "ZMQ_SNDHWMBYTESTOTAL");
        zmq::context_t ctx;
        zmq::socket_t receiver = make_socket(ctx, ZMQ_PULL);
        const std::string endpoint = bind_loopback(receiver);
        zmq::socket_t sender = make_socket(ctx, ZMQ_PUSH);
        sender.connect(endpoint);
        const std::string body(1000, 'x');
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(try_send(sender, body) || arrives(sender, receiver, body));
            ASSERT_TRUE(recv_within(receiver));
        }
        set_bound(sender, option, 4096);
        EXPECT_TRUE(arrives(sender, receiver, "fresh")) << "the peer is never sent to again";
    }
}

// What was queued toward a peer that went away leaves the total with it: a
// ROUTER whose total a gone peer filled queues as much again for the next.
TEST(libzmq_bounds_test, a_gone_peers_queued_bytes_leave_the_total)
{
    zmq::context_t ctx;
    zmq::socket_t router = make_socket(ctx, ZMQ_ROUTER);
    router.set(zmq::sockopt::router_mandatory, true);
    router.set(zmq::sockopt::sndbuf, 4096);
    set_bound(router, SNDHWMBYTESTOTAL, 256 * 1024);
    const std::string endpoint = bind_loopback(router);
    const std::string big(64 * 1024, 'b');
    // How many messages the router queues toward `id` before it refuses;
    // -1 if the peer is gone.
    const auto fill = [&](const std::string &id) {
        for (int taken = 0; taken < 4096; ++taken) {
            if (!router.send(zmq::buffer(id), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                return taken;
            router.send(zmq::buffer(big), zmq::send_flags::dontwait);
        }
        return 4096;
    };
    int first = 0;
    for (const std::string id : {"one", "two"}) {
        SCOPED_TRACE(id);
        zmq::socket_t dealer = slow_receiver(ctx, ZMQ_DEALER);
        dealer.set(zmq::sockopt::routing_id, id);
        dealer.connect(endpoint);
        dealer.send(zmq::str_buffer("hello"));
        ASSERT_TRUE(recv_within(router));
        const int taken = fill(id);
        EXPECT_GE(taken, 4);
        if (first == 0) {
            first = taken;
            dealer.close();
            // Gone once the router no longer finds its id.
            const auto deadline = std::chrono::steady_clock::now() + WAIT;
            bool gone = false;
            while (!gone && std::chrono::steady_clock::now() < deadline) {
                zmq::message_t frame(id.data(), id.size());
                const int rc = zmq_msg_send(frame.handle(), router.handle(),
                                            ZMQ_SNDMORE | ZMQ_DONTWAIT);
                gone = rc == -1 && zmq_errno() == EHOSTUNREACH;
                if (rc != -1)
                    router.send(zmq::str_buffer("x"), zmq::send_flags::dontwait);
                // Reading takes the end of the gone peer's inbound pipe.
                recv_within(router, 10ms);
            }
            ASSERT_TRUE(gone);
        }
    }
}

// A conflating socket keeps only the latest message for a peer, so a byte
// bound has nothing to hold back: every send is taken and the peer, once
// connected, gets the last one.
TEST(libzmq_bounds_test, a_conflating_socket_keeps_the_latest_message_under_a_byte_bound)
{
    for (const int option : {SNDHWMBYTES, SNDHWMBYTESTOTAL}) {
        SCOPED_TRACE(option == SNDHWMBYTES ? "ZMQ_SNDHWMBYTES" : "ZMQ_SNDHWMBYTESTOTAL");
        zmq::context_t ctx;
        const std::string path = "/tmp/qv-libzmq-bounds-" + std::to_string(getpid()) +
                                 "-" + std::to_string(option) + ".ipc";
        std::remove(path.c_str());
        const std::string endpoint = "ipc://" + path;
        zmq::socket_t sender = make_socket(ctx, ZMQ_PUSH);
        sender.set(zmq::sockopt::conflate, true);
        set_bound(sender, option, 1000);
        // Nobody listens yet: the messages wait in the socket's pipe.
        sender.connect(endpoint);
        int taken = 0;
        for (int i = 0; i < 100; ++i) {
            std::string body(400, 'c');
            body.replace(0, 3, std::to_string(100 + i));
            taken += try_send(sender, body) ? 1 : 0;
        }
        EXPECT_EQ(taken, 100);
        zmq::socket_t receiver = make_socket(ctx, ZMQ_PULL);
        receiver.bind(endpoint);
        const auto parts = recv_within(receiver);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->back().to_string().substr(0, 3), "199");
        receiver.close();
        std::remove(path.c_str());
    }
}

// A DGRAM socket's message is the sender's address and the datagram. One
// past ZMQ_MAXMSGBYTES is dropped whole, however many come, and the socket
// goes on reading: the next datagram within the bound arrives alone.
TEST(libzmq_bounds_test, a_datagram_past_the_message_bound_is_dropped_and_reading_goes_on)
{
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // The port the DGRAM socket takes; this socket sends from its own.
    sockaddr_in to = addr;
    addr.sin_port = 0;
    const int from = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(from, 0);
    ASSERT_EQ(bind(from, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(udp);

    zmq::context_t ctx;
    zmq::socket_t dgram = make_socket(ctx, ZMQ_DGRAM);
    const int bound = 100;
    ASSERT_EQ(zmq_setsockopt(dgram.handle(), MAXMSGBYTES, &bound, sizeof bound), 0);
    dgram.bind("udp://127.0.0.1:" + std::to_string(ntohs(to.sin_port)));
    const auto send_datagram = [&](const std::string &body) {
        return sendto(from, body.data(), body.size(), 0,
                      reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(body.size());
    };
    // The socket is reading once a datagram within the bound arrives.
    std::optional<std::vector<zmq::message_t>> parts;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!parts && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(send_datagram("first"));
        parts = recv_within(dgram, 20ms);
    }
    ASSERT_TRUE(parts);
    drain(dgram);

    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(send_datagram(std::string(200, 'x')));
    ASSERT_TRUE(send_datagram("within"));
    parts = recv_within(dgram);
    ASSERT_TRUE(parts) << "the socket no longer reads";
    ASSERT_EQ(parts->size(), 2U);
    EXPECT_EQ((*parts)[1].to_string(), "within");
    close(from);
}

// A peer's routing id, which ZMTP bounds to 255 bytes, is not part of its
// messages: a ROUTER whose message bound is below it takes the peer and its
// messages (it used to abort at the handshake).
TEST(libzmq_bounds_test, a_routing_id_is_not_counted_against_the_message_bound)
{
    zmq::context_t ctx;
    zmq::socket_t router = make_socket(ctx, ZMQ_ROUTER);
    const int bound = 100;
    ASSERT_EQ(zmq_setsockopt(router.handle(), MAXMSGBYTES, &bound, sizeof bound), 0);
    const std::string endpoint = bind_loopback(router);
    zmq::socket_t dealer = make_socket(ctx, ZMQ_DEALER);
    const std::string id(200, 'i');
    dealer.set(zmq::sockopt::routing_id, id);
    dealer.connect(endpoint);
    dealer.send(zmq::str_buffer("hi"));
    const auto parts = recv_within(router);
    ASSERT_TRUE(parts);
    EXPECT_EQ(to_frames(*parts), (frames_t{id, "hi"}));
}

// A WebSocket client speaking ZWS2.0 without a mechanism, which sends its
// routing id as its first frame, on a raw tcp socket.
class ws_peer_t {
  public:
    explicit ws_peer_t(const std::string &endpoint)
    {
        const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) !=
            0)
            throw std::runtime_error("cannot connect");
        if (!write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Protocol: ZWS2.0\r\nSec-WebSocket-Version: 13\r\n\r\n"))
            throw std::runtime_error("cannot send the upgrade");
        std::string reply;
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const std::string more = read_some();
            if (more.empty())
                throw std::runtime_error("no upgrade: " + reply);
            reply += more;
        }
        if (reply.compare(0, 12, "HTTP/1.1 101") != 0)
            throw std::runtime_error("no upgrade: " + reply);
    }
    ~ws_peer_t() { close(m_fd); }
    ws_peer_t(const ws_peer_t &) = delete;
    ws_peer_t &operator=(const ws_peer_t &) = delete;

    // One binary frame, masked with zeros as a client must mask: the
    // flags byte (0, the last frame) and the bytes.
    // False when the other end has closed the connection, as it may while
    // a frame it refuses is still being written.
    bool send_frame(const std::string &data)
    {
        const std::size_t size = data.size() + 1;
        std::string frame = "\x82";
        if (size < 126) {
            frame += static_cast<char>(0x80 | size);
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += big_endian(size, 2);
        }
        frame += std::string(4, '\0');
        frame += '\0';
        frame += data;
        return write_all(frame);
    }

    // True once the other end has closed the connection (within WAIT).
    bool closed()
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }

  private:
    bool write_all(const std::string &s)
    {
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::string read_some()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(WAIT.count())) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    int m_fd = -1;
};

// ZWS2.0 sends the routing id as a frame of any length: one past 255 bytes
// ends the connection before the ROUTER takes it, as over ZMTP.
TEST(libzmq_bounds_test, a_websocket_routing_id_past_255_bytes_is_refused)
{
    zmq::context_t ctx;
    zmq::socket_t router = make_socket(ctx, ZMQ_ROUTER);
    router.bind("ws://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    for (const std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{70000}}) {
        SCOPED_TRACE(length);
        ws_peer_t peer(endpoint);
        const std::string id(length, 'w');
        const bool sent = peer.send_frame(id) && peer.send_frame("hi");
        if (length <= 255) {
            ASSERT_TRUE(sent);
            const auto parts = recv_within(router);
            ASSERT_TRUE(parts);
            EXPECT_EQ(to_frames(*parts), (frames_t{id, "hi"}));
        } else {
            EXPECT_TRUE(peer.closed());
            EXPECT_FALSE(recv_within(router, SILENCE));
        }
    }
}

} // namespace
