// SPDX-License-Identifier: MIT
// What the figures show over time: the services shown one by one (the
// rest rolled up under OTHER_SERVICE), histogram quantiles, and the status
// page's samples.
#include "stats_figures.hpp"

#include <algorithm>
#include <iterator>

namespace example {

using namespace render;

shown_services_t shown_services(const stats_t &s)
{
    return service_rollup_t().update(s);
}

namespace {

// What `now` added to a counter that was `then`; all of it after a reset
// (a record forgotten and made anew).
std::uint64_t added(std::uint64_t now, std::uint64_t then)
{
    return now >= then ? now - then : now;
}

quorvex::latency_histogram_t added(const quorvex::latency_histogram_t &now,
                                   const quorvex::latency_histogram_t &then)
{
    return now.count >= then.count ? histogram_since(now, then) : now;
}

} // namespace

shown_services_t service_rollup_t::update(const stats_t &s)
{
    // Places of records gone are free again.
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        it = s.services.count(*it) == 0 ? m_shown.erase(it) : std::next(it);
    }
    if (m_shown.size() < MAX_SHOWN_SERVICES) {
        std::vector<std::pair<const std::string *, const service_t *>> busiest;
        for (const auto &entry : s.services) {
            if (entry.first != OTHER_SERVICE && m_shown.count(entry.first) == 0)
                busiest.emplace_back(&entry.first, &entry.second);
        }
        const std::size_t room =
            std::min(busiest.size(), MAX_SHOWN_SERVICES - m_shown.size());
        std::partial_sort(busiest.begin(), busiest.begin() + room, busiest.end(),
                          [](const auto &a, const auto &b) {
                              return a.second->requests != b.second->requests
                                         ? a.second->requests > b.second->requests
                                         : *a.first < *b.first;
                          });
        for (std::size_t i = 0; i < room; ++i)
            m_shown.insert(*busiest[i].first);
    }

    shown_services_t out;
    service_t other; // the gauges of the moment
    shown_services_t rest;
    for (const auto &entry : s.services) {
        const service_t &srv = entry.second;
        if (m_shown.count(entry.first) != 0) {
            out.emplace(entry.first, srv);
            continue;
        }
        other.workers_idle += srv.workers_idle;
        other.workers_busy += srv.workers_busy;
        other.queued += srv.queued;
        other.queued_bytes += srv.queued_bytes;
        const auto seen = m_rest.find(entry.first);
        const service_t before = seen != m_rest.end() ? seen->second : service_t{};
        m_other.requests += added(srv.requests, before.requests);
        m_other.replies += added(srv.replies, before.replies);
        m_other.dropped += added(srv.dropped, before.dropped);
        m_other.queue_time.add(added(srv.queue_time, before.queue_time));
        m_other.service_time.add(added(srv.service_time, before.service_time));
        rest.emplace(entry.first, srv);
    }
    m_rest = std::move(rest);
    if (!m_rest.empty())
        m_other_shown = true;
    if (m_other_shown) {
        other.requests = m_other.requests;
        other.replies = m_other.replies;
        other.dropped = m_other.dropped;
        other.queue_time = m_other.queue_time;
        other.service_time = m_other.service_time;
        out[OTHER_SERVICE] = other;
    }
    return out;
}

double histogram_quantile(const quorvex::latency_histogram_t &h, double q)
{
    if (h.count == 0)
        return 0;
    using hist_t = quorvex::latency_histogram_t;
    const double rank = q * static_cast<double>(h.count);
    double below = 0;
    for (std::size_t i = 0; i < hist_t::BUCKETS; ++i) {
        const double in = static_cast<double>(h.counts[i]);
        if (in > 0 && below + in >= rank) {
            const double low = i == 0 ? 0 : hist_t::BOUNDS_NS[i - 1] / 1e9;
            const double high = hist_t::BOUNDS_NS[i] / 1e9;
            return low + (high - low) * (rank - below) / in;
        }
        below += in;
    }
    return hist_t::BOUNDS_NS[hist_t::BUCKETS - 1] / 1e9;
}

