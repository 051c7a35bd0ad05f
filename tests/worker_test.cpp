// SPDX-License-Identifier: MIT
#include "scripted_broker.hpp"

#include <memory>
#include <thread>

#include <quorvex/worker.hpp>

using namespace qvtest;
using quorvex::Worker;

namespace {

// Runs a Worker against a scripted broker, once per socket family, and checks the frames that
// cross between them, the request handed back to the caller and the log lines. The broker can
// address a worker only by the identity that came with its READY, so most cases take that message
// first. The cases then queue broker messages before they call recv or work, which lets one thread
// play both sides. The echo cases instead run the worker in a thread of its own and steer it
// through a PAIR socket. The last cases need no broker, as construction itself must fail.
const std::string READY = "\x01";
const std::string REQUEST = "\x02";
const std::string REPLY = "\x03";
const std::string HEARTBEAT = "\x04";
const std::string DISCONNECT = "\x05";

// Member order matters: destruction runs backwards, so the worker goes first, while the log it
// still writes to and the socket it was given exist, and the context goes last.
class worker_test : public ::testing::TestWithParam<family_t> {
  protected:
    // Builds the worker and takes its READY off the broker socket.
    void start_worker()
    {
        make_worker();
        auto ready = broker.recv();
        ASSERT_TRUE(ready) << "no READY from worker";
        ASSERT_EQ(ready->frames, (frames_t{"MDPW01", READY, "echo"}));
        worker_id = ready->from;
    }
    void make_worker()
    {
        worker = std::make_unique<Worker>(sock, broker.endpoint(), "echo", log);
    }
    // One REQUEST from the scripted broker, as a client `client_id` sent it.
    void send_request(const std::string &client_id, const frames_t &body)
    {
        // The third frame is the address a reply must carry and the fourth is the empty delimiter;
        // body frames follow. An empty body leaves just these four frames, which is the body-less
        // REQUEST some cases need.
        frames_t frames{"MDPW01", REQUEST, client_id, ""};
        frames.insert(frames.end(), body.begin(), body.end());
        broker.send(worker_id, frames);
    }

    zmq::context_t ctx;
    scripted_broker broker{ctx, GetParam().broker_type};
    zmq::socket_t sock = make_socket(ctx, GetParam().peer_type);
    capture_log log;
    std::unique_ptr<Worker> worker;
    quorvex::remote_identity_t worker_id;
};

TEST_P(worker_test, sends_ready_on_construction)
{
    make_worker();
    auto ready = broker.recv_raw();
    ASSERT_TRUE(ready) << "no READY from worker";
    if (GetParam().peer_type == ZMQ_DEALER) {
        EXPECT_EQ(ready->frames, (frames_t{"", "MDPW01", READY, "echo"}));
    } else {
        EXPECT_EQ(ready->frames, (frames_t{bytes({6, 'M', 'D', 'P', 'W', '0', '1', 1,
                                                  1, 4, 'e', 'c', 'h', 'o'})}));
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "worker constructing on " + broker.endpoint());
    EXPECT_EQ(lines[1].text, "worker connect to " + broker.endpoint());
    EXPECT_EQ(lines[2].text, "worker send READY");
    for (const auto &l : lines)
        EXPECT_EQ(l.level, 'D');
}

TEST_P(worker_test, logs_every_message_sent_and_received_at_debug_level)
{
    start_worker();
    broker.send(worker_id, {"MDPW01", HEARTBEAT});
    zmq::multipart_t request;
    worker->recv(request);
    send_request("client-A", {"A", "B"});
    worker->recv(request);
    auto reply = to_multipart({"R"});
    worker->send(reply);
    broker.send(worker_id, {"MDPW01", DISCONNECT});
    worker->recv(request);
    worker.reset();

    std::vector<std::string> lines;
    for (const auto &l : log.lines())
        if (l.text.rfind("worker send ", 0) == 0 ||
            l.text.rfind("worker recv ", 0) == 0)
            lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "worker send READY",
                         "worker recv HEARTBEAT",
                         "worker recv REQUEST from client-A, 2 frames",
                         "worker send REPLY to client-A, 1 frames",
                         "worker recv DISCONNECT",
                     }));
    // No debug line is built for a logger that wants none.
    log.clear();
    log.want_debug(false);
    make_worker();
    EXPECT_TRUE(log.lines().empty());
}

