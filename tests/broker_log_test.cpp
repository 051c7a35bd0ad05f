// SPDX-License-Identifier: MIT
// What peers send reaches the broker's log lines escaped, whatever logger
// takes them: a service name, a command or an identity can neither start a
// line of its own nor send a terminal escape.
#include "broker_fixture.hpp"

#include <quorvex/logging.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

const std::string FORGED =
    "svc\n26-12-23 00:00:00 I: quorvex broker with ROUTER starting\x1b[2J";
const std::string FORGED_SHOWN =
    "svc\\x0a26-12-23 00:00:00 I: quorvex broker with ROUTER starting\\x1b[2J";

// Its ROUTER peers name themselves, with bytes a log line must escape.
class broker_log_test : public broker_fixture {
  protected:
    bool peers_choose_ids() const override { return true; }
};

bool all_printable(const std::string &line)
{
    for (const unsigned char c : line)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

TEST_P(broker_log_test, peer_bytes_in_log_lines_are_escaped)
{
    // A client asks for a service whose name forges a line, a worker sends a
    // command that is a terminal escape, and (ROUTER) a peer whose identity
    // forges a line sends an unknown header.
    peer_t client = peer();
    client.send({MDPC, FORGED, "body"});
    peer_t w = peer();
    w.send({MDPW, "\x1b[31m"});
    w.ping();
    const std::string hostile_id = "\nE: \x1b[8m";
    if (!server()) {
        peer_t stranger = peer(hostile_id);
        stranger.send({"MDPX01"});
        stranger.ping();
    }
    client.ping();

    EXPECT_TRUE(
        m_log.has('D', "quorvex broker registering new service: " + FORGED_SHOWN));
    EXPECT_TRUE(m_log.has('E', "quorvex broker invalid input message \\x1b[31m"
                               " (1 since the last line)"));
    if (!server()) {
        EXPECT_TRUE(m_log.has('E', "quorvex broker invalid message from "
                                   "\\x0aE: \\x1b[8m (1 since the last line)"));
    }
    for (const auto &line : m_log.lines())
        EXPECT_TRUE(all_printable(line.text)) << quorvex::printable(line.text);
}

INSTANTIATE_TEST_SUITE_P(families, broker_log_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

// ---------------------------------------------------------------------------
// Rate-limited error lines, on a broker driven by hand: proc_one for each
// message, proc_heartbeat with a deadline long past for a heartbeat round
// at once.

// One kind of event a peer can cause over and over. `prepare` is sent once;
// each event is the messages `event(i)` gives.
struct storm_t {
    const char *name;
    std::string line;   // the fixed text of its error line
    const char *suffix; // " since the last line)" or " dropped since..."
    bool router_only;   // needs an identity that only a DEALER can choose
    frames_t prepare;
    std::vector<frames_t> (*event)(int i);
};

const char *const SINCE = " since the last line)";
const char *const DROPPED = " dropped since the last line)";

const storm_t STORMS[] = {
    {"unknown header",
     "quorvex broker invalid message from ",
     SINCE,
     false,
     {},
     [](int) { return std::vector<frames_t>{{"MDPX01"}}; }},
    {"worker message without a command",
     "quorvex broker invalid message from ",
     SINCE,
     false,
     {},
     [](int) { return std::vector<frames_t>{{MDPW}}; }},
    {"unknown worker command",
     "quorvex broker invalid input message ",
     SINCE,
     false,
     {},
     [](int i) {
         return std::vector<frames_t>{{MDPW, "\x09" + std::to_string(i)}};
     }},
    {"double READY",
     "quorvex broker protocol error (double ready) from: ",
     SINCE,
     false,
     {},
     [](int) {
         return std::vector<frames_t>{{MDPW, READY, "svc"}, {MDPW, READY, "svc"}};
     }},
    {"READY from an mmi. identity",
     "quorvex broker protocol error (worker mmi) from: ",
     SINCE,
     true,
     {},
     [](int) {
         return std::vector<frames_t>{{MDPW, READY, "svc"}};
     }},
    {"forged REPLY",
     "quorvex broker forged reply from: ",
     DROPPED,
     false,
     {MDPW, READY, "svc"},
     [](int) {
         return std::vector<frames_t>{{MDPW, REPLY, "nobody", "", "x"}};
     }},
};

class broker_log_limit_test : public ::testing::TestWithParam<family_t> {
  protected:
    // A fresh broker, with a fresh log.
    void start()
    {
        m_broker.reset();
        m_log.clear();
        m_sock = make_socket(m_ctx, server() ? ZMQ_SERVER : ZMQ_ROUTER);
        // proc_one waits for a message at most this long.
        m_sock.set(zmq::sockopt::rcvtimeo, static_cast<int>(WAIT.count()));
        m_endpoint = bind_loopback(m_sock);
        m_broker = std::make_unique<quorvex::Broker>(m_sock, m_log);
        // Some storms come from peers named "mmi.*".
        if (!server())
            m_sock.set(
                zmq::sockopt::integral_option<ROUTER_GENERATED_IDS, int, false>{},
                0);
    }

    bool server() const { return GetParam() == family_t::server_client; }
    // Runs one storm (see the test below).
    void check(const storm_t &storm);

    // Sends `frames` from `p` and has the broker handle it.
    void handle(peer_t &p, const frames_t &frames)
    {
        p.send(frames);
        m_broker->proc_one();
    }
    void round() { m_broker->proc_heartbeat(quorvex::time_unit_t{0}); }

    // The error lines that begin with `text`.
    std::vector<std::string> lines_of(const std::string &text) const
    {
        std::vector<std::string> out;
        for (const auto &l : m_log.lines())
            if (l.level == 'E' && l.text.compare(0, text.size(), text) == 0)
                out.push_back(l.text);
        return out;
    }

    zmq::context_t m_ctx;
    zmq::socket_t m_sock;
    std::string m_endpoint;
    capture_log m_log;
    std::unique_ptr<quorvex::Broker> m_broker;
};

bool ends_with(const std::string &line, const std::string &end)
{
    return line.size() >= end.size() &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// A storm of one kind gives one line at once, and the next heartbeat round
// one line that counts the rest exactly, showing the latest of them; an
// event held after that is reported at the round after, with no event
// following it, and a round with nothing held writes nothing.
TEST_P(broker_log_limit_test,
       a_storm_gives_a_line_a_second_and_each_round_the_exact_rest)
{
    for (const auto &storm : STORMS) {
        if (storm.router_only && server())
            continue;
        SCOPED_TRACE(storm.name);
        check(storm);
    }
}

void broker_log_limit_test::check(const storm_t &storm)
{
    const int events = 30;
    start(); // a broker of its own for each kind
    peer_t p(m_ctx, GetParam(), m_endpoint, storm.router_only ? "mmi.w" : "");
    if (!storm.prepare.empty())
        handle(p, storm.prepare);
    for (int i = 0; i < events; ++i)
        for (const auto &m : storm.event(i))
            handle(p, m);
    auto lines = lines_of(storm.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], std::string(" (1") + storm.suffix)) << lines[0];

    round();
    lines = lines_of(storm.line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        ends_with(lines[1], " (" + std::to_string(events - 1) + storm.suffix))
        << lines[1];
    if (storm.line == "quorvex broker invalid input message ") {
        EXPECT_EQ(lines[1], storm.line + "\\x09" + std::to_string(events - 1) +
                                " (" + std::to_string(events - 1) + storm.suffix);
    }

    // Within a second of the round's line: held, then flushed alone.
    for (const auto &m : storm.event(events))
        handle(p, m);
    EXPECT_EQ(lines_of(storm.line).size(), 2u);
    round();
    lines = lines_of(storm.line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(ends_with(lines[2], std::string(" (1") + storm.suffix)) << lines[2];
    round();
    EXPECT_EQ(lines_of(storm.line).size(), 3u);
}

// Rounds of the broker on `sock` until `done`, for at most WAIT.
template <typename F>
bool rounds_until(quorvex::Broker &broker, zmq::socket_t &sock, F done)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Lets the socket take in the peers gone, as a wait would.
        (void)sock.get(zmq::sockopt::events);
        broker.proc_heartbeat(quorvex::time_unit_t{0});
    }
    return true;
}

