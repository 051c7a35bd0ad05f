// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private header
// src/broker/ledger.hpp. The redelivery ledger through a table of
// operations on three requests, with what it finds and its invariant after
// each.

#include "broker/ledger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv = quorvex;

namespace {

struct request_t {
    qv::ledger_marks_t marks;
};

TEST(broker_ledger_test, a_deleted_holder_answers_its_request_until_it_is_retired)
{
    qv::redelivery_ledger_t<request_t> ledger;
    request_t requests[3];
    enum op_t { orphan, forget, answer, release };
    const struct {
        op_t op;
        int request;
        const char *holder; // for `orphan`
        // After it: the request found under "w1" and "w2" (-1: none), the
        // entries, and whether request 0 is orphaned and answered.
        int w1, w2;
        std::size_t size;
        bool orphaned0, answered0;
    } steps[] = {
        {orphan, 0, "w1", 0, -1, 1, true, false},
        {orphan, 0, "w2", 0, 0, 2, true, false}, // deleted twice
        {answer, 0, "", -1, -1, 0, false, true}, // a late reply came first
        {release, 0, "", -1, -1, 0, false, false},
        {orphan, 1, "w1", 1, -1, 1, false, false},
        {orphan, 2, "w1", 2, -1, 1, false, false}, // a later request takes the key
        {forget, 1, "", 2, -1, 1, false, false},   // and keeps it
        {release, 2, "", -1, -1, 0, false, false},
    };
    const auto exists = [&](const request_t *r) {
        return r >= requests && r < requests + 3;
    };
    const auto found = [&](const char *holder) {
        const auto *entry = ledger.find(holder);
        return entry == nullptr ? -1 : static_cast<int>(entry->request - requests);
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.op) + " " + std::to_string(s.request));
        request_t &r = requests[s.request];
        switch (s.op) {
        case orphan:
            ledger.orphan(r, s.holder, std::string("user-") + s.holder);
            break;
        case forget:
            ledger.forget(r);
            break;
        case answer:
            ledger.answer(r);
            break;
        case release:
            ledger.release(r);
            break;
        }
        EXPECT_TRUE(ledger.check(exists));
        EXPECT_EQ(found("w1"), s.w1);
        EXPECT_EQ(found("w2"), s.w2);
        EXPECT_EQ(ledger.size(), s.size);
        EXPECT_EQ(requests[0].marks.orphaned(), s.orphaned0);
        EXPECT_EQ(requests[0].marks.answered(), s.answered0);
    }
}

TEST(broker_ledger_test, an_entry_keeps_the_user_id_of_its_holder)
{
    qv::redelivery_ledger_t<request_t> ledger;
    request_t r;
    ledger.orphan(r, "w1", "alice");
    ASSERT_NE(ledger.find("w1"), nullptr);
    EXPECT_EQ(ledger.find("w1")->user_id, "alice");
    EXPECT_EQ(ledger.find("w"), nullptr);
}

} // namespace