TEST_P(worker_test, work_returns_request_body_and_replies_to_its_sender)
{
    start_worker();
    // 300 bytes is more than the 255 a one-byte length can state, so the packed form has to use
    // its longer length encoding.
    const std::string long_frame(300, 'z');
    send_request("client-A", {"A", "", long_frame});
    zmq::multipart_t reply;
    auto request = worker->work(reply);
    EXPECT_EQ(to_frames(request), (frames_t{"A", "", long_frame}));

    // The reply goes out on the next call, wrapped in the REPLY envelope.
    send_request("client-B", {"B"});
    // client-B's request is already queued, so work has something to return once it has sent this
    // reply. The reply must still go to client-A, because it is sent before the new request
    // replaces the reply address.
    reply = to_multipart({"X", long_frame});
    request = worker->work(reply);
    auto out = broker.recv_raw();
    ASSERT_TRUE(out) << "no REPLY from worker";
    EXPECT_EQ(out->frames, wire_of(GetParam(), {"MDPW01", REPLY, "client-A", "", "X",
                                                long_frame}));
    EXPECT_EQ(to_frames(request), frames_t{"B"});

    // Two replies after one REQUEST both go to that REQUEST's sender.
    for (const char *body : {"Y1", "Y2"}) {
        auto r = to_multipart({body});
        worker->send(r);
        auto again = broker.recv();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->frames, (frames_t{"MDPW01", REPLY, "client-B", "", body}));
    }
}

TEST_P(worker_test, send_leaves_the_reply_as_the_adapter_does)
{
    start_worker();
    auto reply = to_multipart({"R"});
    worker->send(reply);
    ASSERT_TRUE(broker.recv());
    // A DEALER send moves the frames out. In the other family the envelope is put in front of the
    // caller's message and stays there, so R comes back as five frames.
    if (GetParam().peer_type == ZMQ_DEALER) {
        EXPECT_TRUE(reply.empty());
    } else {
        EXPECT_EQ(to_frames(reply), (frames_t{"MDPW01", REPLY, "", "", "R"}));
    }
}

TEST_P(worker_test,
       reply_before_any_request_has_empty_reply_to_and_empty_reply_sends_nothing)
{
    start_worker();
    zmq::multipart_t empty;
    worker->send(empty);
    EXPECT_TRUE(broker.silent()) << "an empty reply went out";

    auto reply = to_multipart({"R"});
    worker->send(reply);
    auto out = broker.recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames, (frames_t{"MDPW01", REPLY, "", "", "R"}));
}

TEST_P(worker_test, request_without_body_is_not_returned)
{
    start_worker();
    // recv empties a non-empty argument on a body-less REQUEST...
    send_request("client-A", {});
    auto request = to_multipart({"stale"});
    // A single recv handles one message and returns even when that message carries no body.
    worker->recv(request);
    EXPECT_TRUE(request.empty());

    // ...and work goes on waiting past one.
    send_request("client-B", {});
    send_request("client-C", {"C"});
    zmq::multipart_t reply;
    EXPECT_EQ(to_frames(worker->work(reply)), frames_t{"C"});
    reply = to_multipart({"R"});
    worker->send(reply);
    auto out = broker.recv();
    ASSERT_TRUE(out);
    // The address is that of client-C, the latest request, and not of the body-less one skipped
    // before it.
    EXPECT_EQ(out->frames, (frames_t{"MDPW01", REPLY, "client-C", "", "R"}));
}

// The reconnect after it waits (worker_reconnect_test): meanwhile the worker
// sends nothing, not even a heartbeat that falls due.
TEST_P(worker_test, disconnect_closes_the_connection_and_sends_nothing_at_once)
{
    start_worker();
    broker.send(worker_id, {"MDPW01", DISCONNECT});
    auto request = to_multipart({"kept"});
    worker->recv(request);
    EXPECT_EQ(to_frames(request), frames_t{"kept"});
    EXPECT_TRUE(log.has('D', "worker disconnect from " + broker.endpoint()));
    EXPECT_TRUE(broker.silent()) << "sent at once after a DISCONNECT";
    worker->reconnect_if_due();
    EXPECT_TRUE(broker.silent()) << "reconnected before the interval";
    EXPECT_EQ(log.count('D', "worker connect to " + broker.endpoint()), 1u);
    // Destroyed meanwhile, it has nothing to say.
    worker.reset();
    EXPECT_TRUE(broker.silent());
}

