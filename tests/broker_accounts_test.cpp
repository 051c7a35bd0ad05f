// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private header
// src/broker/accounts.hpp. The queues' byte accounting through a table of
// operations on two services, with the sums and the unused list after each.

#include "broker/accounts.hpp"
#include "broker/queues.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv = quorvex;

namespace {

TEST(broker_accounts_test, every_byte_is_counted_once_and_given_back)
{
    // A bound of 1000 bytes, and of 1 unused service.
    qv::queue_accounts_t accounts(1000, 1);
    qv::request_queues_t queues(1);
    std::map<std::string, qv::service_record_t> services;
    enum op_t { open, queue, unqueue, hold, unhold, forget };
    const struct {
        op_t op;
        const char *service;
        std::size_t cost;
        std::size_t queued, service_bytes, held_bytes, unused;
        bool fits_100; // whether 100 more bytes fit
    } steps[] = {
        {open, "a", 300, 0, 300, 0, 1, true},
        {queue, "a", 200, 200, 300, 0, 0, true}, // a request: used
        {open, "b", 400, 200, 700, 0, 1, true},
        {hold, "", 250, 200, 700, 250, 1, false},
        {forget, "", 0, 200, 300, 250, 0, true}, // past the bytes: b goes
        {unqueue, "a", 200, 0, 300, 250, 1, true},
        {unhold, "", 250, 0, 300, 0, 1, true},
        {forget, "", 0, 0, 300, 0, 1, true}, // within both bounds: a stays
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.op) + " " + s.service);
        switch (s.op) {
        case open: {
            qv::service_record_t &srv = services[s.service];
            srv.name = s.service;
            accounts.open(srv, s.cost);
            accounts.check_unused(srv);
            break;
        }
        case queue:
        case unqueue: {
            qv::service_record_t &srv = services[s.service];
            if (s.op == queue) {
                queues.push(srv).cost = s.cost;
                accounts.queue(srv, s.cost);
                accounts.used(srv);
            } else {
                queues.pop(srv);
                accounts.unqueue(srv, s.cost);
                accounts.check_unused(srv);
            }
            break;
        }
        case hold:
            accounts.hold(s.cost, true);
            break;
        case unhold:
            accounts.unhold(s.cost, true);
            break;
        case forget:
            while (qv::service_record_t *srv = accounts.forget_next()) {
                services.erase(srv->name);
            }
            break;
        }
        EXPECT_TRUE(accounts.check(services));
        EXPECT_EQ(accounts.queued_bytes(), s.queued);
        EXPECT_EQ(accounts.service_bytes(), s.service_bytes);
        EXPECT_EQ(accounts.held_bytes(), s.held_bytes);
        EXPECT_EQ(accounts.unused(), s.unused);
        EXPECT_EQ(accounts.fits(100), s.fits_100);
    }
}

} // namespace
