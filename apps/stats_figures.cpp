// SPDX-License-Identifier: MIT
#include "stats_figures.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace example {
namespace render {

std::string number(std::uint64_t n)
{
    return std::to_string(n);
}

std::string seconds(double t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

double seconds_of(quorvex::time_unit_t t)
{
    return static_cast<double>(t.count()) / 1000.0;
}

std::string utc(double t)
{
    const auto whole = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

namespace {

const counter_t COUNTERS[] = {
    {"requests", "Requests received",
     "Client requests received, MMI queries included.", &stats_t::requests},
    {"replies", "Replies delivered",
     "Replies delivered to clients, MMI answers included.", &stats_t::replies},
    {"dispatched", "Requests dispatched", "Requests handed to a worker.",
     &stats_t::dispatched},
    {"mmi_queries", "MMI queries", "Client requests for an mmi. service.",
     &stats_t::mmi_queries},
    {"invalid_messages", "Invalid messages",
     "Malformed or out-of-protocol messages received.", &stats_t::invalid_messages},
    {"workers_registered", "Workers registered", "READY messages accepted.",
     &stats_t::workers_registered},
    {"workers_expired", "Workers expired",
     "Workers deleted for silence or for holding a request too long.",
     &stats_t::workers_expired},
    {"workers_disconnected", "Workers disconnected",
     "Workers deleted by a DISCONNECT, sent or received.",
     &stats_t::workers_disconnected},
    {"workers_unreachable", "Workers unreachable",
     "Workers deleted because a message to them could not be sent.",
     &stats_t::workers_unreachable},
    {"services_forgotten", "Services forgotten",
     "Unused service records dropped past the broker's bound.",
     &stats_t::services_forgotten},
    {"heartbeat_rounds", "Heartbeat rounds", "Heartbeat rounds the broker ran.",
     &stats_t::heartbeat_rounds},
    {"redelivered", "Requests redelivered",
     "Requests queued again as their worker was deleted while holding them.",
     &stats_t::redelivered},
    {"given_up", "Requests given up",
     "Requests dropped as their worker was deleted once more than the "
     "redelivery bound allows.",
     &stats_t::given_up},
};

const gauge_t GAUGES[] = {
    {"services", "Services", "Service records the broker holds.",
     [](const stats_t &s) -> std::uint64_t { return s.services.size(); }},
    {"workers_unregistered", "Unregistered workers",
     "Worker records without an accepted READY.",
     [](const stats_t &s) -> std::uint64_t { return s.workers_unregistered; }},
    {"queued_bytes", "Queued bytes",
     "What all queued requests count against the broker's byte bound.",
     [](const stats_t &s) -> std::uint64_t { return s.queued_bytes; }},
    {"service_bytes", "Service record bytes",
     "What the records of services without workers count against the broker's "
     "byte bound.",
     [](const stats_t &s) -> std::uint64_t { return s.service_bytes; }},
    {"held_requests", "Held requests",
     "Dispatched requests kept for redelivery until their reply comes.",
     [](const stats_t &s) -> std::uint64_t { return s.held_requests; }},
    {"held_bytes", "Held bytes",
     "What the held requests count against the broker's byte bound.",
     [](const stats_t &s) -> std::uint64_t { return s.held_bytes; }},
};

} // namespace

table_t<counter_t> counters()
{
    return {std::begin(COUNTERS), std::end(COUNTERS)};
}

table_t<gauge_t> gauges()
{
    return {std::begin(GAUGES), std::end(GAUGES)};
}

std::vector<std::pair<const char *, std::uint64_t>>
limits_of(const quorvex::broker_limits_t &l)
{
    return {
        {"max_queued_per_service", l.max_queued_per_service},
        {"max_queued_bytes", l.max_queued_bytes},
        {"max_frames", l.max_frames},
        {"max_unused_services", l.max_unused_services},
        {"max_workers", l.max_workers},
        {"max_unregistered", l.max_unregistered},
        {"max_request_age_ms",
         static_cast<std::uint64_t>(l.max_request_age.count())},
        {"max_busy_ms", static_cast<std::uint64_t>(l.max_busy.count())},
        {"max_service_name", l.max_service_name},
        {"max_workers_per_service", l.max_workers_per_service},
        {"max_client_share", l.max_client_share},
        {"max_redeliveries", l.max_redeliveries},
    };
}

std::string duration_text(double seconds)
{
    char buf[40];
    if (seconds <= 0)
        return "-";
    if (seconds < 1e-3)
        std::snprintf(buf, sizeof buf, "%.0f us", seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(buf, sizeof buf, "%.1f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    return buf;
}

std::string decimal(double v, int digits)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string span_text(double seconds)
{
    const auto t = static_cast<long long>(std::max(seconds, 0.0));
    const long long d = t / 86400, h = t % 86400 / 3600, m = t % 3600 / 60,
                    sec = t % 60;
    if (d > 0)
        return std::to_string(d) + " d " + std::to_string(h) + " h";
    if (h > 0)
        return std::to_string(h) + " h " + std::to_string(m) + " min";
    if (m > 0)
        return std::to_string(m) + " min " + std::to_string(sec) + " s";
    return std::to_string(sec) + " s";
}

} // namespace render
} // namespace example
