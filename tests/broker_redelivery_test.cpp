// SPDX-License-Identifier: MIT
// A worker deleted while it holds a request: with max_redeliveries the
// request goes to the next worker, first in line and at most that many
// times, and its client gets the first reply and only that one; with
// or without it, a busy worker that has gone is found at the next heartbeat
// round while a slow one serves on.
#include "broker_fixture.hpp"

#include <atomic>
#include <cstdio>
#include <list>
#include <optional>

#include <quorvex/worker.hpp>

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

using quorvex::HEARTBEAT_INTERVAL;

constexpr unsigned REDELIVERIES = 2;
constexpr auto BUSY = 300ms;

class broker_redelivery_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_redeliveries = REDELIVERIES;
        l.max_busy = BUSY;
        l.max_queued_bytes = 1 << 20;
        return l;
    }
};

TEST_P(broker_redelivery_test,
       a_deleted_workers_request_goes_first_to_the_next_at_most_n_times)
{
    peer_t client = peer();
    peer_t other = peer();
    std::list<peer_t> workers; // a list: its peers never move
    workers.push_back(worker("job"));
    client.send({MDPC, "job", std::string(1000, 'b'), "two"});
    const auto held = workers.back().recv_work();
    ASSERT_TRUE(held && held->size() == 6);
    other.send({MDPC, "job", "later"});
    other.ping();
    auto s = stats();
    EXPECT_EQ(s.held_requests, 1u);
    EXPECT_GT(s.held_bytes, 1000u);
    EXPECT_EQ(s.services["job"].queued, 1u);

    // Each worker that takes it leaves with a DISCONNECT; the next one gets
    // the same REQUEST before the one that waited, until the bound is spent.
    // (A READY is answered at once with what waits.)
    const auto ready = [&] {
        workers.push_back(peer());
        workers.back().send({MDPW, READY, "job"});
        return workers.back().recv_work();
    };
    for (unsigned i = 0; i <= REDELIVERIES; ++i) {
        if (i > 0) {
            EXPECT_EQ(ready(), held) << "delivery " << i + 1;
        }
        workers.back().send({MDPW, DISCONNECT});
        EXPECT_EQ(workers.back().ping(), messages_t{});
    }
    const auto next = ready();
    ASSERT_TRUE(next && next->size() == 5);
    EXPECT_EQ((*next)[4], "later");
    workers.back().send({MDPW, REPLY, (*next)[2], "", "done"});
    EXPECT_EQ(other.recv_work(), (frames_t{MDPC, "job", "done"}));
    EXPECT_EQ(client.ping(), messages_t{}) << "a given-up request was answered";

    s = stats();
    EXPECT_EQ(s.redelivered, REDELIVERIES);
    EXPECT_EQ(s.given_up, 1u);
    EXPECT_EQ(s.dispatched, REDELIVERIES + 2);
    EXPECT_EQ(s.held_requests, 0u);
    EXPECT_EQ(s.held_bytes, 0u);
    EXPECT_EQ(s.queued_bytes, 0u);
}

// Past max_busy a heartbeat round deletes the worker with DISCONNECT and its
// request is queued again. Whichever reply comes first, the deleted
// worker's or that of the worker holding the request again, reaches the
// client; the other is dropped.
TEST_P(broker_redelivery_test,
       a_worker_expiring_with_a_request_hands_it_on_and_the_first_reply_wins)
{
    const struct {
        const char *service;
        bool another;       // a second worker takes the request again
        bool deleted_first; // the deleted worker answers first
    } cases[] = {
        {"held.deleted_first", true, true},
        {"held.holder_first", true, false},
        {"waiting.deleted", false, true},
    };
    peer_t client = peer();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        const auto before = stats();
        peer_t first = worker(c.service);
        client.send({MDPC, c.service, "work"});
        const auto held = first.recv_work();
        ASSERT_TRUE(held && held->size() == 5);
        const std::string client_id = (*held)[2];
        std::optional<peer_t> second;
        if (c.another)
            second.emplace(worker(c.service));
        EXPECT_EQ(first.recv_work(HEARTBEAT_INTERVAL + WAIT),
                  (frames_t{MDPW, DISCONNECT}));
        if (second) {
            EXPECT_EQ(second->recv_work(), held);
        }

        const auto answer_first = [&] {
            first.send({MDPW, REPLY, client_id, "", "from the first"});
            EXPECT_EQ(first.ping(), (messages_t{{MDPW, DISCONNECT}}));
        };
        if (c.deleted_first)
            answer_first();
        if (second) {
            second->send({MDPW, REPLY, client_id, "", "from the second"});
            EXPECT_EQ(second->ping(), messages_t{});
        }
        if (!c.deleted_first)
            answer_first();
        EXPECT_EQ(
            client.recv_work(),
            (frames_t{MDPC, c.service,
                      c.deleted_first ? "from the first" : "from the second"}));
        EXPECT_EQ(client.ping(), messages_t{}) << "the client was answered twice";
        // Nothing waits any more (a new worker gets no request), and the
        // worker holding it again is idle.
        peer_t next = worker(c.service);

        const auto s = stats();
        EXPECT_EQ(s.workers_expired - before.workers_expired, 1u);
        EXPECT_EQ(s.redelivered - before.redelivered, 1u);
        EXPECT_EQ(s.given_up, 0u);
        EXPECT_EQ(s.dropped.at("late_reply") - before.dropped.at("late_reply"),
                  c.another ? 1u : 0u);
        EXPECT_EQ(s.services.at(c.service).replies, 1u);
        EXPECT_EQ(s.services.at(c.service).workers_idle, c.another ? 2u : 1u);
        EXPECT_EQ(s.held_requests, 0u);
        EXPECT_EQ(s.queued_bytes, 0u);
    }
}

