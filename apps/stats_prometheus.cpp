// SPDX-License-Identifier: MIT
// /metrics: the broker's figures in the Prometheus text exposition format,
// with the standard process_* families read from /proc.
#include "stats_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <quorvex/logging.hpp>

namespace example {

using namespace render;

namespace {

// The per-service figures.
struct service_figure_t {
    const char *prometheus; // metric name
    const char *type;
    const char *help;
    std::uint64_t (*value)(const service_t &);
};

const service_figure_t SERVICE_FIGURES[] = {
    {"quorvex_workers", "gauge", "Workers registered for the service, idle or busy.",
     [](const service_t &s) -> std::uint64_t {
         return s.workers_idle + s.workers_busy;
     }},
    {"quorvex_workers_busy", "gauge", "Workers of the service holding a request.",
     [](const service_t &s) -> std::uint64_t { return s.workers_busy; }},
    {"quorvex_queued_requests", "gauge",
     "Requests waiting for a worker of the service.",
     [](const service_t &s) -> std::uint64_t { return s.queued; }},
    {"quorvex_queued_request_bytes", "gauge",
     "What the service's queued requests count against the broker's byte bound.",
     [](const service_t &s) -> std::uint64_t { return s.queued_bytes; }},
    {"quorvex_service_requests_total", "counter",
     "Client requests accepted for the service (those refused at a bound "
     "count in quorvex_service_dropped_total instead).",
     [](const service_t &s) -> std::uint64_t { return s.requests; }},
    {"quorvex_service_replies_total", "counter",
     "Replies delivered to clients of the service.",
     [](const service_t &s) -> std::uint64_t { return s.replies; }},
    {"quorvex_service_dispatched_total", "counter",
     "Requests of the service handed to a worker.",
     [](const service_t &s) -> std::uint64_t { return s.queue_time.count; }},
    {"quorvex_service_dropped_total", "counter",
     "Requests of the service dropped at a bound or for their age.",
     [](const service_t &s) -> std::uint64_t { return s.dropped; }},
};

void family(std::string &out, const std::string &name, const char *type,
            const char *help)
{
    out += "# HELP " + name + " " + help + "\n";
    out += "# TYPE " + name + " " + type + "\n";
}

} // namespace

std::string prometheus_label_value(const std::string &bytes)
{
    std::string out;
    for (const char c : quorvex::printable(bytes)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c; // printable ASCII only: no newline is left
    }
    return out;
}

std::string prometheus_text(const stats_t &s, const render_context_t &context)
{
    return prometheus_text(s, context, shown_services(s));
}

std::string prometheus_text(const stats_t &s, const render_context_t &context,
                            const shown_services_t &shown)
{
    std::string out;
    for (const counter_t &c : counters()) {
        const std::string name = std::string("quorvex_") + c.name + "_total";
        family(out, name, "counter", c.help);
        out += name + " " + number(s.*c.field) + "\n";
    }
    family(out, "quorvex_dropped_total", "counter", "Messages dropped, by reason.");
    for (const auto &d : s.dropped) {
        out += "quorvex_dropped_total{reason=\"" + prometheus_label_value(d.first) +
               "\"} " + number(d.second) + "\n";
    }
    for (const gauge_t &g : gauges()) {
        const std::string name = std::string("quorvex_") + g.name;
        family(out, name, "gauge", g.help);
        out += name + " " + number(g.value(s)) + "\n";
    }
    for (const service_figure_t &f : SERVICE_FIGURES) {
        family(out, f.prometheus, f.type, f.help);
        for (const auto &entry : shown) {
            out += std::string(f.prometheus) + "{service=\"" +
                   prometheus_label_value(entry.first) + "\"} " +
                   number(f.value(entry.second)) + "\n";
        }
    }
    family(out, "quorvex_build_info", "gauge",
           "Always 1; the library's version in its label.");
    out += "quorvex_build_info{version=\"" +
           prometheus_label_value(context.version) + "\"} 1\n";
    family(out, "quorvex_limit", "gauge",
           "The broker's configured bounds, by name (0: none; for "
           "max_redeliveries, no redelivery).");
    for (const auto &l : limits_of(context.limits))
        out += std::string("quorvex_limit{limit=\"") + l.first + "\"} " +
               number(l.second) + "\n";
    family(out, "quorvex_process_start_time_seconds", "gauge",
           "When the broker process started, in seconds since the Unix epoch.");
    out +=
        "quorvex_process_start_time_seconds " + seconds(context.start_time) + "\n";
    family(out, "quorvex_stats_time_seconds", "gauge",
           "When the broker took these figures, in seconds since the Unix epoch.");
    out += "quorvex_stats_time_seconds " + seconds(seconds_of(s.taken_at)) + "\n";
    return out;
}

process_facts_t read_process_facts()
{
    process_facts_t f;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
        f.max_fds = lim.rlim_cur;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++f.open_fds;
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. Field 3 (state) is the first after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return f;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> v;
    for (std::string field; fields >> field;)
        v.push_back(field);
    if (v.size() < 22)
        return f;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    f.cpu_seconds = (std::stod(v[14 - 3]) + std::stod(v[15 - 3])) / ticks;
    f.virtual_bytes = std::stoull(v[23 - 3]);
    f.resident_bytes = std::stoull(v[24 - 3]) * page;
    f.known = true;
    return f;
}

std::string prometheus_process_text(const process_facts_t &f,
                                    const render_context_t &context)
{
    std::string out;
    if (f.known) {
        family(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
        out += "process_cpu_seconds_total " + decimal(f.cpu_seconds, 2) + "\n";
        family(out, "process_resident_memory_bytes", "gauge",
               "Resident memory size in bytes.");
        out += "process_resident_memory_bytes " + number(f.resident_bytes) + "\n";
        family(out, "process_virtual_memory_bytes", "gauge",
               "Virtual memory size in bytes.");
        out += "process_virtual_memory_bytes " + number(f.virtual_bytes) + "\n";
    }
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out += "process_open_fds " + number(f.open_fds) + "\n";
    family(out, "process_max_fds", "gauge",
           "Maximum number of open file descriptors.");
    out += "process_max_fds " + number(f.max_fds) + "\n";
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    out += "process_start_time_seconds " + seconds(context.start_time) + "\n";
    return out;
}

std::string prometheus_histograms(const stats_t &s)
{
    return prometheus_histograms(s, shown_services(s));
}

std::string prometheus_histograms(const stats_t & /*s*/,
                                  const shown_services_t &shown)
{
    using hist_t = quorvex::latency_histogram_t;
    std::string out;
    const struct {
        const char *name, *help;
        hist_t service_t::*field;
    } histograms[] = {
        {"quorvex_request_queue_seconds",
         "Time from a request's arrival to its dispatch to a worker.",
         &service_t::queue_time},
        {"quorvex_request_service_seconds",
         "Time from a request's dispatch to its worker's reply.",
         &service_t::service_time},
    };
    for (const auto &h : histograms) {
        family(out, h.name, "histogram", h.help);
        for (const auto &entry : shown) {
            const hist_t &hist = entry.second.*h.field;
            const std::string service =
                "service=\"" + prometheus_label_value(entry.first) + "\"";
            std::uint64_t below = 0;
            for (std::size_t i = 0; i <= hist_t::BUCKETS; ++i) {
                below += hist.counts[i];
                char le[32];
                if (i < hist_t::BUCKETS)
                    std::snprintf(le, sizeof le, "%g", hist_t::BOUNDS_NS[i] / 1e9);
                else
                    std::snprintf(le, sizeof le, "+Inf");
                out += std::string(h.name) + "_bucket{" + service + ",le=\"" + le +
                       "\"} " + number(below) + "\n";
            }
            out += std::string(h.name) + "_sum{" + service + "} " +
                   decimal(hist.sum_seconds(), 9) + "\n";
            out += std::string(h.name) + "_count{" + service + "} " +
                   number(hist.count) + "\n";
        }
    }
    return out;
}

} // namespace example
