// SPDX-License-Identifier: MIT
// What a hostile peer can do to a broker through libzmq itself: claim the
// routing ids a ROUTER generates, exhaust its file descriptors, send one
// message of very many frames. The first two run the example broker in a
// process of its own, as an operator runs it.
#include "broker_fixture.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

using namespace qvtest;

namespace {

#ifdef QV_BROKER_PATH
const std::string BROKER = QV_BROKER_PATH;
#define QV_NEED_BROKER()
#else
const std::string BROKER;
#define QV_NEED_BROKER()                                                            \
    GTEST_SKIP() << "examples are not built (QUORVEX_BUILD_EXAMPLES=OFF)"
#endif

std::string start_broker(process_t &broker)
{
    std::smatch m;
    EXPECT_TRUE(broker.wait_for_output(std::regex("listening on (\\S+)\n"), m))
        << broker.out() << broker.err();
    return m.empty() ? std::string() : std::string(m[1]);
}

// A DEALER with routing id `id`, connected to `endpoint` once a monitor
// watches it, so that the end of its ZMTP handshake cannot be missed; true
// once the handshake is done.
bool connect_with_id(zmq::context_t &ctx, zmq::socket_t &sock, const std::string &id,
                     const std::string &endpoint, const std::string &name)
{
    sock.set(zmq::sockopt::routing_id, id);
    sock.set(zmq::sockopt::linger, 0);
    const std::string addr = "inproc://handshake." + name;
    if (zmq_socket_monitor(sock.handle(), addr.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0)
        return false;
    zmq::socket_t events = make_socket(ctx, ZMQ_PAIR);
    events.connect(addr);
    sock.connect(endpoint);
    const bool done = recv_within(events).has_value();
    zmq_socket_monitor(sock.handle(), nullptr, 0);
    return done;
}

// A ROUTER gives a peer without an id of its own 0x00 and a 4-byte counter;
// a worker reads a client's id in every REQUEST and so knows the next ones.
// Peers that claim them, and then any ordinary client, must leave the broker
// running and serving.
TEST(hostile_peer_test, claimed_generated_ids_leave_the_broker_serving)
{
    QV_NEED_BROKER();
    process_t broker(BROKER, {"tcp://127.0.0.1:*"});
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());
    zmq::context_t ctx;
    peer_t worker(ctx, family_t::router_dealer, endpoint);
    worker.send({MDPW, READY, "echo"});
    EXPECT_EQ(worker.ping(), messages_t{});

    const auto round_trip = [&](peer_t &client, const std::string &body) {
        client.send({MDPC, "echo", body});
        auto request = worker.recv_work();
        if (!request || request->size() != 5) {
            ADD_FAILURE() << "no request for the worker: " << broker.err();
            return std::string();
        }
        const std::string id = (*request)[2];
        worker.send({MDPW, REPLY, id, "", body});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "echo", body}));
        return id;
    };
    peer_t client(ctx, family_t::router_dealer, endpoint);
    // 0x00 and a counter of 4 bytes, or of 8 where the broker has libzmq
    // give out each id once.
    const std::string seen = round_trip(client, "first");
    ASSERT_TRUE(seen.size() == 5u || seen.size() == 9u);
    ASSERT_EQ(seen[0], '\0');
    std::uint64_t counter = 0;
    for (std::size_t i = 1; i < seen.size(); ++i)
        counter = counter << 8 | static_cast<unsigned char>(seen[i]);

    std::vector<std::unique_ptr<zmq::socket_t>> claimers;
    for (std::uint64_t k = 1; k <= 5; ++k) {
        std::string id(seen.size(), '\0');
        for (std::size_t i = 1; i < id.size(); ++i)
            id[i] = static_cast<char>((counter + k) >> (8 * (id.size() - 1 - i)));
        claimers.push_back(
            std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer));
        ASSERT_TRUE(
            connect_with_id(ctx, *claimers.back(), id, endpoint, std::to_string(k)));
    }
    peer_t ordinary(ctx, family_t::router_dealer, endpoint);
    round_trip(ordinary, "second");
    round_trip(client, "third");
    EXPECT_EQ(broker.err().find("Assertion failed"), std::string::npos)
        << broker.err();
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// CPU time of process `pid` (all its threads) so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in),
                           std::istreambuf_iterator<char>()};
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t open_fds(pid_t pid)
{
    std::size_t n = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return 0;
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n - 2; // . and ..
}

