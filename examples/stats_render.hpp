// SPDX-License-Identifier: MIT
// The example broker's statistics as an operator reads them: Prometheus text
// exposition for /metrics, JSON for /stats.json, a small HTML status page,
// and a one-line summary for the log.
//
// Service names are arbitrary bytes from peers. Everywhere they appear in
// the printable form of the log lines (quorvex::printable: bytes outside
// printable ASCII and the backslash as \xNN), so a name reads the same in
// the log, the metrics, the JSON and the page, and two names never show as
// one; each format then escapes that text by its own rules.
#pragma once

#include <string>

#include <quorvex/stats.hpp>

namespace example {

// What the snapshot does not hold.
struct render_context_t {
    double start_time = 0;   // when the broker process started, Unix seconds
    int refresh_seconds = 5; // the status page reloads itself this often
};

// Text exposition format 0.0.4; every name starts with quorvex_.
std::string prometheus_text(const quorvex::broker_stats_t &stats,
                            const render_context_t &context);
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
