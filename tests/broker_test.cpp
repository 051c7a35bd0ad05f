// SPDX-License-Identifier: MIT
// The broker on both socket families, seen from raw DEALER or CLIENT peers
// that check every frame they receive: the worker state table, dispatch
// order, MMI, and input that breaks the protocol.
#include "broker_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

const std::string INVALID_FROM = "quorvex broker invalid message from ";
const std::string DOUBLE_READY =
    "quorvex broker protocol error (double ready) from: ";
const std::string WORKER_MMI = "quorvex broker protocol error (worker mmi) from: ";
const std::string INVALID_INPUT = "quorvex broker invalid input message ";
const std::string BAD_IDENTITY = "quorvex broker invalid peer identity: ";
const std::string PEER_GONE = "quorvex broker peer gone: ";
const std::string SENT_DISCONNECT = "quorvex broker disconnect worker";
const std::string FORGED = "quorvex broker forged reply from: ";

const messages_t NOTHING{};
const messages_t GOT_DISCONNECT{{MDPW, DISCONNECT}};

// Spins until the broker's clock (the monotonic one) shows a later
// millisecond, so that whatever the broker stamps next has a later expiry
// than what it stamped before.
void next_millisecond()
{
    const auto start = quorvex::steady_ms();
    while (quorvex::steady_ms() == start) {
    }
}

// The suffix of a line that covers one event alone.
const std::string ONE = " (1 since the last line)";

class broker_test : public broker_fixture {
  protected:
    // Every complaint is a line of its own here: the cases check each text.
    bool every_line() const override { return true; }
    size_t mark() const { return m_log.lines().size(); }
    std::vector<std::string> errors_since(size_t from) const
    {
        return log_lines('E', from);
    }
    bool logged_since(size_t from, char level, const std::string &text) const
    {
        for (const auto &line : log_lines(level, from))
            if (line == text)
                return true;
        return false;
    }
    // True when the broker knows `w` as a worker: a HEARTBEAT from a
    // stranger is answered with DISCONNECT, from a known worker with nothing.
    bool known(peer_t &w)
    {
        w.send({MDPW, HEARTBEAT});
        const messages_t answer = w.ping();
        EXPECT_TRUE(answer == NOTHING || answer == GOT_DISCONNECT);
        return answer == NOTHING;
    }
};

// ---------------------------------------------------------------------------
// Construction and teardown, on a broker driven by hand through proc_one.

TEST(broker_construction_test, refuses_other_socket_types_without_logging)
{
    const struct {
        const char *name;
        int type;
    } cases[] = {{"DEALER", ZMQ_DEALER}, {"CLIENT", ZMQ_CLIENT}, {"PAIR", ZMQ_PAIR}};
    zmq::context_t ctx;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto sock = make_socket(ctx, c.type);
        capture_log log;
        try {
            quorvex::Broker broker(sock, log);
            ADD_FAILURE() << "a broker was built";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(),
                         "quorvex::Broker requires SERVER or ROUTER socket");
        }
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(broker_construction_test,
     logs_its_family_and_destruction_sends_and_logs_nothing)
{
    const struct {
        family_t family;
        int type;
        const char *line;
    } cases[] = {
        {family_t::router_dealer, ZMQ_ROUTER, "quorvex broker with ROUTER starting"},
        {family_t::server_client, ZMQ_SERVER, "quorvex broker with SERVER starting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        zmq::context_t ctx;
        auto sock = make_socket(ctx, c.type);
        const std::string endpoint = bind_loopback(sock);
        capture_log log;
        auto broker = std::make_unique<quorvex::Broker>(sock, log);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 'I');
        EXPECT_EQ(lines[0].text, c.line);

        // A registered idle worker and a request queued for a service that
        // has none.
        peer_t w(ctx, c.family, endpoint);
        peer_t client(ctx, c.family, endpoint);
        w.send({MDPW, READY, "svc"});
        client.send({MDPC, "nobody", "queued"});
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(readable_within(sock, WAIT));
            broker->proc_one();
        }
        log.clear();
        broker.reset();
        EXPECT_TRUE(log.lines().empty());
        zmq::pollitem_t items[] = {{w.socket().handle(), 0, ZMQ_POLLIN, 0},
                                   {client.socket().handle(), 0, ZMQ_POLLIN, 0}};
        EXPECT_EQ(zmq::poll(items, 2, SILENCE), 0) << "the broker sent something";
    }
}

