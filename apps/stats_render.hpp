// SPDX-License-Identifier: MIT
// The broker's statistics as an operator reads them: Prometheus text
// exposition for /metrics (stats_prometheus.cpp), JSON for /stats.json
// (stats_json.cpp), a small HTML status page (stats_html.cpp, its charts in
// stats_svg.cpp), and a one-line summary for the log (stats_summary.cpp);
// the figures over time in stats_history.cpp, what they share in
// stats_figures.hpp.
//
// Service names are arbitrary bytes from peers. Everywhere they appear in
// the printable form of the log lines (quorvex::printable: bytes outside
// printable ASCII and the backslash as \xNN), so a name reads the same in
// the log, the metrics, the JSON and the page, and two names never show as
// one; each format then escapes that text by its own rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <quorvex/broker.hpp>
#include <quorvex/stats.hpp>

namespace example {

// What the snapshot does not hold.
struct render_context_t {
    render_context_t() = default;
    render_context_t(double start, int refresh)
        : start_time(start), refresh_seconds(refresh)
    {}

    double start_time = 0;           // when the broker process started, Unix seconds
    int refresh_seconds = 5;         // the status page reloads itself this often
    std::string version;             // the library's
    std::string endpoint;            // where the broker is bound
    std::string family;              // "ROUTER" or "SERVER"
    quorvex::broker_limits_t limits; // what it was configured with
    // /healthz fails once the last heartbeat round is older than this: the
    // loop runs one every 2500 ms.
    long health_bound_ms = 7500;
};

// The most services shown one by one in the metrics and on the page; the
// others are summed under OTHER_SERVICE (and a service of that very name
// with them), so that the number of series stays bounded whatever names
// peers send. Which ones: see service_rollup_t.
constexpr std::size_t MAX_SHOWN_SERVICES = 100;
constexpr const char *OTHER_SERVICE = "other";
// The most workers the status page lists.
constexpr std::size_t MAX_SHOWN_WORKERS = 200;

using shown_services_t = std::map<std::string, quorvex::broker_stats_t::service_t>;

// Picks the services shown one by one from snapshot to snapshot, so that no
// counter exported under a service's name or OTHER_SERVICE ever goes down
// (Prometheus would read a reset):
//  - a service once shown stays shown for as long as the broker keeps its
//    record; a place left by a record gone (or free) goes to the busiest
//    of the rest, by requests;
//  - OTHER_SERVICE's counters (requests, replies, dropped, dispatched and
//    the histograms) add up what the rest had when first seen and what they
//    added since, snapshot by snapshot: a service that leaves the rest (now
//    shown, or forgotten by the broker) takes nothing out of them. Its
//    gauges (workers, queued) are the rest's of the moment. Once shown,
//    OTHER_SERVICE stays.
// Given one snapshot, a new one shows the MAX_SHOWN_SERVICES busiest. Not
// thread-safe.
class service_rollup_t {
  public:
    // Takes `stats` in (snapshots in the order taken) and returns what to
    // show of it, OTHER_SERVICE included when it is.
    shown_services_t update(const quorvex::broker_stats_t &stats);

  private:
    std::set<std::string> m_shown;
    shown_services_t m_rest;                    // the rest as last seen
    quorvex::broker_stats_t::service_t m_other; // its counters only
    bool m_other_shown = false;
};

// What a new service_rollup_t shows of `stats` alone: the
// MAX_SHOWN_SERVICES busiest by requests, the rest under OTHER_SERVICE.
shown_services_t shown_services(const quorvex::broker_stats_t &stats);

// The duration below which a fraction `q` (0 to 1) of `h`'s durations lie,
// in seconds, interpolated within its bucket as Prometheus does; 0 for an
// empty histogram, the last bound for a rank past it.
double histogram_quantile(const quorvex::latency_histogram_t &h, double q);
// `a` less `b`, bucket by bucket: the durations recorded between two
// snapshots.
quorvex::latency_histogram_t histogram_since(const quorvex::latency_histogram_t &a,
                                             const quorvex::latency_histogram_t &b);

// What the status page draws its rates and charts from: a sample of the
// snapshots every SAMPLE_SECONDS over the last SPAN_SECONDS, timed by their
// steady_at (a step of the system clock neither freezes nor empties it).
// Not thread-safe.
class history_t {
  public:
    static constexpr double SAMPLE_SECONDS = 10;
    static constexpr double SPAN_SECONDS = 15 * 60;

    struct sample_t {
        double time = 0; // steady_at, in seconds
        std::uint64_t requests = 0;
        quorvex::latency_histogram_t service_time; // of all services
        // By shown name: requests, and the service time.
        std::map<std::string, std::pair<std::uint64_t, quorvex::latency_histogram_t>>
            services;
    };
    // One point of a chart: the rate and p99 between two samples.
    struct point_t {
        double time = 0;
        double requests_per_second = 0;
        double p99_seconds = 0;
    };
    // A service's last minute.
    struct recent_t {
        double requests_per_second = 0;
        double p50_seconds = 0, p99_seconds = 0;
        bool known = false; // false: no sample old enough to compare with
    };

    // Keeps `stats` as a sample if SAMPLE_SECONDS have passed since the last
    // one kept, and drops samples older than SPAN_SECONDS.
    void add(const quorvex::broker_stats_t &stats);
    // The chart's points, oldest first, up to `latest`.
    std::vector<point_t> points(const quorvex::broker_stats_t &latest) const;
    // Service `shown_name`'s last minute (or as much of it as is sampled).
    recent_t recent(const quorvex::broker_stats_t &latest,
                    const std::string &shown_name) const;

  private:
    std::deque<sample_t> m_samples;
};

// The process, as the standard process_* metrics show it.
struct process_facts_t {
    double cpu_seconds = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0;
    bool known = false; // false where /proc could not be read
};
process_facts_t read_process_facts();
// process_* families, then the latency histograms of the shown services.
std::string prometheus_process_text(const process_facts_t &facts,
                                    const render_context_t &context);
std::string prometheus_histograms(const quorvex::broker_stats_t &stats);
// The same, of the services `shown` (from service_rollup_t::update).
std::string prometheus_histograms(const quorvex::broker_stats_t &stats,
                                  const shown_services_t &shown);
// The page with the figures of the last minute and the charts of `history`.
std::string status_html(const quorvex::broker_stats_t &stats,
                        const render_context_t &context, const history_t &history);
// The same, of the services `shown`.
std::string status_html(const quorvex::broker_stats_t &stats,
                        const render_context_t &context, const history_t &history,
                        const shown_services_t &shown);

// Text exposition format 0.0.4; every name starts with quorvex_.
std::string prometheus_text(const quorvex::broker_stats_t &stats,
                            const render_context_t &context);
// The same, of the services `shown` (from service_rollup_t::update).
std::string prometheus_text(const quorvex::broker_stats_t &stats,
                            const render_context_t &context,
                            const shown_services_t &shown);
std::string stats_json(const quorvex::broker_stats_t &stats,
                       const render_context_t &context);
// A whole page, with no script and nothing loaded from elsewhere.
std::string status_html(const quorvex::broker_stats_t &stats,
                        const render_context_t &context);
// "requests 50, replies 50, ..." without a newline.
std::string stats_summary(const quorvex::broker_stats_t &stats);

// The escapes, for tests and for whoever renders more.
std::string prometheus_label_value(const std::string &bytes);
std::string json_string(const std::string &bytes); // with its quotes
std::string html_text(const std::string &bytes);

} // namespace example
