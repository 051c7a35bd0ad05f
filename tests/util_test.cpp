// SPDX-License-Identifier: MIT
// Protocol identifiers, the packed frame of the SERVER/CLIENT family and the
// twelve transport adapters, over real sockets; raw sockets check the bytes.
#include "transport/broker_socket.hpp"
#include "test_support.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

using namespace qvtest;
namespace qv = quorvex;
namespace mdp = quorvex::mdp;

namespace {

// The identity a SERVER socket gives routing id `r`.
std::string identity_of(std::uint32_t r)
{
    // Shifts the most significant byte out first, so 0x01020304 becomes the bytes 01 02 03 04
    // whatever the byte order of the host.
    return bytes(
        {int(r >> 24), int((r >> 16) & 0xFF), int((r >> 8) & 0xFF), int(r & 0xFF)});
}

// The five-byte long length prefix for any n, even one that would fit in a single byte, so that
// tests can build forms the packer does not produce. It borrows identity_of because both are four
// bytes, big-endian: 300 gives FF 00 00 01 2C.
std::string long_prefix(std::uint32_t n)
{
    return "\xFF" + identity_of(n);
}

// Returns the text of the std::runtime_error that f throws. If f returns normally, the marker text
// comes back and fails the caller's comparison; an exception of another type, such as
// zmq::error_t, passes through and fails the test.
template <class F> std::string runtime_error_text(F &&f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no std::runtime_error>";
}

} // namespace

