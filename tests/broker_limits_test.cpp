// SPDX-License-Identifier: MIT
// A broker with limits, on both socket families: each bound hit with small
// values, the message dropped and counted by reason, an error line at most
// once a second per reason, and the broker serving on.
#include "broker_fixture.hpp"

#include <cstdio>
#include <functional>
#include <list>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qvtest;

namespace {

using std::chrono::milliseconds;

const milliseconds AGE{500}; // max_request_age and max_busy
const messages_t NOTHING{};

class broker_limits_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_queued_per_service = 3;
        l.max_queued_bytes = 64 * 1024;
        l.max_frames = 8;
        l.max_unused_services = 2;
        l.max_workers = 6;
        l.max_unregistered = 2;
        return l;
    }

    std::vector<std::string> errors_starting(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const auto &line : log_lines('E'))
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }
};

const std::string QUEUE_FULL = "quorvex broker queue full, request dropped from: ";

TEST_P(broker_limits_test, queues_are_bounded_by_count_and_bytes)
{
    peer_t client = peer();
    for (int i = 0; i < 5; ++i)
        client.send({MDPC, "q", std::to_string(i)});
    client.send({MDPC, "big", std::string(100 * 1024, 'b')});
    client.ping();
    auto s = stats();
    EXPECT_EQ(s.dropped["queue_full"], 2u);
    EXPECT_EQ(s.dropped["bytes_full"], 1u);
    EXPECT_EQ(s.services["q"].queued, 3u);
    // Those accepted; the refused ones count as dropped.
    EXPECT_EQ(s.services["q"].requests, 3u);
    EXPECT_EQ(s.services["q"].dropped, 2u);
    EXPECT_EQ(s.services.count("big"), 0u) << "a dropped request made a service";
    // One line for both drops within the second.
    const auto lines = errors_starting(QUEUE_FULL);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(1 dropped since the last line)"), std::string::npos)
        << lines[0];

    // The oldest three go to the worker.
    peer_t w = peer();
    w.send({MDPW, READY, "q"});
    for (int i = 0; i < 3; ++i) {
        auto got = w.recv_work();
        ASSERT_TRUE(got && got->size() == 5);
        EXPECT_EQ((*got)[4], std::to_string(i));
        w.send({MDPW, REPLY, (*got)[2], "", "done"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "q", "done"}));
    }
    EXPECT_EQ(w.ping(), NOTHING);
}

TEST_P(broker_limits_test, a_drop_line_comes_at_most_once_a_second_with_its_count)
{
    peer_t client = peer();
    for (int i = 0; i < 5; ++i)
        client.send({MDPC, "q", "x"});
    client.ping();
    ASSERT_EQ(errors_starting(QUEUE_FULL).size(), 1u);
    // After a second the next drop logs the one held back and itself.
    std::this_thread::sleep_for(1100ms);
    client.send({MDPC, "q", "x"});
    client.ping();
    const auto lines = errors_starting(QUEUE_FULL);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(2 dropped since the last line)"), std::string::npos)
        << lines[1];
    EXPECT_EQ(stats().dropped["queue_full"], 3u);
}

TEST_P(broker_limits_test,
       a_message_of_too_many_frames_is_dropped_and_the_next_served)
{
    peer_t w = worker("f");
    peer_t client = peer();
#ifdef ZMQ_MAXMSGFRAMES
    // Where libzmq bounds the frames, it disconnects a ROUTER's peer past the
    // bound before the broker sees the message: that peer is another one.
    const bool by_libzmq = !server();
#else
    const bool by_libzmq = false;
#endif
    peer_t other = peer();
    peer_t &sender = by_libzmq ? other : client;
    frames_t many{MDPC, "f"};
    for (int i = 0; i < 20; ++i)
        many.push_back("");
    sender.send(many);
    if (!server()) {
        // A DEALER's message of 100,000 frames: never stored.
        std::vector<std::string> huge(100000, "");
        huge[1] = MDPC;
        huge[2] = "f";
        sender.send_wire(huge);
    }
    client.send({MDPC, "f", "one", "two"});
    auto got = w.recv_work();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (frames_t{MDPW, REQUEST, (*got)[2], "", "one", "two"}));
    w.send({MDPW, REPLY, (*got)[2], "", "ok"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "f", "ok"}));
    EXPECT_EQ(stats().dropped["too_many_frames"], server()    ? 1u
                                                  : by_libzmq ? 0u
                                                              : 2u);
    if (server()) {
        // Past the bound but malformed further on: refused as malformed.
        const std::uint64_t invalid = stats().invalid_messages;
        client.send_wire({packed(many) + std::string(1, '\x05')});
        EXPECT_EQ(client.ping(), NOTHING);
        EXPECT_EQ(stats().invalid_messages, invalid + 1);
        EXPECT_EQ(stats().dropped["too_many_frames"], 1u);
    }
}

