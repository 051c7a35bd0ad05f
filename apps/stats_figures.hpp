// SPDX-License-Identifier: MIT
// What the renderings of the broker's statistics (stats_render.hpp) share,
// one file per output: the broker-wide figures in the order every format
// lists them, the configured bounds by name, how numbers, times and
// durations are written, and the status page's charts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stats_render.hpp"

namespace example {
namespace render {

using stats_t = quorvex::broker_stats_t;
using service_t = stats_t::service_t;

std::string number(std::uint64_t n);
// Three decimals: "1767225000.123".
std::string seconds(double t);
double seconds_of(quorvex::time_unit_t t);
// "2026-12-24 00:50:00 UTC"
std::string utc(double t);
std::string decimal(double v, int digits);
// "12.5 ms", "250 us", "1.20 s"; "-" for none.
std::string duration_text(double seconds);
// "3 d 4 h", "2 h 5 min", "12 min 3 s", "40 s"
std::string span_text(double seconds);

// A fixed table, for a range-for.
template <class T> struct table_t {
    const T *first;
    const T *last;
    const T *begin() const { return first; }
    const T *end() const { return last; }
};

// A broker-wide counter.
struct counter_t {
    const char *name;  // JSON key; quorvex_<name>_total in Prometheus
    const char *label; // on the status page
    const char *help;  // Prometheus HELP
    std::uint64_t stats_t::*field;
};
// The broker-wide counters, in the order every format lists them.
table_t<counter_t> counters();

// A broker-wide figure of the moment.
struct gauge_t {
    const char *name; // JSON key; quorvex_<name> in Prometheus
    const char *label;
    const char *help;
    std::uint64_t (*value)(const stats_t &);
};
// The broker-wide gauges, in the order every format lists them.
table_t<gauge_t> gauges();

// The configured bounds, by the name of their flag's field.
std::vector<std::pair<const char *, std::uint64_t>>
limits_of(const quorvex::broker_limits_t &l);

// One chart of `points` as inline SVG: a line over the last
// history_t::SPAN_SECONDS, the newest at `now` at the right; `label`
// formats the value axis.
std::string chart_svg(const char *id, const char *title,
                      const std::vector<history_t::point_t> &points,
                      double history_t::point_t::*value,
                      std::string (*label)(double), double now);

} // namespace render
} // namespace example
