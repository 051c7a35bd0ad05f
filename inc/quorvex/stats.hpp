// SPDX-License-Identifier: MIT
// What a broker has done since it started, as a snapshot that can leave the
// broker's thread, and a feed through which a running broker hands recent
// snapshots to other threads (a metrics server, a status page).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <quorvex/util.hpp>

namespace quorvex {

namespace detail {

// The position of the highest set bit of `u`, which is not 0, by halving:
// for compilers without a count-leading-zeros builtin.
constexpr unsigned highest_bit_portable(std::uint64_t u) noexcept
{
    unsigned bit = 0;
    for (unsigned shift = 32; shift > 0; shift /= 2) {
        if ((u >> shift) != 0) {
            u >>= shift;
            bit += shift;
        }
    }
    return bit;
}

// The position of the highest set bit of `u`, which is not 0: one
// instruction where GCC's builtin is there (C++17 has no std::countl_zero).
inline unsigned highest_bit(std::uint64_t u) noexcept
{
#if defined(__GNUC__) || defined(__clang__)
    return 63u - static_cast<unsigned>(__builtin_clzll(u));
#else
    return highest_bit_portable(u);
#endif
}

} // namespace detail

// A distribution of durations as Prometheus histograms keep one: a count per
// bucket of durations up to its bound (not cumulative here), the durations
// past the last bound in `counts[BUCKETS]`, their number and their sum. The
// bounds run from 10 microseconds to 60 seconds, 1-2.5-5 in each decade.
//
// The sum is a 128-bit number of nanoseconds in two words: 64 bits hold
// 584 years of summed durations, which a queue 10,000 requests deep sums in
// three weeks; 128 bits hold more than any broker lives. Read it with
// sum_seconds().
struct latency_histogram_t {
    // The number of finite bounds.
    static constexpr std::size_t BUCKETS = 21;
    // The upper bounds of the buckets, in nanoseconds, ascending.
    static constexpr std::array<std::int64_t, BUCKETS> BOUNDS_NS = {
        10'000,        25'000,        50'000,        100'000,        250'000,
        500'000,       1'000'000,     2'500'000,     5'000'000,      10'000'000,
        25'000'000,    50'000'000,    100'000'000,   250'000'000,    500'000'000,
        1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 25'000'000'000,
        60'000'000'000};

    // For each power of two 2^b, the first bucket whose bound is 2^b or
    // more (BUCKETS past the last bound).
    static constexpr std::array<std::uint8_t, 64> FIRST_FROM_POWER = [] {
        std::array<std::uint8_t, 64> first{};
        for (std::size_t b = 0; b < 64; ++b) {
            const std::uint64_t power = std::uint64_t{1} << b;
            std::size_t i = 0;
            while (i < BUCKETS && static_cast<std::uint64_t>(BOUNDS_NS[i]) < power) {
                ++i;
            }
            first[b] = static_cast<std::uint8_t>(i);
        }
        return first;
    }();

    // Durations in each bucket, the last one for those past every bound.
    std::array<std::uint64_t, BUCKETS + 1> counts{};
    std::uint64_t count = 0;       // durations recorded
    std::uint64_t sum_ns = 0;      // their sum in nanoseconds: the low 64 bits
    std::uint64_t sum_ns_high = 0; // and the high 64 bits

    // The sum, in seconds.
    double sum_seconds() const noexcept
    {
        return (static_cast<double>(sum_ns_high) * 18446744073709551616.0 +
                static_cast<double>(sum_ns)) /
               1e9;
    }

    // Counts one duration; a negative one (a clock gone back) counts as 0.
    // A handful of instructions: the broker records two per request.
    void record(std::int64_t ns) noexcept
    {
        const std::uint64_t u = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
        std::size_t i = 0;
        if (u != 0) {
            // Consecutive bounds differ by a factor of 2 or more, so at most
            // one lies in [2^b, 2^(b+1)): the first bound from 2^b on is the
            // bucket, or the one after it.
            i = FIRST_FROM_POWER[detail::highest_bit(u)];
            i += i < BUCKETS && u > static_cast<std::uint64_t>(BOUNDS_NS[i]);
        }
        counts[i]++;
        count++;
        sum_ns += u;
        sum_ns_high += sum_ns < u; // the carry
    }

    // Adds `other`'s durations to these.
    void add(const latency_histogram_t &other) noexcept
    {
        for (std::size_t i = 0; i < counts.size(); ++i) {
            counts[i] += other.counts[i];
        }
        count += other.count;
        sum_ns += other.sum_ns;
        sum_ns_high += other.sum_ns_high + (sum_ns < other.sum_ns);
    }
};

// Counters are totals since the broker was constructed; the other figures are
// the state when the snapshot was taken.
struct broker_stats_t {
    // One service's workers and queue.
    struct service_t {
        std::size_t workers_idle = 0; // registered and waiting for work
        std::size_t workers_busy = 0; // registered and holding a request
        std::size_t queued = 0;       // requests waiting for a worker
        std::size_t queued_bytes = 0; // what they count against the
                                      // broker's max_queued_bytes: every
                                      // frame's bytes, 64 per frame, the
                                      // client's identity, 512 each
        // Client requests accepted for it: queued, or handed at once to an
        // idle worker. One refused at a bound is counted in `dropped`
        // instead (or nowhere here, for a service without a record), so
        // that requests - (dispatched + queued) counts the stale ones.
        std::uint64_t requests = 0;
        std::uint64_t replies = 0; // replies delivered to its clients
        // Requests of it dropped at a bound of its queue, of the queued
        // bytes, of a client's share, or for their age.
        std::uint64_t dropped = 0;
        // From a request's arrival to its dispatch to a worker; its count
        // is the service's requests dispatched.
        latency_histogram_t queue_time;
        // From a dispatch to the worker's reply reaching the broker.
        latency_histogram_t service_time;
    };

