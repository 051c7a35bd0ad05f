// SPDX-License-Identifier: MIT
// Client::request through a real Broker on both socket families, with raw
// workers that the test scripts: late and lost replies, retries, a broker
// that restarts between attempts, replies of another service, interrupts.
#include "broker_fixture.hpp"
#include "broker_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <quorvex/client.hpp>

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

class client_request_test : public broker_fixture {
  protected:
    void SetUp() override
    {
        broker_fixture::SetUp();
        connect_client(m_endpoint);
    }

    void TearDown() override
    {
        m_client.reset();
        m_csock.close();
        broker_fixture::TearDown();
    }

    int broker_type() const { return server() ? ZMQ_SERVER : ZMQ_ROUTER; }

    void connect_client(const std::string &endpoint)
    {
        m_client.reset();
        m_csock = make_socket(m_ctx, server() ? ZMQ_CLIENT : ZMQ_DEALER);
        m_client = std::make_unique<quorvex::Client>(m_csock, endpoint, m_log);
    }

    // Runs Client::request on a thread of its own while the test plays the
    // workers; the test touches the client again only once it has returned.
    std::future<frames_t> request(const std::string &service, const frames_t &body,
                                  int retries = 0)
    {
        return std::async(std::launch::async, [this, service, body, retries] {
            return to_frames(
                m_client->request(service, to_multipart(body), retries));
        });
    }

    // The REQUEST that `worker` is handed next: header, command, client
    // identity, empty frame, body.
    frames_t next_request(peer_t &worker)
    {
        auto msg = worker.recv_work();
        EXPECT_TRUE(msg && msg->size() >= 4 && (*msg)[1] == REQUEST)
            << "no request for the worker";
        return msg && msg->size() >= 4 ? *msg : frames_t(4);
    }

    static frames_t outcome(std::future<frames_t> &f)
    {
        // Bounded by the attempts the request may make, so this never hangs.
        EXPECT_EQ(f.wait_for(4 * WAIT), std::future_status::ready)
            << "request did not return";
        return f.get();
    }

    zmq::socket_t m_csock;
    std::unique_ptr<quorvex::Client> m_client;
};

TEST_P(client_request_test, late_reply_is_never_returned_by_the_next_request)
{
    peer_t w = worker("echo");
    m_client->set_timeout(300ms); // the worker holds the first request longer
    auto first = request("echo", {"first"});
    const frames_t req1 = next_request(w);
    EXPECT_EQ(outcome(first), frames_t{});
    EXPECT_TRUE(m_log.has('E', "client timeout"));

    m_client->set_timeout(WAIT);
    auto second = request("echo", {"second"});
    // The broker hands "second" to the worker only once it has replied to
    // "first", so the late reply always goes out first.
    w.send({MDPW, REPLY, req1[2], "", "first"});
    const frames_t req2 = next_request(w);
    EXPECT_EQ(req2.back(), "second");
    EXPECT_NE(req2[2], req1[2]) << "the client kept its routing id";
    w.send({MDPW, REPLY, req2[2], "", "second"});
    EXPECT_EQ(outcome(second), frames_t{"second"});
}

TEST_P(client_request_test, retry_is_answered_when_the_first_attempt_is_late_or_lost)
{
    for (const bool lost : {false, true}) {
        const std::string service = lost ? "echo.lost" : "echo.late";
        SCOPED_TRACE(service);
        peer_t w1 = worker(service);
        m_client->set_timeout(1000ms);
        auto answer = request(service, {"a", "", std::string(300, 'b')}, 1);
        const frames_t attempt1 = next_request(w1);
        // Registered only now, so the first attempt surely went to w1.
        peer_t w2 = worker(service);
        const frames_t attempt2 = next_request(w2);
        EXPECT_NE(attempt2[2], attempt1[2]) << "the retry kept the routing id";
        EXPECT_EQ(frames_t(attempt2.begin() + 4, attempt2.end()),
                  frames_t(attempt1.begin() + 4, attempt1.end()))
            << "the retry sent another body";
        EXPECT_EQ(frames_t(attempt1.begin() + 4, attempt1.end()),
                  (frames_t{"a", "", std::string(300, 'b')}));
        if (lost) {
            w1.close(); // a worker that dies with the request
        } else {
            w1.send({MDPW, REPLY, attempt1[2], "", "late"});
            w1.ping(); // the broker has passed the late reply on
        }
        w2.send({MDPW, REPLY, attempt2[2], "", "answer"});
        EXPECT_EQ(outcome(answer), frames_t{"answer"});
    }
}

