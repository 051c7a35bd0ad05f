// SPDX-License-Identifier: MIT
// The client headers and the statistics header build for an application that
// has neither libzmq's draft API nor Linux's epoll in view: their layout is
// the same for it as for the library, and nothing of either leaks out.
#undef ZMQ_BUILD_DRAFT_API

#include <quorvex/async_client.hpp>
#include <quorvex/client.hpp>
#include <quorvex/stats.hpp>

#ifdef EPOLLIN
#error "a public header pulls in <sys/epoll.h>"
#endif
#ifdef ZMQ_SERVER
#error "the draft API is in view: this file must build without it"
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

// The portable fallback of the histogram's bucket arithmetic agrees with the
// builtin and with the plain definition at every power of two and beside it.
TEST(portable_headers_test, highest_bit_matches_its_definition)
{
    std::vector<std::uint64_t> values = {
        1, 2, 3, 5, 1000, 1024, 1025, std::numeric_limits<std::uint64_t>::max()};
    for (unsigned b = 0; b < 64; ++b) {
        const std::uint64_t power = std::uint64_t{1} << b;
        values.push_back(power);
        values.push_back(power | (power - 1));
        if (b > 1) {
            values.push_back(power - 1);
            values.push_back(power + 1);
        }
    }
    for (const std::uint64_t u : values) {
        SCOPED_TRACE(u);
        unsigned expected = 63;
        while ((u >> expected) == 0) {
            --expected;
        }
        EXPECT_EQ(quorvex::detail::highest_bit_portable(u), expected);
        EXPECT_EQ(quorvex::detail::highest_bit(u), expected);
    }
    static_assert(quorvex::detail::highest_bit_portable(1) == 0);
    static_assert(quorvex::detail::highest_bit_portable(std::uint64_t{1} << 63) ==
                  63);
}

// The histogram records the same way without the draft API in view.
TEST(portable_headers_test, histogram_records_without_the_draft_api)
{
    quorvex::latency_histogram_t h;
    h.record(10'000);
    h.record(10'001);
    h.record(-1);
    EXPECT_EQ(h.counts[0], 2u);
    EXPECT_EQ(h.counts[1], 1u);
    EXPECT_EQ(h.count, 3u);
}
