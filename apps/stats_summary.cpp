// SPDX-License-Identifier: MIT
// The one-line summary of the broker's figures for the log.
#include "stats_figures.hpp"

#include <cinttypes>
#include <cstdio>

namespace example {

using namespace render;

namespace {

std::uint64_t total_dropped(const stats_t &s)
{
    std::uint64_t n = 0;
    for (const auto &d : s.dropped)
        n += d.second;
    return n;
}

struct totals_t {
    std::uint64_t workers = 0, busy = 0, queued = 0;
};

totals_t totals(const stats_t &s)
{
    totals_t t;
    for (const auto &entry : s.services) {
        const service_t &srv = entry.second;
        t.workers += srv.workers_idle + srv.workers_busy;
        t.busy += srv.workers_busy;
        t.queued += srv.queued;
    }
    return t;
}

} // namespace

std::string stats_summary(const stats_t &s)
{
    const totals_t t = totals(s);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "requests %" PRIu64 ", replies %" PRIu64 ", dispatched %" PRIu64
                  ", mmi %" PRIu64 ", invalid %" PRIu64 ", dropped %" PRIu64
                  ", services %zu, workers %" PRIu64 " (busy %" PRIu64
                  ", unregistered %zu)"
                  ", queued %" PRIu64 " (%zu bytes), workers expired %" PRIu64
                  ", disconnected %" PRIu64 ", unreachable %" PRIu64,
                  s.requests, s.replies, s.dispatched, s.mmi_queries,
                  s.invalid_messages, total_dropped(s), s.services.size(), t.workers,
                  t.busy, s.workers_unregistered, t.queued, s.queued_bytes,
                  s.workers_expired, s.workers_disconnected, s.workers_unreachable);
    return buf;
}

} // namespace example