TEST_P(client_request_test, retry_reaches_a_broker_restarted_between_attempts)
{
    const std::string endpoint = "ipc:///tmp/quorvex-test-" +
                                 std::to_string(getpid()) + "-client-restart.ipc";
    auto broker = std::make_unique<broker_thread>(broker_type(), endpoint, m_log);
    peer_t w1(m_ctx, GetParam(), endpoint);
    w1.send({MDPW, READY, "echo"});
    w1.ping();
    connect_client(endpoint);
    m_client->set_timeout(2000ms);
    auto answer = request("echo", {"body"}, 1);
    next_request(w1);

    broker.reset(); // the request dies with the broker
    broker = std::make_unique<broker_thread>(broker_type(), endpoint, m_log);
    peer_t w2(m_ctx, GetParam(), endpoint);
    w2.send({MDPW, READY, "echo"});
    const frames_t attempt2 = next_request(w2);
    EXPECT_EQ(attempt2.back(), "body");
    w2.send({MDPW, REPLY, attempt2[2], "", "answer"});
    EXPECT_EQ(outcome(answer), frames_t{"answer"});
}

TEST_P(client_request_test, reply_of_another_service_is_refused)
{
    peer_t other = worker("other");
    peer_t echo = worker("echo");
    auto body = to_multipart({"for other"});
    m_client->send("other", body); // outstanding when the request starts
    const frames_t for_other = next_request(other);
    m_client->set_timeout(WAIT);
    auto answer = request("echo", {"for echo"});
    const frames_t for_echo = next_request(echo);
    other.send({MDPW, REPLY, for_other[2], "", "from other"});
    other.ping(); // passed on to the client before the echo reply
    echo.send({MDPW, REPLY, for_echo[2], "", "from echo"});
    EXPECT_EQ(outcome(answer), frames_t{"from echo"});
    EXPECT_TRUE(m_log.has('E', "client reply from another service: other"));
}

// SIGINT while the request waits ends it at once, however many attempts and
// however long a timeout it had left. The interrupt flag never resets, so
// this runs in a child process of its own.
TEST_P(client_request_test, interrupt_during_the_wait_ends_the_request_at_once)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string complaint = [this]() -> std::string {
                quorvex::catch_signals();
                peer_t w = worker("echo");
                m_client->set_timeout(60000ms);
                const pthread_t waiting = pthread_self();
                std::promise<void> returned;
                auto done = returned.get_future();
                std::thread interrupter([&] {
                    if (!w.recv_work())
                        return;
                    // Again until it returns: a signal that lands just before
                    // the wait begins is seen by the flag, not by the wait.
                    do {
                        pthread_kill(waiting, SIGINT);
                    } while (done.wait_for(100ms) != std::future_status::ready);
                });
                const auto start = std::chrono::steady_clock::now();
                auto reply = m_client->request("echo", to_multipart({"q"}), 3);
                const auto took = std::chrono::steady_clock::now() - start;
                returned.set_value();
                interrupter.join();
                if (!reply.empty())
                    return "a reply came back";
                if (took > 30s)
                    return "the request went on waiting";
                if (!m_log.has('E', "client interrupted on request"))
                    return "no error line";
                // Once interrupted, a request returns without sending.
                if (!m_client->request("echo", to_multipart({"q2"}), 3).empty())
                    return "a reply came back after the interrupt";
                if (w.recv_work(SILENCE))
                    return "a request was sent after the interrupt";
                return "";
            }();
            std::fprintf(stderr, "%s\n",
                         complaint.empty() ? "ok" : complaint.c_str());
            std::fflush(stderr);
            // The interrupt has ended the fixture's broker loop, whose thread
            // is not joined here: without exit handlers, ThreadSanitizer does
            // not report it as leaked.
            std::_Exit(complaint.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(families, client_request_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