// The events a run of counted lines covers: the sum of their "(N since".
std::uint64_t covered(const std::vector<std::string> &lines)
{
    std::uint64_t n = 0;
    for (const auto &l : lines) {
        const auto at = l.rfind(" (");
        EXPECT_TRUE(at != std::string::npos && ends_with(l, SINCE)) << l;
        if (at != std::string::npos)
            n += std::stoull(l.substr(at + 2));
    }
    return n;
}

// Workers dying by the thousand a round were a line each.
TEST_P(broker_log_limit_test, busy_workers_found_gone_share_a_counted_line)
{
    start();
    if (!server())
        m_sock.set(zmq::sockopt::router_mandatory, 1); // a gone peer is known
    m_broker->set_log_interval(std::chrono::hours(1));
    const int n = 5;
    peer_t client(m_ctx, GetParam(), m_endpoint);
    std::vector<std::unique_ptr<peer_t>> workers;
    for (int i = 0; i < n; ++i) {
        workers.push_back(std::make_unique<peer_t>(m_ctx, GetParam(), m_endpoint));
        handle(*workers.back(), {MDPW, READY, "svc"});
    }
    for (int i = 0; i < n; ++i)
        handle(client, {MDPC, "svc", "x"});
    // All of them found gone in one round, as when many die at once: the
    // socket hears of every connection's end (libzmq's I/O thread, then a
    // few commands between it and the socket) before the rounds begin.
    const std::string monitor = "inproc://busy-gone-" + std::string(GetParam().name);
    ASSERT_EQ(zmq_socket_monitor(m_sock.handle(), monitor.c_str(), ZMQ_EVENT_DISCONNECTED),
              0);
    zmq::socket_t events(m_ctx, zmq::socket_type::pair);
    events.connect(monitor);
    for (auto &w : workers) {
        ASSERT_TRUE(w->recv_work()) << "a worker got no request";
        w->close();
    }
    for (int i = 0; i < n; ++i) {
        zmq::pollitem_t item{events.handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq::poll(&item, 1, WAIT), 1) << "a connection's end went unheard";
        zmq::multipart_t event;
        ASSERT_TRUE(event.recv(events));
    }
    zmq_socket_monitor(m_sock.handle(), nullptr, 0);
    zmq::pollitem_t quiet{m_sock.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&quiet, 1, std::chrono::milliseconds(200)), 0);
    ASSERT_TRUE(rounds_until(*m_broker, m_sock, [&] {
        return m_broker->stats().workers_unreachable == static_cast<unsigned>(n);
    }));
    round(); // writes what the last one held
    std::vector<std::string> lines;
    for (const auto &l : m_log.lines())
        if (l.level == 'I' &&
            l.text.rfind("quorvex broker deleting busy worker that has gone: ", 0) ==
                0)
            lines.push_back(l.text);
    EXPECT_EQ(covered(lines), static_cast<unsigned>(n));
    EXPECT_LT(lines.size(), static_cast<std::size_t>(n));
}

TEST_P(broker_log_limit_test, stale_request_line_names_the_service)
{
    quorvex::broker_limits_t limits;
    limits.max_request_age = quorvex::time_unit_t{1};
    start();
    m_broker = std::make_unique<quorvex::Broker>(m_sock, m_log, limits);
    // A client id of the test's choosing, to see it in the line.
    if (!server())
        m_sock.set(zmq::sockopt::integral_option<ROUTER_GENERATED_IDS, int, false>{}, 0);
    peer_t client(m_ctx, GetParam(), m_endpoint, server() ? "" : "client-A");
    handle(client, {MDPC, "unserved\n", "x"});
    ASSERT_TRUE(rounds_until(*m_broker, m_sock, [&] {
        return m_broker->stats().dropped["stale_request"] == 1;
    }));
    const auto lines = lines_of("quorvex broker stale request dropped from: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], " for service unserved\\x0a (1 dropped since "
                                    "the last line)"))
        << lines[0];
    if (!server()) {
        EXPECT_EQ(lines[0], "quorvex broker stale request dropped from: client-A "
                            "for service unserved\\x0a (1 dropped since the last "
                            "line)");
    }
}

INSTANTIATE_TEST_SUITE_P(families, broker_log_limit_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