TEST(broker_by_hand_test, proc_heartbeat_acts_once_its_deadline_is_reached)
{
    for (const auto family : {family_t::router_dealer, family_t::server_client}) {
        SCOPED_TRACE(family == family_t::server_client ? "SERVER" : "ROUTER");
        zmq::context_t ctx;
        auto sock = make_socket(ctx, family == family_t::server_client ? ZMQ_SERVER
                                                                       : ZMQ_ROUTER);
        const std::string endpoint = bind_loopback(sock);
        capture_log log;
        quorvex::Broker broker(sock, log);
        peer_t idle(ctx, family, endpoint);
        peer_t busy(ctx, family, endpoint);
        peer_t client(ctx, family, endpoint);
        idle.send({MDPW, READY, "a"});
        busy.send({MDPW, READY, "b"});
        client.send({MDPC, "b", "job"});
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(readable_within(sock, WAIT));
            broker.proc_one();
        }
        auto request = busy.recv();
        ASSERT_TRUE(request && request->size() == 5)
            << "the busy worker got no request";

        const std::string heartbeat_line = "quorvex broker heartbeat to worker";
        broker.proc_heartbeat(quorvex::now_ms() + std::chrono::hours(1));
        EXPECT_FALSE(idle.recv(SILENCE)) << "a heartbeat before the deadline";
        EXPECT_EQ(log.count('D', heartbeat_line), 0u);
        broker.proc_heartbeat(quorvex::now_ms());
        EXPECT_EQ(idle.recv(), (frames_t{MDPW, HEARTBEAT}));
        // A busy one too: only a send finds a busy worker that has gone.
        EXPECT_EQ(busy.recv(), (frames_t{MDPW, HEARTBEAT}));
        EXPECT_EQ(log.count('D', heartbeat_line), 1u);
    }
}

// ---------------------------------------------------------------------------
// The worker commands in every state of the broker's worker record.

enum class state_t { unknown, unregistered, idle, busy };
enum class command_t { ready, reply, heartbeat, disconnect, other };
enum class complaint_t { none, double_ready, invalid_input, forged_reply };

std::ostream &operator<<(std::ostream &os, state_t s)
{
    const char *names[] = {"unknown", "unregistered", "idle", "busy"};
    return os << names[static_cast<int>(s)];
}

std::ostream &operator<<(std::ostream &os, command_t c)
{
    const char *names[] = {"READY", "REPLY", "HEARTBEAT", "DISCONNECT", "REQUEST"};
    return os << names[static_cast<int>(c)];
}

struct transition_t {
    state_t from;
    command_t command;
    bool disconnected; // the broker answers with DISCONNECT
    bool reply_for_client;
    state_t to;
    complaint_t complaint;
};

const transition_t TRANSITIONS[] = {
    {state_t::unknown, command_t::ready, false, false, state_t::idle,
     complaint_t::none},
    {state_t::unknown, command_t::reply, true, false, state_t::unknown,
     complaint_t::none},
    {state_t::unknown, command_t::heartbeat, true, false, state_t::unknown,
     complaint_t::none},
    {state_t::unknown, command_t::disconnect, false, false, state_t::unknown,
     complaint_t::none},
    {state_t::unknown, command_t::other, false, false, state_t::unregistered,
     complaint_t::invalid_input},
    {state_t::unregistered, command_t::ready, true, false, state_t::unknown,
     complaint_t::double_ready},
    {state_t::unregistered, command_t::reply, true, false, state_t::unknown,
     complaint_t::none},
    {state_t::unregistered, command_t::heartbeat, false, false,
     state_t::unregistered, complaint_t::none},
    {state_t::unregistered, command_t::disconnect, false, false, state_t::unknown,
     complaint_t::none},
    {state_t::unregistered, command_t::other, false, false, state_t::unregistered,
     complaint_t::invalid_input},
    {state_t::idle, command_t::ready, true, false, state_t::unknown,
     complaint_t::double_ready},
    {state_t::idle, command_t::reply, false, false, state_t::idle,
     complaint_t::forged_reply},
    {state_t::idle, command_t::heartbeat, false, false, state_t::idle,
     complaint_t::none},
    {state_t::idle, command_t::disconnect, false, false, state_t::unknown,
     complaint_t::none},
    {state_t::idle, command_t::other, false, false, state_t::idle,
     complaint_t::invalid_input},
    {state_t::busy, command_t::ready, true, false, state_t::unknown,
     complaint_t::double_ready},
    {state_t::busy, command_t::reply, false, true, state_t::idle, complaint_t::none},
    {state_t::busy, command_t::heartbeat, false, false, state_t::busy,
     complaint_t::none},
    {state_t::busy, command_t::disconnect, false, false, state_t::unknown,
     complaint_t::none},
    {state_t::busy, command_t::other, false, false, state_t::busy,
     complaint_t::invalid_input},
};

// Tests whose ROUTER peers name themselves, to see the names travel.
class broker_named_test : public broker_test {
  protected:
    bool peers_choose_ids() const override { return true; }
};