quorvex::latency_histogram_t histogram_since(const quorvex::latency_histogram_t &a,
                                             const quorvex::latency_histogram_t &b)
{
    quorvex::latency_histogram_t d;
    for (std::size_t i = 0; i < d.counts.size(); ++i)
        d.counts[i] = a.counts[i] >= b.counts[i] ? a.counts[i] - b.counts[i] : 0;
    d.count = a.count >= b.count ? a.count - b.count : 0;
    // 128 bits, with the borrow; a sum that went down gives 0.
    if (a.sum_ns_high > b.sum_ns_high ||
        (a.sum_ns_high == b.sum_ns_high && a.sum_ns >= b.sum_ns)) {
        d.sum_ns = a.sum_ns - b.sum_ns;
        d.sum_ns_high = a.sum_ns_high - b.sum_ns_high - (a.sum_ns < b.sum_ns);
    }
    return d;
}

constexpr double history_t::SAMPLE_SECONDS;
constexpr double history_t::SPAN_SECONDS;

void history_t::add(const stats_t &stats)
{
    const double t = seconds_of(stats.steady_at);
    if (!m_samples.empty() && t - m_samples.back().time < SAMPLE_SECONDS)
        return;
    sample_t sample;
    sample.time = t;
    sample.requests = stats.requests;
    for (const auto &entry : shown_services(stats)) {
        sample.service_time.add(entry.second.service_time);
        sample.services[entry.first] = {entry.second.requests,
                                        entry.second.service_time};
    }
    m_samples.push_back(std::move(sample));
    // One sample older than the span stays, for the span's first point.
    while (m_samples.size() > 2 && m_samples[1].time < t - SPAN_SECONDS)
        m_samples.pop_front();
}

std::vector<history_t::point_t> history_t::points(const stats_t &latest) const
{
    std::vector<point_t> out;
    const auto point =
        [&out](double t0, std::uint64_t r0, const quorvex::latency_histogram_t &h0,
               double t1, std::uint64_t r1, const quorvex::latency_histogram_t &h1) {
            if (t1 <= t0)
                return;
            point_t p;
            p.time = t1;
            p.requests_per_second =
                r1 >= r0 ? static_cast<double>(r1 - r0) / (t1 - t0) : 0;
            p.p99_seconds = histogram_quantile(histogram_since(h1, h0), 0.99);
            out.push_back(p);
        };
    for (std::size_t i = 1; i < m_samples.size(); ++i) {
        const sample_t &a = m_samples[i - 1], &b = m_samples[i];
        point(a.time, a.requests, a.service_time, b.time, b.requests,
              b.service_time);
    }
    if (!m_samples.empty()) {
        quorvex::latency_histogram_t now;
        for (const auto &entry : latest.services)
            now.add(entry.second.service_time);
        const sample_t &a = m_samples.back();
        point(a.time, a.requests, a.service_time, seconds_of(latest.steady_at),
              latest.requests, now);
    }
    return out;
}

history_t::recent_t history_t::recent(const stats_t &latest,
                                      const std::string &shown_name) const
{
    recent_t r;
    const double t = seconds_of(latest.steady_at);
    const sample_t *base = nullptr;
    for (const auto &sample : m_samples) {
        if (sample.time >= t)
            break;
        if (base == nullptr || sample.time <= t - 60)
            base = &sample;
    }
    if (base == nullptr)
        return r;
    const auto shown = shown_services(latest);
    const auto now = shown.find(shown_name);
    if (now == shown.end())
        return r;
    std::uint64_t requests = 0;
    quorvex::latency_histogram_t before;
    const auto then = base->services.find(shown_name);
    if (then != base->services.end()) {
        requests = then->second.first;
        before = then->second.second;
    }
    const double span = t - base->time;
    r.known = true;
    r.requests_per_second =
        now->second.requests >= requests
            ? static_cast<double>(now->second.requests - requests) / span
            : 0;
    const auto recent = histogram_since(now->second.service_time, before);
    r.p50_seconds = histogram_quantile(recent, 0.5);
    r.p99_seconds = histogram_quantile(recent, 0.99);
    return r;
}

} // namespace example
