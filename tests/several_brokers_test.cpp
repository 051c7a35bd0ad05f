// SPDX-License-Identifier: MIT
// Clients and workers on several real Brokers, on both socket families: a
// Client connected to a list of brokers, and worker_group_t serving one
// service on every broker of a list.
#include "broker_thread.hpp"
#include "scripted_broker.hpp" // FAMILIES

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <quorvex/client.hpp>
#include <quorvex/worker_group.hpp>

using namespace qvtest;
using quorvex::worker_group_t;

namespace {

// Nothing listens on port 1 of the loopback: a connect there is refused.
const std::string NOBODY = "tcp://127.0.0.1:1";

class several_brokers_test : public ::testing::TestWithParam<family_t> {
  protected:
    // `n` brokers on loopback ports.
    void start_brokers(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            m_brokers.push_back(std::make_unique<broker_thread>(
                GetParam().broker_type, "tcp://127.0.0.1:*", m_log));
        }
    }

    std::vector<std::string> endpoints() const
    {
        std::vector<std::string> out;
        for (const auto &b : m_brokers)
            out.push_back(b->endpoint());
        return out;
    }

    // A group of "echo" workers on `brokers` that answers with `tag`.
    std::unique_ptr<worker_group_t> tagging_group(std::vector<std::string> brokers,
                                                  const std::string &tag)
    {
        return std::make_unique<worker_group_t>(
            std::move(brokers), "echo", GetParam().peer_type,
            [tag](zmq::multipart_t &) { return to_multipart({tag}); }, m_log);
    }

    // Waits for wait() on another thread; false if it has not returned
    // within `bound`.
    static bool waits_out(worker_group_t &group, std::chrono::milliseconds bound,
                          std::exception_ptr &failure)
    {
        auto done = std::async(std::launch::async, [&group] { group.wait(); });
        if (done.wait_for(bound) != std::future_status::ready)
            return false;
        try {
            done.get();
        } catch (...) {
            failure = std::current_exception();
        }
        return true;
    }

    capture_log m_log;
    std::vector<std::unique_ptr<broker_thread>> m_brokers;
    zmq::context_t m_ctx;
};

TEST_P(several_brokers_test, requests_spread_over_every_connected_broker)
{
    start_brokers(3);
    std::vector<std::unique_ptr<worker_group_t>> groups;
    for (size_t i = 0; i < m_brokers.size(); ++i)
        groups.push_back(
            tagging_group({m_brokers[i]->endpoint()}, std::to_string(i)));

    auto sock = make_socket(m_ctx, GetParam().peer_type);
    auto brokers = endpoints();
    brokers.push_back(NOBODY); // down: must get none of the requests
    quorvex::Client client(sock, brokers, m_log);
    client.set_timeout(WAIT);
    std::map<std::string, int> served;
    // Requests go out only on connections whose handshake has completed, and
    // on a loaded machine one of the three may complete after the first
    // requests: go on past them until every broker has served, within a bound.
    const int requests = 60;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < requests || (served.size() < m_brokers.size() &&
                                     std::chrono::steady_clock::now() < deadline);
         ++i) {
        const frames_t reply =
            to_frames(client.request("echo", to_multipart({"q"})));
        ASSERT_EQ(reply.size(), 1u) << "request " << i << " was not answered";
        ++served[reply.front()];
    }
    EXPECT_EQ(served.size(), 3u) << "not every broker served";
    for (const auto &[tag, n] : served)
        EXPECT_GT(n, 0) << "broker " << tag;
    EXPECT_FALSE(m_log.has('E', "client timeout"));
}

TEST_P(several_brokers_test, request_with_retries_goes_on_to_a_live_broker)
{
    start_brokers(2);
    auto group = tagging_group(endpoints(), "live");
    auto sock = make_socket(m_ctx, GetParam().peer_type);
    quorvex::Client client(sock, endpoints(), m_log);
    client.set_timeout(1000ms);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(to_frames(client.request("echo", to_multipart({"q"}), 1)),
                  frames_t{"live"});

    // A broker dies with whatever it held; its endpoint now refuses connects.
    m_brokers.front().reset();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(to_frames(client.request("echo", to_multipart({"q"}), 1)),
                  frames_t{"live"})
            << "request " << i << " after the broker stopped";
    }
}