    // One worker record with an accepted READY.
    struct worker_t {
        std::string service; // the service it registered for
        // libzmq's "User-Id" of its connection: whom CURVE with a ZAP
        // handler authenticated it as; empty otherwise. Peer bytes.
        std::string identity;
        // libzmq's "Peer-Address" of its connection (for tcp the peer's IP
        // address), empty where the transport has none.
        std::string address;
        bool busy = false;    // holding a request, else idle
        time_unit_t since{0}; // now_ms() time it became idle or busy
    };

    time_unit_t taken_at{0}; // now_ms() when the snapshot was taken
    // steady_ms() when the snapshot was taken: the time to measure rates
    // and intervals between snapshots by, which no step of the system clock
    // moves.
    time_unit_t steady_at{0};

    std::uint64_t requests = 0;         // client requests received, MMI included
    std::uint64_t replies = 0;          // replies delivered to clients, MMI included
    std::uint64_t dispatched = 0;       // requests handed to a worker
    std::uint64_t mmi_queries = 0;      // requests for an "mmi." service
    std::uint64_t invalid_messages = 0; // malformed or out-of-protocol input
    std::uint64_t workers_registered = 0; // READYs accepted
    std::uint64_t workers_expired = 0;    // deleted for silence or a busy timeout
    std::uint64_t workers_disconnected =
        0; // deleted by a DISCONNECT, sent or received
    std::uint64_t workers_unreachable = 0; // deleted as a send to them failed
    std::uint64_t heartbeat_rounds = 0;    // heartbeat rounds over the workers
    std::uint64_t services_forgotten = 0;  // unused service records dropped
                                           // past max_unused_services
    std::uint64_t redelivered = 0;         // requests queued again, with
                                           // max_redeliveries, as their worker was
                                           // deleted while holding them
    std::uint64_t given_up = 0;            // requests dropped, with
                                           // max_redeliveries, as their worker was
                                           // deleted once more than it allows
    std::size_t workers_unregistered = 0;  // records without an accepted READY
    std::size_t queued_bytes = 0;          // all services' queued_bytes
    std::size_t service_bytes = 0;         // records of services without workers, as
                                           // counted against max_queued_bytes: the
                                           // name twice and 512 each
    std::size_t held_requests = 0;         // dispatched requests kept, with
                                           // max_redeliveries, until their reply
    std::size_t held_bytes = 0;            // what they count against
                                           // max_queued_bytes, as queued_bytes;
                                           // without max_redeliveries, what the
                                           // requests handed to workers and not
                                           // answered yet count (libzmq or the
                                           // worker holds them until it reads)

    // Messages dropped, by reason. Every reason the broker knows is present,
    // with zero when nothing was dropped for it:
    //   queue_full             a request past max_queued_per_service
    //   bytes_full             a request past max_queued_bytes
    //   too_many_frames        a message past max_frames
    //   too_many_workers       a READY past max_workers
    //   too_many_unregistered  an unknown command that would make a record
    //                          past max_unregistered
    //   stale_request          a queued request older than max_request_age
    //   forged_reply           a REPLY for a request its worker does not hold
    //   unroutable             a reply for a client that is gone
    //   peer_full              a reply for a client that does not read
    //   name_too_long          a request or READY naming a service longer
    //                          than max_service_name
    //   too_many_service_workers  a READY past max_workers_per_service
    //   client_share           a request past its client's max_client_share
    //   identity_too_long      a worker command from an identity past 255
    //                          bytes, with max_workers or max_unregistered
    //   late_reply             with max_redeliveries, a REPLY for a request
    //                          that another reply answered first, or from a
    //                          deleted worker whose request is no longer kept
    //   refused_ready          a READY the access policy refused (see
    //                          broker_policy_t), answered with DISCONNECT
    //   refused_request        a request the access policy refused
    //   refused_mmi            an MMI query the access policy refused
    //   tag_too_long           a tagged request whose tag is over 16 bytes
    //   bad_tag                a malformed tagged request (an empty tag, or
    //                          no service; docs/request-tags.md)
    std::map<std::string, std::uint64_t> dropped;

    // Every service the broker holds a record of, by name. Names come from
    // peers: escape them before showing them anywhere.
    std::map<std::string, service_t> services;

    // Every worker with an accepted READY, in no particular order.
    std::vector<worker_t> workers;

    // steady_ms() when the broker last ran a heartbeat round, or when it was
    // constructed before the first: a broker whose loop runs does so every
    // 2500 ms, however busy it is.
    time_unit_t heartbeat_at{0};
};

// Hands the latest snapshot from the broker's thread to any other thread.
// The broker publishes at its own pace (never per message); readers take a
// shared pointer to an immutable snapshot and never hold the broker up for
// longer than a pointer copy.
class broker_stats_feed_t {
  public:
    // The latest snapshot, or nullptr before the first one. Any thread.
    std::shared_ptr<const broker_stats_t> latest() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latest;
    }

    // Replaces the latest snapshot. Called by the broker's thread.
    void publish(broker_stats_t stats)
    {
        auto next = std::make_shared<const broker_stats_t>(std::move(stats));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest = std::move(next);
    }

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const broker_stats_t> m_latest;
};

} // namespace quorvex
