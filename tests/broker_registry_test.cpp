// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private header
// src/broker/registry.hpp. The worker registry through a table of
// operations on two workers of one service, with the states, the orders and
// the counts after each.

#include "broker/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv = quorvex;

namespace {

using state_t = qv::worker_record_t::state_t;
using ms = qv::time_unit_t;

TEST(broker_registry_test, states_and_orders_follow_each_operation)
{
    qv::worker_registry_t registry(ms{100}); // a worker may be busy 100 ms
    qv::service_record_t srv;
    srv.name = "echo";
    enum op_t { add, enrol, busy, idle, heartbeat, erase };
    const struct {
        op_t op;
        const char *id;
        int at;           // the time of the operation, ms
        int expiry;       // for enrol, idle and heartbeat
        state_t a, b;     // the states after it (unregistered: none too)
        const char *next; // the idle worker served next ("": none)
        int expired;      // the first time an idle worker is expired at (-1: none)
    } steps[] = {
        {add, "a", 0, 0, state_t::unregistered, state_t::unregistered, "", -1},
        {erase, "a", 0, 0, state_t::unregistered, state_t::unregistered, "", -1},
        {enrol, "a", 0, 50, state_t::idle, state_t::unregistered, "a", 50},
        {enrol, "b", 1, 60, state_t::idle, state_t::idle, "b", 50}, // heard last
        {heartbeat, "a", 2, 70, state_t::idle, state_t::idle, "a", 60},
        {busy, "a", 3, 0, state_t::busy, state_t::idle, "b", 60},
        {busy, "b", 4, 0, state_t::busy, state_t::busy, "", -1},
        {heartbeat, "b", 5, 80, state_t::busy, state_t::busy, "", -1},
        {idle, "a", 6, 90, state_t::idle, state_t::busy, "a", 90},
        {erase, "b", 7, 0, state_t::idle, state_t::unregistered, "a", 90},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.id) + " at " + std::to_string(s.at));
        qv::worker_record_t *w = registry.find(s.id);
        qv::remote_identity_t client = "c";
        switch (s.op) {
        case add:
            registry.add(s.id, qv::worker_record_t{});
            break;
        case enrol:
            registry.enrol(s.id, qv::worker_record_t{}, srv, ms{s.at}, ms{s.expiry});
            break;
        case busy:
            registry.make_busy(*w, client, ms{s.at});
            EXPECT_EQ(w->client(), "c");
            break;
        case idle:
            registry.make_idle(*w, ms{s.at}, ms{s.expiry});
            break;
        case heartbeat:
            registry.expiry(*w, ms{s.expiry});
            break;
        case erase:
            registry.erase(*w);
            break;
        }
        ASSERT_TRUE(registry.check());
        const auto state = [&](const char *id) {
            const qv::worker_record_t *r = registry.find(id);
            return r == nullptr ? state_t::unregistered : r->state();
        };
        EXPECT_EQ(state("a"), s.a);
        EXPECT_EQ(state("b"), s.b);
        EXPECT_EQ(srv.workers.count(),
                  (s.a != state_t::unregistered) + (s.b != state_t::unregistered));
        EXPECT_EQ(srv.workers.idle_empty() ? "" : srv.workers.next_idle().identity(),
                  s.next);
        for (int t = 0; t <= 100; t += 10) {
            if (registry.expired(ms{t}) != nullptr) {
                EXPECT_EQ(t / 10 * 10, s.expired / 10 * 10);
                break;
            }
            EXPECT_TRUE(s.expired < 0 || t < s.expired) << t;
        }
    }
    EXPECT_EQ(registry.registered(), 1u);
    EXPECT_EQ(registry.unregistered(), 0u);
}

TEST(broker_registry_test, a_worker_busy_too_long_is_overdue_and_renewed_on)
{
    qv::worker_registry_t registry(ms{100});
    qv::service_record_t srv;
    qv::worker_record_t &w =
        registry.enrol("a", qv::worker_record_t{}, srv, ms{0}, ms{1000});
    qv::remote_identity_t client = "c";
    registry.make_busy(w, client, ms{10});
    EXPECT_EQ(registry.overdue(ms{109}), nullptr);
    EXPECT_EQ(registry.overdue(ms{110}), &w);
    registry.renew(w, ms{50}); // its reply went, it takes the next at once
    EXPECT_TRUE(registry.check());
    EXPECT_TRUE(w.client().empty());
    EXPECT_EQ(registry.overdue(ms{110}), nullptr);
    EXPECT_EQ(registry.overdue(ms{150}), &w);
    registry.make_idle(w, ms{60}, ms{1000});
    EXPECT_EQ(registry.overdue(ms{10000}), nullptr);
    EXPECT_TRUE(registry.check());
}

} // namespace