TEST_P(broker_test, worker_commands_in_every_state)
{
    peer_t client = peer(server() ? "" : "client");
    const std::string cid = identity_of(client);
    int n = 0;
    for (const auto &t : TRANSITIONS) {
        SCOPED_TRACE(::testing::Message() << t.command << " while " << t.from);
        const std::string svc = "table." + std::to_string(n++);
        peer_t w = peer(server() ? "" : "worker." + svc);
        const std::string wid = identity_of(w);

        switch (t.from) {
        case state_t::unknown:
            break;
        case state_t::unregistered:
            w.send({MDPW, "\x09"});
            break;
        case state_t::idle:
            w.send({MDPW, READY, svc});
            break;
        case state_t::busy:
            w.send({MDPW, READY, svc});
            client.send({MDPC, svc, "job"});
            ASSERT_EQ(w.recv_work(), (frames_t{MDPW, REQUEST, cid, "", "job"}));
            break;
        }
        ASSERT_EQ(w.ping(), NOTHING);

        const size_t from = mark();
        switch (t.command) {
        case command_t::ready:
            w.send({MDPW, READY, svc});
            break;
        case command_t::reply:
            w.send({MDPW, REPLY, cid, "", "answer"});
            break;
        case command_t::heartbeat:
            w.send({MDPW, HEARTBEAT});
            break;
        case command_t::disconnect:
            w.send({MDPW, DISCONNECT});
            break;
        case command_t::other:
            w.send({MDPW, REQUEST});
            break;
        }
        EXPECT_EQ(w.ping(), t.disconnected ? GOT_DISCONNECT : NOTHING);
        EXPECT_EQ(client.ping(), t.reply_for_client
                                     ? (messages_t{{MDPC, svc, "answer"}})
                                     : NOTHING);
        std::vector<std::string> complaints;
        if (t.complaint == complaint_t::double_ready)
            complaints.push_back(DOUBLE_READY + quorvex::printable(wid) + ONE);
        if (t.complaint == complaint_t::invalid_input)
            complaints.push_back(INVALID_INPUT + quorvex::printable(REQUEST) + ONE);
        if (t.complaint == complaint_t::forged_reply)
            complaints.push_back(FORGED + quorvex::printable(wid) +
                                 " (1 dropped since the last line)");
        EXPECT_EQ(errors_since(from), complaints);

        // Which record remains: registered (MMI), known at all (HEARTBEAT),
        // idle (a request reaches it at once).
        const bool registered = t.to == state_t::idle || t.to == state_t::busy;
        EXPECT_EQ(mmi(client, svc), registered ? "200" : "404");
        EXPECT_EQ(known(w), t.to != state_t::unknown);
        client.send({MDPC, svc, "probe"});
        client.ping();
        EXPECT_EQ(w.ping(), t.to == state_t::idle
                                ? (messages_t{{MDPW, REQUEST, cid, "", "probe"}})
                                : NOTHING);
    }
}

// ---------------------------------------------------------------------------
// Dispatch.

TEST_P(broker_named_test,
       queued_requests_go_oldest_first_and_each_reply_hands_over_the_next)
{
    peer_t client = peer(server() ? "" : "client");
    // Bodies: none at all, an empty and a long frame, two frames. A request
    // without a body reaches the worker with one empty frame, so that the
    // worker can tell it from no request and answer it.
    const std::string long_frame(300, 'x');
    const frames_t bodies[] = {{}, {"", long_frame}, {"three", "3"}};
    const frames_t delivered[] = {{""}, {"", long_frame}, {"three", "3"}};
    for (const auto &body : bodies) {
        frames_t request{MDPC, "queue"};
        request.insert(request.end(), body.begin(), body.end());
        client.send(request);
    }
    EXPECT_EQ(client.ping(), NOTHING) << "a request without workers was answered";

    peer_t w = peer();
    w.send({MDPW, READY, "queue"});
    std::string cid;
    for (const auto &body : delivered) {
        auto got = w.recv_work();
        ASSERT_TRUE(got) << "no REQUEST for the worker";
        ASSERT_GE(got->size(), 4u);
        cid = (*got)[2];
        EXPECT_EQ(cid.size(), server() ? 4u : 6u);
        if (!server()) {
            EXPECT_EQ(cid, "client");
        }
        frames_t expected{MDPW, REQUEST, cid, ""};
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(*got, expected);

        // The reply names the worker's service, whatever the body holds.
        frames_t reply{MDPW, REPLY, cid, ""};
        reply.insert(reply.end(), body.begin(), body.end());
        reply.push_back(long_frame);
        w.send(reply);
        frames_t answer{MDPC, "queue"};
        answer.insert(answer.end(), body.begin(), body.end());
        answer.push_back(long_frame);
        EXPECT_EQ(client.recv_work(), answer);
    }
    EXPECT_EQ(w.ping(), NOTHING) << "a fourth request out of a queue of three";
}