TEST_P(broker_limits_test, worker_records_are_bounded)
{
    // Unknown commands make records without a READY: two are kept.
    std::vector<peer_t> strangers;
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(peer());
        strangers.back().send({MDPW, "\x09"});
        strangers.back().ping();
    }
    auto s = stats();
    EXPECT_EQ(s.workers_unregistered, 2u);
    EXPECT_EQ(s.dropped["too_many_unregistered"], 2u);

    // Six workers register; the seventh READY is dropped, so the broker
    // does not know that worker: its HEARTBEAT gets a DISCONNECT.
    std::vector<peer_t> workers;
    for (int i = 0; i < 6; ++i)
        workers.push_back(worker("w." + std::to_string(i)));
    peer_t extra = peer();
    extra.send({MDPW, READY, "w.extra"});
    extra.send({MDPW, HEARTBEAT});
    EXPECT_EQ(extra.ping(), (messages_t{{MDPW, DISCONNECT}}));
    EXPECT_EQ(mmi(extra, "w.extra"), "404");
    EXPECT_EQ(stats().dropped["too_many_workers"], 1u);

    // One leaves; now there is room.
    workers.front().send({MDPW, DISCONNECT});
    workers.front().ping();
    peer_t next = worker("w.next");
    EXPECT_EQ(mmi(next, "w.next"), "200");
}

TEST_P(broker_limits_test,
       services_without_workers_or_requests_are_forgotten_oldest_first)
{
    for (int i = 1; i <= 4; ++i) {
        peer_t w = worker("s." + std::to_string(i));
        w.send({MDPW, DISCONNECT});
        w.ping();
    }
    auto s = stats();
    EXPECT_EQ(s.services.count("s.1"), 0u);
    EXPECT_EQ(s.services.count("s.2"), 0u);
    EXPECT_EQ(s.services.count("s.3"), 1u);
    EXPECT_EQ(s.services.count("s.4"), 1u);
    EXPECT_GE(s.services_forgotten, 2u);
    // A forgotten name is a new service as any other.
    peer_t w = worker("s.1");
    peer_t client = peer();
    EXPECT_EQ(mmi(client, "s.1"), "200");
}

// Bounds in time, apart so that the others never wait against them.
class broker_age_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_request_age = AGE;
        l.max_busy = AGE;
        return l;
    }
};

