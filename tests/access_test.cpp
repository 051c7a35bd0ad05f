// SPDX-License-Identifier: MIT
// The broker's access policy on peers that CURVE authenticated: every peer
// here holds an admitted key (a ZAP handler gives its public key as the
// user id), and the policy alone decides who serves and asks what. A refusal
// reveals nothing about the service, and a routing id taken over by another
// key inherits nothing.
#include "broker_fixture.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "zap_allowlist.hpp"

using namespace qvtest;

namespace {

// Rights by user id, changed by the test while the broker runs.
class test_policy_t : public quorvex::broker_policy_t {
  public:
    struct rights_t {
        std::set<std::string> serve, request;
        bool mmi = true;
    };

    void set(const std::string &user, rights_t rights)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rights[user] = std::move(rights);
        m_generation++;
    }

    bool allows(const quorvex::broker_peer_t &peer, quorvex::broker_access_t what,
                std::string_view service) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asked++;
        const auto it = m_rights.find(peer.user_id);
        if (it == m_rights.end())
            return false;
        switch (what) {
        case quorvex::broker_access_t::serve:
            return it->second.serve.count(std::string(service)) > 0;
        case quorvex::broker_access_t::request:
            return it->second.request.count(std::string(service)) > 0;
        case quorvex::broker_access_t::mmi:
            return it->second.mmi;
        }
        return false;
    }

    std::uint64_t generation() const override { return m_generation.load(); }

    std::string name(const quorvex::broker_peer_t &peer) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_names.find(peer.user_id);
        return it != m_names.end() ? it->second : "stranger";
    }

    void name_key(const std::string &user, const std::string &name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names[user] = name;
    }

    std::uint64_t asked() const { return m_asked.load(); }

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, rights_t> m_rights;
    std::map<std::string, std::string> m_names;
    std::atomic<std::uint64_t> m_generation{0};
    mutable std::atomic<std::uint64_t> m_asked{0};
};

// A broker whose socket is a CURVE server admitting the keys of "worker",
// "rogue", "client", "nosy" and "peek"; the worker may serve "echo", the
// client may ask it, the rogue, nosy and peek may not.
class access_test : public broker_fixture {
  protected:
    access_test()
    {
        for (const char *name :
             {"broker", "worker", "rogue", "client", "nosy", "peek"}) {
            m_keys[name] = new_key_pair();
            m_policy.name_key(m_keys[name].pub, name);
        }
        m_policy.set(m_keys["worker"].pub, {{"echo"}, {}, true});
        m_policy.set(m_keys["rogue"].pub, {{"other"}, {}, true});
        m_policy.set(m_keys["client"].pub, {{}, {"echo"}, true});
        m_policy.set(m_keys["nosy"].pub, {{}, {"other"}, false});
        m_policy.set(m_keys["peek"].pub, {{}, {}, true});
    }

    void configure(zmq::socket_t &sock) override
    {
        std::set<std::string> listed;
        for (const auto &k : m_keys)
            if (k.first != "broker")
                listed.insert(k.second.pub);
        m_zap = std::make_unique<example::zap_allowlist>(m_broker_ctx, listed,
                                                         m_zap_log);
        example::make_curve_server(sock, m_keys["broker"].secret);
        // A peer may then take over a routing id that another peer holds.
        if (!server())
            sock.set(zmq::sockopt::router_handover, 1);
    }

    const quorvex::broker_policy_t *policy() const override { return &m_policy; }

    // A peer with the keys of `name`.
    peer_t curve_peer(const std::string &name, const std::string &routing_id = "")
    {
        const key_pair_t keys = m_keys[name];
        const std::string server_pub = m_keys["broker"].pub;
        return peer_t(m_ctx, GetParam(), m_endpoint, routing_id,
                      [keys, server_pub](zmq::socket_t &s) {
                          example::make_curve_client(s, keys.secret, server_pub);
                      });
    }

    // A worker of "echo" with the worker's key, registered once this returns.
    peer_t echo_worker(const std::string &routing_id = "")
    {
        peer_t w = curve_peer("worker", routing_id);
        w.send({MDPW, READY, "echo"});
        EXPECT_EQ(w.ping(), messages_t{});
        return w;
    }

    // Hands the next request to `w` back to its client as the reply.
    void serve_one(peer_t &w, const std::string &body)
    {
        const auto request = w.recv_work();
        ASSERT_TRUE(request && request->size() == 5 && (*request)[1] == REQUEST &&
                    (*request)[4] == body)
            << "no request " << body << " for the allowed worker";
        w.send({MDPW, REPLY, (*request)[2], "", body});
    }