// A connection that is made and then held without a word.
int hold_connection(const std::string &endpoint)
{
    if (endpoint.compare(0, 6, "ipc://") == 0) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = endpoint.substr(6);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd =
            socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd); // the backlog is full
            return -1;
        }
        return fd;
    }
    const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

class hostile_peer_fds_test : public ::testing::TestWithParam<const char *> {};

// With its descriptors used up by held connections (soft and hard limit
// low, so the broker cannot raise them), the broker warns at start, does not
// spin on the failing accept, and serves the peers it has.
TEST_P(hostile_peer_fds_test, the_broker_neither_spins_nor_stops_serving)
{
    QV_NEED_BROKER();
    constexpr int LIMIT = 128, HELD = 400;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < HELD + 256) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, HELD + 256);
        setrlimit(RLIMIT_NOFILE, &own);
        if (own.rlim_cur < HELD + 256)
            GTEST_SKIP() << "this process may not hold " << HELD << " connections";
    }
    std::string where = GetParam();
    if (where == "ipc") {
        char dir[] = "/tmp/qvtest.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        where = std::string("ipc://") + dir + "/broker.ipc";
    } else {
        where = "tcp://127.0.0.1:*";
    }
    // The shell sets both limits before it becomes the broker.
    process_t broker(
        "/bin/sh",
        {"-c", "ulimit -n " + std::to_string(LIMIT) + " && exec \"$0\" \"$@\"",
         BROKER, where});
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());
    EXPECT_NE(broker.out().find("E: quorvex_broker: open-file limit is " +
                                std::to_string(LIMIT) + ": "),
              std::string::npos)
        << broker.out();

    zmq::context_t ctx;
    peer_t worker(ctx, family_t::router_dealer, endpoint);
    worker.send({MDPW, READY, "echo"});
    EXPECT_EQ(worker.ping(), messages_t{});
    peer_t client(ctx, family_t::router_dealer, endpoint);
    const auto round_trip = [&](const std::string &body) {
        client.send({MDPC, "echo", body});
        auto request = worker.recv_work();
        if (!request || request->size() != 5)
            return false;
        worker.send({MDPW, REPLY, (*request)[2], "", body});
        return client.recv_work() == frames_t{MDPC, "echo", body};
    };
    ASSERT_TRUE(round_trip("before"));

    std::vector<int> held;
    for (int i = 0; i < HELD; ++i) {
        const int fd = hold_connection(endpoint);
        if (fd >= 0)
            held.push_back(fd);
    }
    // The broker takes connections until its descriptors are all in use.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (open_fds(broker.pid()) < LIMIT &&
           std::chrono::steady_clock::now() < deadline) {
        readable_within(worker.socket(), std::chrono::milliseconds(10));
    }
    EXPECT_GE(open_fds(broker.pid()), static_cast<std::size_t>(LIMIT));

    // Over two seconds of serving, a broker that retried its accept at once
    // would take a whole core besides what serving costs; one that pauses
    // takes what serving costs, about half of a core on a loaded machine.
    const double cpu_before = cpu_seconds(broker.pid());
    const auto start = std::chrono::steady_clock::now();
    int asked = 0, answered = 0;
    while (asked < 20 ||
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        ++asked;
        if (!round_trip("r" + std::to_string(asked)))
            break;
        ++answered;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    const double cpu = cpu_seconds(broker.pid()) - cpu_before;
    EXPECT_EQ(answered, asked);
    EXPECT_LT(cpu, 0.8 * wall) << cpu << " s of CPU over " << wall << " s";

    // Closed connections give their descriptors back. The broker is ended
    // only then: a sanitizer's runtime needs descriptors of its own for some
    // of its checks and takes a check it cannot make for a fault.
    for (int fd : held)
        close(fd);
    const auto freed = std::chrono::steady_clock::now() + WAIT;
    while (open_fds(broker.pid()) >= LIMIT / 2 &&
           std::chrono::steady_clock::now() < freed) {
        readable_within(worker.socket(), std::chrono::milliseconds(10));
    }
    EXPECT_LT(open_fds(broker.pid()), static_cast<std::size_t>(LIMIT / 2))
        << "the descriptors of closed connections were not given back";
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
    if (endpoint.compare(0, 6, "ipc://") == 0) {
        const std::string path = endpoint.substr(6);
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(transports, hostile_peer_fds_test,
                         ::testing::Values("tcp", "ipc"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// A ZMTP 3.0 peer over a plain TCP socket (NULL mechanism, a DEALER unless
// `type` says otherwise), to see what reaches the wire and when the broker
// closes the connection, and to send what a libzmq peer never does: an
// `identity` of any length, frames with the MORE flag to a SERVER, a message
// without its last frame.
class zmtp_peer_t {
  public:
    explicit zmtp_peer_t(const std::string &endpoint,
                         const std::optional<std::string> &identity = std::nullopt,
                         const std::string &type = "DEALER")
    {
        const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<const sockaddr *>(&addr),
                                sizeof addr) != 0)
            throw std::runtime_error("connect");
        write_all(zmtp_raw::null_greeting());
        std::string ready = "\x05READY" + zmtp_property("Socket-Type", type);
        if (identity)
            ready += zmtp_property("Identity", *identity);
        write_all(zmtp_raw::command(ready));
        // The broker's greeting and READY, unless it refused ours first
        // (and the reset of the connection took what it had sent).
        std::string peer;
        const bool answered = read_exact(64, peer) && read_frame(peer) &&
                              peer.compare(0, 6, "\x05READY") == 0;
        if (!answered && !identity)
            throw std::runtime_error("handshake");
    }
    ~zmtp_peer_t() { close(m_fd); }

    // Sends one message of frames below 256 bytes each.
    // Sends one message; with `last` false, without the end of it: every
    // frame has the MORE flag.
    void send(const frames_t &frames, bool last = true)
    {
        std::string wire;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const bool more = !last || i + 1 < frames.size();
            const std::size_t n = frames[i].size();
            if (n < 256) {
                wire += static_cast<char>(more ? 1 : 0);
                wire += static_cast<char>(n);
            } else {
                wire += static_cast<char>(more ? 3 : 2);
                wire += big_endian(n, 8);
            }
            wire += frames[i];
        }
        write_all(wire);
    }

    // The next message, or nullopt when the connection closes or nothing
    // comes within WAIT.
    std::optional<frames_t> recv()
    {
        frames_t frames;
        for (;;) {
            std::string frame;
            bool more = false;
            if (!read_frame(frame, &more))
                return std::nullopt;
            frames.push_back(frame);
            if (!more)
                return frames;
        }
    }

    // Whether the broker closes the connection within WAIT, reading and
    // dropping what comes before.
    bool closed()
    {
        std::string ignored;
        while (read_exact(1, ignored)) {
        }
        return m_eof;
    }

  private:
    void write_all(const std::string &data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            done += static_cast<std::size_t>(n);
        }
    }

    bool read_exact(std::size_t n, std::string &out)
    {
        out.clear();
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 ||
                poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[256];
            const ssize_t got =
                ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                m_eof = true;
                return false;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    // One frame or command; long ones have an 8-byte size.
    bool read_frame(std::string &body, bool *more = nullptr)
    {
        std::string head;
        if (!read_exact(1, head))
            return false;
        const unsigned char flags = static_cast<unsigned char>(head[0]);
        std::size_t size = 0;
        if (!read_exact(flags & 2 ? 8 : 1, head))
            return false;
        for (char c : head)
            size = size << 8 | static_cast<unsigned char>(c);
        if (more != nullptr)
            *more = flags & 1;
        return read_exact(size, body);
    }

    int m_fd = -1;
    bool m_eof = false;
};

class hostile_peer_frames_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_frames = 8;
        return l;
    }
};