TEST_P(broker_test, the_idle_worker_heard_from_last_gets_the_request)
{
    peer_t client = peer();
    peer_t w1 = worker("recent");
    next_millisecond();
    peer_t w2 = worker("recent");

    // w2's READY came last.
    client.send({MDPC, "recent", "one"});
    auto got = w2.recv_work();
    ASSERT_TRUE(got && got->size() == 5) << "w2 was not handed the request";
    EXPECT_EQ(w1.ping(), NOTHING);

    // w2's REPLY makes it idle with a fresh expiry; w1's HEARTBEAT after that
    // makes w1 the one heard from last.
    w2.send({MDPW, REPLY, (*got)[2], "", "done"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "recent", "done"}));
    next_millisecond();
    w1.send({MDPW, HEARTBEAT});
    EXPECT_EQ(w1.ping(), NOTHING);
    client.send({MDPC, "recent", "two"});
    got = w1.recv_work();
    ASSERT_TRUE(got && got->size() == 5) << "w1 was not handed the request";
    EXPECT_EQ((*got)[4], "two");
    EXPECT_EQ(w2.ping(), NOTHING);
}

TEST(broker_by_hand_test, on_equal_expiry_the_worker_idle_first_gets_the_request)
{
    // Equal expiry needs both READYs handled within one millisecond of the
    // broker's clock. Driven by hand over inproc, the two are handled back
    // to back; that they fell in one millisecond is certain when the test's
    // clock reads the same before the first and after the second, and other
    // attempts are dropped.
    for (const auto family : {family_t::router_dealer, family_t::server_client}) {
        SCOPED_TRACE(family == family_t::server_client ? "SERVER" : "ROUTER");
        zmq::context_t ctx;
        auto sock = make_socket(ctx, family == family_t::server_client ? ZMQ_SERVER
                                                                       : ZMQ_ROUTER);
        const std::string endpoint =
            inproc_name(family == family_t::server_client ? ".server" : ".router");
        sock.bind(endpoint);
        capture_log log;
        quorvex::Broker broker(sock, log);
        auto handle_next = [&] {
            ASSERT_TRUE(readable_within(sock, WAIT)) << "nothing reached the broker";
            broker.proc_one();
        };
        peer_t client(ctx, family, endpoint);
        bool tied = false;
        for (int attempt = 0; attempt < 100 && !tied; ++attempt) {
            const std::string svc = "tie." + std::to_string(attempt);
            peer_t w1(ctx, family, endpoint);
            peer_t w2(ctx, family, endpoint);
            next_millisecond();
            const auto before = quorvex::steady_ms();
            w1.send({MDPW, READY, svc});
            handle_next();
            w2.send({MDPW, READY, svc});
            handle_next();
            if (quorvex::steady_ms() != before) {
                for (peer_t *w : {&w1, &w2}) {
                    w->send({MDPW, DISCONNECT});
                    handle_next();
                }
                continue;
            }
            tied = true;
            client.send({MDPC, svc, "tie"});
            handle_next();
            auto got = w1.recv_work();
            ASSERT_TRUE(got && got->size() == 5) << "w1 was not handed the request";
            EXPECT_FALSE(w2.recv(SILENCE)) << "w2 was handed something";
        }
        EXPECT_TRUE(tied) << "never had two READYs within one millisecond";
    }
}

// ---------------------------------------------------------------------------
// MMI.

TEST_P(broker_named_test, long_identities_and_service_names_travel_intact)
{
    // Head frames longer than a few bytes are copied before anything is
    // sent; a client identity (ROUTER only; at most 255 bytes) and a service
    // name of 40 and 300 bytes go through that path, with a body of a few
    // frames.
    for (const std::size_t n : {40u, 300u}) {
        SCOPED_TRACE(n);
        const std::string service(n, 's');
        const std::string id(std::min<std::size_t>(n, 255), 'c');
        peer_t w = worker(service);
        peer_t client = peer(server() ? "" : id);
        client.send({MDPC, service, "one", "", std::string(n, 'b')});
        auto got = w.recv_work();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 7u);
        if (!server()) {
            EXPECT_EQ((*got)[2], id);
        }
        EXPECT_EQ(*got, (frames_t{MDPW, REQUEST, (*got)[2], "", "one", "",
                                  std::string(n, 'b')}));
        w.send({MDPW, REPLY, (*got)[2], "", "ok", std::string(n, 'r')});
        EXPECT_EQ(client.recv_work(),
                  (frames_t{MDPC, service, "ok", std::string(n, 'r')}));
    }
}