TEST_P(several_brokers_test, no_broker_up_never_blocks_send_or_request)
{
    auto sock = make_socket(m_ctx, GetParam().peer_type);
    quorvex::Client client(sock, {NOBODY, NOBODY + "0"}, m_log);
    client.set_timeout(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.request("echo", to_multipart({"q"}), 1).empty());
    auto request = to_multipart({"q"});
    client.send("echo", request);
    // Bounds far from the 3 x 200 ms the calls wait and from forever.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 6000ms);
    EXPECT_EQ(m_log.count('E', "client timeout"), 2u);
    EXPECT_TRUE(m_log.has('E', "client no broker connected, request not sent"));
}

TEST_P(several_brokers_test, worker_group_serves_every_broker_and_stops_at_once)
{
    start_brokers(3);
    worker_group_t group(
        endpoints(), "echo", GetParam().peer_type,
        [](zmq::multipart_t &request) {
            request.pushstr("echo:");
            return std::move(request);
        },
        m_log);
    for (const auto &endpoint : endpoints()) {
        SCOPED_TRACE(endpoint);
        auto sock = make_socket(m_ctx, GetParam().peer_type);
        quorvex::Client client(sock, endpoint, m_log);
        client.set_timeout(WAIT);
        EXPECT_EQ(to_frames(client.request("echo", to_multipart({"a", "b"}))),
                  (frames_t{"echo:", "a", "b"}));
    }
    group.stop();
    std::exception_ptr failure;
    EXPECT_TRUE(waits_out(group, WAIT, failure)) << "wait() did not return";
    EXPECT_FALSE(failure);
}

// Stopped, each Worker tells its broker, so that none counts it registered
// until it expires; a request in the handler is answered first.
TEST_P(several_brokers_test, worker_group_stop_sends_each_broker_a_disconnect)
{
    scripted_broker quick(m_ctx, GetParam().broker_type);
    scripted_broker slow(m_ctx, GetParam().broker_type);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    worker_group_t group(
        {quick.endpoint(), slow.endpoint()}, "echo", GetParam().peer_type,
        [&entered, released](zmq::multipart_t &request) {
            entered.set_value();
            released.wait();
            return std::move(request);
        },
        m_log);
    auto quick_ready = quick.recv();
    auto slow_ready = slow.recv();
    ASSERT_TRUE(quick_ready && slow_ready) << "no READY";
    slow.send(slow_ready->from, {"MDPW01", "\x02", "c1", "", "A"});
    entered.get_future().wait();
    group.stop();
    release.set_value();
    std::exception_ptr failure;
    EXPECT_TRUE(waits_out(group, WAIT, failure)) << "wait() did not return";

    const frames_t bye{"MDPW01", "\x05"};
    auto out = quick.recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames, bye);
    out = slow.recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames, (frames_t{"MDPW01", "\x03", "c1", "", "A"}));
    out = slow.recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frames, bye);
    EXPECT_FALSE(m_log.has('D', "worker disconnect failed: Context was terminated"));
}

// A worker that sent no reply would stay busy at its broker for good.
TEST_P(several_brokers_test, worker_group_sends_an_empty_reply_as_one_empty_frame)
{
    start_brokers(1);
    worker_group_t group(
        endpoints(), "echo", GetParam().peer_type,
        [](zmq::multipart_t &) { return zmq::multipart_t(); }, m_log);
    auto sock = make_socket(m_ctx, GetParam().peer_type);
    quorvex::Client client(sock, m_brokers.front()->endpoint(), m_log);
    client.set_timeout(WAIT);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(to_frames(client.request("echo", to_multipart({"q"}))),
                  frames_t{""})
            << "request " << i;
}