// One malformed message, the name shown when its case fails, and the error text expected for it.
struct bad_message_t {
    const char *name;
    frames_t frames;
    std::string logged;
};

// A well-formed header with an unusable command logs that command with its bytes escaped, so 2, 0
// gives \x02\x00; a wrong header or missing frames log the general text. The table copies the
// command strings above and must stay below them, since objects in one source file are initialised
// in order.
const bad_message_t BAD_MESSAGES[] = {
    {"ready command", {"MDPW01", READY, "echo"}, "worker invalid command: \\x01"},
    {"reply command",
     {"MDPW01", REPLY, "c", "", "x"},
     "worker invalid command: \\x03"},
    {"request with trailing byte",
     {"MDPW01", bytes({2, 0}), "c", "", "x"},
     "worker invalid command: \\x02\\x00"},
    {"empty command", {"MDPW01", ""}, "worker invalid command: "},
    {"client header", {"MDPC01", HEARTBEAT}, "worker invalid message"},
    {"header with extra byte",
     {"MDPW01x", REQUEST, "c", "", "x"},
     "worker invalid message"},
    {"header only", {"MDPW01"}, "worker invalid message"},
    {"no frames", {}, "worker invalid message"},
    {"request without empty frame",
     {"MDPW01", REQUEST, "c"},
     "worker invalid message"},
    {"request without reply-to", {"MDPW01", REQUEST}, "worker invalid message"},
};

TEST_P(worker_test, logs_and_drops_bad_messages)
{
    start_worker();
    for (const auto &c : BAD_MESSAGES) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same text, so a line left from the case before would hide a
        // missing one.
        log.clear();
        broker.send(worker_id, c.frames);
        auto request = to_multipart({"kept"});
        worker->recv(request);
        EXPECT_EQ(to_frames(request), frames_t{"kept"});
        EXPECT_TRUE(log.has('E', c.logged));
    }
    EXPECT_TRUE(broker.silent()) << "a bad message was answered";

    // Still serving.
    send_request("client-A", {"A"});
    zmq::multipart_t reply;
    EXPECT_EQ(to_frames(worker->work(reply)), frames_t{"A"});
}

TEST_P(worker_test, heartbeat_leaves_request_untouched_and_sends_nothing_before_due)
{
    start_worker();
    broker.send(worker_id, {"MDPW01", HEARTBEAT});
    auto request = to_multipart({"kept"});
    worker->recv(request);
    EXPECT_EQ(to_frames(request), frames_t{"kept"});
    // The silent wait has to stay shorter than the worker's heartbeat interval of about 2.5 s.
    EXPECT_TRUE(broker.silent()) << "heartbeat sent before it was due";
}

TEST_P(worker_test, destructor_tells_the_broker_with_a_disconnect)
{
    start_worker();
    log.clear();
    worker.reset();
    EXPECT_TRUE(log.has('D', "worker destructing"));
    auto bye = broker.recv();
    ASSERT_TRUE(bye) << "no DISCONNECT from a destroyed worker";
    EXPECT_EQ(bye->frames, (frames_t{"MDPW01", DISCONNECT}));
    EXPECT_EQ(bye->from, worker_id);
}

TEST_P(worker_test, destructor_swallows_a_failing_disconnect)
{
    start_worker();
    ctx.shutdown(); // every socket call now fails with ETERM
    log.clear();
    EXPECT_NO_THROW(worker.reset());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "worker destructing");
    EXPECT_EQ(lines[1].text, "worker send DISCONNECT");
    EXPECT_EQ(lines[2].level, 'D');
    EXPECT_EQ(lines[2].text.rfind("worker disconnect failed: ", 0), 0u)
        << lines[2].text;
}

