// SPDX-License-Identifier: MIT
// The example programs end to end, each in a process of its own, talking over
// tcp on 127.0.0.1.
#include "broker_fixture.hpp"
#include "process.hpp"

#include <quorvex/version.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <regex>

using namespace qvtest;

namespace {

#ifdef QV_BROKER_PATH
const std::string BROKER = QV_BROKER_PATH;
const std::string WORKER = QV_WORKER_PATH;
const std::string CLIENT = QV_CLIENT_PATH;
const std::string DEMO = QV_DEMO_PATH;
const std::string SECURE = QV_SECURE_PATH;
#define QV_NEED_EXAMPLES()
#else
const std::string BROKER, WORKER, CLIENT, DEMO, SECURE;
// GTEST_SKIP returns from the function it stands in, so the macro belongs in the test body itself,
// ahead of the first process_t or run. Inside a helper it would leave the helper and let the test
// go on with an empty program path.
#define QV_NEED_EXAMPLES()                                                          \
    GTEST_SKIP() << "examples are not built (QUORVEX_BUILD_EXAMPLES=OFF)"
#endif

// The four captures are the sent, ok, timeout and wrong counts, in that order, and are read back
// as m[1] to m[4]. The latencies differ from run to run, so just their form with one decimal is
// matched.
const std::regex SUMMARY(R"(sent (\d+), ok (\d+), timeout (\d+), wrong (\d+), )"
                         R"(p50 \d+\.\d ms, p99 \d+\.\d ms\n)");

// The library's line for each attempt that timed out, between the client's.
const std::string LOGGED_TIMEOUT =
    R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d E: client timeout\n)";

// One parameter row for the suite. The two socket names go to the programs' --socket option:
// broker_socket to the broker, peer_socket to worker and client alike. The family is for tests
// that open sockets in the test process instead. The pointers are not owned and must outlive the
// tests, as string literals do.
struct names_t {
    const char *name;
    const char *broker_socket;
    const char *peer_socket;
    family_t family;
};

// GoogleTest prints a test's parameter through this operator; without it the messages would show
// the struct as raw bytes.
std::ostream &operator<<(std::ostream &os, const names_t &names)
{
    return os << names.name;
}

class examples_test : public ::testing::TestWithParam<names_t> {};

TEST_P(examples_test, broker_worker_and_client_processes_answer_every_request)
{
    QV_NEED_EXAMPLES();
    const auto &f = GetParam();
    process_t broker(BROKER, {"--socket", f.broker_socket, "tcp://127.0.0.1:*"});
    std::smatch m;
    ASSERT_TRUE(
        broker.wait_for_output(std::regex("listening on (tcp://[0-9.:]+)\n"), m))
        << broker.out() << broker.err();
    const std::string endpoint = m[1];
    process_t worker(WORKER, {"--socket", f.peer_socket, "--debug", endpoint});
    ASSERT_TRUE(worker.wait_for_output(std::regex("D: worker connect to "), m))
        << worker.err();

    std::string out, err;
    EXPECT_EQ(run(CLIENT,
                  {"--socket", f.peer_socket, "--count", "5", "--frames", "3",
                   "--body", "e2e", endpoint},
                  out, err),
              0)
        << out << err;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(
                 R"(^(reply [1-5]: ok \(\d+\.\d ms\)\n){5}sent 5, ok 5, timeout 0, )"
                 R"(wrong 0, p50 \d+\.\d ms, p99 \d+\.\d ms\n$)")))
        << out;

    EXPECT_EQ(
        run(CLIENT,
            {"--socket", f.peer_socket, "--summary", "--count", "50", endpoint}, out,
            err),
        0)
        << err;
    EXPECT_TRUE(
        std::regex_match(out, std::regex(R"(sent 50, ok 50, timeout 0, wrong 0, )"
                                         R"(p50 \d+\.\d ms, p99 \d+\.\d ms\n)")))
        << out;

    EXPECT_EQ(run(CLIENT, {"--socket", f.peer_socket, "--mmi", "echo", endpoint},
                  out, err),
              0);
    EXPECT_EQ(out, "mmi.service echo: 200\n");
    EXPECT_EQ(run(CLIENT, {"--socket", f.peer_socket, "--mmi", "nosuch", endpoint},
                  out, err),
              0);
    EXPECT_EQ(out, "mmi.service nosuch: 404\n");

    worker.signal(SIGTERM);
    broker.signal(SIGINT);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
    // --debug shows every message; stopped, the worker tells the broker.
    for (const char *line :
         {"D: worker send READY\n", "D: worker recv REQUEST from ",
          "D: worker send REPLY to ", "D: worker send DISCONNECT\n"})
        EXPECT_NE(worker.out().find(line), std::string::npos)
            << line << worker.out();
    EXPECT_EQ(worker.out().find("disconnect failed"), std::string::npos)
        << worker.out();
}

