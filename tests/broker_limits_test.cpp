// SPDX-License-Identifier: MIT
// A broker with limits, on both socket families: each bound hit with small
// values, the message dropped and counted by reason, an error line at most
// once a second per reason, and the broker serving on.
#include "broker_fixture.hpp"

using namespace qvtest;

namespace {

using std::chrono::milliseconds;

const milliseconds AGE{500}; // max_request_age and max_busy
const messages_t NOTHING{};

class broker_limits_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_queued_per_service = 3;
        l.max_queued_bytes = 64 * 1024;
        l.max_frames = 8;
        l.max_unused_services = 2;
        l.max_workers = 6;
        l.max_unregistered = 2;
        return l;
    }

    std::vector<std::string> errors_starting(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const auto &line : log_lines('E'))
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }
};

const std::string QUEUE_FULL = "quorvex broker queue full, request dropped from: ";

TEST_P(broker_limits_test, queues_are_bounded_by_count_and_bytes)
{
    peer_t client = peer();
    for (int i = 0; i < 5; ++i)
        client.send({MDPC, "q", std::to_string(i)});
    client.send({MDPC, "big", std::string(100 * 1024, 'b')});
    client.ping();
    auto s = stats();
    EXPECT_EQ(s.dropped["queue_full"], 2u);
    EXPECT_EQ(s.dropped["bytes_full"], 1u);
    EXPECT_EQ(s.services["q"].queued, 3u);
    EXPECT_EQ(s.services.count("big"), 0u) << "a dropped request made a service";
    // One line for both drops within the second.
    const auto lines = errors_starting(QUEUE_FULL);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(1 dropped since the last line)"), std::string::npos)
        << lines[0];

    // The oldest three go to the worker.
    peer_t w = peer();
    w.send({MDPW, READY, "q"});
    for (int i = 0; i < 3; ++i) {
        auto got = w.recv_work();
        ASSERT_TRUE(got && got->size() == 5);
        EXPECT_EQ((*got)[4], std::to_string(i));
        w.send({MDPW, REPLY, (*got)[2], "", "done"});
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "q", "done"}));
    }
    EXPECT_EQ(w.ping(), NOTHING);
}

TEST_P(broker_limits_test, a_drop_line_comes_at_most_once_a_second_with_its_count)
{
    peer_t client = peer();
    for (int i = 0; i < 5; ++i)
        client.send({MDPC, "q", "x"});
    client.ping();
    ASSERT_EQ(errors_starting(QUEUE_FULL).size(), 1u);
    // After a second the next drop logs the one held back and itself.
    std::this_thread::sleep_for(1100ms);
    client.send({MDPC, "q", "x"});
    client.ping();
    const auto lines = errors_starting(QUEUE_FULL);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(2 dropped since the last line)"), std::string::npos)
        << lines[1];
    EXPECT_EQ(stats().dropped["queue_full"], 3u);
}

TEST_P(broker_limits_test,
       a_message_of_too_many_frames_is_dropped_and_the_next_served)
{
    peer_t w = worker("f");
    peer_t client = peer();
    frames_t many{MDPC, "f"};
    for (int i = 0; i < 20; ++i)
        many.push_back("");
    client.send(many);
    if (!server()) {
        // A DEALER's message of 100,000 frames: never stored.
        std::vector<std::string> huge(100000, "");
        huge[1] = MDPC;
        huge[2] = "f";
        client.send_wire(huge);
    }
    client.send({MDPC, "f", "one", "two"});
    auto got = w.recv_work();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (frames_t{MDPW, REQUEST, (*got)[2], "", "one", "two"}));
    w.send({MDPW, REPLY, (*got)[2], "", "ok"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "f", "ok"}));
    EXPECT_EQ(stats().dropped["too_many_frames"], server() ? 1u : 2u);
    if (server()) {
        // Past the bound but malformed further on: refused as malformed.
        const std::uint64_t invalid = stats().invalid_messages;
        client.send_wire({packed(many) + std::string(1, '\x05')});
        EXPECT_EQ(client.ping(), NOTHING);
        EXPECT_EQ(stats().invalid_messages, invalid + 1);
        EXPECT_EQ(stats().dropped["too_many_frames"], 1u);
    }
}