    // What `read` finds in the broker's statistics once it is `want`, or
    // what it found last after WAIT: a refused message has no answer to wait
    // for.
    template <typename Read>
    std::uint64_t stat_becomes(Read read, std::uint64_t want)
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        std::uint64_t last = read(stats());
        while (last != want && std::chrono::steady_clock::now() < deadline)
            last = read(stats());
        return last;
    }
    std::uint64_t dropped_becomes(const char *reason, std::uint64_t want)
    {
        return stat_becomes(
            [reason](const quorvex::broker_stats_t &s) {
                return s.dropped.at(reason);
            },
            want);
    }
    std::uint64_t echo_queued_becomes(std::uint64_t want)
    {
        return stat_becomes(
            [](const quorvex::broker_stats_t &s) {
                const auto it = s.services.find("echo");
                return it == s.services.end() ? 0 : it->second.queued;
            },
            want);
    }

    std::size_t echo_workers()
    {
        const auto s = stats();
        const auto it = s.services.find("echo");
        return it == s.services.end()
                   ? 0
                   : it->second.workers_idle + it->second.workers_busy;
    }

    std::map<std::string, key_pair_t> m_keys;
    test_policy_t m_policy;
    quorvex::logbase_t m_zap_log;
    std::unique_ptr<example::zap_allowlist> m_zap;
};

TEST_P(access_test, a_worker_not_allowed_to_serve_takes_none_of_its_requests)
{
    peer_t worker = echo_worker();
    peer_t rogue = curve_peer("rogue");
    peer_t client = curve_peer("client");
    for (int i = 0; i < 20; ++i) {
        // The rogue offers "echo" before every request, as eagerly as it can.
        rogue.send({MDPW, READY, "echo"});
        EXPECT_EQ(rogue.ping(), (messages_t{{MDPW, DISCONNECT}}));
        const std::string body = "r" + std::to_string(i);
        client.send({MDPC, "echo", body});
        serve_one(worker, body);
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "echo", body}));
    }
    EXPECT_FALSE(readable_within(rogue.socket(), SILENCE)) << "the rogue got work";
    const auto s = stats();
    EXPECT_EQ(s.dropped.at("refused_ready"), 20u);
    EXPECT_EQ(s.services.at("echo").workers_idle, 1u);
    EXPECT_TRUE(log_has_prefix('E', "quorvex broker access refused, READY dropped "
                                    "and DISCONNECT sent to: rogue for service "
                                    "echo"));
    // Each READY was asked about; the client's 20 requests and the pings
    // of each peer once (asking per message would make it over 60).
    EXPECT_LE(m_policy.asked(), 1u + 20u + 3u);
}

TEST_P(access_test, a_refusal_is_the_same_whether_or_not_the_service_exists)
{
    peer_t worker = echo_worker();
    peer_t nosy = curve_peer("nosy"); // may ask only "other", and no MMI
    peer_t peek = curve_peer("peek"); // may ask MMI only
    peer_t client = curve_peer("client");
    struct case_t {
        peer_t *peer;
        frames_t sent;
        std::optional<frames_t> answer; // none: dropped without one
    };
    const case_t cases[] = {
        {&nosy, {MDPC, "echo", "x"}, std::nullopt},
        {&nosy, {MDPC, "absent", "x"}, std::nullopt},
        {&nosy, {MDPC, "mmi.service", "echo"}, std::nullopt},
        {&nosy, {MDPC, "mmi.service", "absent"}, std::nullopt},
        {&peek, {MDPC, "echo", "x"}, std::nullopt},
        {&peek, {MDPC, "absent", "x"}, std::nullopt},
        {&peek, {MDPC, "mmi.service", "echo"}, frames_t{MDPC, "mmi.service", "404"}},
        {&peek,
         {MDPC, "mmi.service", "absent"},
         frames_t{MDPC, "mmi.service", "404"}},
        {&client,
         {MDPC, "mmi.service", "echo"},
         frames_t{MDPC, "mmi.service", "200"}},
    };
    for (const auto &c : cases) {
        c.peer->send(c.sent);
        if (c.answer) {
            EXPECT_EQ(c.peer->recv_work(), c.answer)
                << c.sent[1] << " " << c.sent[2];
        }
    }
    for (peer_t *p : {&nosy, &peek})
        EXPECT_FALSE(readable_within(p->socket(), SILENCE))
            << "a refusal was answered";
    EXPECT_FALSE(readable_within(worker.socket(), SILENCE))
        << "a refused request arrived";
    EXPECT_EQ(dropped_becomes("refused_request", 4), 4u);
    EXPECT_EQ(dropped_becomes("refused_mmi", 2), 2u);
    const auto s = stats();
    EXPECT_EQ(s.services.count("absent"), 0u) << "a refused request made a record";
    EXPECT_EQ(s.services.at("echo").queued, 0u);
}