// --concurrency on both sides: requests in flight at once on the client,
// served at once by several worker connections; every reply checked, the
// lines in request order.
TEST_P(examples_test, concurrent_client_and_worker_answer_every_request)
{
    QV_NEED_EXAMPLES();
    const auto &f = GetParam();
    process_t broker(BROKER, {"--socket", f.broker_socket, "tcp://127.0.0.1:*"});
    std::smatch m;
    ASSERT_TRUE(
        broker.wait_for_output(std::regex("listening on (tcp://[0-9.:]+)\n"), m))
        << broker.out() << broker.err();
    const std::string endpoint = m[1];
    // Four here against the client's eight, so the client can have more requests open than the
    // worker has connections to serve them.
    process_t worker(WORKER, {"--socket", f.peer_socket, "--concurrency", "4",
                              "--debug", endpoint});
    ASSERT_TRUE(worker.wait_for_output(std::regex("D: worker connect to "), m))
        << worker.err();

    std::string out, err;
    EXPECT_EQ(run(CLIENT,
                  {"--socket", f.peer_socket, "--concurrency", "8", "--count", "40",
                   "--frames", "2", endpoint},
                  out, err),
              0)
        << out << err;
    // Builds one pattern line per request, "reply 1" up to "reply 40", in ascending order. Replies
    // may arrive in another order, but a client that printed them as they came would not match.
    std::string expected;
    for (int k = 1; k <= 40; ++k)
        expected += "reply " + std::to_string(k) + R"(: ok \(\d+\.\d ms\)\n)";
    EXPECT_TRUE(std::regex_search(
        out, std::regex("^" + expected + R"(sent 40, ok 40, timeout 0, wrong 0, )")))
        << out;

    worker.signal(SIGTERM);
    broker.signal(SIGINT);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// Every TEST_P of examples_test runs once per row, including those defined further down, since
// GoogleTest combines tests and rows at start-up. The lambda turns the row's name into the test
// name's suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    families, examples_test,
    ::testing::Values(
        names_t{"router_dealer", "router", "dealer", family_t::router_dealer},
        names_t{"server_client", "server", "client", family_t::server_client}),
    [](const auto &info) { return std::string(info.param.name); });

// Starts the example broker on a loopback port and returns its endpoint.
std::string start_broker(process_t &broker)
{
    std::smatch m;
    // The ASSERT macros return void and cannot be used in a function that returns a string. A
    // failure is recorded here and passed on as an empty endpoint, which each caller has to check
    // with an ASSERT of its own.
    EXPECT_TRUE(
        broker.wait_for_output(std::regex("listening on (tcp://[0-9.:]+)\n"), m))
        << broker.out() << broker.err();
    return m.empty() ? std::string() : std::string(m[1]);
}

// One echo worker process registered with three brokers; a client of each
// broker alone, and one client spread over all three, are all answered.
TEST_P(examples_test, one_worker_process_serves_several_brokers_for_spread_clients)
{
    QV_NEED_EXAMPLES();
    const auto &f = GetParam();
    // Holding the processes by pointer means that growth of the vector moves pointers and leaves
    // each process_t where it is.
    std::vector<std::unique_ptr<process_t>> brokers;
    std::vector<std::string> endpoints;
    for (int i = 0; i < 3; ++i) {
        brokers.push_back(std::make_unique<process_t>(
            BROKER, std::vector<std::string>{"--socket", f.broker_socket,
                                             "tcp://127.0.0.1:*"}));
        endpoints.push_back(start_broker(*brokers.back()));
        ASSERT_FALSE(endpoints.back().empty());
    }
    std::vector<std::string> args{"--socket", f.peer_socket};
    args.insert(args.end(), endpoints.begin(), endpoints.end());
    process_t worker(WORKER, args);

    std::string out, err;
    for (const auto &endpoint : endpoints) {
        // Each broker is tried alone first, so a worker that registered with just one or two of
        // them fails here with the endpoint named. The longer limit leaves room for the client's
        // own reply timeout to run out and be reported.
        EXPECT_EQ(run(CLIENT, {"--socket", f.peer_socket, "--summary", endpoint},
                      out, err, quorvex::HEARTBEAT_INTERVAL + WAIT),
                  0)
            << endpoint << ": " << out << err;
    }
    // The list shared with the worker starts with "--socket" and its value, so index 2 is the
    // first place that does not split that pair. The result is the socket option, --summary,
    // --count 30, then the three endpoints.
    args.insert(args.begin() + 2, {"--summary", "--count", "30"});
    EXPECT_EQ(run(CLIENT, args, out, err), 0) << out << err;
    EXPECT_TRUE(std::regex_search(out, std::regex("^sent 30, ok 30, "))) << out;

    worker.signal(SIGTERM);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
}

// Replies the broker cannot deliver, because the client reads none of them,
// stay queued on the broker's socket; SIGTERM still ends the broker at once
// rather than waiting for them to go out.
TEST_P(examples_test, sigterm_ends_the_broker_while_a_client_leaves_replies_unread)
{
    QV_NEED_EXAMPLES();
    const auto &f = GetParam();
    process_t broker(BROKER, {"--socket", f.broker_socket, "tcp://127.0.0.1:*"});
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());

    zmq::context_t ctx;
    peer_t worker(ctx, f.family, endpoint);
    worker.send({MDPW, READY, "echo"});
    // The broker handles one peer's messages in order, so an answered ping means that READY was
    // processed and "echo" is registered before the first request goes out.
    worker.ping();
    // Small buffers and a receive high-water mark of one message: the client
    // holds almost nothing, so most of the replies' 32 MiB wait at the broker.
    auto client = make_socket(ctx, f.family == family_t::server_client ? ZMQ_CLIENT
                                                                       : ZMQ_DEALER);
    // Both options have to be set before connect, as ZeroMQ applies them to connections made
    // afterwards.
    client.set(zmq::sockopt::rcvhwm, 1);
    client.set(zmq::sockopt::rcvbuf, 64 * 1024);
    client.connect(endpoint);
    const std::string body(1 << 20, 'r');
    const int replies = 32;
    // Each round waits for the request to reach the worker and answers it before the next is sent.
    // So no more than one request is open at a time, and what piles up is replies.
    for (int i = 0; i < replies; ++i) {
        zmq::multipart_t request = to_multipart({MDPC, "echo", body});
        quorvex::send_clientish(client, request);
        auto work = worker.recv_work();
        // The presence check comes first because nothing may have arrived, and the size check
        // guards the index on the next line. Frame 2 is sent back unchanged as the reply's
        // address, which is how the broker finds the client again.
        ASSERT_TRUE(work && work->size() == 5) << "request " << i << " never came";
        worker.send({MDPW, REPLY, (*work)[2], "", body});
    }
    // The broker handles one peer's messages in order: once it answers this
    // ping, it has passed every reply on to the client's queue.
    worker.ping();

    // The client socket is still open and unread at this point. Closing it earlier would take away
    // the peer the replies are queued for, and with it the condition under test.
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// The endpoint line is what scripts and service managers wait for: from then
// on SIGTERM and SIGINT end the broker with status 0, even one sent at once,
// while the broker still starts its metrics and summary threads.
TEST(examples_broker_process_test, a_signal_as_soon_as_it_listens_ends_it_with_0)
{
    QV_NEED_EXAMPLES();
    for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        process_t broker(BROKER, {"--metrics", "127.0.0.1:0", "--stats-interval",
                                  "1", "tcp://127.0.0.1:*"});
        ASSERT_FALSE(start_broker(broker).empty());
        broker.signal(sig);
        EXPECT_EQ(broker.wait_exit(), 0) << broker.out() << broker.err();
    }
}

