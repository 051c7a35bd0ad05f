// SPDX-License-Identifier: MIT
// It includes the broker's private headers (src/broker/): the broker's
// components seen together from inside. After every message each
// component's check() holds, and the components agree with one another
// (the bytes held with the records busy workers hold, the client share
// with the queued requests, the ledger with the requests that exist),
// whatever the peers did.

#include "broker/common.hpp"
#include "families.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>

using namespace qvtest;
namespace qv = quorvex;

namespace {

const std::string MDPC = qv::mdp::client::ident;
const std::string MDPW = qv::mdp::worker::ident;

class broker_rooms_test : public ::testing::Test {
  protected:
    zmq::context_t ctx;
    zmq::socket_t sock = make_socket(ctx, ZMQ_ROUTER);
    std::string endpoint = inproc_name();
    qv::console_log log;
    std::list<zmq::socket_t> peers; // a list: references to them stay valid

    broker_rooms_test()
    {
        log.level = qv::console_log::log_level::error;
        sock.bind(endpoint);
    }

    // The broker has its ROUTER generate every peer's id; these tests name
    // their peers, as a libzmq without that option lets them.
    void peers_choose_ids()
    {
        sock.set(zmq::sockopt::integral_option<qv::ROUTER_GENERATED_IDS_OPTION, int,
                                               false>{},
                 0);
    }

    zmq::socket_t &peer(const std::string &identity)
    {
        peers.push_back(make_socket(ctx, ZMQ_DEALER));
        peers.back().set(zmq::sockopt::routing_id, identity);
        peers.back().connect(endpoint);
        return peers.back();
    }
    // Sends `frames` from `from` and has the broker handle the message.
    void deliver(qv::broker_impl_t &b, zmq::socket_t &from, const frames_t &frames)
    {
        zmq::multipart_t mmsg;
        mmsg.addstr("");
        for (const auto &f : frames) {
            mmsg.addstr(f);
        }
        mmsg.send(from);
        ASSERT_TRUE(readable_within(sock, WAIT));
        b.proc_one();
    }