TEST_P(broker_limits_test, worker_records_are_bounded)
{
    // Unknown commands make records without a READY: two are kept.
    std::vector<peer_t> strangers;
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(peer());
        strangers.back().send({MDPW, "\x09"});
        strangers.back().ping();
    }
    auto s = stats();
    EXPECT_EQ(s.workers_unregistered, 2u);
    EXPECT_EQ(s.dropped["too_many_unregistered"], 2u);

    // Six workers register; the seventh READY is dropped, so the broker
    // does not know that worker: its HEARTBEAT gets a DISCONNECT.
    std::vector<peer_t> workers;
    for (int i = 0; i < 6; ++i)
        workers.push_back(worker("w." + std::to_string(i)));
    peer_t extra = peer();
    extra.send({MDPW, READY, "w.extra"});
    extra.send({MDPW, HEARTBEAT});
    EXPECT_EQ(extra.ping(), (messages_t{{MDPW, DISCONNECT}}));
    EXPECT_EQ(mmi(extra, "w.extra"), "404");
    EXPECT_EQ(stats().dropped["too_many_workers"], 1u);

    // One leaves; now there is room.
    workers.front().send({MDPW, DISCONNECT});
    workers.front().ping();
    peer_t next = worker("w.next");
    EXPECT_EQ(mmi(next, "w.next"), "200");
}

TEST_P(broker_limits_test,
       services_without_workers_or_requests_are_forgotten_oldest_first)
{
    for (int i = 1; i <= 4; ++i) {
        peer_t w = worker("s." + std::to_string(i));
        w.send({MDPW, DISCONNECT});
        w.ping();
    }
    auto s = stats();
    EXPECT_EQ(s.services.count("s.1"), 0u);
    EXPECT_EQ(s.services.count("s.2"), 0u);
    EXPECT_EQ(s.services.count("s.3"), 1u);
    EXPECT_EQ(s.services.count("s.4"), 1u);
    EXPECT_GE(s.services_forgotten, 2u);
    // A forgotten name is a new service as any other.
    peer_t w = worker("s.1");
    peer_t client = peer();
    EXPECT_EQ(mmi(client, "s.1"), "200");
}

// Bounds in time, apart so that the others never wait against them.
class broker_age_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_request_age = AGE;
        l.max_busy = AGE;
        return l;
    }
};

TEST_P(broker_age_test,
       a_request_older_than_its_bound_is_dropped_instead_of_dispatched)
{
    peer_t client = peer();
    client.send({MDPC, "slow", "stale"});
    client.ping();
    std::this_thread::sleep_for(AGE + 100ms);
    client.send({MDPC, "slow", "fresh"});
    client.ping();
    peer_t w = peer();
    w.send({MDPW, READY, "slow"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    EXPECT_EQ((*got)[4], "fresh");
    EXPECT_EQ(stats().dropped["stale_request"], 1u);
}

TEST_P(broker_age_test, a_worker_busy_past_its_bound_is_deleted_with_disconnect)
{
    peer_t client = peer();
    peer_t w = worker("hold");
    client.send({MDPC, "hold", "job"});
    ASSERT_TRUE(w.recv_work());
    std::this_thread::sleep_for(AGE + 100ms);
    // Any dispatch looks for such workers.
    client.send({MDPC, "other", "x"});
    client.ping();
    EXPECT_EQ(w.recv_work(), (frames_t{MDPW, DISCONNECT}));
    EXPECT_EQ(mmi(client, "hold"), "404");
    auto s = stats();
    EXPECT_EQ(s.workers_expired, 1u);
    EXPECT_EQ(s.services["hold"].workers_busy, 0u);
    // Its late reply is a stranger's.
    w.send({MDPW, REPLY, "x", "", "late"});
    EXPECT_EQ(w.ping(), (messages_t{{MDPW, DISCONNECT}}));
}

// A worker that replies while a request waits takes it at once. Past both
// bounds (its own request held long, the waiting one gone stale) the reply
// is still delivered, the stale request dropped, and the worker, its time to
// answer counted afresh, is idle and takes the next request. Well before the
// first heartbeat round, which would find both first.
TEST_P(broker_age_test, a_worker_that_replies_late_while_requests_wait_serves_on)
{
    peer_t client = peer();
    peer_t w = worker("chain");
    client.send({MDPC, "chain", "one"});
    auto got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    client.send({MDPC, "chain", "two"});
    client.ping();
    std::this_thread::sleep_for(AGE + 100ms);
    w.send({MDPW, REPLY, (*got)[2], "", "done one"});
    EXPECT_EQ(client.recv(), (frames_t{MDPC, "chain", "done one"}));
    client.send({MDPC, "chain", "three"});
    got = w.recv_work();
    ASSERT_TRUE(got && got->size() == 5);
    EXPECT_EQ((*got)[4], "three");
    auto s = stats();
    EXPECT_EQ(s.dropped["stale_request"], 1u);
    EXPECT_EQ(s.workers_expired, 0u);
    EXPECT_EQ(s.services["chain"].workers_busy, 1u);
}

INSTANTIATE_TEST_SUITE_P(families, broker_limits_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

INSTANTIATE_TEST_SUITE_P(families, broker_age_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