TEST_P(several_brokers_test, worker_group_stops_and_rethrows_when_the_handler_throws)
{
    start_brokers(2);
    worker_group_t group(
        endpoints(), "echo", GetParam().peer_type,
        [](zmq::multipart_t &) -> zmq::multipart_t {
            throw std::logic_error("boom");
        },
        m_log);
    auto sock = make_socket(m_ctx, GetParam().peer_type);
    quorvex::Client client(sock, m_brokers.front()->endpoint(), m_log);
    auto request = to_multipart({"q"});
    client.send("echo", request);
    std::exception_ptr failure;
    ASSERT_TRUE(waits_out(group, WAIT, failure)) << "wait() did not return";
    try {
        std::rethrow_exception(failure);
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "boom");
    } catch (...) {
        ADD_FAILURE() << "not the handler's exception";
    }
}

// With several Workers per broker: a handler that throws on one of them
// stops the others too (each waiting in its own poll), and wait() rethrows.
TEST_P(several_brokers_test, concurrent_worker_group_stops_when_one_handler_throws)
{
    start_brokers(1);
    std::atomic<int> calls{0};
    worker_group_t group(
        endpoints(), "echo", GetParam().peer_type,
        [&calls](zmq::multipart_t &) -> zmq::multipart_t {
            ++calls;
            throw std::logic_error("boom");
        },
        m_log, 3);
    auto sock = make_socket(m_ctx, GetParam().peer_type);
    quorvex::Client client(sock, m_brokers.front()->endpoint(), m_log);
    auto request = to_multipart({"q"});
    client.send("echo", request);
    std::exception_ptr failure;
    ASSERT_TRUE(waits_out(group, WAIT, failure)) << "wait() did not return";
    EXPECT_EQ(calls.load(), 1);
    try {
        std::rethrow_exception(failure);
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "boom");
    } catch (...) {
        ADD_FAILURE() << "not the handler's exception";
    }
}

// SIGINT ends wait() and every worker, wherever the signal lands. The flag
// never resets, so this runs in a child process of its own.
TEST_P(several_brokers_test, worker_group_wait_ends_on_an_interrupt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const family_t family = GetParam();
    EXPECT_EXIT(
        {
            quorvex::catch_signals();
            start_brokers(2);
            {
                worker_group_t group(
                    endpoints(), "echo", family.peer_type,
                    [](zmq::multipart_t &r) { return std::move(r); }, m_log);
                // The signal lands on a thread of neither the group nor the
                // waiter, as it may in an application. (Sent to the waiter
                // inside its condition wait, ThreadSanitizer can lose it.)
                std::thread interrupter([] { std::raise(SIGINT); });
                group.wait();
                interrupter.join();
            }
            m_brokers.clear();
            std::fprintf(stderr, "ok\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(families, several_brokers_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

TEST(several_brokers_construction_test, refuses_bad_input)
{
    zmq::context_t ctx;
    capture_log log;
    auto sock = make_socket(ctx, ZMQ_DEALER);
    EXPECT_THROW(quorvex::Client(sock, std::vector<std::string>{}, log),
                 std::invalid_argument);

    const auto echo = [](zmq::multipart_t &r) { return std::move(r); };
    EXPECT_THROW(worker_group_t({}, "echo", ZMQ_DEALER, echo, log),
                 std::invalid_argument);
    EXPECT_THROW(worker_group_t({NOBODY}, "echo", ZMQ_DEALER, nullptr, log),
                 std::invalid_argument);
    EXPECT_THROW(worker_group_t({NOBODY}, "echo", ZMQ_ROUTER, echo, log),
                 std::runtime_error);
    // A bad second endpoint: the first Worker, made already, is undone.
    EXPECT_THROW(worker_group_t({NOBODY, "nonsense"}, "echo", ZMQ_DEALER, echo, log),
                 zmq::error_t);
}

} // namespace