TEST_P(broker_test, mmi_service_reports_registered_workers)
{
    peer_t client = peer();
    EXPECT_EQ(mmi(client, "never.seen"), "404");
    client.send({MDPC, "only.requested", "queued"});
    EXPECT_EQ(mmi(client, "only.requested"), "404");

    peer_t w = worker("svc");
    client.send({MDPC, "mmi.service", "svc", "ignored"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "mmi.service", "200"}));
    client.send({MDPC, "svc", "job"});
    ASSERT_TRUE(w.recv_work());
    EXPECT_EQ(mmi(client, "svc"), "200")
        << "the only worker is busy, but registered";

    w.send({MDPW, DISCONNECT});
    w.ping();
    EXPECT_EQ(mmi(client, "svc"), "404") << "every worker of the service is gone";

    // Without a name to ask about.
    client.send({MDPC, "mmi.service"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "mmi.service", "404"}));
    for (const std::string name : {"mmi.foo", "mmi."}) {
        client.send({MDPC, name, "svc"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, name, "501"}));
    }
}

TEST_P(broker_test, names_that_only_resemble_mmi_are_ordinary_services)
{
    peer_t client = peer();
    for (const std::string name :
         {"mmi", "mmiservice", "m.service", "MMI.service"}) {
        SCOPED_TRACE(name);
        peer_t w = worker(name);
        client.send({MDPC, name, "hi"});
        auto got = w.recv_work();
        ASSERT_TRUE(got && got->size() == 5)
            << "the request did not reach the worker";
        EXPECT_EQ((*got)[4], "hi");
        w.send({MDPW, REPLY, (*got)[2], "", "ho"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, name, "ho"}));
    }
}

// ---------------------------------------------------------------------------
// Input that breaks the protocol: logged, dropped, and the broker serves on.

struct malformed_t {
    const char *name;
    frames_t logical;      // sent with the peer's own framing
    std::string complaint; // the error line before the sender's identity...
    bool with_sender;      // ...or the whole line
    bool leaves_record;    // an unregistered worker record remains
};

const malformed_t MALFORMED[] = {
    {"no frames at all", {}, INVALID_FROM, true, false},
    {"empty header", {"", MDPC, "svc"}, INVALID_FROM, true, false},
    {"header with a trailing byte", {MDPC + "x", "svc"}, INVALID_FROM, true, false},
    {"short header", {"MDPW0", READY, "svc"}, INVALID_FROM, true, false},
    {"client request without a service", {MDPC}, INVALID_FROM, true, false},
    {"worker message without a command", {MDPW}, INVALID_FROM, true, false},
    {"READY without a service", {MDPW, READY}, INVALID_FROM, true, false},
    {"REPLY without anything after the command",
     {MDPW, REPLY},
     INVALID_FROM,
     true,
     false},
    {"REPLY with a client identity only",
     {MDPW, REPLY, "client"},
     INVALID_FROM,
     true,
     false},
    {"READY with a trailing NUL",
     {MDPW, bytes({1, 0}), "svc"},
     INVALID_INPUT + "\\x01\\x00",
     false,
     true},
};

TEST_P(broker_test, malformed_messages_are_logged_and_dropped)
{
    for (const auto &m : MALFORMED) {
        SCOPED_TRACE(m.name);
        peer_t p = peer();
        const std::string id = identity_of(p);
        const size_t from = mark();
        p.send(m.logical);
        EXPECT_EQ(p.ping(), NOTHING);
        EXPECT_EQ(errors_since(from),
                  std::vector<std::string>{
                      (m.with_sender ? m.complaint + quorvex::printable(id)
                                     : m.complaint) +
                      ONE});
        EXPECT_EQ(known(p), m.leaves_record);
    }
}

TEST_P(broker_test, frames_the_transport_cannot_make_sense_of_are_logged_and_dropped)
{
    // A DEALER that leaves out the delimiter loses its first frame to it; a
    // CLIENT's packed frame may end inside a length.
    const std::vector<std::pair<const char *, frames_t>> cases =
        server() ? std::vector<std::pair<const char *, frames_t>>{
                       {"ends inside a long length", {bytes({0xFF, 0, 0})}},
                       {"ends at a long marker", {packed({MDPC, "mmi.service", "x"}) + "\xFF"}},
                       {"last frame shorter than its length", {bytes({6, 'M', 'D', 'P'})}},
                   }
                 : std::vector<std::pair<const char *, frames_t>>{
                       {"no delimiter", {MDPC, "svc", "body"}},
                       {"no delimiter, one frame", {MDPW}},
                   };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        peer_t p = peer();
        const std::string id = identity_of(p);
        const size_t from = mark();
        p.send_wire(c.second);
        EXPECT_EQ(p.ping(), NOTHING);
        EXPECT_EQ(
            errors_since(from),
            std::vector<std::string>{INVALID_FROM + quorvex::printable(id) + ONE});
        EXPECT_FALSE(known(p));
    }
}