    // The registry's invariant and the queues' byte accounting.
    static void check(const qv::broker_impl_t &b)
    {
        using state_t = qv::broker_impl_t::worker_record_t::state_t;
        // The registry's own: states, the idle and busy orders, the counts.
        EXPECT_TRUE(b.m_registry.check());
        EXPECT_TRUE(b.m_table.check());
        // Every request in one place, the spares within their bound.
        EXPECT_TRUE(b.m_queues.check(b.m_table.records(), b.m_registry));
        std::size_t held = 0, held_bytes = 0, registered = 0;
        b.m_registry.each([&](const qv::broker_impl_t::worker_record_t &w) {
            // Only a busy worker holds a record, and only with redelivery.
            EXPECT_LE(w.held.size(),
                      w.state() == state_t::busy && b.m_redeliver ? 1u : 0u)
                << w.identity();
            for (const auto &r : w.held) {
                ++held;
                held_bytes += r.cost;
                EXPECT_FALSE(r.shared) << w.identity();
            }
            // Without redelivery a busy worker's request counts until its
            // reply.
            if (w.state() != state_t::busy || b.m_redeliver) {
                EXPECT_EQ(w.held.cost(), 0u) << w.identity();
            }
            held_bytes += w.held.cost();
            registered += w.state() != state_t::unregistered;
        });
        // The byte accounting's own: per service, in all, the unused list.
        EXPECT_TRUE(b.m_accounts.check(b.m_table.records()));
        std::size_t nworkers = 0;
        for (const auto &entry : b.m_table.records()) {
            nworkers += entry.second.workers.count();
        }
        // The client share counts exactly the requests that had to wait.
        std::map<std::string, std::pair<std::size_t, std::size_t>> loads;
        for (const auto &entry : b.m_table.records()) {
            for (const auto &r : entry.second.requests) {
                if (r.shared) {
                    loads[r.client].first++;
                    loads[r.client].second += r.cost;
                }
            }
        }
        EXPECT_TRUE(b.m_shares.check());
        EXPECT_EQ(b.m_shares.clients(), loads.size());
        for (const auto &load : loads) {
            EXPECT_EQ(b.m_shares.load(load.first), load.second) << load.first;
        }
        EXPECT_EQ(b.m_accounts.held(), held);
        EXPECT_EQ(b.m_accounts.held_bytes(), held_bytes);
        // A deleted holder's key names a record that waits or is held, and
        // that lists it.
        EXPECT_TRUE(b.m_ledger.check([&](const qv::broker_impl_t::request_t *r) {
            bool found = false;
            for (const auto &entry : b.m_table.records())
                for (const auto &q : entry.second.requests)
                    found = found || &q == r;
            b.m_registry.each([&](const qv::broker_impl_t::worker_record_t &w) {
                for (const auto &q : w.held)
                    found = found || &q == r;
            });
            return found;
        }));
        EXPECT_EQ(nworkers, registered);
        EXPECT_TRUE(b.m_access.check(b.m_registry.size()));
    }
};

TEST_F(broker_rooms_test, the_registry_keeps_its_invariant_through_a_worker_life)
{
    qv::broker_impl_t b(sock, log, {});
    peers_choose_ids();
    zmq::socket_t &w1 = peer("w1");
    zmq::socket_t &w2 = peer("w2");
    zmq::socket_t &client = peer("c1");
    deliver(b, w1, {MDPW, qv::mdp::worker::ready, "echo"});
    check(b);
    deliver(b, w2, {MDPW, qv::mdp::worker::ready, "echo"});
    check(b);
    ASSERT_EQ(b.m_registry.idle(), 2u);
    // A request makes one busy, its reply idle again.
    deliver(b, client, {MDPC, "echo", "hi"});
    check(b);
    ASSERT_EQ(b.m_registry.idle(), 1u);
    const std::string busy =
        b.m_table.records().at("echo").workers.next_idle().identity() == "w1" ? "w2"
                                                                              : "w1";
    deliver(b, busy == "w1" ? w1 : w2,
            {MDPW, qv::mdp::worker::reply, "c1", "", "hi"});
    check(b);
    EXPECT_EQ(b.m_registry.idle(), 2u);
    // A heartbeat renews, a DISCONNECT deletes, a command from a stranger
    // makes an unregistered record.
    deliver(b, w1, {MDPW, qv::mdp::worker::heartbeat});
    check(b);
    deliver(b, w2, {MDPW, qv::mdp::worker::disconnect});
    check(b);
    EXPECT_FALSE(b.m_registry.has("w2"));
    deliver(b, peer("stranger"), {MDPW, qv::mdp::worker::heartbeat});
    check(b);
    // Past its expiry the idle worker is deleted by the round's purge.
    b.m_now = qv::steady_ms() + qv::HEARTBEAT_EXPIRY + qv::time_unit_t{1000};
    b.purge_workers();
    check(b);
    EXPECT_EQ(b.m_registry.registered(), 0u);
}

TEST_F(broker_rooms_test, the_queues_account_every_byte_and_give_it_back)
{
    qv::broker_limits_t limits;
    limits.max_unused_services = 1;
    qv::broker_impl_t b(sock, log, limits);
    peers_choose_ids();
    zmq::socket_t &client = peer("c1");
    // Requests for services without workers wait, and are counted.
    for (const char *service : {"a", "a", "bb"}) {
        deliver(b, client, {MDPC, service, std::string(100, 'x'), "y"});
        check(b);
    }
    EXPECT_EQ(b.m_table.records().at("a").requests.size(), 2u);
    EXPECT_GT(b.m_accounts.queued_bytes(), 2 * 100u);
    EXPECT_GT(b.m_accounts.service_bytes(), 0u);
    // A worker takes them one by one; the bytes go back as they leave.
    zmq::socket_t &w = peer("w");
    deliver(b, w, {MDPW, qv::mdp::worker::ready, "a"});
    check(b);
    EXPECT_EQ(b.m_table.records().at("a").requests.size(), 1u);
    deliver(b, w, {MDPW, qv::mdp::worker::reply, "c1", "", "r"});
    check(b);
    deliver(b, w, {MDPW, qv::mdp::worker::reply, "c1", "", "r"});
    check(b);
    EXPECT_TRUE(b.m_table.records().at("a").requests.empty());
    EXPECT_EQ(b.m_accounts.queued_bytes(),
              b.m_table.records().at("bb").account.queued_bytes());
    // Once "a" has no worker and no request it is unused; past the bound
    // of one unused service the oldest is forgotten.
    deliver(b, w, {MDPW, qv::mdp::worker::disconnect});
    check(b);
    deliver(b, client, {MDPC, "mmi.service", "zzz"}); // makes no record
    check(b);
    EXPECT_LE(b.m_accounts.unused(), 1u);
}

// With redelivery a dispatched request's bytes move from the queue to its
// worker and back when the worker goes, once per allowed redelivery; the
// byte bound counts them wherever they are.
TEST_F(broker_rooms_test, held_requests_are_accounted_queued_again_and_given_up)
{
    qv::broker_limits_t limits;
    limits.max_redeliveries = 1;
    limits.max_queued_bytes = 4096;
    limits.max_client_share = 50;
    qv::broker_impl_t b(sock, log, limits);
    peers_choose_ids();
    zmq::socket_t &client = peer("c1");
    deliver(b, client, {MDPC, "a", std::string(1000, 'x')}); // waits, shared
    check(b);
    const std::size_t cost = b.m_accounts.queued_bytes();
    zmq::socket_t &w1 = peer("w1");
    deliver(b, w1, {MDPW, qv::mdp::worker::ready, "a"});
    check(b);
    EXPECT_EQ(b.m_accounts.held_bytes(), cost);
    EXPECT_EQ(b.m_accounts.queued_bytes(), 0u);
    EXPECT_EQ(b.m_shares.clients(), 0u);
    // Held bytes count against the bound: a request that would wait past it
    // is refused.
    deliver(b, client, {MDPC, "a", std::string(3000, 'y')});
    check(b);
    EXPECT_EQ(b.m_counters.dropped[qv::broker_impl_t::bytes_full], 1u);
    // Deleted once: queued again, first in line; deleted twice: given up.
    deliver(b, client, {MDPC, "a", "second"});
    check(b);
    deliver(b, w1, {MDPW, qv::mdp::worker::disconnect});
    check(b);
    ASSERT_EQ(b.m_table.records().at("a").requests.size(), 2u);
    EXPECT_EQ(b.m_table.records().at("a").requests.front().cost, cost);
    EXPECT_EQ(b.m_counters.redelivered, 1u);
    EXPECT_EQ(b.m_ledger.count("w1"), 1u);
    zmq::socket_t &w2 = peer("w2");
    deliver(b, w2, {MDPW, qv::mdp::worker::ready, "a"});
    check(b);
    EXPECT_EQ(b.m_accounts.held_bytes(), cost);
    deliver(b, w2, {MDPW, qv::mdp::worker::ready, "a"}); // double READY: deleted
    check(b);
    EXPECT_EQ(b.m_counters.given_up, 1u);
    EXPECT_EQ(b.m_accounts.held(), 0u);
    EXPECT_EQ(b.m_ledger.size(), 0u);
    // The other one is answered and its record kept for reuse.
    zmq::socket_t &w3 = peer("w3");
    deliver(b, w3, {MDPW, qv::mdp::worker::ready, "a"});
    check(b);
    deliver(b, w3, {MDPW, qv::mdp::worker::reply, "c1", "", "r"});
    check(b);
    EXPECT_EQ(b.m_accounts.held_bytes() + b.m_accounts.queued_bytes(), 0u);
    EXPECT_EQ(b.m_counters.replies, 1u);
}

// A policy that lets everybody do everything, or nobody anything.
class fixed_policy_t : public qv::broker_policy_t {
  public:
    explicit fixed_policy_t(bool allow) : m_allow(allow) {}
    bool allows(const qv::broker_peer_t &, qv::broker_access_t,
                std::string_view) const override
    {
        return m_allow;
    }