TEST_P(access_test, a_new_generation_grants_and_revokes_without_reconnecting)
{
    peer_t worker = echo_worker();
    peer_t nosy = curve_peer("nosy");
    nosy.send({MDPC, "echo", "before"});
    EXPECT_EQ(dropped_becomes("refused_request", 1), 1u);
    EXPECT_FALSE(readable_within(worker.socket(), SILENCE));

    m_policy.set(m_keys["nosy"].pub, {{}, {"echo"}, false});
    nosy.send({MDPC, "echo", "granted"});
    serve_one(worker, "granted");
    EXPECT_EQ(nosy.recv_work(), (frames_t{MDPC, "echo", "granted"}));

    // Revoked: the registered worker is sent away at the next message.
    m_policy.set(m_keys["worker"].pub, {{}, {}, true});
    nosy.send({MDPC, "echo", "revoked"});
    EXPECT_EQ(worker.recv_work(), (frames_t{MDPW, DISCONNECT}));
    EXPECT_EQ(echo_workers(), 0u);
    EXPECT_EQ(echo_queued_becomes(1), 1u);
    EXPECT_EQ(stats().dropped.at("refused_ready"), 1u);
}

// On a libzmq that lets ROUTER peers keep the ids they choose (here: the
// broker's socket told to, as a libzmq without ZMQ_ROUTER_GENERATED_IDS
// does), with redelivery: another key may take a routing id over once its
// holder has gone, and the user id is all that tells them apart.
class access_chosen_ids_test : public access_test {
  protected:
    bool peers_choose_ids() const override { return true; }
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_redeliveries = 2;
        return l;
    }
};

TEST_P(access_chosen_ids_test, a_routing_id_taken_by_another_key_inherits_no_worker)
{
    if (server())
        GTEST_SKIP() << "a SERVER gives every connection a routing id of its own";
    {
        peer_t worker = echo_worker("w1");
        worker.close();
    }
    // The rogue takes the routing id over and carries on as that worker.
    peer_t rogue = curve_peer("rogue", "w1");
    rogue.send({MDPW, HEARTBEAT});
    rogue.ping();
    EXPECT_EQ(echo_workers(), 0u);
    peer_t client = curve_peer("client");
    client.send({MDPC, "echo", "for the worker only"});
    EXPECT_EQ(echo_queued_becomes(1), 1u);
    EXPECT_FALSE(readable_within(rogue.socket(), SILENCE)) << "the rogue got work";
}

// A worker deleted while it held a request may still answer it first; under
// its routing id, only its own key may.
TEST_P(access_chosen_ids_test,
       a_late_reply_is_taken_only_from_the_deleted_workers_key)
{
    if (server())
        GTEST_SKIP() << "a SERVER gives every connection a routing id of its own";
    peer_t client = curve_peer("client");
    std::string cid;
    {
        peer_t worker = echo_worker("w1");
        client.send({MDPC, "echo", "question"});
        const auto request = worker.recv_work();
        ASSERT_TRUE(request && request->size() == 5);
        cid = (*request)[2];
        // Deleted holding it: the request waits again for another worker.
        worker.send({MDPW, DISCONNECT});
        worker.ping();
        worker.close();
    }
    EXPECT_EQ(echo_queued_becomes(1), 1u);
    peer_t rogue = curve_peer("rogue", "w1");
    rogue.send({MDPW, REPLY, cid, "", "forged"});
    rogue.ping();
    EXPECT_FALSE(readable_within(client.socket(), SILENCE))
        << "another key answered for the deleted worker";
    EXPECT_EQ(dropped_becomes("forged_reply", 1), 1u);
    EXPECT_TRUE(log_has_prefix('E', "quorvex broker forged reply from: w1"));
    rogue.close();
    // The deleted worker's own key, on a new connection, still may.
    peer_t late = curve_peer("worker", "w1");
    late.send({MDPW, REPLY, cid, "", "late"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "echo", "late"}));
    EXPECT_EQ(echo_queued_becomes(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(families, access_chosen_ids_test,
                         ::testing::Values(family_t::router_dealer), family_name);

INSTANTIATE_TEST_SUITE_P(families, access_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

} // namespace