// On ROUTER the broker has libzmq bound the frames of one message: a
// message at the bound (the delimiter and eight frames) is served, a peer
// that sends one frame more is disconnected before its message is stored.
TEST_P(hostile_peer_frames_test, a_peer_past_the_bound_is_disconnected_by_libzmq)
{
    zmtp_peer_t raw(m_endpoint);
    frames_t at_bound{"", MDPC, "mmi.ping"};
    at_bound.resize(9);
    raw.send(at_bound);
    EXPECT_EQ(raw.recv(), (frames_t{"", MDPC, "mmi.ping", "501"}));
    frames_t past = at_bound;
    past.push_back("");
    raw.send(past);
    EXPECT_TRUE(raw.closed());
    // Others are served on.
    peer_t client = peer();
    EXPECT_EQ(client.ping(), messages_t{});
    EXPECT_EQ(stats().dropped["too_many_frames"], 0u);
}

INSTANTIATE_TEST_SUITE_P(families, hostile_peer_frames_test,
                         ::testing::Values(family_t::router_dealer), family_name);

// ZMTP lets a peer announce an identity of at most 255 bytes; the broker's
// libzmq ends the handshake of one that announces more, whatever the
// socket, before the identity is kept or copied into any message.
class hostile_identity_test : public broker_fixture {};