TEST(util_test, protocol_identifiers_are_exact_bytes_and_compare_whole)
{
    // The expected values are spelled out here instead of being taken from the library, so a
    // changed constant shows up. bytes({1}) is one byte of value 1, not the digit character.
    const struct {
        const char *ident;
        std::string bytes;
    } cases[] = {
        {mdp::client::ident, "MDPC01"},        {mdp::worker::ident, "MDPW01"},
        {mdp::worker::ready, bytes({1})},      {mdp::worker::request, bytes({2})},
        {mdp::worker::reply, bytes({3})},      {mdp::worker::heartbeat, bytes({4})},
        {mdp::worker::disconnect, bytes({5})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(std::string(c.ident), c.bytes);
    }
    // A received frame is compared as a whole string, never by prefix.
    const zmq::message_t request_and_nul("\x02\x00", 2);
    const zmq::message_t header_and_more("MDPC01x", 7);
    // to_string() keeps the NUL, so a two-byte string is compared with a one-byte identifier.
    // Building the message with an explicit length is what gets the NUL into it.
    EXPECT_NE(request_and_nul.to_string(), mdp::worker::request);
    EXPECT_NE(header_and_more.to_string(), mdp::client::ident);
}

// ---------------------------------------------------------------------------
// Packed frame, through a real SERVER and CLIENT pair.

class packed_frame_test : public ::testing::Test {
  protected:
    // A SERVER can address a client only by the routing id found on a message it received, so the
    // client has to speak first. Taking the hello off the queue here also means each test starts
    // with nothing waiting.
    void SetUp() override
    {
        client.connect(bind_loopback(server));
        // Learn the routing id the server gave this client.
        client.send(zmq::str_buffer("hello"), zmq::send_flags::none);
        auto hello = recv_within(server);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // routing id of 0.
        ASSERT_TRUE(hello) << "client never reached the server";
        routing_id = hello->front().routing_id();
        identity = identity_of(routing_id);
    }

    // Puts the given bytes on the wire as they are, past the library's packing, so malformed input
    // can be sent too.
    void raw_to_server(const std::string &packed)
    {
        client.send(zmq::buffer(packed), zmq::send_flags::none);
    }
    void raw_to_client(const std::string &packed)
    {
        zmq::message_t msg(packed.data(), packed.size());
        // The SERVER socket picks the receiving peer from this field of the message, so it must be
        // set before the send.
        msg.set_routing_id(routing_id);
        server.send(msg, zmq::send_flags::none);
    }
    // The single frame that arrives on `socket`, or nullopt.
    static std::optional<std::string> raw_from(zmq::socket_t &socket)
    {
        auto parts = recv_within(socket);
        // A timeout and a multi-frame message both end as nullopt, which compares unequal to any
        // expected string and so fails the caller's check.
        if (!parts || parts->size() != 1) {
            return std::nullopt;
        }
        return parts->front().to_string();
    }

    // Declared before the sockets because members are initialised in this order and destroyed in
    // reverse: make_socket needs a live context, and the context's destructor would block while a
    // socket is still open.
    zmq::context_t ctx;
    zmq::socket_t server = make_socket(ctx, ZMQ_SERVER);
    zmq::socket_t client = make_socket(ctx, ZMQ_CLIENT);
    std::uint32_t routing_id = 0;
    std::string identity;
};

// One message in both forms: the logical frames and the exact packed bytes they must turn into and
// come back from.
struct packed_case_t {
    const char *name;
    frames_t frames;
    std::string packed;
};

// The sizes sit around the switch of length forms. 254 is the largest length that fits in one byte
// (FE); 255 would look like the marker, so it takes the long form FF 00 00 00 FF; 300 is 0x012C,
// hence 00 00 01 2C. A message without frames packs to nothing at all, while one empty frame packs
// to a single zero byte.
const packed_case_t PACKED_CASES[] = {
    {"heartbeat",
     {"MDPW01", "\x04"},
     bytes({6, 'M', 'D', 'P', 'W', '0', '1', 1, 4})},
    {"echo request",
     {"MDPC01", "echo", "hi"},
     bytes({6}) + "MDPC01" + bytes({4}) + "echo" + bytes({2}) + "hi"},
    {"no frames", {}, ""},
    {"one empty frame", {""}, bytes({0})},
    {"254 bytes", {std::string(254, 'a')}, "\xFE" + std::string(254, 'a')},
    {"255 bytes",
     {std::string(255, 'b')},
     bytes({0xFF, 0, 0, 0, 0xFF}) + std::string(255, 'b')},
    {"300 bytes",
     {std::string(300, 'c')},
     bytes({0xFF, 0, 0, 1, 0x2C}) + std::string(300, 'c')},
    {"70000 bytes between empty frames",
     {"", std::string(70000, 'd'), ""},
     bytes({0}) + long_prefix(70000) + std::string(70000, 'd') + bytes({0})},
};

// Checks each direction separately against the table: first the library sends and a raw socket
// reads, then a raw socket sends and the library reads. A packing mistake mirrored in the
// unpacking would survive a plain round trip but not this.
TEST_F(packed_frame_test, wire_bytes_match_the_packing_in_both_directions)
{
    for (const auto &c : PACKED_CASES) {
        SCOPED_TRACE(c.name);
        auto mmsg = to_multipart(c.frames);
        EXPECT_EQ(qv::pack_frames(mmsg).to_string(), c.packed);

        qv::send_client(client, mmsg);
        EXPECT_EQ(raw_from(server), c.packed);
        // Sends the same multipart a second time, which works only because send_client left its
        // frames in place.
        qv::send_server(server, mmsg, identity);
        EXPECT_EQ(raw_from(client), c.packed);
        EXPECT_EQ(to_frames(mmsg), c.frames)
            << "packed sends keep the caller's frames";

        raw_to_server(c.packed);
        // The receiving adapter blocks when nothing is there, as these sockets have no receive
        // timeout. Waiting here first turns a lost message into a failure instead of a hang.
        ASSERT_TRUE(readable_within(server, WAIT));
        zmq::multipart_t at_server;
        EXPECT_EQ(qv::recv_server(server, at_server), identity);
        EXPECT_EQ(to_frames(at_server), c.frames);

        raw_to_client(c.packed);
        ASSERT_TRUE(readable_within(client, WAIT));
        zmq::multipart_t at_client;
        qv::recv_client(client, at_client);
        EXPECT_EQ(to_frames(at_client), c.frames);
    }
}

TEST_F(packed_frame_test,
       reader_shows_the_frames_of_a_packed_frame_and_hints_change_none)
{
    // The broker's reader keeps the packed frame and shows views into it;
    // the prefetch hints for a message about to be sent read those views
    // (no frames at all included) and must leave them as they are.
    qv::server_reader_t reader(server, 0);
    // One reader serves all the cases in turn, so anything it carried over from an earlier message
    // would show in a later one.
    for (const auto &c : PACKED_CASES) {
        SCOPED_TRACE(c.name);
        raw_to_server(c.packed);
        ASSERT_TRUE(readable_within(server, WAIT));
        qv::inbound_t msg;
        qv::remote_identity_t rid;
        ASSERT_EQ(reader.read(msg, rid, false),
                  qv::server_reader_t::result_t::message);
        EXPECT_EQ(rid, identity);
        // The hints run before the frames are read, so the comparison below would reveal a view
        // they had changed.
        msg.prefetch_frames();
        msg.prefetch_bytes();
        frames_t got;
        for (std::size_t i = 0; i < msg.size(); ++i) {
            // Copies the bytes behind each view into a string of its own, which can then be
            // compared with the table.
            got.emplace_back(msg[i]);
        }
        EXPECT_EQ(got, c.frames);
    }
}

// One packed input and what the unpacker must make of it.
struct unpack_case_t {
    const char *name;
    std::string packed;
    std::optional<frames_t> frames; // nullopt: malformed
};

// The long form is accepted for lengths that would fit in one byte, 0 included. The rest are cut
// short: FF 00 00 01 has three of its four length bytes, and 01 'a' 02 'b' holds a good frame "a"
// followed by a length of 2 with one byte left, which rejects the whole input. A length of
// 0xFFFFFFFF would wrap a 32-bit sum of offset and length and so pass a careless bounds check.
const unpack_case_t UNPACK_CASES[] = {
    {"long form below 255", long_prefix(3) + "abc", frames_t{"abc"}},
    {"long form of an empty frame", long_prefix(0), frames_t{""}},
    {"marker alone", bytes({0xFF}), std::nullopt},
    {"ends inside a long length", bytes({0xFF, 0, 0, 1}), std::nullopt},
    {"last frame shorter than its length", bytes({3, 'a', 'b'}), std::nullopt},
    {"good frame then a short one", bytes({1, 'a', 2, 'b'}), std::nullopt},
    {"good frame then a marker alone", bytes({1, 'a', 0xFF}), std::nullopt},
    {"long length past the end", long_prefix(256) + "ab", std::nullopt},
    {"long length near 4 GiB", long_prefix(0xFFFFFFFF) + "x", std::nullopt},
};

TEST_F(packed_frame_test, malformed_frames_append_nothing_and_keep_the_sender)
{
    for (const auto &c : UNPACK_CASES) {
        SCOPED_TRACE(c.name);
        // The multiparts start with one frame already in them. A malformed input must leave just
        // that frame, with no trace of good frames parsed before the error; a valid one adds its
        // frames behind it.
        frames_t expected = {"kept"};
        if (c.frames) {
            expected.insert(expected.end(), c.frames->begin(), c.frames->end());
        }

        auto direct = to_multipart({"kept"});
        EXPECT_EQ(qv::unpack_frames(c.packed.data(), c.packed.size(), direct),
                  c.frames.has_value());
        EXPECT_EQ(to_frames(direct), expected);

        raw_to_server(c.packed);
        ASSERT_TRUE(readable_within(server, WAIT));
        auto at_server = to_multipart({"kept"});
        // The identity comes from the routing id of the message, not from its contents, so it is
        // returned even when the bytes cannot be unpacked.
        EXPECT_EQ(qv::recv_server(server, at_server), identity);
        EXPECT_EQ(to_frames(at_server), expected);

        raw_to_client(c.packed);
        ASSERT_TRUE(readable_within(client, WAIT));
        auto at_client = to_multipart({"kept"});
        // recv_client returns nothing, so a malformed message shows only in the frames that were
        // not added.
        qv::recv_client(client, at_client);
        EXPECT_EQ(to_frames(at_client), expected);
    }
}

TEST_F(packed_frame_test, identity_is_routing_id_and_reaches_that_peer_only)
{
    auto other = make_socket(ctx, ZMQ_CLIENT);
    other.connect(server.get(zmq::sockopt::last_endpoint));
    other.send(zmq::str_buffer("other"), zmq::send_flags::none);
    // Takes the second client's message off the queue, so the next one read is certain to be from
    // the fixture's client. It also proves that both peers are connected before the reply is sent.
    ASSERT_TRUE(recv_within(server));

    raw_to_server(bytes({1, 'x'}));
    ASSERT_TRUE(readable_within(server, WAIT));
    zmq::multipart_t in;
    const auto rid = qv::recv_server(server, in);
    ASSERT_EQ(rid, identity) << "most significant byte first";

    // Bytes after the fourth do not change the peer.
    auto out = to_multipart({"to you"});
    // A six-byte identity: the first four bytes select the peer and the two extra ones are
    // ignored.
    qv::send_server(server, out, rid + "\x7F\x01");
    EXPECT_EQ(raw_from(client), bytes({6}) + "to you");
    EXPECT_FALSE(recv_within(other, SILENCE)) << "reply went to the other peer";
}

TEST_F(packed_frame_test, send_server_refuses_identities_that_name_no_peer)
{
    auto out = to_multipart({"x"});
    // An identity shorter than four bytes is refused with std::invalid_argument, whereas the
    // four-byte ones below get as far as libzmq and fail with its own error.
    EXPECT_THROW(qv::send_server(server, out, ""), std::invalid_argument);
    EXPECT_THROW(qv::send_server(server, out, identity.substr(0, 3)),
                 std::invalid_argument);
    // Routing id 0 is refused by libzmq.
    EXPECT_THROW(qv::send_server(server, out, bytes({0, 0, 0, 0})), zmq::error_t);
    // XOR with a nonzero value cannot give back the same number, so this differs from the routing
    // id of the one client that is connected.
    const auto unknown = identity_of(routing_id ^ 0x01020304);
    try {
        qv::send_server(server, out, unknown);
        ADD_FAILURE() << "send to an unknown peer did not throw";
    } catch (const zmq::error_t &e) {
        EXPECT_EQ(e.num(), EHOSTUNREACH);
    }
    // The same multipart went through all four refused sends, so this shows that none of them
    // consumed it.
    EXPECT_EQ(to_frames(out), frames_t{"x"});
    EXPECT_FALSE(recv_within(client, SILENCE));
}

// ---------------------------------------------------------------------------
// ROUTER/DEALER wire layout, with a raw socket on the other side each time.

TEST(util_test, router_and_dealer_frames_carry_an_empty_delimiter)
{
    zmq::context_t ctx;
    auto router = make_socket(ctx, ZMQ_ROUTER);
    auto dealer = make_socket(ctx, ZMQ_DEALER);
    // Must be set before connecting, since the ROUTER learns the name during the handshake.
    // Without it the ROUTER would make up an identity and the comparisons with "peer-A" would
    // fail.
    dealer.set(zmq::sockopt::routing_id, "peer-A");
    dealer.connect(bind_loopback(router));

    auto out = to_multipart({"MDPC01", "echo", "hi"});
    qv::send_dealer(dealer, out);
    // Unlike the packed sends, the DEALER and ROUTER adapters move the frames out, so the
    // multipart is empty after a successful send.
    EXPECT_TRUE(out.empty());
    auto parts = recv_within(router);
    ASSERT_TRUE(parts);
    EXPECT_EQ(to_frames(*parts), (frames_t{"peer-A", "", "MDPC01", "echo", "hi"}));

    out = to_multipart({"MDPC01", "echo", "ho"});
    // By now the ROUTER has received from peer-A and therefore knows it. Without
    // ZMQ_ROUTER_MANDATORY, a message to an identity it does not know would be dropped silently.
    qv::send_router(router, out, "peer-A");
    EXPECT_TRUE(out.empty());
    parts = recv_within(dealer);
    ASSERT_TRUE(parts);
    // The ROUTER uses up the identity frame to choose the peer, so the DEALER sees the delimiter
    // first.
    EXPECT_EQ(to_frames(*parts), (frames_t{"", "MDPC01", "echo", "ho"}));

    // Raw peer input: the adapters drop one frame whatever it holds.
    const struct {
        // Sent is what the raw socket writes after any identity; received is what is left once the
        // adapter has dropped the first frame. With {"MDPC01"} alone, the header itself is dropped
        // and no frames remain.
        const char *name;
        frames_t sent;
        frames_t received;
    } to_router[] = {
        {"delimiter and header", {"", "MDPC01"}, {"MDPC01"}},
        {"no delimiter", {"MDPC01"}, {}},
        {"non-empty delimiter", {"junk", "MDPW01"}, {"MDPW01"}},
    };
    for (const auto &c : to_router) {
        SCOPED_TRACE(c.name);
        send_raw(dealer, c.sent);
        ASSERT_TRUE(readable_within(router, WAIT));
        zmq::multipart_t in;
        EXPECT_EQ(qv::recv_router(router, in), "peer-A");
        EXPECT_EQ(to_frames(in), c.received);

        // A raw ROUTER takes the first frame as the destination, so the identity goes in front of
        // the same test frames for the way back.
        frames_t routed = {"peer-A"};
        routed.insert(routed.end(), c.sent.begin(), c.sent.end());
        send_raw(router, routed);
        ASSERT_TRUE(readable_within(dealer, WAIT));
        // Reuses the multipart that recv_router has filled. The receive replaces its contents; if
        // it appended, the first case would end with "MDPC01" twice.
        qv::recv_dealer(dealer, in);
        EXPECT_EQ(to_frames(in), c.received);
    }
}

// With ZMQ_ROUTER_MANDATORY a send to an unknown identity fails on its first
// frame: the caller's frames stay, behind the delimiter that was not sent.
TEST(util_test, send_router_to_an_unknown_peer_keeps_the_frames_behind_the_delimiter)
{
    zmq::context_t ctx;
    auto router = make_socket(ctx, ZMQ_ROUTER);
    // Without this option libzmq would discard the message and report success, and there would be
    // no error to check.
    router.set(zmq::sockopt::router_mandatory, true);
    for (const frames_t &frames : {frames_t{"MDPW01", "\x02", "body"}, frames_t{}}) {
        SCOPED_TRACE(frames.size());
        auto out = to_multipart(frames);
        try {
            qv::send_router(router, out, "nobody");
            ADD_FAILURE() << "send to an unknown peer succeeded";
        } catch (const zmq::error_t &e) {
            EXPECT_EQ(e.num(), EHOSTUNREACH);
        }
        // The delimiter was already put in front when the send failed, so three frames come back
        // as four, and a message without frames comes back as one empty frame.
        frames_t left = {""};
        left.insert(left.end(), frames.begin(), frames.end());
        EXPECT_EQ(to_frames(out), left);
    }
}

// ---------------------------------------------------------------------------
// Both families, through the concrete adapters and through the dispatchers.

struct adapters_t {
    const char *name;
    int server_type;
    int client_type;
    // Function pointers let one test body drive the concrete adapters and the dispatchers alike.
    qv::remote_identity_t (*recv_srv)(zmq::socket_t &, zmq::multipart_t &);
    void (*send_srv)(zmq::socket_t &, zmq::multipart_t &, qv::remote_identity_t);
    void (*recv_cli)(zmq::socket_t &, zmq::multipart_t &);
    void (*send_cli)(zmq::socket_t &, zmq::multipart_t &);
    // SERVER/CLIENT: sends keep the caller's frames, receives append to them.
    bool packed;
};

// The two dispatched rows hold the same four functions, so there the socket type alone decides
// which wire format is used.
const adapters_t ADAPTERS[] = {
    {"router_dealer", ZMQ_ROUTER, ZMQ_DEALER, qv::recv_router, qv::send_router,
     qv::recv_dealer, qv::send_dealer, false},
    {"server_client", ZMQ_SERVER, ZMQ_CLIENT, qv::recv_server, qv::send_server,
     qv::recv_client, qv::send_client, true},
    {"router_dealer_dispatched", ZMQ_ROUTER, ZMQ_DEALER, qv::recv_serverish,
     qv::send_serverish, qv::recv_clientish, qv::send_clientish, false},
    {"server_client_dispatched", ZMQ_SERVER, ZMQ_CLIENT, qv::recv_serverish,
     qv::send_serverish, qv::recv_clientish, qv::send_clientish, true},
};

// GoogleTest sets the parameter before it constructs the fixture, so GetParam() can be used in
// these member initialisers. The context stays first so that it outlives the sockets.
class adapter_test : public ::testing::TestWithParam<adapters_t> {
  protected:
    zmq::context_t ctx;
    zmq::socket_t server = make_socket(ctx, GetParam().server_type);
    zmq::socket_t client = make_socket(ctx, GetParam().client_type);
};

TEST_P(adapter_test, round_trip_carries_frames_unchanged)
{
    const adapters_t &f = GetParam();
    client.connect(bind_loopback(server));
    // Includes a message of no frames and one of a single empty frame, which must stay distinct,
    // and bodies of 255 and 70000 bytes that need the long length form on the packed family.
    const frames_t messages[] = {
        {"MDPC01", "echo", "hi"},
        {},
        {""},
        {"MDPC01", "echo", "", std::string(255, 'x'), std::string(70000, 'y'), ""},
    };
    for (const auto &frames : messages) {
        SCOPED_TRACE(frames.size());
        auto out = to_multipart(frames);
        f.send_cli(client, out);
        EXPECT_EQ(to_frames(out), f.packed ? frames : frames_t{});

        ASSERT_TRUE(readable_within(server, WAIT));
        // The leftover frame tells the two receive styles apart: the packed family appends behind
        // it, ROUTER and DEALER discard it.
        auto in = to_multipart({"stale"});
        const auto rid = f.recv_srv(server, in);
        frames_t expected = f.packed ? frames_t{"stale"} : frames_t{};
        expected.insert(expected.end(), frames.begin(), frames.end());
        EXPECT_EQ(to_frames(in), expected);
        // A ROUTER makes up the identity of a peer that set none, so its value cannot be predicted
        // here; for a SERVER the length is fixed at four bytes.
        EXPECT_FALSE(rid.empty());
        if (f.packed) {
            EXPECT_EQ(rid.size(), 4u);
        }

        auto reply = to_multipart(frames);
        f.send_srv(server, reply, rid);
        EXPECT_EQ(to_frames(reply), f.packed ? frames : frames_t{});

        ASSERT_TRUE(readable_within(client, WAIT));
        auto back = to_multipart({"stale"});
        f.recv_cli(client, back);
        // The reply carries the same frames into a multipart that also began with "stale", so the
        // expectation for the request holds for it too.
        EXPECT_EQ(to_frames(back), expected);
    }
}

TEST_P(adapter_test, receive_after_timeout_returns_an_empty_result)
{
    const adapters_t &f = GetParam();
    // With a timeout of 0 a receive on an empty queue returns at once instead of blocking, which
    // brings the adapters to their path for no message.
    server.set(zmq::sockopt::rcvtimeo, 0);
    client.set(zmq::sockopt::rcvtimeo, 0);
    client.connect(bind_loopback(server));

    auto in = to_multipart({"stale"});
    const auto rid = f.recv_srv(server, in);
    // A message that was never received has routing id 0, so the SERVER adapter returns four zero
    // bytes and not an empty identity. Checking for an empty string would therefore not detect a
    // timeout on that family.
    EXPECT_EQ(rid, f.packed ? bytes({0, 0, 0, 0}) : "");
    // The ROUTER adapter clears the multipart even when nothing arrives.
    EXPECT_EQ(to_frames(in), f.packed ? frames_t{"stale"} : frames_t{});

    in = to_multipart({"stale"});
    f.recv_cli(client, in);
    EXPECT_EQ(to_frames(in), f.packed ? frames_t{"stale"} : frames_t{});
}

// The row's name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(families, adapter_test, ::testing::ValuesIn(ADAPTERS),
                         [](const auto &info) { return info.param.name; });

