// SPDX-License-Identifier: MIT
// The broker's /healthz and /readyz against a broker actor whose loop is
// held up by an observer that blocks: the metrics server, compiled into the
// test from apps/, reads the actor's feed as quorvex_broker's does.
#include "actor_support.hpp"

#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include <quorvex/broker.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

#include "operations.hpp"

using namespace qvtest;

namespace {

// Holds the broker's thread in the first READY's event until released.
class stalling_observer_t : public quorvex::broker_observer_t {
  public:
    void worker_event(const quorvex::broker_worker_event_t &event) override
    {
        if (event.kind != quorvex::broker_worker_event_t::kind_t::registered)
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stalled = true;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_released; });
    }
    bool wait_stalled()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, WAIT, [this] { return m_stalled; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stalled = false, m_released = false;
};

// Polls GET `path` until it answers `status` or `timeout` passes; the
// last answer's status and body.
std::pair<int, std::string> poll_status(int port, const char *path, int status,
                                        std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::pair<int, std::string> last{-1, ""};
    for (;;) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(std::chrono::seconds(2));
        if (auto res = cli.Get(path))
            last = {res->status, res->body};
        if (last.first == status || std::chrono::steady_clock::now() >= deadline)
            return last;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(operations_health_test, healthz_fails_while_the_broker_loop_is_held_up)
{
    zmq::context_t ctx;
    quorvex::broker_stats_feed_t feed;
    stalling_observer_t observer;
    const std::string endpoint = ipc_endpoint();
    auto pipe = make_socket(ctx, ZMQ_PAIR);
    const std::string pipe_name = inproc_name(".pipe");
    pipe.bind(pipe_name);
    auto theirs = make_socket(ctx, ZMQ_PAIR);
    theirs.connect(pipe_name);

    example::render_context_t context;
    context.health_bound_ms = 3000; // a heartbeat round every 2500 ms
    example::metrics_server server(feed, context);
    std::string reason;
    const int port = server.bind("127.0.0.1", 0, reason);
    ASSERT_GT(port, 0) << reason;
    server.start();
    // Before the broker publishes, neither answers 200.
    EXPECT_EQ(poll_status(port, "/readyz", 200, 0ms).first, 503);

    std::thread actor([&] {
        quorvex::broker_actor(theirs, endpoint, ZMQ_ROUTER, {}, &feed, 100ms,
                              &observer);
    });
    // Whatever fails, the actor is let go and stopped.
    struct stop_t {
        stalling_observer_t &observer;
        zmq::socket_t &pipe;
        std::thread &actor;
        ~stop_t()
        {
            observer.release();
            pipe.send(zmq::message_t{}, zmq::send_flags::none);
            actor.join();
        }
    } stop{observer, pipe, actor};
    ASSERT_TRUE(is_ready_message(recv_within(pipe)));
    const auto bound = std::chrono::milliseconds(context.health_bound_ms);
    for (const char *path : {"/healthz", "/readyz"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(poll_status(port, path, 200, bound + WAIT).first, 200);
    }

    auto worker = make_socket(ctx, ZMQ_DEALER);
    worker.connect(endpoint);
    auto ready = to_multipart(
        {quorvex::mdp::worker::ident, quorvex::mdp::worker::ready, "w"});
    quorvex::send_clientish(worker, ready);
    ASSERT_TRUE(observer.wait_stalled());
    const auto stalled = poll_status(port, "/healthz", 503, 2 * bound + WAIT);
    EXPECT_EQ(stalled.first, 503);
    EXPECT_EQ(stalled.second.rfind("unhealthy: no heartbeat round for ", 0), 0u)
        << stalled.second;
    EXPECT_EQ(poll_status(port, "/readyz", 503, 0ms).first, 503);

    observer.release();
    EXPECT_EQ(poll_status(port, "/healthz", 200, bound + WAIT).first, 200);
}

} // namespace
