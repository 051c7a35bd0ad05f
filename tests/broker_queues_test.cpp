// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private headers
// src/broker/queues.hpp and src/broker/registry.hpp. The request queues
// through a table of operations on one service and two workers, with where
// every request is after each and the records made and kept spare.

#include "broker/queues.hpp"
#include "broker/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv = quorvex;

namespace {

using ms = qv::time_unit_t;

// The clients of `list`'s requests, in order, with a space between.
std::string clients(const qv::request_list_t &list)
{
    std::string out;
    for (const qv::request_t &r : list) {
        out += (out.empty() ? "" : " ") + r.client;
    }
    return out;
}

TEST(broker_queues_test, every_request_is_in_one_place_after_each_operation)
{
    qv::request_queues_t queues(2); // at most 2 spare records
    qv::worker_registry_t registry(ms{0});
    std::map<std::string, qv::service_record_t> services;
    qv::service_record_t &a = services["a"];
    a.name = "a";
    registry.enrol("w1", qv::worker_record_t{}, a, ms{0}, ms{1000});
    registry.enrol("w2", qv::worker_record_t{}, a, ms{0}, ms{1000});
    enum op_t {
        push,
        unpush,
        pop,
        to_front,
        hold,
        hold_cost,
        unhold_cost,
        release,
        requeue
    };
    const struct {
        op_t op;
        const char *arg;   // the client of a push or to_front, else the worker
        const char *queue; // the clients waiting, first to be served first
        const char *w1;    // what each worker holds: a client, or "$" a cost
        const char *w2;
        std::size_t spare, records;
    } steps[] = {
        {push, "r1", "r1", "", "", 0, 1},
        {push, "r2", "r1 r2", "", "", 0, 2},
        {push, "r3", "r1 r2 r3", "", "", 0, 3},
        {hold, "w1", "r2 r3", "r1", "", 0, 3},    // dispatched, with redelivery
        {hold_cost, "w2", "r3", "r1", "$", 1, 3}, // without: its record is spare
        {requeue, "w1", "r1 r3", "", "$", 1, 3},  // w1 deleted: r1 first again
        {to_front, "r3", "r3 r1", "", "$", 1, 3},
        {pop, "", "r1", "", "$", 2, 3},
        {push, "r4", "r1 r4", "", "$", 1, 3}, // a spare record: none made
        {unpush, "", "r1", "", "$", 2, 3},
        {unhold_cost, "w2", "r1", "", "", 2, 3},
        {hold, "w2", "", "", "r1", 2, 3},
        {push, "r5", "r5", "", "r1", 1, 3},
        {push, "r6", "r5 r6", "", "r1", 0, 3},
        {push, "r7", "r5 r6 r7", "", "r1", 0, 4}, // none spare: one more
        {release, "w2", "r5 r6 r7", "", "", 1, 4},
        {pop, "", "r6 r7", "", "", 2, 4},
        {pop, "", "r7", "", "", 2, 3}, // past the bound: let go
    };
    const auto held = [&](const char *id) -> std::string {
        const qv::worker_record_t *w = registry.find(id);
        if (w == nullptr || (w->held.empty() && w->held.cost() == 0)) {
            return "";
        }
        return w->held.empty() ? "$" : clients(w->held);
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(&s - steps) + ": " + s.arg);
        qv::worker_record_t *w = registry.find(s.arg);
        qv::remote_identity_t client;
        switch (s.op) {
        case push: {
            qv::request_t &r = queues.push(a);
            // Blank, even where a spare record served another request.
            EXPECT_TRUE(r.message.empty() && r.client.empty() && r.cost == 0);
            EXPECT_EQ(r.redelivered, 0u);
            r.client = s.arg;
            r.cost = 10;
            break;
        }
        case unpush:
            queues.unpush(a);
            break;
        case pop:
            queues.pop(a);
            break;
        case to_front:
            for (const qv::request_t &r : a.requests) {
                if (r.client == s.arg) {
                    EXPECT_TRUE(queues.to_front(a, r));
                    break;
                }
            }
            break;
        case hold: {
            registry.make_busy(*w, client, ms{1});
            const qv::request_t &r = queues.hold(a, *w);
            EXPECT_EQ(r.holder(), w);
            EXPECT_EQ(r.service(), &a);
            break;
        }
        case hold_cost:
            registry.make_busy(*w, client, ms{1});
            queues.hold_cost(*w, a.requests.front().cost);
            queues.pop(a);
            break;
        case unhold_cost:
            EXPECT_EQ(queues.unhold_cost(*w), 10u);
            registry.make_idle(*w, ms{2}, ms{1000});
            break;
        case release:
            queues.release(*w);
            registry.make_idle(*w, ms{2}, ms{1000});
            break;
        case requeue: {
            const qv::request_t &r = queues.requeue(*w);
            EXPECT_EQ(r.redelivered, 1u);
            EXPECT_EQ(r.holder(), nullptr);
            registry.erase(*w);
            break;
        }
        }
        ASSERT_TRUE(queues.check(services, registry));
        EXPECT_EQ(clients(a.requests), s.queue);
        EXPECT_EQ(held("w1"), s.w1);
        EXPECT_EQ(held("w2"), s.w2);
        EXPECT_EQ(queues.spare(), s.spare);
        EXPECT_EQ(queues.records(), s.records);
    }
}

} // namespace
