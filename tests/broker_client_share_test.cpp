// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private header
// src/broker/client_share.hpp. The client share's accounting through a
// table of operations, with each client's load and the invariant after each.

#include "broker/client_share.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace qv = quorvex;

namespace {

TEST(broker_client_share_test, each_client_load_follows_its_waiting_requests)
{
    // A share of 2 requests and 100 bytes per client; 1 spare node kept.
    qv::client_share_t share(2, 100, 1);
    ASSERT_TRUE(share.sharing());
    enum op_t { add, remove, left };
    const struct {
        op_t op;
        const char *client;
        std::size_t cost;
        bool left; // for `left`: the answer
        std::size_t a_requests, a_bytes, clients;
    } steps[] = {
        {left, "a", 100, true, 0, 0, 0}, // a first request always fits
        {add, "a", 60, false, 1, 60, 1},
        {left, "a", 41, false, 1, 60, 1}, // past the bytes
        {left, "a", 40, true, 1, 60, 1},
        {add, "a", 40, false, 2, 100, 1},
        {left, "a", 0, false, 2, 100, 1}, // past the count
        {left, "b", 0, true, 2, 100, 1},  // another client has its own share
        {add, "b", 10, false, 2, 100, 2},
        {remove, "a", 60, false, 1, 40, 2},
        {remove, "a", 40, false, 0, 0, 1}, // its entry goes, kept spare
        {remove, "b", 10, false, 0, 0, 0}, // the spare bound lets this one go
        {remove, "c", 10, false, 0, 0, 0}, // a client without an entry
        {add, "a", 5, false, 1, 5, 1},     // back on the spare node
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.client) + " " + std::to_string(s.op) + " " +
                     std::to_string(s.cost));
        switch (s.op) {
        case add:
            share.add(s.client, s.cost);
            break;
        case remove:
            share.remove(s.client, s.cost);
            break;
        case left:
            EXPECT_EQ(share.left(s.client, s.cost), s.left);
            break;
        }
        EXPECT_TRUE(share.check());
        EXPECT_EQ(share.load("a"),
                  (std::pair<std::size_t, std::size_t>{s.a_requests, s.a_bytes}));
        EXPECT_EQ(share.clients(), s.clients);
    }
}

TEST(broker_client_share_test, no_bound_is_no_share)
{
    EXPECT_FALSE(qv::client_share_t(0, 0, 1).sharing());
    EXPECT_TRUE(qv::client_share_t(0, 1, 1).sharing());
    qv::client_share_t bytes_only(0, 10, 1);
    bytes_only.add("a", 4);
    bytes_only.add("a", 4);
    EXPECT_TRUE(bytes_only.left("a", 2)) << "no bound on the count";
    EXPECT_FALSE(bytes_only.left("a", 3));
}

} // namespace