TEST_P(hostile_identity_test, an_identity_past_255_bytes_is_refused_at_the_handshake)
{
    const frames_t ping{MDPC, "mmi.ping"};
    const frames_t pong{MDPC, "mmi.ping", "501"};
    for (const std::size_t size :
         {std::size_t{255}, std::size_t{256}, std::size_t{4} << 20}) {
        SCOPED_TRACE(size);
        zmtp_peer_t raw(m_endpoint, std::string(size, 'i'),
                        server() ? "CLIENT" : "DEALER");
        if (size > 255) {
            EXPECT_TRUE(raw.closed());
            continue;
        }
        if (server()) {
            raw.send({packed(ping)});
            EXPECT_EQ(raw.recv(), (frames_t{packed(pong)}));
        } else {
            frames_t wire{""};
            wire.insert(wire.end(), ping.begin(), ping.end());
            raw.send(wire);
            frames_t want{""};
            want.insert(want.end(), pong.begin(), pong.end());
            EXPECT_EQ(raw.recv(), want);
        }
    }
    peer_t client = peer();
    EXPECT_EQ(client.ping(), messages_t{});
}

// A ZMTP 2.0 peer sends its identity as a message of its own after the
// greeting: the same bound holds. Whether the broker answers a ping sent
// after an identity of `size` bytes (true), or closes the connection.
bool zmtp2_ping_answered(const std::string &endpoint, std::size_t size)
{
    const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr),
              0);
    // Signature, revision 1 (ZMTP 2.0), DEALER; the identity; a ping.
    std::string wire = "\xff" + std::string(8, '\0') + "\x7f\x01\x05";
    wire += size > 255 ? '\x02' + big_endian(size, 8) : '\x00' + big_endian(size, 1);
    wire += std::string(size, 'i');
    wire += std::string("\x01\x00\x01\x06", 4) + MDPC +
            std::string("\x00\x08mmi.ping", 10);
    for (std::size_t done = 0; done < wire.size();) {
        const ssize_t n =
            ::send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    bool answered = false;
    while (!answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "neither an answer nor the end of the connection";
            break;
        }
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
        answered = got.find(std::string("mmi.ping\x00\x03"
                                        "501",
                                        13)) != std::string::npos;
    }
    close(fd);
    return answered;
}

TEST_P(hostile_identity_test, a_zmtp2_identity_past_255_bytes_is_refused)
{
    if (server())
        GTEST_SKIP() << "CLIENT and SERVER come with ZMTP 3";
    EXPECT_TRUE(zmtp2_ping_answered(m_endpoint, 255));
    EXPECT_FALSE(zmtp2_ping_answered(m_endpoint, 256));
    EXPECT_FALSE(zmtp2_ping_answered(m_endpoint, std::size_t{4} << 20));
}

INSTANTIATE_TEST_SUITE_P(families, hostile_identity_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

// A peer that announces the routing id of a worker or a client that has
// gone, without a word, gets nothing that was meant for it: the broker has
// libzmq give every connection an id of its own, never given twice. The
// broker's socket lets a newcomer take over an id in use, so that on a
// ROUTER that used the ids peers announce the newcomer would have it at once.
class hostile_takeover_test : public broker_fixture {
  protected:
    void configure(zmq::socket_t &sock) override
    {
        sock.set(zmq::sockopt::router_handover, 1);
    }
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_redeliveries = redeliveries();
        return l;
    }
    virtual unsigned redeliveries() const { return 0; }
    void newcomers_get_nothing();
};