INSTANTIATE_TEST_SUITE_P(families, worker_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

// The thread is joined in TearDown at the latest, because destroying a joinable std::thread ends
// the program.
class worker_echo_test : public ::testing::TestWithParam<family_t> {
  protected:
    void SetUp() override
    {
        app_end.bind(inproc_name());
        actor_end.connect(inproc_name());
        // std::thread copies its arguments and a socket cannot be copied, hence std::ref. From
        // here until the join, actor_end belongs to the actor thread, as a ZeroMQ socket must not
        // be used by two threads at once.
        actor = std::thread(quorvex::echo_worker, std::ref(actor_end),
                            broker.endpoint(), GetParam().peer_type);
    }
    // Ends the actor even when the test failed half-way.
    void stop_actor()
    {
        // TearDown calls this again after a test that has already stopped the actor.
        if (!actor.joinable())
            return;
        app_end.send(zmq::str_buffer("stop"));
        actor.join();
    }
    void TearDown() override { stop_actor(); }

    zmq::context_t ctx;
    scripted_broker broker{ctx, GetParam().broker_type};
    zmq::socket_t app_end = make_socket(ctx, ZMQ_PAIR);
    zmq::socket_t actor_end = make_socket(ctx, ZMQ_PAIR);
    std::thread actor;
};

TEST_P(worker_echo_test, echoes_request_bodies_until_the_stop_message)
{

    EXPECT_TRUE(recv_within(app_end)) << "no ready message";
    auto ready = broker.recv();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->frames, (frames_t{"MDPW01", READY, "echo"}));

    // A body-less request gets no answer; the next one is echoed.
    broker.send(ready->from, {"MDPW01", REQUEST, "c1", ""});
    broker.send(ready->from,
                {"MDPW01", REQUEST, "c2", "", "A", std::string(300, 'b')});
    auto out = broker.recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames,
              (frames_t{"MDPW01", REPLY, "c2", "", "A", std::string(300, 'b')}));

    stop_actor();
    EXPECT_TRUE(recv_within(actor_end, 0ms)) << "the stop message was read";
    auto bye = broker.recv();
    ASSERT_TRUE(bye) << "the actor's worker left without a DISCONNECT";
    EXPECT_EQ(bye->frames, (frames_t{"MDPW01", DISCONNECT}));
}

// Driven by the actor's own poll, the reconnect after a DISCONNECT still
// comes, after the interval (about 2.5 s).
TEST_P(worker_echo_test, reconnects_after_a_disconnect)
{
    EXPECT_TRUE(recv_within(app_end)) << "no ready message";
    auto ready = broker.recv();
    ASSERT_TRUE(ready);
    broker.send(ready->from, {"MDPW01", DISCONNECT});
    auto again = broker.recv();
    ASSERT_TRUE(again) << "no READY after a DISCONNECT";
    EXPECT_EQ(again->frames, (frames_t{"MDPW01", READY, "echo"}));
    broker.send(again->from, {"MDPW01", REQUEST, "c1", "", "A"});
    auto out = broker.recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames, (frames_t{"MDPW01", REPLY, "c1", "", "A"}));
}

INSTANTIATE_TEST_SUITE_P(families, worker_echo_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

TEST(worker_construction_test, refuses_sockets_that_are_not_dealer_or_client)
{
    zmq::context_t ctx;
    for (int type : {ZMQ_ROUTER, ZMQ_SERVER, ZMQ_PAIR, ZMQ_REQ, ZMQ_PUB}) {
        SCOPED_TRACE(type);
        auto sock = make_socket(ctx, type);
        capture_log log;
        try {
            Worker w(sock, "tcp://127.0.0.1:1", "echo", log);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "worker must be given DEALER or CLIENT socket");
        }
        const auto lines = log.lines();
        // The constructor logs its first line before it checks the socket type; a second line
        // would mean it went on to connect.
        ASSERT_EQ(lines.size(), 1u) << "connected anyway";
        EXPECT_EQ(lines[0].text, "worker constructing on tcp://127.0.0.1:1");
    }
}

TEST(worker_construction_test, bad_endpoint_throws_zmq_error_before_ready)
{
    zmq::context_t ctx;
    auto sock = make_socket(ctx, ZMQ_DEALER);
    capture_log log;
    EXPECT_THROW(Worker(sock, "nonsense", "echo", log), zmq::error_t);
    // The connect line is written only after the connect succeeds, so its absence places the throw
    // before READY.
    EXPECT_FALSE(log.has('D', "worker connect to nonsense"));
}

} // namespace