// A request handed at once to an idle worker is kept until its reply just
// as one that waited: it counts against the byte bound when it comes, and
// one past it is dropped rather than handed on. Idle workers that never
// answer would otherwise make the broker keep any amount.
TEST_P(broker_redelivery_test, requests_handed_at_once_count_against_the_byte_bound)
{
    constexpr std::size_t WORKERS = 8;
    const std::string body(200 * 1024, 'h'); // five fit in the 1 MiB bound
    std::list<peer_t> workers;
    for (std::size_t i = 0; i < WORKERS; ++i)
        workers.push_back(worker("silent"));
    peer_t client = peer();
    for (std::size_t i = 0; i < WORKERS; ++i)
        client.send({MDPC, "silent", body});
    client.ping();
    std::size_t handed = 0;
    for (peer_t &w : workers) {
        if (w.recv_work(100ms))
            ++handed;
    }
    const auto s = stats();
    EXPECT_EQ(handed, 5u);
    EXPECT_EQ(s.held_requests, 5u);
    EXPECT_LE(s.held_bytes + s.queued_bytes + s.service_bytes,
              limits().max_queued_bytes);
    EXPECT_EQ(s.dropped.at("bytes_full"), WORKERS - 5);
    EXPECT_EQ(s.services.at("silent").workers_idle, WORKERS - 5);
}

INSTANTIATE_TEST_SUITE_P(families, broker_redelivery_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

// Without redelivery: the families on which a send to a gone peer fails.
class broker_busy_gone_test : public broker_fixture {};

// A library Worker of "slow" in a thread, on a context of its own: it holds
// its first request until released, then echoes every request.
class slow_worker_t {
  public:
    slow_worker_t(family_t family, const std::string &endpoint)
        : m_thread([this, family, endpoint] {
              try {
                  zmq::socket_t sock(m_ctx, family == family_t::server_client
                                                ? ZMQ_CLIENT
                                                : ZMQ_DEALER);
                  quorvex::logbase_t quiet;
                  quorvex::Worker worker(sock, endpoint, "slow", quiet);
                  zmq::multipart_t reply;
                  for (;;) {
                      zmq::multipart_t request = worker.work(reply);
                      if (!m_held.exchange(true)) {
                          while (!m_release) {
                              std::this_thread::sleep_for(5ms);
                          }
                      }
                      reply = std::move(request);
                  }
              } catch (const zmq::error_t &) {
                  // ETERM: the context was shut down.
              }
          })
    {}
    ~slow_worker_t()
    {
        m_release = true;
        m_ctx.shutdown();
        m_thread.join();
    }

    bool holding() const { return m_held; }
    void release() { m_release = true; }

  private:
    zmq::context_t m_ctx;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

TEST_P(broker_busy_gone_test,
       a_busy_worker_that_vanishes_goes_at_the_next_round_a_slow_one_serves_on)
{
    peer_t client = peer();
    slow_worker_t slow(GetParam(), m_endpoint);
    ASSERT_TRUE(eventually([&] { return mmi(client, "slow") == "200"; }, WAIT));
    peer_t slow_client = peer();
    slow_client.send({MDPC, "slow", "first"});
    ASSERT_TRUE(eventually([&] { return slow.holding(); }, WAIT));

    peer_t gone = worker("gone");
    client.send({MDPC, "gone", "lost"});
    ASSERT_TRUE(gone.recv_work());
    // Closed just after a round, which heartbeats busy workers too: the MMI
    // answer below comes well before the next round, and by that round the
    // broker's socket has long seen the connection close.
    ASSERT_EQ(gone.recv(HEARTBEAT_INTERVAL + WAIT), (frames_t{MDPW, HEARTBEAT}))
        << "no heartbeat round";
    gone.close();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(mmi(client, "gone"), "200"); // until the round finds it gone
    EXPECT_TRUE(eventually([&] { return mmi(client, "gone") == "404"; },
                           HEARTBEAT_INTERVAL + 1500ms))
        << "the vanished busy worker was not deleted at the next round";
    std::printf(
        "[ timing   ] busy worker found gone after %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - closed)
                                   .count()));
    EXPECT_TRUE(
        log_has_prefix('I', "quorvex broker deleting busy worker that has gone: "));
    EXPECT_EQ(stats().workers_unreachable, 1u);

    // The slow worker was sent a HEARTBEAT while it served and is still
    // registered; it answers, and serves the next request.
    EXPECT_EQ(mmi(client, "slow"), "200");
    slow.release();
    EXPECT_EQ(slow_client.recv_work(), (frames_t{MDPC, "slow", "first"}));
    slow_client.send({MDPC, "slow", "second"});
    EXPECT_EQ(slow_client.recv_work(), (frames_t{MDPC, "slow", "second"}));
    EXPECT_EQ(stats().workers_unreachable, 1u);
}

INSTANTIATE_TEST_SUITE_P(families, broker_busy_gone_test,
                         ::testing::Values(family_t::router_mandatory,
                                           family_t::server_client),
                         family_name);

} // namespace