// A log line to a closed pipe fails instead of killing the broker with
// SIGPIPE; and a broker started with a low soft open-file limit raises it to
// the hard limit.
// --stats-interval puts a summary of the broker's figures in its log.
TEST(examples_broker_process_test, stats_interval_logs_a_summary_line)
{
    QV_NEED_EXAMPLES();
    process_t broker(BROKER, {"--stats-interval", "1", "tcp://127.0.0.1:*"});
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());
    zmq::context_t ctx;
    peer_t client(ctx, family_t::router_dealer, endpoint);
    // The broker answers this one itself, with 404 because no worker is registered. That is why
    // the summary below counts one request, one reply and one mmi, but nothing dispatched.
    client.send({MDPC, "mmi.service", "echo"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "mmi.service", "404"}));
    // The figures are published at least once per heartbeat round.
    std::smatch m;
    // A summary logged before the request was counted does not match, so the wait simply goes on
    // to a later one. This is why the limit spans several intervals.
    EXPECT_TRUE(broker.wait_for_output(
        std::regex(
            R"(\d\d:\d\d:\d\d I: quorvex_broker: stats: requests 1, replies 1, )"
            R"(dispatched 0, mmi 1, invalid 0, dropped 0, services \d+, )"
            R"(workers 0 \(busy 0, unregistered 0\), queued 0 \(0 bytes\), )"
            R"(workers expired 0, disconnected 0, unreachable 0\n)"),
        m, 4 * WAIT))
        << broker.out();
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// The broker carries request tags unless told not to, and then answers the
// query as a broker without them.
TEST(examples_broker_process_test, no_request_tags_answers_the_tag_query_501)
{
    QV_NEED_EXAMPLES();
    const std::pair<const char *, const char *> cases[] = {
        {"--request-tags", "200"}, {"--no-request-tags", "501"}};
    for (const auto &c : cases) {
        process_t broker(BROKER, {c.first, "tcp://127.0.0.1:*"});
        const std::string endpoint = start_broker(broker);
        ASSERT_FALSE(endpoint.empty());
        zmq::context_t ctx;
        peer_t client(ctx, family_t::router_dealer, endpoint);
        client.send({MDPC, "mmi.tag"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "mmi.tag", c.second})) << c.first;
        broker.signal(SIGTERM);
        EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
    }
}

// Without --debug the broker logs each worker's arrival and departure, why,
// and the peer's address, as text or as one JSON object per line; the echo
// worker logs its connect.
TEST(examples_broker_process_test, worker_events_are_logged_as_text_or_json)
{
    QV_NEED_EXAMPLES();
    const std::string time_text = R"re(\d\d-\d\d-\d\d \d\d:\d\d:\d\d I: )re";
    const std::string time_json =
        R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"info",)re";
    const std::string address = R"re(127\.0\.0\.1)re";
    const struct {
        const char *format;
        std::string listening, registered, disconnected, connecting;
    } cases[] = {
        {"text", "listening on (tcp://[0-9.:]+)\n",
         time_text + "quorvex_broker: worker registered: service raw, address " +
             address + "\n",
         time_text +
             R"re(quorvex_broker: worker disconnected \(it sent DISCONNECT\): )re"
             "service raw, address " +
             address + "\n",
         time_text + "quorvex_echo_worker: connecting to tcp://[0-9.:]+\n"},
        {"json", R"re("endpoint":"(tcp://[0-9.:]+)"\}\n)re",
         time_json +
             R"re("message":"quorvex_broker: worker registered","event":)re"
             R"re("worker_registered","service":"raw","address":")re" +
             address +
             R"re(","identity":"","reason":"its READY was accepted"\}\n)re",
         time_json +
             R"re("message":"quorvex_broker: worker disconnected \(it sent )re"
             R"re(DISCONNECT\)","event":"worker_disconnected","service":"raw",)re"
             R"re("address":")re" +
             address + R"re(","identity":"","reason":"it sent DISCONNECT"\}\n)re",
         time_json + R"re("message":"quorvex_echo_worker: connecting to )re"
                     R"re(tcp://[0-9.:]+","event":"connect","endpoint":)re"
                     R"re("tcp://[0-9.:]+"\}\n)re"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        process_t broker(BROKER, {"--log-format", c.format, "tcp://127.0.0.1:*"});
        std::smatch m;
        ASSERT_TRUE(broker.wait_for_output(std::regex(c.listening), m))
            << broker.out();
        const std::string endpoint = m[1];
        zmq::context_t ctx;
        peer_t raw(ctx, family_t::router_dealer, endpoint);
        raw.send({MDPW, READY, "raw"});
        EXPECT_TRUE(broker.wait_for_output(std::regex(c.registered), m))
            << broker.out();
        raw.send({MDPW, DISCONNECT});
        EXPECT_TRUE(broker.wait_for_output(std::regex(c.disconnected), m))
            << broker.out();
        process_t worker(WORKER, {"--log-format", c.format, endpoint});
        EXPECT_TRUE(worker.wait_for_output(std::regex(c.connecting), m))
            << worker.out();
        broker.signal(SIGTERM);
        EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
    }
}

