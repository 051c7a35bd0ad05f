// SPDX-License-Identifier: MIT
// async_client_t against real Brokers, on both socket families, with
// request tags (one connection) and without (a lane per request, as the
// broker has them switched off): replies matched to their own requests
// whatever their order, late replies never taken, timeouts and retries per
// request, a broker that dies, the window, stop, driven mode; and
// Client::call's status.
#include "broker_thread.hpp"
#include "scripted_broker.hpp" // FAMILIES

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <quorvex/async_client.hpp>
#include <quorvex/client.hpp>
#include <quorvex/worker_group.hpp>

using namespace qvtest;
using quorvex::async_client_t;
using quorvex::async_options_t;
using quorvex::call_options_t;
using quorvex::call_result_t;
using quorvex::call_status_t;
using quorvex::worker_group_t;

namespace {

const auto BOUND = std::chrono::seconds(10); // far beyond any expected wait

// Requests held by the handler until the test releases them by body.
class gate_t {
  public:
    // The handler: counts the request in, waits until its body is released
    // (or the bound), echoes it.
    worker_group_t::handler_t handler()
    {
        return [this](zmq::multipart_t &request) {
            const std::string body = request.empty() ? "" : request[0].to_string();
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait_for(lock, BOUND,
                               [&] { return m_all || m_released.count(body) > 0; });
            return std::move(request);
        };
    }
    void release(const std::string &body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released.insert(body);
        m_changed.notify_all();
    }
    void release_all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_all = true;
        m_changed.notify_all();
    }
    bool entered(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, BOUND, [&] { return m_entered >= n; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_released;
    bool m_all = false;
    int m_entered = 0;
};

std::string body_of(const call_result_t &r)
{
    return r.reply.size() == 1 ? r.reply[0].to_string()
                               : "(" + std::to_string(r.reply.size()) + " frames)";
}

bool ready(std::future<call_result_t> &f)
{
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A socket family, and whether the brokers carry request tags.
struct setting_t {
    const char *name;
    int broker_type;
    int peer_type;
    bool tags;
};

const setting_t SETTINGS[] = {
    {"router_dealer_tags", ZMQ_ROUTER, ZMQ_DEALER, true},
    {"router_dealer_lanes", ZMQ_ROUTER, ZMQ_DEALER, false},
    {"server_client_tags", ZMQ_SERVER, ZMQ_CLIENT, true},
    {"server_client_lanes", ZMQ_SERVER, ZMQ_CLIENT, false},
};

std::string setting_name(const ::testing::TestParamInfo<setting_t> &info)
{
    return info.param.name;
}

class async_client_test : public ::testing::TestWithParam<setting_t> {
  protected:
    void SetUp() override
    {
        m_log.want_debug(false);
        m_broker = broker();
    }

    std::unique_ptr<broker_thread> broker()
    {
        quorvex::broker_limits_t limits;
        limits.request_tags = GetParam().tags;
        return std::make_unique<broker_thread>(GetParam().broker_type,
                                               "tcp://127.0.0.1:*", m_log, limits);
    }

    std::unique_ptr<worker_group_t> workers(worker_group_t::handler_t handler,
                                            int concurrency,
                                            const std::string &service = "echo")
    {
        return std::make_unique<worker_group_t>(
            std::vector<std::string>{m_broker->endpoint()}, service,
            GetParam().peer_type, std::move(handler), m_log, concurrency);
    }

    std::unique_ptr<async_client_t> client(async_options_t options = {})
    {
        return std::make_unique<async_client_t>(
            m_ctx, GetParam().peer_type, m_broker->endpoint(), m_log, options);
    }

    capture_log m_log;
    zmq::context_t m_ctx;
    std::unique_ptr<broker_thread> m_broker;
};

// Four requests held by four concurrent workers and answered last first:
// each future gets its own body, and only once its own reply came. The
// client says which way it matched them: by tag over one connection, or,
// as the broker answered "501", by lanes.
TEST_P(async_client_test, replies_out_of_order_reach_their_own_requests)
{
    gate_t gate;
    auto group = workers(gate.handler(), 4);
    m_log.want_debug(true);
    auto c = client();
    const std::vector<std::string> bodies{"a", "b", "c", "d"};
    std::vector<std::future<call_result_t>> results;
    for (const auto &b : bodies)
        results.push_back(c->submit("echo", to_multipart({b})));
    ASSERT_TRUE(gate.entered(4)); // all four are at a worker at once

    for (size_t k = bodies.size(); k-- > 0;) {
        for (size_t j = 0; j < k; ++j)
            EXPECT_FALSE(ready(results[j])) << bodies[j];
        gate.release(bodies[k]);
        ASSERT_EQ(results[k].wait_for(BOUND), std::future_status::ready);
        const call_result_t r = results[k].get();
        EXPECT_EQ(r.status, call_status_t::ok);
        EXPECT_EQ(body_of(r), bodies[k]);
    }
    EXPECT_EQ(c->in_flight(), 0u);
    const std::string &endpoint = m_broker->endpoint();
    EXPECT_TRUE(m_log.has('D', GetParam().tags
                                   ? "client request tags with " + endpoint +
                                         ": one connection for every request"
                                   : "client no request tags with " + endpoint +
                                         " (it answered 501): one connection "
                                         "per request"));
}

// One worker, held: the first attempt times out and is retried (under a
// new tag, or on a new lane); the worker's late reply to the first attempt
// is dropped (by its tag, or as it goes to the closed lane), and each
// request gets only its own body.
TEST_P(async_client_test, late_replies_are_never_taken)
{
    gate_t gate;
    auto group = workers(gate.handler(), 1);
    async_options_t options;
    options.window = 1; // the second request has nowhere to go but a new lane
    auto c = client(options);

    auto slow = c->submit("echo", to_multipart({"slow"}),
                          call_options_t{std::chrono::milliseconds(300), 1});
    ASSERT_TRUE(gate.entered(1));
    // Both attempts time out while the worker still holds the first.
    ASSERT_EQ(slow.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(slow.get().status, call_status_t::timeout);

    // Queued at the broker behind the retry of "slow", which comes first.
    auto fast = c->submit("echo", to_multipart({"fast"}),
                          call_options_t{std::chrono::milliseconds(5000), 0});
    gate.release_all();
    ASSERT_EQ(fast.wait_for(BOUND), std::future_status::ready);
    const call_result_t r = fast.get();
    EXPECT_EQ(r.status, call_status_t::ok);
    EXPECT_EQ(body_of(r), "fast");
    EXPECT_TRUE(m_log.has('E', "client timeout"));
}

// A retry that comes in time takes the reply to itself.
TEST_P(async_client_test, retry_gets_the_reply)
{
    gate_t gate;
    auto group = workers(gate.handler(), 1);
    m_log.want_debug(true);
    auto c = client();
    auto r = c->submit("echo", to_multipart({"x"}),
                       call_options_t{std::chrono::milliseconds(300), 2});
    ASSERT_TRUE(gate.entered(1));
    // The first attempt expires; its retry waits at the broker for the worker.
    const auto start = std::chrono::steady_clock::now();
    while (!m_log.has('D', "client retry request for echo") &&
           std::chrono::steady_clock::now() - start < BOUND) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gate.release_all();
    ASSERT_EQ(r.wait_for(BOUND), std::future_status::ready);
    const call_result_t got = r.get();
    EXPECT_EQ(got.status, call_status_t::ok);
    EXPECT_EQ(body_of(got), "x");
}

// Each request keeps its own timeout: with no worker, the short one ends
// first and not before its time, while the long one is still in flight.
TEST_P(async_client_test, each_request_has_its_own_timeout)
{
    auto c = client();
    const auto start = std::chrono::steady_clock::now();
    auto longer = c->submit("nobody", to_multipart({"1"}),
                            call_options_t{std::chrono::milliseconds(3000), 0});
    auto shorter = c->submit("nobody", to_multipart({"2"}),
                             call_options_t{std::chrono::milliseconds(200), 0});
    ASSERT_EQ(shorter.wait_for(BOUND), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(200));
    EXPECT_EQ(shorter.get().status, call_status_t::timeout);
    EXPECT_FALSE(ready(longer));
    c->stop();
    ASSERT_TRUE(ready(longer));
    EXPECT_EQ(longer.get().status, call_status_t::stopped);
}

// The window full: the next submit fails at once with busy; one result
// frees a place. stop() fails what is in flight (future and callback) and
// every later submit.
TEST_P(async_client_test, window_full_and_stop)
{
    async_options_t options;
    options.window = 2;
    options.call.timeout = std::chrono::milliseconds(5000);
    auto c = client(options);
    auto first = c->submit("nobody", to_multipart({"1"}));
    std::promise<call_status_t> called;
    int calls = 0;
    c->submit("nobody", to_multipart({"2"}), [&](call_result_t r) {
        ++calls; // on the client's thread; read after stop() joined it
        called.set_value(r.status);
    });
    auto third = c->submit("nobody", to_multipart({"3"}));
    ASSERT_TRUE(ready(third));
    EXPECT_EQ(third.get().status, call_status_t::busy);
    EXPECT_EQ(c->in_flight(), 2u);

    c->stop();
    ASSERT_TRUE(ready(first));
    EXPECT_EQ(first.get().status, call_status_t::stopped);
    EXPECT_EQ(called.get_future().get(), call_status_t::stopped);
    EXPECT_EQ(calls, 1);
    auto after = c->submit("echo", to_multipart({"4"}));
    ASSERT_TRUE(ready(after));
    EXPECT_EQ(after.get().status, call_status_t::stopped);
    c->stop(); // again: nothing more
}

// Several threads submit at once; every result is delivered once, with its
// own body, through concurrent workers.
TEST_P(async_client_test, several_threads_submit_at_once)
{
    auto group =
        workers([](zmq::multipart_t &request) { return std::move(request); }, 4);
    auto c = client();
    const int THREADS = 4, EACH = 100;
    std::atomic<int> ok{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < EACH; ++k) {
                const std::string body = std::to_string(t) + "." + std::to_string(k);
                call_result_t r;
                do {
                    r = c->submit("echo", to_multipart({body})).get();
                } while (r.status == call_status_t::busy);
                (r.status == call_status_t::ok && body_of(r) == body ? ok : wrong)++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), THREADS * EACH);
    EXPECT_EQ(wrong.load(), 0);
}

// Driven mode: the test's thread runs the client; a callback chains the
// next request, and replies are delivered on this thread.
TEST_P(async_client_test, driven_mode_runs_on_the_callers_thread)
{
    auto group =
        workers([](zmq::multipart_t &request) { return std::move(request); }, 2);
    async_options_t options;
    options.driven = true;
    auto c = client(options);
    const auto me = std::this_thread::get_id();
    std::vector<std::string> got;
    bool other_thread = false;
    std::function<void(call_result_t)> next = [&](call_result_t r) {
        other_thread = other_thread || std::this_thread::get_id() != me;
        got.push_back(body_of(r));
        if (got.size() < 5)
            c->submit("echo", to_multipart({std::to_string(got.size())}), next);
    };
    c->submit("echo", to_multipart({"0"}), next);
    const auto start = std::chrono::steady_clock::now();
    while (got.size() < 5 && std::chrono::steady_clock::now() - start < BOUND)
        c->run_once(std::chrono::milliseconds(100));
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_FALSE(other_thread);
    EXPECT_THROW(
        async_client_t(m_ctx, GetParam().peer_type, m_broker->endpoint(), m_log)
            .run_once(std::chrono::milliseconds(0)),
        std::logic_error);
}

// Two brokers; the first dies with requests queued at it (it has no
// worker): each is retried on the next broker of the list, which answers.
TEST_P(async_client_test, broker_killed_requests_retried_on_the_next)
{
    const auto second = broker();
    worker_group_t group(
        {second->endpoint()}, "echo", GetParam().peer_type,
        [](zmq::multipart_t &request) { return std::move(request); }, m_log, 2);
    async_client_t c(
        m_ctx, GetParam().peer_type,
        std::vector<std::string>{m_broker->endpoint(), second->endpoint()}, m_log);
    std::vector<std::future<call_result_t>> results;
    for (int k = 0; k < 4; ++k) // to the first, second, first, second
        results.push_back(
            c.submit("echo", to_multipart({std::to_string(k)}),
                     call_options_t{std::chrono::milliseconds(500), 1}));
    m_broker.reset();
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(results[k].wait_for(BOUND), std::future_status::ready);
        const call_result_t r = results[k].get();
        EXPECT_EQ(r.status, call_status_t::ok) << k;
        EXPECT_EQ(body_of(r), std::to_string(k));
    }
}

// A reply that is there when its request's deadline has passed is taken,
// and the lane it came on stays usable: the deadline is looked at only after
// the replies of the same pass. An inproc broker in the client's context
// puts the reply in the lane before its send returns, so the order is known.
// The timeout only has to outlast the pass that sends, which a loaded
// machine may hold up for a while.
TEST_P(async_client_test, reply_there_at_the_deadline_is_taken)
{
    zmq::socket_t broker = make_socket(m_ctx, GetParam().broker_type);
    const std::string endpoint =
        "inproc://async-deadline-" + std::string(GetParam().name);
    broker.bind(endpoint);
    async_options_t options;
    options.driven = true;
    options.request_tags = false; // the script answers requests, not the query
    options.call.timeout = std::chrono::milliseconds(500);
    async_client_t c(m_ctx, GetParam().peer_type, endpoint, m_log, options);

    for (const std::string body : {"first", "second"}) {
        auto f = c.submit("echo", to_multipart({body}));
        c.run_once(std::chrono::milliseconds(0)); // sends it
        // The deadline was set during that pass: it is past by this clock
        // plus the timeout.
        const auto sent_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(readable_within(broker, WAIT));
        zmq::multipart_t request;
        const auto from = quorvex::recv_serverish(broker, request);
        quorvex::send_serverish(broker, request, from); // MDPC01, echo, body
        // Waits for the clock, not for a message: the deadline must pass
        // with the reply already in the lane.
        std::this_thread::sleep_until(sent_at + options.call.timeout +
                                      std::chrono::milliseconds(5));
        c.run_once(std::chrono::milliseconds(0));
        ASSERT_TRUE(ready(f)) << body;
        const call_result_t r = f.get();
        EXPECT_EQ(r.status, call_status_t::ok) << body;
        EXPECT_EQ(body_of(r), body);
    }
}

// A callback that stops a driven client, with other results due in the
// same pass: each request still gets one result, the rest as stopped, and
// nothing touches the lanes that stop() closed. An inproc broker in the
// client's context answers before its send returns, and the test waits out
// the short timeouts, so that everything falls due in one run_once.
TEST_P(async_client_test, callback_that_stops_the_driven_client)
{
    const auto SHORT = std::chrono::milliseconds(100);
    const auto LONG = std::chrono::milliseconds(5000);
    struct request_t {
        call_options_t options;
        bool answered;
    };
    const struct {
        const char *name;
        std::vector<request_t> requests;
        std::multiset<call_status_t> expected;
    } cases[] = {
        {"two timeouts",
         {{{SHORT, 0}, false}, {{SHORT, 0}, false}},
         {call_status_t::timeout, call_status_t::stopped}},
        {"a timeout and a retry",
         {{{SHORT, 0}, false}, {{SHORT, 1}, false}},
         {call_status_t::timeout, call_status_t::stopped}},
        {"two replies",
         {{{LONG, 0}, true}, {{LONG, 0}, true}},
         {call_status_t::ok, call_status_t::stopped}},
        {"a reply and a timeout",
         {{{LONG, 0}, true}, {{SHORT, 0}, false}},
         {call_status_t::ok, call_status_t::stopped}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zmq::socket_t broker = make_socket(m_ctx, GetParam().broker_type);
        const std::string endpoint = "inproc://async-stop-" +
                                     std::string(GetParam().name) + "-" +
                                     std::to_string(n++);
        broker.bind(endpoint);
        async_options_t options;
        options.driven = true;
        options.request_tags = false; // the script answers requests only
        async_client_t client(m_ctx, GetParam().peer_type, endpoint, m_log, options);
        std::multiset<call_status_t> got;
        for (const auto &r : c.requests) {
            client.submit("echo", to_multipart({r.answered ? "answer" : "not"}),
                          r.options, [&](call_result_t result) {
                              got.insert(result.status);
                              client.stop();
                          });
        }
        client.run_once(std::chrono::milliseconds(0)); // sends them all
        const auto sent_at = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < c.requests.size(); ++k) {
            ASSERT_TRUE(readable_within(broker, WAIT));
            zmq::multipart_t request;
            const auto from = quorvex::recv_serverish(broker, request);
            if (request.back().to_string() == "answer")
                quorvex::send_serverish(broker, request, from);
        }
        std::this_thread::sleep_until(sent_at + SHORT +
                                      std::chrono::milliseconds(5));
        client.run_once(std::chrono::milliseconds(0));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(client.in_flight(), 0u);
        client.run_once(std::chrono::milliseconds(0)); // stopped: nothing more
        EXPECT_EQ(got.size(), c.requests.size());
    }
}

// A second stop() while the first one is still failing what was in flight
// returns only once that stop is done.
TEST_P(async_client_test, concurrent_stops_both_wait_for_the_end)
{
    auto c = client();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    c->submit("nobody", to_multipart({"x"}),
              call_options_t{std::chrono::milliseconds(5000), 0},
              [&](call_result_t) {
                  entered.set_value();
                  released.wait_for(BOUND);
                  finished = true;
              });
    std::thread first([&] { c->stop(); });
    ASSERT_EQ(entered.get_future().wait_for(BOUND), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] {
        c->stop();
        return finished.load();
    });
    EXPECT_EQ(second.wait_for(SILENCE), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(second.get()) << "returned before the callback was done";
    first.join();
}

// Once its context is shut down, no lane can be made: every request of a
// batch ends as failed (futures and callbacks alike, in both modes), or as
// stopped after a callback stopped the client, and none is left in flight.
TEST_P(async_client_test, requests_whose_socket_calls_fail_end_as_failed)
{
    const struct {
        const char *name;
        bool driven;
        bool stop_in_callback;
        std::vector<call_status_t> expected; // future, callback, future
    } cases[] = {
        {"own thread",
         false,
         false,
         {call_status_t::failed, call_status_t::failed, call_status_t::failed}},
        {"driven",
         true,
         false,
         {call_status_t::failed, call_status_t::failed, call_status_t::failed}},
        {"driven, the callback stops",
         true,
         true,
         {call_status_t::failed, call_status_t::failed, call_status_t::stopped}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zmq::context_t ctx;
        async_options_t options;
        options.driven = c.driven;
        async_client_t client(ctx, GetParam().peer_type, m_broker->endpoint(), m_log,
                              options);
        ctx.shutdown();
        std::promise<call_status_t> called;
        auto first = client.submit("echo", to_multipart({"1"}));
        client.submit("echo", to_multipart({"2"}), [&](call_result_t r) {
            called.set_value(r.status);
            if (c.stop_in_callback)
                client.stop();
        });
        auto third = client.submit("echo", to_multipart({"3"}));
        if (c.driven)
            client.run_once(std::chrono::milliseconds(0));
        auto called_status = called.get_future();
        ASSERT_EQ(first.wait_for(BOUND), std::future_status::ready);
        ASSERT_EQ(called_status.wait_for(BOUND), std::future_status::ready);
        ASSERT_EQ(third.wait_for(BOUND), std::future_status::ready);
        EXPECT_EQ((std::vector<call_status_t>{
                      first.get().status, called_status.get(), third.get().status}),
                  c.expected);
        EXPECT_EQ(client.in_flight(), 0u);
    }
    EXPECT_TRUE(
        m_log.has('E', "client request failed for echo: Context was terminated"));
}

INSTANTIATE_TEST_SUITE_P(settings, async_client_test, ::testing::ValuesIn(SETTINGS),
                         setting_name);

// Client::call and async_client_t tell a timeout from an interrupt. The
// interrupt flag is never reset: that case runs in a child process.
TEST(client_call_test, tells_timeout_from_interrupt)
{
    for (const auto &family : FAMILIES) {
        SCOPED_TRACE(family.name);
        capture_log log;
        broker_thread broker(family.broker_type, "tcp://127.0.0.1:*", log);
        zmq::context_t ctx;
        auto sock = make_socket(ctx, family.peer_type);
        quorvex::Client client(sock, broker.endpoint(), log);
        client.set_timeout(std::chrono::milliseconds(100));
        const call_result_t r = client.call("nobody", to_multipart({"x"}), 1);
        EXPECT_EQ(r.status, call_status_t::timeout);
        EXPECT_TRUE(r.reply.empty());

        worker_group_t group(
            {broker.endpoint()}, "echo", family.peer_type,
            [](zmq::multipart_t &request) { return std::move(request); }, log);
        client.set_timeout(std::chrono::milliseconds(5000));
        const call_result_t ok = client.call("echo", to_multipart({"y"}));
        EXPECT_EQ(ok.status, call_status_t::ok);
        EXPECT_EQ(body_of(ok), "y");
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool good = false;
            {
                capture_log log;
                broker_thread broker(ZMQ_ROUTER, "tcp://127.0.0.1:*", log);
                zmq::context_t ctx;
                auto sock = make_socket(ctx, ZMQ_DEALER);
                quorvex::Client client(sock, broker.endpoint(), log);
                async_client_t async(ctx, ZMQ_DEALER, broker.endpoint(), log);
                auto in_flight =
                    async.submit("nobody", to_multipart({"x"}),
                                 call_options_t{std::chrono::seconds(20), 0});
                quorvex::catch_signals();
                std::raise(SIGINT);
                const bool sync_ok =
                    client.call("nobody", to_multipart({"x"})).status ==
                    call_status_t::interrupted;
                const bool async_ok =
                    in_flight.wait_for(BOUND) == std::future_status::ready &&
                    in_flight.get().status == call_status_t::interrupted &&
                    async.submit("echo", to_multipart({"x"})).get().status ==
                        call_status_t::interrupted;
                good = sync_ok && async_ok;
            } // every thread joined before the exit
            std::fprintf(stderr, "%s\n", good ? "ok" : "wrong");
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ok");
}

TEST(async_client_construction_test, refuses_bad_input)
{
    zmq::context_t ctx;
    capture_log log;
    EXPECT_THROW(async_client_t(ctx, ZMQ_ROUTER, "tcp://127.0.0.1:1", log),
                 std::runtime_error);
    EXPECT_THROW(async_client_t(ctx, ZMQ_DEALER, std::vector<std::string>{}, log),
                 std::invalid_argument);
    async_options_t zero;
    zero.window = 0;
    EXPECT_THROW(async_client_t(ctx, ZMQ_DEALER, "tcp://127.0.0.1:1", log, zero),
                 std::invalid_argument);
    // Endpoints that libzmq refuses at connect, alone or after a good one.
    const std::string long_path = "ipc:///tmp/" + std::string(200, 'a');
    const std::vector<std::string> refused[] = {
        {"bogus://x"},
        {"tcp://127.0.0.1"},
        {long_path},
        {"tcp://127.0.0.1:1", "bogus://x"},
    };
    for (const auto &brokers : refused) {
        SCOPED_TRACE(brokers.back());
        try {
            async_client_t(ctx, ZMQ_DEALER, brokers, log);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument &e) {
            const std::string what = e.what();
            const std::string start =
                "client cannot connect to " + brokers.back() + ": ";
            EXPECT_EQ(what.compare(0, start.size(), start), 0) << what;
            EXPECT_GT(what.size(), start.size()) << "no reason given";
        }
    }
    async_client_t c(ctx, ZMQ_DEALER, "tcp://127.0.0.1:1", log);
    EXPECT_THROW(
        c.submit("echo", {}, call_options_t{std::chrono::milliseconds(0), 0}),
        std::invalid_argument);
    EXPECT_THROW(
        c.submit("echo", {}, call_options_t{std::chrono::milliseconds(10), -1}),
        std::invalid_argument);
}

} // namespace