// A worker may answer only the request it holds: any other REPLY, whatever
// client it names, is dropped and logged, and changes nothing.
TEST_P(broker_test, reply_for_a_request_the_worker_does_not_hold_is_dropped)
{
    peer_t client = peer();
    peer_t victim = peer();
    const std::string cid = identity_of(client);
    const std::string vid = identity_of(victim);
    peer_t forger = worker("forger.svc");
    const std::string fid = identity_of(forger);
    peer_t w = worker("svc");
    const std::string wid = identity_of(w);

    // The victim's request is held by w.
    victim.send({MDPC, "svc", "mine"});
    ASSERT_EQ(w.recv_work(), (frames_t{MDPW, REQUEST, vid, "", "mine"}));

    const struct {
        const char *name;
        peer_t *from;
        std::string from_id;
        std::string names; // the client identity in the REPLY
    } forgeries[] = {
        {"an idle worker names a client it never served", &forger, fid, vid},
        {"an idle worker names the one that holds the request", &forger, fid, wid},
        {"a busy worker names another client", &w, wid, cid},
        {"a busy worker names no client", &w, wid, ""},
        {"a busy worker names routing id 0", &w, wid, bytes({0, 0, 0, 0})},
        {"a busy worker names a short identity", &w, wid, "abc"},
    };
    const size_t from = mark();
    for (const auto &f : forgeries) {
        SCOPED_TRACE(f.name);
        f.from->send({MDPW, REPLY, f.names, "", "forged"});
        EXPECT_EQ(f.from->ping(), NOTHING);
    }
    // Counted, and logged at most once a second.
    EXPECT_EQ(stats().dropped["forged_reply"], std::size(forgeries));
    const auto errors = errors_since(from);
    ASSERT_GE(errors.size(), 1u);
    EXPECT_EQ(errors[0].compare(0, FORGED.size(), FORGED), 0) << errors[0];
    EXPECT_EQ(client.ping(), NOTHING);
    EXPECT_EQ(victim.ping(), NOTHING);

    // w still holds the victim's request: the next one waits for w's reply.
    // The forger is listed once, so of two requests it takes one.
    client.send({MDPC, "svc", "next"});
    client.send({MDPC, "forger.svc", "one"});
    client.send({MDPC, "forger.svc", "two"});
    EXPECT_EQ(w.ping(), NOTHING);
    EXPECT_EQ(forger.ping(), (messages_t{{MDPW, REQUEST, cid, "", "one"}}));

    w.send({MDPW, REPLY, vid, "", "yours"});
    EXPECT_EQ(victim.recv_work(), (frames_t{MDPC, "svc", "yours"}));
    EXPECT_EQ(w.recv_work(), (frames_t{MDPW, REQUEST, cid, "", "next"}));
    // Its reply given, w holds the victim's request no more.
    w.send({MDPW, REPLY, vid, "", "again"});
    EXPECT_EQ(w.ping(), NOTHING);
    EXPECT_EQ(stats().dropped["forged_reply"], std::size(forgeries) + 1);
    EXPECT_EQ(victim.ping(), NOTHING);

    forger.send({MDPW, REPLY, cid, "", "first"});
    EXPECT_EQ(forger.recv_work(), (frames_t{MDPW, REQUEST, cid, "", "two"}));
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "forger.svc", "first"}));
}

TEST_P(broker_test, reply_to_a_vanished_client_keeps_the_worker_serving)
{
    peer_t w = worker("svc");
    // On SERVER the broker learns that a client is gone only when a send to
    // it fails; until its socket has seen the connection close, a reply is
    // accepted and lost. Such attempts are made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        std::string gone_id;
        {
            peer_t gone = peer();
            gone.send({MDPC, "svc", "job"});
            auto got = w.recv_work();
            ASSERT_TRUE(got && got->size() == 5);
            gone_id = (*got)[2];
        }
        for (int i = 0; i < 3; ++i)
            w.ping();
        const size_t from = mark();
        w.send({MDPW, REPLY, gone_id, "", "too late"});
        EXPECT_EQ(w.ping(), NOTHING);
        EXPECT_EQ(errors_since(from), std::vector<std::string>{});
        const bool seen_gone =
            logged_since(from, 'D', PEER_GONE + quorvex::printable(gone_id));

        peer_t client = peer();
        client.send({MDPC, "svc", "next"});
        auto got = w.recv_work();
        ASSERT_TRUE(got && got->size() == 5) << "the worker was not idle again";
        w.send({MDPW, REPLY, (*got)[2], "", "delivered"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "svc", "delivered"}));
        if (!server() || seen_gone)
            return;
    }
    FAIL() << "the broker never saw a client vanish";
}