// The echo worker says so when no broker answers it (a socket bound that
// never speaks): once its heartbeat liveness, 3 x 2500 ms, has run out, it
// waits 2500 ms more, connects again and logs both.
TEST(examples_worker_process_test, logs_when_no_broker_answers_and_it_connects_again)
{
    QV_NEED_EXAMPLES();
    zmq::context_t ctx;
    auto silent = make_socket(ctx, ZMQ_ROUTER);
    const std::string endpoint = bind_loopback(silent);
    const std::string at = std::regex_replace(endpoint, std::regex("\\."), "\\.");
    const std::string time = R"re(\d\d-\d\d-\d\d \d\d:\d\d:\d\d I: )re";
    process_t worker(WORKER, {endpoint});
    std::smatch m;
    EXPECT_TRUE(worker.wait_for_output(
        std::regex(time + "quorvex_echo_worker: connecting to " + at + "\n" + time +
                   "quorvex_echo_worker: no broker answers at " + at +
                   "; connecting again\n" + time +
                   "quorvex_echo_worker: connecting again to " + at + "\n"),
        m, (quorvex::HEARTBEAT_LIVENESS + 1) * quorvex::HEARTBEAT_INTERVAL + WAIT))
        << worker.out();
    worker.signal(SIGTERM);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
}

// A broker that refuses the worker's READY (here its service name is past
// --max-service-name) is asked again after 2.5 s, not at once, and the
// worker says so; its broker counts one READY in that time.
TEST(examples_worker_process_test, a_refused_worker_waits_before_it_connects_again)
{
    QV_NEED_EXAMPLES();
    process_t broker(BROKER, {"--max-service-name", "4", "tcp://127.0.0.1:*"});
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());
    const std::string at = std::regex_replace(endpoint, std::regex("\\."), "\\.");
    const std::string time = R"re(\d\d-\d\d-\d\d \d\d:\d\d:\d\d I: )re";
    process_t worker(WORKER, {"--service", "too-long", endpoint});
    std::smatch m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker.wait_for_output(
        std::regex(time + "worker disconnected by the broker at " + at +
                   ", connecting again in 2500 ms \\(1 since the last line\\)\n" +
                   time + "quorvex_echo_worker: connecting again to " + at + "\n"),
        m, 2 * WAIT))
        << worker.out();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
    worker.signal(SIGTERM);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// A flood of workers costs the log a bounded number of lines: the events
