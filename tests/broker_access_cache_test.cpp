// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private header
// src/broker/access_cache.hpp. The access cache through a table of
// operations, with what the policy is asked and what stays kept after each.

#include "broker/access_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv = quorvex;

namespace {

// Allows what a user id's name begins with, and counts its questions.
class counting_policy_t : public qv::broker_policy_t {
  public:
    bool allows(const qv::broker_peer_t &peer, qv::broker_access_t,
                std::string_view service) const override
    {
        ++asked;
        return service.substr(0, 1) == peer.user_id.substr(0, 1);
    }
    std::uint64_t generation() const override { return gen; }
    mutable int asked = 0;
    std::uint64_t gen = 1;
};

TEST(broker_access_cache_test, answers_are_kept_per_peer_and_generation)
{
    counting_policy_t policy;
    // 2 entries beyond the workers', 2 answers of names of up to 4 bytes.
    qv::access_cache_t cache(2, 2, 4, 1000);
    cache.reset(policy.gen);
    const auto no_worker = [](const std::string &) { return false; };
    const std::uint64_t round = 0;
    // The sender `id` of user id `user` is let in (a message's intake).
    const auto intake = [&](const std::string &id, const std::string &user,
                            bool claimable) {
        if (cache.due(id, claimable)) {
            cache.taken_over(id, user);
            qv::broker_peer_t peer;
            peer.user_id = user;
            cache.compared(id, std::move(peer), policy, 0, no_worker);
        }
        cache.enter(policy, round);
    };
    const struct {
        const char *id, *user, *service;
        bool allowed;
        int asked;          // the policy's questions so far
        std::size_t kept;   // the entries
        std::size_t kept_a; // answers kept for "a"
    } steps[] = {
        {"a", "alice", "alpha", true, 1, 1, 0}, // name too long: not kept
        {"a", "alice", "ab", true, 2, 1, 1},
        {"a", "alice", "ab", true, 2, 1, 1}, // answered from the cache
        {"a", "alice", "bx", false, 3, 1, 2},
        {"a", "alice", "ay", true, 4, 1, 2}, // the oldest answer goes
        {"a", "alice", "ab", true, 5, 1, 2},
        {"a", "bob", "bx", true, 6, 1, 1}, // another user took the id
        {"b", "bob", "bx", true, 7, 2, 1},
        {"c", "carol", "cx", true, 8, 1, 0}, // full: the others go
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.id) + " " + s.user + " " + s.service);
        intake(s.id, s.user, true);
        EXPECT_EQ(cache.allows(policy, qv::broker_access_t::request, s.service),
                  s.allowed);
        EXPECT_FALSE(cache.check(0)) << "a current entry while a message is handled";
        cache.leave();
        EXPECT_TRUE(cache.check(0));
        EXPECT_EQ(policy.asked, s.asked);
        EXPECT_EQ(cache.size(), s.kept);
        EXPECT_EQ(cache.answers("a"), s.kept_a);
    }
    // A new generation renews the answers at the next message; READY and
    // "mmi." names are asked every time.
    EXPECT_TRUE(cache.generation(2));
    EXPECT_FALSE(cache.generation(2));
    intake("c", "carol", false);
    EXPECT_EQ(cache.answers("c"), 0u);
    cache.allows(policy, qv::broker_access_t::serve, "cx");
    cache.allows(policy, qv::broker_access_t::request, "mmi.x");
    cache.leave();
    EXPECT_EQ(cache.answers("c"), 0u);
    EXPECT_EQ(policy.asked, 10);
    // A round lets go of the entries silent for a whole round.
    cache.sweep(1, no_worker);
    EXPECT_EQ(cache.size(), 1u) << "c was used in the round before";
    cache.sweep(3, [](const std::string &id) { return id == "c"; });
    EXPECT_EQ(cache.count("c"), 1u) << "a worker's entry went";
    cache.sweep(3, no_worker);
    EXPECT_EQ(cache.size(), 0u);
}

// An id that no other connection can take is compared once per epoch.
TEST(broker_access_cache_test, a_generated_id_is_compared_once_per_epoch)
{
    counting_policy_t policy;
    qv::access_cache_t cache(8, 8, 8, 3);
    cache.reset(policy.gen);
    const auto no_worker = [](const std::string &) { return false; };
    EXPECT_TRUE(cache.due("g", false));
    cache.compared("g", qv::broker_peer_t{}, policy, 0, no_worker);
    cache.enter(policy, 0);
    cache.leave();
    const bool due[] = {false, false, true}; // the third message ends an epoch
    for (const bool d : due) {
        cache.count_message();
        EXPECT_EQ(cache.due("g", false), d);
        if (d) {
            cache.compared("g", qv::broker_peer_t{}, policy, 0, no_worker);
        }
        cache.enter(policy, 0);
        cache.leave();
        EXPECT_TRUE(cache.due("g", true)) << "a claimable id, every time";
        cache.enter(policy, 0);
        cache.leave();
    }
    cache.next_epoch();
    EXPECT_TRUE(cache.due("g", false));
}

} // namespace