TEST_P(broker_test, storm_of_malformed_messages_leaves_real_client_and_worker_served)
{
    const int peer_type = server() ? ZMQ_CLIENT : ZMQ_DEALER;
    // 40 peers, each sending every malformed message of the table and a few
    // protocol errors 25 times over, while a real pair keeps working.
    // The peers outlive the storm thread: closing them (linger 0) would
    // discard what they have not sent yet.
    std::vector<peer_t> peers;
    for (int i = 0; i < 40; ++i)
        peers.emplace_back(m_ctx, GetParam(), m_endpoint);
    std::atomic<bool> storm_over{false};
    std::thread storm([&] {
        const frames_t also[] = {
            {MDPW, REPLY, "abc", "", "x"}, // from a stranger: DISCONNECT
            {MDPW, HEARTBEAT},             // likewise
            {MDPW, DISCONNECT},
            {MDPC, "mmi.service"},
            {MDPC, "mmi.nope"},
        };
        for (int round = 0; round < 25; ++round) {
            for (auto &p : peers) {
                for (const auto &m : MALFORMED)
                    p.send(m.logical);
                for (const auto &m : also)
                    p.send(m);
                // Read what the broker answered, as a peer that keeps up.
                zmq::message_t drop;
                while (p.socket().recv(drop, zmq::recv_flags::dontwait)) {
                }
            }
        }
        storm_over = true;
    });

    auto wsock = make_socket(m_ctx, peer_type);
    auto csock = make_socket(m_ctx, peer_type);
    capture_log log;
    quorvex::Worker worker(wsock, m_endpoint, "storm.echo", log);
    quorvex::Client client(csock, m_endpoint, log);
    // Round trips go on until the broker has complained about every message
    // of the storm.
    const size_t complaints = 40 * 25 * std::size(MALFORMED);
    const auto give_up = std::chrono::steady_clock::now() + 4 * WAIT;
    int sent = 0;
    int delivered = 0;
    while ((sent % 50 != 0 || !storm_over || log_lines('E').size() < complaints) &&
           std::chrono::steady_clock::now() < give_up) {
        const frames_t body{"n", std::to_string(sent++)};
        auto request = to_multipart(body);
        client.send("storm.echo", request);
        zmq::multipart_t got;
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (got.empty() && std::chrono::steady_clock::now() < deadline)
            worker.recv(got);
        worker.send(got);
        zmq::multipart_t reply;
        client.recv(reply);
        if (to_frames(reply) == body)
            ++delivered;
    }
    storm.join();
    EXPECT_EQ(delivered, sent);
    EXPECT_EQ(log_lines('E').size(), complaints);
    EXPECT_FALSE(log.has('E', "client timeout"));
}

INSTANTIATE_TEST_SUITE_P(families, broker_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);
INSTANTIATE_TEST_SUITE_P(families, broker_named_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

// ---------------------------------------------------------------------------
// Only ROUTER peers choose their identity, so only they can take one that
// begins with "mmi.".

class broker_router_test : public broker_test {
  protected:
    bool peers_choose_ids() const override { return true; }
};

TEST_P(broker_router_test, ready_from_an_identity_beginning_with_mmi_is_refused)
{
    peer_t client = peer();
    for (const std::string svc : {"echo", "mmi.service"}) {
        SCOPED_TRACE(svc);
        const std::string wid = "mmi." + svc;
        peer_t w = peer(wid);
        const size_t from = mark();
        w.send({MDPW, READY, svc});
        EXPECT_EQ(w.ping(), GOT_DISCONNECT);
        EXPECT_EQ(
            errors_since(from),
            std::vector<std::string>{WORKER_MMI + quorvex::printable(wid) + ONE});
        EXPECT_EQ(mmi(client, svc), "404");
        EXPECT_FALSE(known(w));
    }
    // Any other identity may register under any name, "mmi.service" too.
    peer_t w = worker("mmi.service", "mmi-w");
    EXPECT_EQ(mmi(client, "mmi.service"), "200");
    EXPECT_TRUE(known(w));
}

INSTANTIATE_TEST_SUITE_P(router, broker_router_test,
                         ::testing::Values(family_t::router_dealer), family_name);

// ---------------------------------------------------------------------------
// A SERVER, and a ROUTER with ZMQ_ROUTER_MANDATORY, know when a peer is gone:
// sends to it fail, and a worker that can no longer be reached is forgotten
// without a DISCONNECT.

class broker_gone_peer_test : public broker_test {};

TEST_P(broker_gone_peer_test, request_for_a_vanished_worker_waits_for_the_next_one)
{
    peer_t client = peer();
    const std::string cid = identity_of(client);
    // Until the broker's socket has seen the connection close, a request is
    // accepted for the vanished worker and lost; such attempts are dropped.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string svc = "vanish." + std::to_string(attempt);
        const std::string wid = vanished_worker(svc);
        for (int i = 0; i < 3; ++i)
            client.ping();
        const size_t from = mark();
        client.send({MDPC, svc, "job"});
        client.ping();
        if (!logged_since(from, 'D', PEER_GONE + quorvex::printable(wid)))
            continue;
        EXPECT_FALSE(logged_since(from, 'D', SENT_DISCONNECT));
        EXPECT_EQ(mmi(client, svc), "404");
        peer_t next = peer();
        next.send({MDPW, READY, svc});
        EXPECT_EQ(next.recv_work(), (frames_t{MDPW, REQUEST, cid, "", "job"}));
        return;
    }
    FAIL() << "the broker never saw a worker vanish";
}