// The non-blocking receives: nothing waiting leaves everything as it was; a
// waiting message arrives exactly as the blocking adapter would deliver it.
TEST(util_test, try_receive_takes_only_what_is_waiting)
{
    struct try_case_t {
        const char *name;
        int server_type, client_type;
        // The result says whether a message was taken, and the identity goes to an output
        // parameter, so an empty queue need not be guessed from the identity or the frames.
        bool (*try_recv)(zmq::socket_t &, zmq::multipart_t &,
                         qv::remote_identity_t &);
        bool packed;
    };
    const try_case_t cases[] = {
        {"router", ZMQ_ROUTER, ZMQ_DEALER, qv::try_recv_router, false},
        {"server", ZMQ_SERVER, ZMQ_CLIENT, qv::try_recv_server, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zmq::context_t ctx;
        auto server = make_socket(ctx, c.server_type);
        auto client = make_socket(ctx, c.client_type);
        client.connect(bind_loopback(server));

        auto in = to_multipart({"stale"});
        qv::remote_identity_t rid = "unchanged";
        // The client is connected but has sent nothing yet, so this has to return false without
        // waiting.
        EXPECT_FALSE(c.try_recv(server, in, rid));
        EXPECT_EQ(rid, "unchanged");
        EXPECT_EQ(to_frames(in), frames_t{"stale"});

        const frames_t frames{"MDPC01", "echo", "", std::string(300, 'x')};
        auto out = to_multipart(frames);
        qv::send_clientish(client, out);
        ASSERT_TRUE(readable_within(server, WAIT));
        ASSERT_TRUE(c.try_recv(server, in, rid));
        // The multipart still holds "stale" from the failed attempt, so a SERVER receive adds to
        // it and a ROUTER receive replaces it.
        frames_t expected = c.packed ? frames_t{"stale"} : frames_t{};
        expected.insert(expected.end(), frames.begin(), frames.end());
        EXPECT_EQ(to_frames(in), expected);
        EXPECT_NE(rid, "unchanged");

        // The identity reaches the sender.
        auto reply = to_multipart({"back"});
        qv::send_serverish(server, reply, rid);
        ASSERT_TRUE(readable_within(client, WAIT));
        // Starts empty, so appending and replacing give the same result and one expectation fits
        // both families.
        auto back = to_multipart({});
        qv::recv_clientish(client, back);
        EXPECT_EQ(to_frames(back), frames_t{"back"});
    }
}

TEST(util_test, dispatchers_refuse_other_socket_types_with_exact_text)
{
    zmq::context_t ctx;
    // The two client-side types and PAIR, which belongs to neither family. The sockets are not
    // connected, so the refusal must come before any socket operation: a receive that was really
    // tried would block.
    for (int type : {ZMQ_DEALER, ZMQ_CLIENT, ZMQ_PAIR}) {
        SCOPED_TRACE(type);
        auto socket = make_socket(ctx, type);
        auto mmsg = to_multipart({"kept"});
        EXPECT_EQ(runtime_error_text([&] { qv::recv_serverish(socket, mmsg); }),
                  "recv requires SERVER or ROUTER socket");
        // The identity has the four bytes a SERVER send needs, so its length cannot be the reason
        // for the error.
        EXPECT_EQ(
            runtime_error_text([&] { qv::send_serverish(socket, mmsg, "abcd"); }),
            "send requires SERVER or ROUTER socket");
        EXPECT_EQ(to_frames(mmsg), frames_t{"kept"});
    }
    // The same check from the other side, with the broker-side types refused by the client
    // dispatchers.
    for (int type : {ZMQ_ROUTER, ZMQ_SERVER, ZMQ_PAIR}) {
        SCOPED_TRACE(type);
        auto socket = make_socket(ctx, type);
        auto mmsg = to_multipart({"kept"});
        EXPECT_EQ(runtime_error_text([&] { qv::recv_clientish(socket, mmsg); }),
                  "recv requires CLIENT or DEALER socket");
        EXPECT_EQ(runtime_error_text([&] { qv::send_clientish(socket, mmsg); }),
                  "send requires CLIENT or DEALER socket");
        EXPECT_EQ(to_frames(mmsg), frames_t{"kept"});
    }
}