  private:
    bool m_allow;
};

// Whether a message's user id is compared with the one kept: with every
// message wherever another connection may hold the routing id, which is
// every id unless the running libzmq took ZMQ_ROUTER_GENERATED_IDS, and then
// only the ids of peers that connected before it was set.
TEST_F(broker_rooms_test, user_ids_are_compared_where_another_peer_may_hold_the_id)
{
    qv::broker_impl_t b(sock, log, {});
    EXPECT_TRUE(b.m_generated_ids) << "this libzmq lacks ZMQ_ROUTER_GENERATED_IDS";
    const struct {
        bool generated_ids;
        std::string id;
        bool claimable;
    } cases[] = {
        {true, std::string("\0\0\0\0\1\2\3\4\5", 9), false},
        {true, "chosen", true},
        {false, std::string("\0\1\2\3\4", 5), true},
        {false, "chosen", true},
    };
    for (const auto &c : cases) {
        b.m_generated_ids = c.generated_ids;
        EXPECT_EQ(b.claimable(c.id), c.claimable)
            << qv::printable(c.id) << (c.generated_ids ? " generated" : "");
    }
}

// A policy set on a running broker is asked at once about the workers
// registered before, under no policy or another one.
TEST_F(broker_rooms_test, a_policy_set_on_a_running_broker_rechecks_its_workers)
{
    const fixed_policy_t allow(true), deny(false);
    for (const qv::broker_policy_t *before :
         {static_cast<const qv::broker_policy_t *>(nullptr),
          static_cast<const qv::broker_policy_t *>(&allow)}) {
        SCOPED_TRACE(before == nullptr ? "no policy before"
                                       : "another policy before");
        qv::broker_impl_t b(sock, log, {});
        b.set_policy(before);
        zmq::socket_t &w = peer("w");
        deliver(b, w, {MDPW, qv::mdp::worker::ready, "echo"});
        ASSERT_EQ(b.m_registry.registered(), 1u);
        b.set_policy(&deny);
        check(b);
        EXPECT_EQ(b.m_registry.registered(), 0u);
        EXPECT_EQ(b.m_counters.dropped[qv::broker_impl_t::refused_ready], 1u);
        const auto got = recv_within(w, WAIT);
        ASSERT_TRUE(got.has_value()) << "no DISCONNECT";
        EXPECT_EQ(to_frames(*got),
                  (frames_t{"", MDPW, qv::mdp::worker::disconnect}));
    }
}

// The access entries of peers that are not workers go once they have been
// silent for a whole heartbeat round; a long service name's answer is not
// kept in them.
TEST_F(broker_rooms_test, the_access_entries_of_gone_peers_are_freed)
{
    const fixed_policy_t allow(true);
    qv::broker_impl_t b(sock, log, {});
    b.set_policy(&allow);
    peers_choose_ids();
    zmq::socket_t &w = peer("w");
    deliver(b, w, {MDPW, qv::mdp::worker::ready, "echo"});
    deliver(b, peer("c1"), {MDPC, "echo", "x"});
    deliver(b, peer("c2"), {MDPC, std::string(4096, 'n'), "x"});
    ASSERT_EQ(b.m_access.size(), 3u);
    EXPECT_EQ(b.m_access.answers("c2"), 0u);
    b.proc_heartbeat();
    EXPECT_EQ(b.m_access.size(), 3u) << "an entry used in the round before went";
    b.proc_heartbeat();
    EXPECT_EQ(b.m_access.size(), 1u);
    EXPECT_EQ(b.m_access.count("w"), 1u) << "a worker's entry went";
}

} // namespace