// A reply whose client is also a worker, and has vanished: the failed send
// deletes that worker too.
TEST_P(broker_gone_peer_test, reply_to_a_vanished_client_that_is_a_worker_deletes_it)
{
    peer_t client = peer();
    peer_t w = worker("svc");
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string svc = "gone.svc." + std::to_string(attempt);
        std::string vid;
        {
            peer_t v = worker(svc);
            v.send({MDPC, "svc", "from a worker"});
            auto got = w.recv_work();
            ASSERT_TRUE(got && got->size() == 5);
            vid = (*got)[2];
        }
        for (int i = 0; i < 3; ++i)
            w.ping();
        const size_t from = mark();
        w.send({MDPW, REPLY, vid, "", "to a worker"});
        EXPECT_EQ(w.ping(), NOTHING);
        if (!logged_since(from, 'D', PEER_GONE + quorvex::printable(vid)))
            continue;
        EXPECT_FALSE(logged_since(from, 'D', SENT_DISCONNECT));
        EXPECT_EQ(mmi(client, svc), "404");
        EXPECT_TRUE(known(w));
        return;
    }
    FAIL() << "the broker never saw a worker vanish";
}

INSTANTIATE_TEST_SUITE_P(gone, broker_gone_peer_test,
                         ::testing::Values(family_t::server_client,
                                           family_t::router_mandatory),
                         family_name);

// ---------------------------------------------------------------------------
// A client that stops reading fills its queue in the broker's socket (kept
// small here); sends to it must fail at once instead of waiting. The bound
// is every peer's, the worker's too: the socket learns what a peer has read
// only now and then, so a bound of a few messages can look reached for a
// worker that reads everything, and the broker then drops that worker.

class broker_full_peer_test : public broker_test {
  protected:
    void configure(zmq::socket_t &sock) override
    {
        sock.set(zmq::sockopt::sndhwm, 64);
    }
};

TEST_P(broker_full_peer_test, a_client_that_stops_reading_never_holds_the_broker_up)
{
    const std::string NOT_READING = "quorvex broker peer not reading: ";
    peer_t w = worker("big");
    auto slow = make_socket(m_ctx, server() ? ZMQ_CLIENT : ZMQ_DEALER);
    slow.set(zmq::sockopt::rcvhwm, 1);
    slow.connect(m_endpoint);
    const std::string big(64 * 1024, 'b');
    std::string sid;
    for (int i = 0;
         i < 2000 && !(sid.size() &&
                       logged_since(0, 'D', NOT_READING + quorvex::printable(sid)));
         ++i) {
        auto request = to_multipart({MDPC, "big", "more"});
        quorvex::send_clientish(slow, request);
        auto got = w.recv_work();
        ASSERT_TRUE(got && got->size() == 5)
            << "the broker stopped handing out work";
        sid = (*got)[2];
        w.send({MDPW, REPLY, sid, "", big});
    }
    EXPECT_TRUE(logged_since(0, 'D', NOT_READING + quorvex::printable(sid)));

    // The worker is idle again, and another client is served.
    peer_t other = peer();
    other.send({MDPC, "big", "hi"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    EXPECT_EQ((*got)[4], "hi");
    w.send({MDPW, REPLY, (*got)[2], "", "ho"});
    EXPECT_EQ(other.recv_work(), (frames_t{MDPC, "big", "ho"}));
}

INSTANTIATE_TEST_SUITE_P(full, broker_full_peer_test,
                         ::testing::Values(family_t::server_client,
                                           family_t::router_mandatory),
                         family_name);

} // namespace