// past them are counted, and every one is either logged or counted.
TEST(examples_broker_process_test, a_flood_of_workers_is_logged_in_bounded_lines)
{
    QV_NEED_EXAMPLES();
    process_t broker(BROKER, {"tcp://127.0.0.1:*"});
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());
    constexpr int FLOOD = 200;
    zmq::context_t ctx;
    std::vector<std::unique_ptr<peer_t>> flood;
    for (int i = 0; i < FLOOD; ++i) {
        flood.push_back(
            std::make_unique<peer_t>(ctx, family_t::router_dealer, endpoint));
        flood.back()->send({MDPW, READY, "flood"});
    }
    const std::regex line(R"(I: quorvex_broker: worker registered: service flood)");
    const std::regex held(R"re(I: quorvex_broker: (\d+) worker events not logged )re"
                          R"re(\((\d+) registered\)\n)re");
    // Every event is accounted for within a few flushes (one a second).
    int logged = 0, counted = 0;
    const auto deadline = std::chrono::steady_clock::now() + 4 * WAIT;
    std::smatch m;
    const std::regex nothing("(?!)"); // reads what comes for a while
    while (logged + counted < FLOOD && std::chrono::steady_clock::now() < deadline) {
        broker.wait_for_output(nothing, m, 200ms);
        const std::string out = broker.out();
        logged = static_cast<int>(
            std::distance(std::sregex_iterator(out.begin(), out.end(), line),
                          std::sregex_iterator()));
        counted = 0;
        for (std::sregex_iterator it(out.begin(), out.end(), held), end; it != end;
             ++it)
            counted += std::stoi((*it)[2]);
    }
    EXPECT_EQ(logged + counted, FLOOD) << broker.out();
    EXPECT_GT(counted, 0);
    EXPECT_LT(logged, FLOOD / 2);
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// SIGHUPs in a flood are answered together, a line (and a re-read) a second.
TEST(examples_broker_process_test, a_flood_of_sighups_is_answered_in_bounded_lines)
{
    QV_NEED_EXAMPLES();
    process_t broker(BROKER, {"tcp://127.0.0.1:*"});
    ASSERT_FALSE(start_broker(broker).empty());
    // The first is answered at once; those that follow within the second
    // (the kernel merges those it has not handed over yet) together after.
    broker.signal(SIGHUP);
    std::smatch m;
    ASSERT_TRUE(broker.wait_for_output(std::regex("SIGHUP: nothing to re-read"), m));
    for (int i = 0; i < 200; ++i)
        broker.signal(SIGHUP);
    EXPECT_TRUE(broker.wait_for_output(
        std::regex(
            R"(SIGHUP: nothing to re-read.*still running \(\d+ SIGHUPs since )"
            R"(the last line\)\n)"),
        m, WAIT))
        << broker.out();
    const std::string out = broker.out();
    const std::regex line("SIGHUP: nothing to re-read");
    const auto lines = std::distance(
        std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    EXPECT_LE(lines, 3) << out;
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

TEST(examples_broker_process_test,
     survives_a_closed_stdout_and_raises_its_file_limit)
{
    QV_NEED_EXAMPLES();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit of 256 or less, a soft limit of 256 would leave the broker nothing to
    // raise.
    if (saved.rlim_max <= 256)
        GTEST_SKIP() << "the hard open-file limit is too low to lower the soft one";
    rlimit low = saved;
    low.rlim_cur = 256;
    // A child process inherits its parent's limits, so the test lowers its own just around the
    // broker's start and restores them right after. The hard limit is left alone: an unprivileged
    // process can raise its soft limit back up to it, but cannot raise a lowered hard limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    process_t broker(BROKER, {"--debug", "tcp://127.0.0.1:*"});
    setrlimit(RLIMIT_NOFILE, &saved);
    const std::string endpoint = start_broker(broker);
    ASSERT_FALSE(endpoint.empty());

    // The log is searched without waiting, so the broker has to write this line before the
    // "listening on" line that start_broker waited for.
    EXPECT_NE(
        broker.out().find("D: quorvex_broker: open-file limit raised from 256 to " +
                          std::to_string(saved.rlim_max) + "\n"),
        std::string::npos)
        << broker.out();
    // Asks the kernel for the limits in force instead of relying on the broker's log. The 14 is
    // the length of "Max open files". If no line matches, the last failed getline leaves the
    // string empty and the check below fails. The two numbers on the line are the soft and the
    // hard limit, which must now be equal.
    std::ifstream limits("/proc/" + std::to_string(broker.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) &&
           line.compare(0, 14, "Max open files") != 0) {
    }
    EXPECT_TRUE(std::regex_search(
        line, std::regex("^Max open files +" + std::to_string(saved.rlim_max) +
                         " +" + std::to_string(saved.rlim_max) + " ")))
        << line;

    // This has to come after the endpoint and the log line were read, since both arrive through
    // this pipe.
    broker.close_stdout();
    zmq::context_t ctx;
    peer_t client(ctx, family_t::router_dealer, endpoint);
    for (int i = 0; i < 3; ++i) {
        // Every message the broker handles writes debug lines to the pipe.
        client.send({MDPC, "mmi.service", "echo"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "mmi.service", "404"}))
            << "round " << i;
    }
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// A scripted broker. Request 1: the first attempt is left unanswered, the
// retry answered, after a late reply to the first attempt's routing id.
// Request 2: both attempts are left unanswered. Request 3: answered with the
// wrong body, after late replies to request 2's routing ids.
TEST(examples_client_test, retries_and_counts_timeouts_and_wrong_replies)
{
    QV_NEED_EXAMPLES();
    zmq::context_t ctx;
    auto router = make_socket(ctx, ZMQ_ROUTER);
    const std::string endpoint = bind_loopback(router);
    // One retry allows two attempts per request, each with its own 1000 ms timeout. The script
    // below therefore sees 2 + 2 + 1 = 5 attempts, the third request being answered on its first.
    process_t client(CLIENT, {"--count", "3", "--body", "b", "--retries", "1",
                              "--timeout", "1000", endpoint});

    std::vector<frames_t> attempts;
    while (attempts.size() < 5) {
        auto msg = recv_within(router, 4 * WAIT);
        ASSERT_TRUE(msg) << "attempt " << attempts.size() + 1 << " never came";
        auto frames = to_frames(*msg); // identity, "", "MDPC01", "echo", body
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_EQ(frames[2], "MDPC01");
        EXPECT_EQ(frames[3], "echo");
        attempts.push_back(frames);
        // Addresses a reply to the identity recorded for any earlier attempt, so the script can
        // answer one that the client has already given up.
        const auto reply = [&](size_t attempt, const std::string &body) {
            send_raw(router, {attempts[attempt][0], "", "MDPC01", "echo", body});
        };
        // Indexes count from 0 over all attempts: 0 and 1 belong to request 1, 2 and 3 to request
        // 2, and 4 to request 3. The late replies go out before the one that counts, so a client
        // that took a stale reply would show it in its output.
        if (attempts.size() == 2) {
            reply(0, "b#1.1");
            reply(1, "b#1.1");
        } else if (attempts.size() == 5) {
            reply(2, "b#2.1");
            reply(3, "b#2.1");
            reply(4, "bogus");
        }
    }
    // A retry repeats the body of the attempt before it: the number after the # follows the
    // request, giving 1, 1, 2, 2, 3 over the five attempts.
    const frames_t bodies{"b#1.1", "b#1.1", "b#2.1", "b#2.1", "b#3.1"};
    for (size_t i = 0; i < attempts.size(); ++i)
        EXPECT_EQ(attempts[i][4], bodies[i]) << "attempt " << i + 1;
    // A new routing id after every timeout, the same one after an answer.
    EXPECT_NE(attempts[1][0], attempts[0][0]);
    EXPECT_EQ(attempts[2][0], attempts[1][0]);
    EXPECT_NE(attempts[3][0], attempts[2][0]);
    EXPECT_NE(attempts[4][0], attempts[3][0]);
    // The status is 4 for this mix of one timeout and one wrong reply; the next test gets 1 when
    // there is a timeout alone.
    EXPECT_EQ(client.wait_exit(4 * WAIT), 4) << client.err();
    // Each timed-out attempt logs a line ahead of its request's result: one before reply 1, which
    // the retry rescued, and two before reply 2, where both attempts failed.
    EXPECT_TRUE(std::regex_search(
        client.out(),
        std::regex("^" + LOGGED_TIMEOUT + "reply 1: ok \\([0-9.]+ ms\\)\n" +
                   LOGGED_TIMEOUT + LOGGED_TIMEOUT +
                   "reply 2: timeout\nreply 3: WRONG \"bogus\"\n")))
        << client.out();
    std::smatch m;
    // The match keeps iterators into the searched string, so out() must return a string that lives
    // on and stays unchanged until m has been read. The standard library deletes this overload for
    // temporaries.
    ASSERT_TRUE(std::regex_search(client.out(), m, SUMMARY)) << client.out();
    EXPECT_EQ((frames_t{m[1], m[2], m[3], m[4]}), (frames_t{"3", "1", "1", "1"}))
        << "sent, ok, timeout, wrong in " << m[0];
}

TEST(examples_client_test, says_so_when_no_reply_comes_and_exits_1)
{
    QV_NEED_EXAMPLES();
    zmq::context_t ctx;
    auto silent = make_socket(ctx, ZMQ_ROUTER);
    const std::string endpoint = bind_loopback(silent);
    std::string out, err;
    // The client waits out its 2500 ms reply timeout first.
    EXPECT_EQ(run(CLIENT, {endpoint}, out, err, quorvex::HEARTBEAT_INTERVAL + WAIT),
              1);
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex(
            LOGGED_TIMEOUT +
            "reply 1: timeout\n"
            "sent 1, ok 0, timeout 1, wrong 0, no latency \\(no reply ok\\)\n")))
        << out;
    EXPECT_EQ(err, "quorvex_client: no reply from " + endpoint + "\n");

    // The same through the asynchronous client.
    EXPECT_EQ(
        run(CLIENT,
            {"--concurrency", "2", "--count", "2", "--timeout", "300", endpoint},
            out, err),
        1);
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex(
            LOGGED_TIMEOUT + LOGGED_TIMEOUT +
            "reply 1: timeout\nreply 2: timeout\n"
            "sent 2, ok 0, timeout 2, wrong 0, no latency \\(no reply ok\\)\n")))
        << out;
    EXPECT_EQ(err, "quorvex_client: no reply from " + endpoint + "\n");
}

