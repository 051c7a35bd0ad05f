// SPDX-License-Identifier: MIT
// libzmq makes a message readable only once all of it has arrived: after the
// first frame of a ROUTER message every later one is readable at once, and a
// SERVER's packed frame comes whole. The broker's reader relies on it (it
// never waits inside a message), so this checks it against libzmq itself,
// with messages large enough to arrive over tcp in many pieces. Beside it,
// what the reader's messages share when one is kept twice.

#include "families.hpp"
#include "server_io.hpp"
#include "test_support.hpp"

#include <string>
#include <vector>

#include <quorvex/util.hpp>

using namespace qvtest;
namespace qv = quorvex;

namespace {

struct size_case_t {
    const char *name;
    std::size_t frames;
    std::size_t frame_size;
};

const size_case_t SIZES[] = {
    {"few_large_frames", 16, 512 * 1024}, // 8 MiB
    {"many_small_frames", 20000, 16},
    {"one_huge_frame", 1, 16 * 1024 * 1024},
};

zmq::multipart_t message_of(const size_case_t &c, char fill)
{
    zmq::multipart_t mmsg;
    for (std::size_t i = 0; i < c.frames; ++i) {
        mmsg.addstr(std::string(c.frame_size, static_cast<char>(fill + i % 7)));
    }
    return mmsg;
}

class frames_together_test : public ::testing::TestWithParam<family_t> {
  protected:
    zmq::context_t ctx;
    zmq::socket_t broker = make_socket(ctx, GetParam().broker_type);
    zmq::socket_t peer = make_socket(ctx, GetParam().peer_type);
    bool packed = GetParam().peer_type == ZMQ_CLIENT;

    void SetUp() override { peer.connect(bind_loopback(broker)); }

    void send(const zmq::multipart_t &mmsg)
    {
        zmq::multipart_t copy = mmsg.clone();
        if (packed) {
            qv::send_client(peer, copy);
        } else {
            qv::send_dealer(peer, copy);
        }
    }
};

TEST_P(frames_together_test, once_a_message_is_readable_all_its_frames_are)
{
    for (const auto &c : SIZES) {
        SCOPED_TRACE(c.name);
        // Two messages back to back: the second's frames must not be read
        // into the first.
        const zmq::multipart_t first = message_of(c, 'a');
        const zmq::multipart_t second = message_of(c, 'A');
        send(first);
        send(second);
        for (const zmq::multipart_t *sent : {&first, &second}) {
            ASSERT_TRUE(readable_within(broker, WAIT));
            std::vector<zmq::message_t> parts;
            do {
                zmq::message_t part;
                ASSERT_TRUE(broker.recv(part, zmq::recv_flags::dontwait))
                    << "frame " << parts.size() << " was not readable at once";
                parts.push_back(std::move(part));
            } while (parts.back().more());
            zmq::multipart_t got;
            if (packed) {
                ASSERT_EQ(parts.size(), 1u);
                ASSERT_TRUE(
                    qv::unpack_frames(parts[0].data(), parts[0].size(), got));
            } else {
                ASSERT_EQ(parts.size(), c.frames + 2); // identity, delimiter
                EXPECT_EQ(parts[1].size(), 0u);
                for (std::size_t i = 2; i < parts.size(); ++i) {
                    got.add(std::move(parts[i]));
                }
            }
            ASSERT_EQ(got.size(), c.frames);
            for (std::size_t i = 0; i < c.frames; ++i) {
                ASSERT_TRUE(got[i] == (*sent)[i]) << "frame " << i;
            }
        }
    }
}

TEST_P(frames_together_test, the_reader_takes_a_whole_message_without_waiting)
{
    qv::server_reader_t reader(broker, 0);
    for (const auto &c : SIZES) {
        SCOPED_TRACE(c.name);
        const zmq::multipart_t sent = message_of(c, 'k');
        send(sent);
        send(sent);
        for (int n = 0; n < 2; ++n) {
            ASSERT_TRUE(readable_within(broker, WAIT));
            qv::inbound_t msg;
            qv::remote_identity_t rid;
            ASSERT_EQ(reader.read(msg, rid, false),
                      qv::server_reader_t::result_t::message);
            ASSERT_EQ(msg.size(), c.frames);
            for (std::size_t i = 0; i < c.frames; ++i) {
                ASSERT_EQ(msg[i], sent[i].to_string_view()) << "frame " << i;
            }
        }
    }
}

// A request kept until its reply (redelivery) is a second message sharing
// the received one's storage: a large body is not copied, a small frame
// (kept inside libzmq's message itself) is, and either outlives the other.
TEST_P(frames_together_test, a_shared_message_keeps_large_frames_in_place)
{
    qv::server_reader_t reader(broker, 0);
    zmq::multipart_t sent;
    sent.addstr("MDPC01");
    sent.addstr(std::string(256 * 1024, 'b'));
    send(sent);
    ASSERT_TRUE(readable_within(broker, WAIT));
    qv::inbound_t msg;
    qv::remote_identity_t rid;
    ASSERT_EQ(reader.read(msg, rid, false), qv::server_reader_t::result_t::message);
    qv::inbound_t kept;
    msg.share_to(kept);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], "MDPC01");
    EXPECT_EQ(kept[1].data(), msg[1].data()) << "the body was copied";
    msg.clear();
    EXPECT_EQ(kept[1], sent[1].to_string_view());
}

INSTANTIATE_TEST_SUITE_P(families, frames_together_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