TEST_P(broker_age_test,
       a_request_older_than_its_bound_is_dropped_instead_of_dispatched)
{
    peer_t client = peer();
    client.send({MDPC, "slow", "stale"});
    client.ping();
    std::this_thread::sleep_for(AGE + 100ms);
    client.send({MDPC, "slow", "fresh"});
    client.ping();
    peer_t w = peer();
    w.send({MDPW, READY, "slow"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    EXPECT_EQ((*got)[4], "fresh");
    EXPECT_EQ(stats().dropped["stale_request"], 1u);
}

TEST_P(broker_age_test, a_worker_busy_past_its_bound_is_deleted_with_disconnect)
{
    peer_t client = peer();
    peer_t w = worker("hold");
    client.send({MDPC, "hold", "job"});
    ASSERT_TRUE(w.recv_work());
    std::this_thread::sleep_for(AGE + 100ms);
    // Any dispatch looks for such workers.
    client.send({MDPC, "other", "x"});
    client.ping();
    EXPECT_EQ(w.recv_work(), (frames_t{MDPW, DISCONNECT}));
    EXPECT_EQ(mmi(client, "hold"), "404");
    auto s = stats();
    EXPECT_EQ(s.workers_expired, 1u);
    EXPECT_EQ(s.services["hold"].workers_busy, 0u);
    // Its late reply is a stranger's.
    w.send({MDPW, REPLY, "x", "", "late"});
    EXPECT_EQ(w.ping(), (messages_t{{MDPW, DISCONNECT}}));
}

// A worker that replies while a request waits takes it at once. Past both
// bounds (its own request held long, the waiting one gone stale) the reply
// is still delivered, the stale request dropped, and the worker, its time to
// answer counted afresh, is idle and takes the next request. Well before the
// first heartbeat round, which would find both first.
TEST_P(broker_age_test, a_worker_that_replies_late_while_requests_wait_serves_on)
{
    peer_t client = peer();
    peer_t w = worker("chain");
    client.send({MDPC, "chain", "one"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    client.send({MDPC, "chain", "two"});
    client.ping();
    std::this_thread::sleep_for(AGE + 100ms);
    w.send({MDPW, REPLY, (*got)[2], "", "done one"});
    EXPECT_EQ(client.recv(), (frames_t{MDPC, "chain", "done one"}));
    client.send({MDPC, "chain", "three"});
    got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    EXPECT_EQ((*got)[4], "three");
    auto s = stats();
    EXPECT_EQ(s.dropped["stale_request"], 1u);
    EXPECT_EQ(s.workers_expired, 0u);
    EXPECT_EQ(s.services["chain"].workers_busy, 1u);
}

// The byte bound against what peers make the broker keep besides bodies:
// long service names, long client identities, many service records.
const std::size_t BYTES = 64 * 1024;

class broker_bytes_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_queued_bytes = BYTES;
        l.max_unused_services = 1000; // far from the byte bound's reach
        l.max_workers = 10;
        l.max_unregistered = 10;
        return l;
    }
    // Long client identities are one of the floods: peers name themselves.
    bool peers_choose_ids() const override { return true; }

    // What the broker holds at least for the queued requests and the
    // worker-less service records in `s`: every request's header, service
    // name and one-byte body with its client's identity (`id_size` for the
    // services of `long_ids`, else 5 or 4 bytes), every record's name twice.
    std::size_t held(const quorvex::broker_stats_t &s, const std::string &long_ids,
                     std::size_t id_size) const
    {
        std::size_t out = 0;
        for (const auto &entry : s.services) {
            const std::size_t id = entry.first == long_ids ? id_size
                                   : server()              ? 4
                                                           : 5;
            out += entry.second.queued * (MDPC.size() + entry.first.size() + 1 + id);
            if (entry.second.workers_idle + entry.second.workers_busy == 0)
                out += 2 * entry.first.size();
        }
        return out;
    }
};

TEST_P(broker_bytes_test, the_byte_bound_holds_for_names_identities_and_records)
{
    const std::string name(8 * 1024, 'n');
    const std::string id(255, 'i'); // the longest routing id libzmq allows
    struct row_t {
        const char *what;
        int count;
        bool router_only;
        std::function<void(broker_fixture &, int)> flood;
    };
    peer_t sink = peer();
    const row_t rows[] = {
        {"requests naming long services", 40, false,
         [&](broker_fixture &, int i) {
             peer_t c = peer();
             c.send({MDPC, name + std::to_string(i), "x"});
             c.ping();
         }},
        {"requests of clients with long identities", 200, true,
         [&](broker_fixture &, int i) {
             peer_t c = peer(id.substr(0, id.size() - 3) + std::to_string(100 + i));
             c.send({MDPC, "ids", "x"});
             c.ping();
         }},
        {"workers leaving records of long names", 40, false,
         [&](broker_fixture &, int i) {
             peer_t w = worker("w" + name + std::to_string(i));
             w.send({MDPW, DISCONNECT});
             w.ping();
         }},
    };
    for (const auto &row : rows) {
        if (row.router_only && server())
            continue;
        for (int i = 0; i < row.count; ++i)
            row.flood(*this, i);
        sink.ping();
        const auto s = stats();
        EXPECT_LE(held(s, "ids", id.size()), BYTES) << row.what;
        EXPECT_LE(s.queued_bytes, BYTES) << row.what;
    }
    // At the bound, a request that an idle worker takes goes through.
    peer_t w = worker("fresh");
    peer_t client = peer();
    client.send({MDPC, "fresh", "late"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
}

// A DEALER as libzmq's handshake makes one (ZMTP 3.0, NULL security), but
// with an identity longer than any libzmq socket can set: a plain TCP
// socket that sends the greeting, its READY command and then `frames` as
// one message.
class raw_dealer_t {
  public:
    raw_dealer_t(const std::string &endpoint, const std::string &identity)
    {
        const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(
            ::connect(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr),
            0);
        std::string ready = "\x05READY" + zmtp_property("Socket-Type", "DEALER") +
                            zmtp_property("Identity", identity);
        write_all(zmtp_raw::null_greeting() + zmtp_raw::command(ready));
    }
    ~raw_dealer_t() { ::close(m_fd); }
    raw_dealer_t(const raw_dealer_t &) = delete;
    raw_dealer_t &operator=(const raw_dealer_t &) = delete;

    void send(const frames_t &frames)
    {
        std::string wire = frame("", true, false); // the empty delimiter
        for (std::size_t i = 0; i < frames.size(); ++i)
            wire += frame(frames[i], i + 1 < frames.size(), false);
        write_all(wire);
    }

  private:
    static std::string frame(const std::string &body, bool more, bool command)
    {
        const bool big = body.size() > 255;
        const char flags =
            static_cast<char>((more ? 1 : 0) | (big ? 2 : 0) | (command ? 4 : 0));
        return flags +
               (big ? big_endian(body.size(), 8) : big_endian(body.size(), 1)) +
               body;
    }
    void write_all(const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::write(m_fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    int m_fd = -1;
};

// With the worker bounds, an identity longer than a libzmq socket can have
// gets no worker record, neither by READY nor by another command, so that
// those bounds bound the records' bytes. ROUTER alone: a SERVER gives its
// peers 4-byte identities.
// A request handed at once to an idle worker counts against the byte bound
// until its reply, as libzmq and the worker hold it until the worker reads
// it: workers that never read cannot make the broker hold any amount. A
// reply makes room again.
TEST_P(broker_bytes_test, requests_handed_to_workers_count_until_their_reply)
{
    constexpr std::size_t WORKERS = 6;
    const std::string body(20 * 1024, 'h'); // three fit in the bound
    std::list<peer_t> workers;
    for (std::size_t i = 0; i < WORKERS; ++i)
        workers.push_back(worker("handed"));
    peer_t client = peer();
    for (std::size_t i = 0; i < WORKERS; ++i)
        client.send({MDPC, "handed", body});
    client.ping();
    auto s = stats();
    EXPECT_EQ(s.dropped.at("bytes_full"), WORKERS - 3);
    EXPECT_LE(s.held_bytes, BYTES);
    EXPECT_GT(s.held_bytes, 3 * body.size());
    EXPECT_EQ(s.services.at("handed").workers_idle, WORKERS - 3);
    std::optional<frames_t> request;
    for (peer_t &w : workers) {
        if ((request = w.recv_work(100ms))) {
            w.send({MDPW, REPLY, (*request)[2], "", "done"});
            break;
        }
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "handed", "done"}));
    client.send({MDPC, "handed", body});
    client.ping();
    s = stats();
    EXPECT_EQ(s.dropped.at("bytes_full"), WORKERS - 3);
    EXPECT_EQ(s.services.at("handed").workers_idle, WORKERS - 3);
}

TEST_P(broker_bytes_test, a_worker_identity_past_255_bytes_gets_no_record)
{
    if (server())
        GTEST_SKIP() << "a SERVER's peer identities are 4 bytes";
    int generated = 0;
    std::size_t size = sizeof generated;
    if (zmq_getsockopt(m_broker_sock.handle(), ROUTER_GENERATED_IDS, &generated,
                       &size) == 0)
        GTEST_SKIP() << "this libzmq refuses such an identity at the handshake "
                        "(hostile_identity_test)";
    const std::string long_id(64 * 1024, 'L');
    raw_dealer_t ready(m_endpoint, long_id);
    ready.send({MDPW, READY, "long.id"});
    raw_dealer_t unknown(m_endpoint, long_id + "2");
    unknown.send({MDPW, "\x0f"});
    // Each reaches the broker before this: its one drop is counted.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    quorvex::broker_stats_t s;
    do {
        peer().ping();
        s = stats();
    } while (s.dropped["identity_too_long"] + s.workers_unregistered +
                     s.workers_registered <
                 2 &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(s.dropped["identity_too_long"], 2u);
    EXPECT_EQ(s.workers_unregistered, 0u);
    EXPECT_EQ(s.workers_registered, 0u);
    // A 255-byte identity is an ordinary worker's.
    peer_t w = worker("long.id", std::string(255, 'i'));
    peer_t client = peer();
    EXPECT_EQ(mmi(client, "long.id"), "200");
}

// Fairness among peers, and names of a bounded length.
class broker_fair_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_queued_per_service = 10;
        l.max_client_share = 50;
        l.max_workers = 6;
        l.max_workers_per_service = 3;
        l.max_service_name = 16;
        return l;
    }
};

TEST_P(broker_fair_test, a_service_name_past_its_bound_is_refused_and_counted)
{
    const std::string at_bound(16, 'a');
    const std::string past(17, 'p');
    peer_t w = worker(at_bound);
    peer_t client = peer();
    client.send({MDPC, at_bound, "ok"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    // A request naming a longer one is dropped without a record; a READY
    // offering one is answered with DISCONNECT; an MMI query about one
    // finds nothing.
    client.send({MDPC, past, "x"});
    client.send({MDPC, std::string(1 << 20, 'm'), "x"});
    EXPECT_EQ(mmi(client, past), "404");
    peer_t long_worker = peer();
    long_worker.send({MDPW, READY, past});
    EXPECT_EQ(long_worker.ping(), (messages_t{{MDPW, DISCONNECT}}));
    const auto s = stats();
    EXPECT_EQ(s.dropped.at("name_too_long"), 3u);
    EXPECT_EQ(s.services.count(past), 0u);
    EXPECT_EQ(s.services.size(), 1u);
    EXPECT_EQ(s.workers_registered, 1u);
}

TEST_P(broker_fair_test, a_flooding_client_has_its_own_requests_refused)
{
    peer_t flooder = peer();
    for (int i = 0; i < 20; ++i)
        flooder.send({MDPC, "shared", "flood " + std::to_string(i)});
    flooder.ping();
    peer_t other = peer();
    other.send({MDPC, "shared", "mine"});
    other.ping();
    auto s = stats();
    EXPECT_EQ(s.services["shared"].queued, 6u);
    EXPECT_EQ(s.dropped.at("client_share"), 15u);
    EXPECT_EQ(s.dropped.at("queue_full"), 0u);

    // The flooder's five, then the other client's request.
    peer_t w = peer();
    w.send({MDPW, READY, "shared"});
    for (int i = 0; i < 6; ++i) {
        auto got = w.recv_work();
        ASSERT_TRUE(got && got->size() == 5);
        w.send({MDPW, REPLY, (*got)[2], "", (*got)[4]});
    }
    EXPECT_EQ(other.recv_work(), (frames_t{MDPC, "shared", "mine"}));
    // Its share is free again once its requests have gone: with the worker
    // busy on the first, five more wait.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(flooder.recv_work());
    for (int i = 0; i < 7; ++i)
        flooder.send({MDPC, "shared", "again " + std::to_string(i)});
    flooder.ping();
    s = stats();
    EXPECT_EQ(s.services["shared"].queued, 5u);
    EXPECT_EQ(s.dropped.at("client_share"), 16u);
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    EXPECT_EQ((*got)[4], "again 0");
}

TEST_P(broker_fair_test, a_flood_of_one_services_workers_leaves_room_for_another)
{
    std::vector<peer_t> flood;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(peer());
        flood.back().send({MDPW, READY, "a"});
        flood.back().ping();
    }
    peer_t b = worker("b");
    EXPECT_EQ(mmi(b, "b"), "200");
    const auto s = stats();
    EXPECT_EQ(s.services.at("a").workers_idle, 3u);
    EXPECT_EQ(s.dropped.at("too_many_service_workers"), 3u);
    EXPECT_EQ(s.dropped.at("too_many_workers"), 0u);
}

INSTANTIATE_TEST_SUITE_P(families, broker_bytes_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

INSTANTIATE_TEST_SUITE_P(families, broker_fair_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

INSTANTIATE_TEST_SUITE_P(families, broker_limits_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

INSTANTIATE_TEST_SUITE_P(families, broker_age_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

// Peers that stop reading: what libzmq queues toward them is bounded in
// bytes, for each peer and for all together, not only by its 1,000 messages
// per peer. Replies past a bound are dropped as "peer_full"; what a peer
// finds once it reads again is what the bounds let through, and a small
// remainder on its way (the broker's and the peer's socket buffers are made
// small, so that the kernel keeps little of it). Past the bound of all
// together, a peer with nothing queued still gets its reply.
constexpr std::size_t BIG_REPLY = 64 * 1024;

class broker_unread_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_peer_bytes = 8 * BIG_REPLY;
        l.max_outgoing_bytes = 12 * BIG_REPLY;
        return l;
    }
    void configure(zmq::socket_t &sock) override { sock.set(zmq::sockopt::sndbuf, 4096); }

    peer_t slow_reader()
    {
        return peer_t(m_ctx, GetParam(), m_endpoint, "", [](zmq::socket_t &s) {
            s.set(zmq::sockopt::rcvhwm, 1);
            s.set(zmq::sockopt::rcvbuf, 4096);
        });
    }
};

TEST_P(broker_unread_test, replies_waiting_for_peers_are_bounded_in_bytes)
{
    const struct {
        const char *what;
        std::size_t clients;
        std::size_t replies; // to each
        std::size_t most;    // replies the clients may find, all together
    } cases[] = {
        {"one client: its own bound", 1, 100, 8 + 6},
        // Each peer's own bound alone would let at least 8 * 8 through.
        {"eight clients: the bound of all together", 8, 30, 12 + 8 * 4},
    };
    const std::string body(BIG_REPLY, 'r');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string service = std::string("big.") + std::to_string(c.clients);
        peer_t w = worker(service);
        std::list<peer_t> clients;
        for (std::size_t i = 0; i < c.clients; ++i) {
            clients.push_back(slow_reader());
            for (std::size_t r = 0; r < c.replies; ++r)
                clients.back().send({MDPC, service, "r"});
        }
        const auto before = stats().dropped.at("peer_full");
        for (std::size_t r = 0; r < c.clients * c.replies; ++r) {
            const auto request = w.recv_work();
            ASSERT_TRUE(request && request->size() == 5);
            w.send({MDPW, REPLY, (*request)[2], "", body});
        }
        w.ping();
        const auto dropped = stats().dropped.at("peer_full") - before;
        std::size_t found = 0;
        for (peer_t &client : clients) {
            while (const auto reply = client.recv(300ms)) {
                EXPECT_EQ(reply->size(), 3u);
                ++found;
            }
        }
        std::printf("[ figures  ] %s: %zu of %zu replies found, %llu dropped\n",
                    c.what, found, c.clients * c.replies,
                    static_cast<unsigned long long>(dropped));
        EXPECT_LE(found, c.most);
        EXPECT_GE(found, c.clients);
        EXPECT_EQ(found + dropped, c.clients * c.replies);
        w.send({MDPW, DISCONNECT});
        w.ping();
    }
}

INSTANTIATE_TEST_SUITE_P(families, broker_unread_test,
                         ::testing::Values(family_t::router_mandatory,
                                           family_t::server_client),
                         family_name);

} // namespace