// Every program says its name and the library's version, and exits 0.
TEST(examples_cli_test, version_prints_the_program_and_the_library_version)
{
    QV_NEED_EXAMPLES();
    for (const std::string &program : {BROKER, WORKER, CLIENT, DEMO, SECURE}) {
        SCOPED_TRACE(program);
        std::string out, err;
        EXPECT_EQ(run(program, {"--version"}, out, err), 0) << err;
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(out, name + " " + quorvex::version() + "\n");
    }
}

TEST(examples_cli_test, bad_arguments_exit_2_with_a_message)
{
    QV_NEED_EXAMPLES();
    const struct {
        const std::string &program;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {BROKER, {}, "quorvex_broker: ENDPOINT is required\n"},
        {BROKER,
         {"--socket", "dealer", "tcp://127.0.0.1:*"},
         "quorvex_broker: --socket: must be router or server, not 'dealer'\n"},
        {WORKER,
         {"--bogus", "tcp://127.0.0.1:5555"},
         "quorvex_echo_worker: The following argument was not expected: --bogus\n"},
        {WORKER,
         {"--service"},
         "quorvex_echo_worker: --service: 1 required NAME missing\n"},
        {CLIENT,
         {"--count", "0", "tcp://127.0.0.1:5555"},
         "quorvex_client: --count: must be a whole number from 1 to 1000000000, not "
         "'0'\n"},
        {CLIENT,
         {"--frames", "x", "tcp://127.0.0.1:5555"},
         "quorvex_client: --frames: must be a whole number from 1 to 1000, not "
         "'x'\n"},
        {CLIENT,
         {"--retries", "-1", "tcp://127.0.0.1:5555"},
         "quorvex_client: --retries: must be a whole number from 0 to 1000, not "
         "'-1'\n"},
        {CLIENT,
         {"--timeout", "0", "tcp://127.0.0.1:5555"},
         "quorvex_client: --timeout: must be a whole number from 1 to 3600000, not "
         "'0'\n"},
        {CLIENT,
         {"localhost:5555"},
         "quorvex_client: ENDPOINT: must look like tcp://HOST:PORT or ipc://PATH, "
         "not 'localhost:5555'\n"},
        // libzmq would bind port 99999 modulo 65536, and say "No such
        // device" for a host it cannot resolve.
        {BROKER,
         {"tcp://127.0.0.1:99999"},
         "quorvex_broker: ENDPOINT: 'tcp://127.0.0.1:99999': port must be 1 to "
         "65535 (0 or * for any), not '99999'\n"},
        {BROKER,
         {"tcp://127.0.0.1:-1"},
         "quorvex_broker: ENDPOINT: 'tcp://127.0.0.1:-1': port must be 1 to 65535 "
         "(0 or * for any), not '-1'\n"},
        {BROKER,
         {"tcp://no-such-host.invalid:*"},
         "quorvex_broker: ENDPOINT: 'tcp://no-such-host.invalid:*': cannot resolve "
         "host 'no-such-host.invalid': a bound endpoint takes *, an IP address or "
         "a network interface name\n"},
        // Endpoints libzmq refuses, with one request at a time or several.
        {CLIENT,
         {"bogus://x"},
         "quorvex_client: ENDPOINT: 'bogus://x': transport 'bogus' is not one this "
         "program takes: use tcp://HOST:PORT or ipc://PATH\n"},
        {CLIENT,
         {"--concurrency", "4", "bogus://x"},
         "quorvex_client: ENDPOINT: 'bogus://x': transport 'bogus' is not one this "
         "program takes: use tcp://HOST:PORT or ipc://PATH\n"},
        {CLIENT,
         {"--concurrency", "4", "ipc:///tmp/" + std::string(120, 'a')},
         "quorvex_client: ENDPOINT: 'ipc:///tmp/" + std::string(120, 'a') +
             "': the ipc path is 125 bytes, longer than the 107 a socket path may "
             "have"},
        {CLIENT,
         {"tcp://127.0.0.1:*"},
         "quorvex_client: ENDPOINT: 'tcp://127.0.0.1:*': port must be 1 to 65535, "
         "not '*'\n"},
        {WORKER,
         {"tcp://127.0.0.1:5555", "tcp://*:5555"},
         "quorvex_echo_worker: ENDPOINT: 'tcp://*:5555': a connect needs a host, "
         "not *\n"},
        // A name with an empty label: the resolver refuses it at once,
        // without asking a name server (which may not answer in time, and
        // is not on this machine).
        {WORKER,
         {"tcp://no-such-host..invalid:5555"},
         "quorvex_echo_worker: ENDPOINT: 'tcp://no-such-host..invalid:5555': cannot "
         "resolve host 'no-such-host..invalid': "},
        {BROKER,
         {"--metrics", "9100", "tcp://127.0.0.1:*"},
         "quorvex_broker: --metrics: must be HOST:PORT (PORT 0-65535), not "
         "'9100'\n"},
        {BROKER,
         {"--metrics", "[::1:9100", "tcp://127.0.0.1:*"},
         "quorvex_broker: --metrics: must be HOST:PORT (PORT 0-65535), not "
         "'[::1:9100'\n"},
        {BROKER,
         {"--metrics", "localhost:65536", "tcp://127.0.0.1:*"},
         "quorvex_broker: --metrics: must be HOST:PORT (PORT 0-65535), not "
         "'localhost:65536'\n"},
        {BROKER,
         {"--metrics", "no-such-host..invalid:9100", "tcp://127.0.0.1:*"},
         "quorvex_broker: --metrics: cannot resolve host 'no-such-host..invalid': "},
        {BROKER,
         {"--stats-interval", "-1", "tcp://127.0.0.1:*"},
         "quorvex_broker: --stats-interval: must be a whole number from 0 to 86400, "
         "not '-1'\n"},
        {DEMO,
         {"extra"},
         "quorvex_demo: The following argument was not expected: extra\n"},
        {SECURE,
         {"frob"},
         "quorvex_secure: unknown mode 'frob': keygen, broker, worker or client\n"},
        {SECURE, {}, "quorvex_secure: a mode is required: keygen, broker, worker or client\n"},
        // Endpoints that libzmq refuses only at bind or connect, or takes
        // and never reaches a peer with.
        {BROKER,
         {"bogus://x"},
         "quorvex_broker: ENDPOINT: 'bogus://x': transport 'bogus' is not one this "
         "program takes: use tcp://HOST:PORT or ipc://PATH\n"},
        {SECURE,
         {"worker", "--key", "w.key", "--server-key", "b.pub", "bogus://x"},
         "quorvex_secure: ENDPOINT: 'bogus://x': transport 'bogus' is not one this "
         "program takes: use tcp://HOST:PORT or ipc://PATH\n"},
        {CLIENT,
         {"udp://127.0.0.1:5555"},
         "quorvex_client: ENDPOINT: 'udp://127.0.0.1:5555': transport 'udp' is not "
         "one this program takes: use tcp://HOST:PORT or ipc://PATH\n"},
        {WORKER,
         {"inproc://echo"},
         "quorvex_echo_worker: ENDPOINT: 'inproc://echo': inproc reaches only "
         "sockets within one process: use tcp or ipc\n"},
        {CLIENT,
         {"ipc:///tmp/" + std::string(150, 'a')},
         "quorvex_client: ENDPOINT: 'ipc:///tmp/" + std::string(150, 'a') +
             "': the ipc path is 155 bytes, longer than the 107 a socket path may "
             "have\n"},
        {BROKER, {"ipc://"}, "quorvex_broker: ENDPOINT: 'ipc://': the ipc path is empty\n"},
        {WORKER,
         {"ipc://*"},
         "quorvex_echo_worker: ENDPOINT: 'ipc://*': * names no path to connect to (a "
         "bind takes it for a new one)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string out, err;
        EXPECT_EQ(run(c.program, c.args, out, err), 2);
        // A message that ends without a newline is the start of the line
        // (the resolver's words vary).
        const std::string message = c.message;
        const std::string line = err.substr(0, err.find('\n') + 1);
        if (message.back() == '\n')
            EXPECT_EQ(line, message);
        else
            EXPECT_EQ(line.compare(0, message.size(), message), 0) << line;
        EXPECT_NE(err.find("--help"), std::string::npos) << "no usage hint";
        EXPECT_EQ(out, "");
    }
    for (const auto *program : {&BROKER, &WORKER, &CLIENT, &DEMO, &SECURE}) {
        std::string out, err;
        EXPECT_EQ(run(*program, {"--help"}, out, err), 0);
        EXPECT_EQ(out.compare(0, 7, "usage: "), 0) << out;
    }
}

// A config file is read whole and strictly: a typo, a line of another form
// or a value the flag refuses stops the start with the file and line, where
// CLI11's own reader would skip it and run on the defaults.
TEST(examples_cli_test, a_config_file_with_a_mistake_exits_2_naming_the_line)
{
    QV_NEED_EXAMPLES();
    scratch_dir dir("quorvex-config");
    const std::string path = dir / "broker.conf";
    std::string junk(3000, '\0');
    std::mt19937 random(38);
    for (char &c : junk)
        c = static_cast<char>(random());
    junk[0] = '\x93';
    const struct {
        std::string text;
        std::string error; // after "quorvex_broker: FILE"
    } cases[] = {
        {"metrics = \"127.0.0.1:0\"\nmetric = \"127.0.0.1:0\"\n",
         ":2: unknown setting 'metric' (did you mean 'metrics'?)"},
        {"# limits\n\n  max-queud = 5\n",
         ":3: unknown setting 'max-queud' (did you mean 'max-queued'?)"},
        {junk, ":1: not a NAME = VALUE line"},
        {"[broker]\nENDPOINT = \"tcp://127.0.0.1:*\"\n", ":1: not a NAME = VALUE line"},
        {"debug\n", ":1: not a NAME = VALUE line"},
        {"config = other.conf\n", ":1: unknown setting 'config'"},
        {"max-queued = abc\n",
         ":1: max-queued: must be a whole number from 0 to 1073741824, not 'abc'"},
        {"debug = maybe\n", ":1: debug: must be true or false, not 'maybe'"},
        {"socket = dealer\n", ":1: socket: must be router or server, not 'dealer'"},
        {"socket = router\n# again\nsocket = server\n",
         ":3: socket is set twice (first on line 1)"},
        {"ENDPOINT = \"tcp://127.0.0.1:*\n", ":1: ENDPOINT: the quote is not closed"},
        {"ENDPOINT = 'tcp://127.0.0.1:*' tcp://127.0.0.1:5555\n",
         ":1: ENDPOINT: text after the closing quote"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::ofstream(path, std::ios::binary) << c.text;
        std::string out, err;
        EXPECT_EQ(run(BROKER, {"--config", path, "tcp://127.0.0.1:*"}, out, err), 2)
            << out;
        EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                  "quorvex_broker: " + path + c.error + "\n");
        EXPECT_EQ(out, "");
    }
    std::string out, err;
    EXPECT_EQ(run(BROKER, {"--config", path + ".missing"}, out, err), 2);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "quorvex_broker: --config: cannot read " + path +
                  ".missing: No such file or directory\n");

    // What it reads: comments, blank lines, quoted and bare values.
    std::ofstream(path) << "; the broker\n# of this test\n\n"
                           "ENDPOINT = 'tcp://127.0.0.1:*'  # any port\n"
                           "  stats-interval=1\nlog-format = json\n";
    process_t broker(BROKER, {"--config", path});
    std::smatch m;
    EXPECT_TRUE(broker.wait_for_output(
        std::regex(R"re("message":"quorvex_broker: listening on tcp://127)re"), m))
        << broker.out() << broker.err();
    EXPECT_TRUE(broker.wait_for_output(std::regex("quorvex_broker: stats: "), m,
                                       4 * WAIT))
        << broker.out();
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

// Key files as keygen writes them say what they hold: one of the wrong kind
// is refused, where the secret key of a public key file would fail every
// handshake without a word, and a worker given the broker's secret key as its
// public one would try for ever.
TEST(examples_cli_test, a_key_file_of_the_wrong_kind_exits_2_saying_so)
{
    QV_NEED_EXAMPLES();
    scratch_dir scratch("quorvex-keys");
    const std::string dir = scratch.path();
    std::string out, err;
    for (const char *name : {"broker", "worker"})
        ASSERT_EQ(run(SECURE, {"keygen", dir + "/" + name}, out, err), 0) << err;
    // The mode that a secret key needs does not make it one.
    chmod((dir + "/broker.pub").c_str(), 0600);
    std::ofstream(dir + "/pasted.keys")
        << std::ifstream(dir + "/worker.pub").rdbuf()
        << std::ifstream(dir + "/broker.key").rdbuf();
    const struct {
        const std::string &program;
        std::vector<std::string> args;
        std::string file;   // the one of the wrong kind
        const char *needed; // the kind it should be
    } cases[] = {
        {BROKER,
         {"--curve-key", dir + "/broker.pub", "--allow", dir + "/worker.pub"},
         "broker.pub",
         "secret"},
        {BROKER,
         {"--curve-key", dir + "/broker.key", "--allow", dir + "/worker.key"},
         "worker.key",
         "public"},
        {BROKER,
         {"--curve-key", dir + "/broker.key", "--allow", dir + "/pasted.keys"},
         "pasted.keys",
         "public"},
        {SECURE,
         {"worker", "--key", dir + "/worker.key", "--server-key",
          dir + "/broker.key"},
         "broker.key",
         "public"},
        {SECURE,
         {"client", "--key", dir + "/worker.pub", "--server-key",
          dir + "/broker.pub"},
         "worker.pub",
         "secret"},
    };
    // Its own public key for the broker's.
    EXPECT_EQ(run(SECURE,
                  {"client", "--key", dir + "/worker.key", "--server-key",
                   dir + "/worker.pub", "tcp://127.0.0.1:5555"},
                  out, err),
              2);
    EXPECT_EQ(err, "quorvex_secure: " + dir + "/worker.pub holds the public key of " +
                       dir + "/worker.key, not the broker's\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = c.args;
        args.push_back(c.program == BROKER ? "tcp://127.0.0.1:*"
                                           : "tcp://127.0.0.1:5555");
        EXPECT_EQ(run(c.program, args, out, err), 2) << out;
        const std::string name = c.program.substr(c.program.rfind('/') + 1);
        const std::string held =
            std::string(c.needed) == "secret" ? "public" : "secret";
        EXPECT_EQ(err, name + ": " + dir + "/" + c.file + " holds a CURVE " + held +
                           " key, where a " + c.needed +
                           " key is needed (keygen writes the secret key to NAME.key, the "
                           "public key to NAME.pub)\n");
    }
}

TEST(examples_cli_test, broker_that_cannot_bind_says_why_and_exits_1)
{
    QV_NEED_EXAMPLES();
    zmq::context_t ctx;
    auto taken = make_socket(ctx, ZMQ_ROUTER);
    const std::string endpoint = bind_loopback(taken);
    std::string out, err;
    EXPECT_EQ(run(BROKER, {endpoint}, out, err), 1);
    EXPECT_EQ(err, "quorvex_broker: cannot bind " + endpoint +
                       ": Address already in use\n");

    // The metrics port is taken by the ZeroMQ socket above; 192.0.2.1 is a
    // documentation address, on no interface of this host.
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const struct {
        std::string where, reason;
    } metrics_cases[] = {
        {"127.0.0.1:" + port, "Address already in use"},
        {"192.0.2.1:0", "Cannot assign requested address"},
    };
    for (const auto &c : metrics_cases) {
        // The broker's own endpoint has a wildcard port here, so the fixed address in --metrics is
        // what fails to bind. The exact comparison of err relies on run replacing its contents on
        // each call.
        EXPECT_EQ(run(BROKER, {"--metrics", c.where, "tcp://127.0.0.1:*"}, out, err),
                  1);
        EXPECT_EQ(err, "quorvex_broker: cannot serve metrics on " + c.where + ": " +
                           c.reason + "\n");
    }
}

TEST(examples_demo_test, demo_runs_on_both_families_and_exits_0)
{
    QV_NEED_EXAMPLES();
    std::string out, err;
    // The demo goes through both socket families in one process, hence the longer limit.
    EXPECT_EQ(run(DEMO, {}, out, err, 6 * WAIT), 0) << out << err;
    EXPECT_NE(out.find("demo finished: everything came back as expected"),
              std::string::npos)
        << out;
}

} // namespace
