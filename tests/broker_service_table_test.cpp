// SPDX-License-Identifier: MIT
// A component test: it includes the broker's private header
// src/broker/service_table.hpp. The table of services through a table of
// operations, with what it finds and its invariant after each.

#include "broker/service_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv = quorvex;

namespace {

TEST(broker_service_table_test, records_are_found_made_once_and_forgotten)
{
    qv::service_table_t table;
    enum op_t { find, require, erase };
    const struct {
        op_t op;
        const char *name;
        bool found; // find: found; require: made
        std::size_t size;
    } steps[] = {
        {find, "a", false, 0},  {require, "a", true, 1}, {require, "a", false, 1},
        {find, "a", true, 1},   {require, "b", true, 2}, {find, "a", true, 1 + 1},
        {erase, "a", false, 1}, {find, "a", false, 1},   {find, "b", true, 1},
        {erase, "b", false, 0}, {require, "a", true, 1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.op) + " " + s.name);
        switch (s.op) {
        case find:
            EXPECT_EQ(table.find(s.name) != nullptr, s.found);
            break;
        case require: {
            bool made = false;
            EXPECT_EQ(table.require(s.name, made).name, s.name);
            EXPECT_EQ(made, s.found);
            break;
        }
        case erase:
            table.erase(*table.find(s.name)); // the one found last, too
            break;
        }
        EXPECT_TRUE(table.check());
        EXPECT_EQ(table.records().size(), s.size);
    }
}

} // namespace