// The same where the broker keeps every dispatched request until its reply.
class hostile_takeover_redelivery_test : public hostile_takeover_test {
  protected:
    unsigned redeliveries() const override { return 2; }
};

void hostile_takeover_test::newcomers_get_nothing()
{
    for (const bool worker_goes : {true, false}) {
        const std::string id = worker_goes ? "gone.worker" : "gone.client";
        SCOPED_TRACE(id);
        const std::string service = "billing." + id;
        std::optional<peer_t> stays;
        std::string client_id;
        if (worker_goes) {
            worker(service, id).close();
        } else {
            stays.emplace(worker(service));
            peer_t client = peer(id);
            client.send({MDPC, service, "question"});
            const auto request = stays->recv_work();
            ASSERT_TRUE(request && request->size() == 5);
            client_id = (*request)[2];
        }
        peer_t newcomer = peer(id);
        EXPECT_EQ(newcomer.ping(), messages_t{});
        if (worker_goes) {
            peer_t client = peer();
            client.send({MDPC, service, "for the worker only"});
            client.ping();
        } else {
            stays->send({MDPW, REPLY, client_id, "", "for the client only"});
            stays->ping();
        }
        EXPECT_FALSE(readable_within(newcomer.socket(), SILENCE))
            << "the newcomer got what was meant for the peer that had gone";
    }
}

TEST_P(hostile_takeover_test, a_gone_peers_routing_id_brings_the_newcomer_nothing)
{
    newcomers_get_nothing();
}

TEST_P(hostile_takeover_redelivery_test,
       a_gone_peers_routing_id_brings_the_newcomer_nothing)
{
    newcomers_get_nothing();
}

INSTANTIATE_TEST_SUITE_P(families, hostile_takeover_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::router_mandatory),
                         family_name);
INSTANTIATE_TEST_SUITE_P(families, hostile_takeover_redelivery_test,
                         ::testing::Values(family_t::router_dealer), family_name);

constexpr std::size_t MESSAGE_BYTES = 64 * 1024;

class hostile_peer_message_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_message_bytes = MESSAGE_BYTES;
        return l;
    }
};

// What libzmq holds of a message before the broker can read it is bounded:
// its bytes, all frames together, and on SERVER, whose messages are one
// frame, any frame with the MORE flag. A message that stays within is
// served; a peer that passes the bound is disconnected before the message
// is whole, even one that never sends its last frame.
TEST_P(hostile_peer_message_test, a_peer_past_the_message_bounds_is_disconnected)
{
    const bool on_server = server();
    const std::string part(MESSAGE_BYTES / 4, 'p');
    // A message just within the bound: the delimiter, header and service,
    // and a body making up the rest.
    const std::string within(MESSAGE_BYTES - 64, 'w');
    const struct {
        const char *what;
        bool server;
        frames_t frames;
        bool last;
    } cases[] = {
        {"ROUTER: four quarters of the bound and more, never the last frame", false,
         {"", MDPC, "svc", part, part, part, part}, false},
        {"ROUTER: a whole message one byte past the bound", false,
         {"", MDPC, "mmi.ping", std::string(MESSAGE_BYTES - 13, 'x')}, true},
        {"SERVER: a frame with the MORE flag", true, {packed({MDPC, "mmi.ping"}), ""},
         true},
        {"SERVER: a frame past the bound", true,
         {packed({MDPC, "mmi.ping", std::string(MESSAGE_BYTES, 'x')})}, true},
    };
    for (const auto &c : cases) {
        if (c.server != on_server)
            continue;
        SCOPED_TRACE(c.what);
        zmtp_peer_t raw(m_endpoint, std::nullopt, on_server ? "CLIENT" : "DEALER");
        const frames_t ping =
            on_server ? frames_t{packed({MDPC, "mmi.ping", within})}
                      : frames_t{"", MDPC, "mmi.ping", within};
        raw.send(ping);
        const auto answer = raw.recv();
        ASSERT_TRUE(answer) << "a message within the bounds was not served";
        raw.send(c.frames, c.last);
        EXPECT_TRUE(raw.closed());
    }
    peer_t client = peer();
    EXPECT_EQ(client.ping(), messages_t{});
}

INSTANTIATE_TEST_SUITE_P(families, hostile_peer_message_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

} // namespace
