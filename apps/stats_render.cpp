// SPDX-License-Identifier: MIT
#include "stats_render.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <quorvex/logging.hpp>

namespace example {

namespace {

using stats_t = quorvex::broker_stats_t;
using service_t = stats_t::service_t;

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

// "2026-12-24 00:50:00 UTC"
std::string utc(double t)
{
    const auto whole = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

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

// The broker-wide counters, in the order every format lists them.
struct counter_t {
    const char *name;  // JSON key; quorvex_<name>_total in Prometheus
    const char *label; // on the status page
    const char *help;  // Prometheus HELP
    std::uint64_t stats_t::*field;
};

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

// The broker-wide figures of the moment.
struct gauge_t {
    const char *name; // JSON key; quorvex_<name> in Prometheus
    const char *label;
    const char *help;
    std::uint64_t (*value)(const stats_t &);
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

// The configured bounds, by the name of their flag's field.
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

// "12.5 ms", "250 us", "1.20 s"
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

// "3 d 4 h", "2 h 5 min", "12 min 3 s", "40 s"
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

std::string json_string(const std::string &bytes)
{
    std::string out = "\"";
    for (const char c : quorvex::printable(bytes)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string html_text(const std::string &bytes)
{
    std::string out;
    for (const char c : quorvex::printable(bytes)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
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
    for (const counter_t &c : COUNTERS) {
        const std::string name = std::string("quorvex_") + c.name + "_total";
        family(out, name, "counter", c.help);
        out += name + " " + number(s.*c.field) + "\n";
    }
    family(out, "quorvex_dropped_total", "counter", "Messages dropped, by reason.");
    for (const auto &d : s.dropped) {
        out += "quorvex_dropped_total{reason=\"" + prometheus_label_value(d.first) +
               "\"} " + number(d.second) + "\n";
    }
    for (const gauge_t &g : GAUGES) {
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

std::string stats_json(const stats_t &s, const render_context_t &context)
{
    std::string out = "{\"start_time\":" + seconds(context.start_time) +
                      ",\"taken_at\":" + seconds(seconds_of(s.taken_at));
    for (const counter_t &c : COUNTERS)
        out += std::string(",\"") + c.name + "\":" + number(s.*c.field);
    for (const gauge_t &g : GAUGES) {
        if (std::string(g.name) != "services") // the array below says it
            out += std::string(",\"") + g.name + "\":" + number(g.value(s));
    }
    out += ",\"dropped\":{";
    const char *sep = "";
    for (const auto &d : s.dropped) {
        out += sep + json_string(d.first) + ":" + number(d.second);
        sep = ",";
    }
    out += "},\"services\":[";
    sep = "";
    for (const auto &entry : s.services) {
        const service_t &srv = entry.second;
        out += sep;
        out += "{\"name\":" + json_string(entry.first) +
               ",\"workers_idle\":" + number(srv.workers_idle) +
               ",\"workers_busy\":" + number(srv.workers_busy) +
               ",\"queued\":" + number(srv.queued) +
               ",\"queued_bytes\":" + number(srv.queued_bytes) +
               ",\"requests\":" + number(srv.requests) +
               ",\"replies\":" + number(srv.replies) + "}";
        sep = ",";
    }
    // Each registered worker: who CURVE admitted it as and where it came
    // from, both peer bytes and escaped as names are.
    out += "],\"workers\":[";
    sep = "";
    for (const auto &w : s.workers) {
        out += sep;
        out += "{\"service\":" + json_string(w.service) +
               ",\"identity\":" + json_string(w.identity) +
               ",\"address\":" + json_string(w.address) + ",\"state\":\"" +
               (w.busy ? "busy" : "idle") +
               "\",\"since\":" + seconds(seconds_of(w.since)) + "}";
        sep = ",";
    }
    return out + "]}\n";
}

std::string status_html(const stats_t &s, const render_context_t &context)
{
    return status_html(s, context, history_t{});
}

namespace {

// One chart of `points` as inline SVG: a line over the last SPAN_SECONDS,
// the newest at the right; `label` formats the value axis.
std::string chart_svg(const char *id, const char *title,
                      const std::vector<history_t::point_t> &points,
                      double history_t::point_t::*value,
                      std::string (*label)(double), double now)
{
    const double left = 56, right = 412, top = 12, bottom = 142;
    double high = 0;
    for (const auto &p : points)
        high = std::max(high, p.*value);
    high = high > 0 ? high * 1.15 : 1;
    const auto x_of = [&](double t) {
        const double from = now - history_t::SPAN_SECONDS;
        return left +
               (right - left) * std::max(0.0, t - from) / history_t::SPAN_SECONDS;
    };
    const auto y_of = [&](double v) { return bottom - (bottom - top) * v / high; };
    std::string out = std::string("<figure><figcaption>") + title +
                      "</figcaption>\n<svg id=\"" + id +
                      "\" width=\"430\" height=\"170\" viewBox=\"0 0 430 170\" "
                      "role=\"img\"><title>" +
                      title + "</title>\n";
    out += "<rect x=\"" + decimal(left, 0) + "\" y=\"" + decimal(top, 0) +
           "\" width=\"" + decimal(right - left, 0) + "\" height=\"" +
           decimal(bottom - top, 0) + "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
    for (int i = 1; i < 3; ++i) {
        const double y = top + (bottom - top) * i / 3;
        out += "<line x1=\"" + decimal(left, 0) + "\" x2=\"" + decimal(right, 0) +
               "\" y1=\"" + decimal(y, 1) + "\" y2=\"" + decimal(y, 1) +
               "\" stroke=\"#e4e4e4\"/>\n";
    }
    const char *text = "<text font-size=\"11\" fill=\"#555\" ";
    out += std::string(text) + "x=\"" + decimal(left - 4, 0) + "\" y=\"" +
           decimal(top + 4, 0) + "\" text-anchor=\"end\">" + label(high) +
           "</text>\n";
    out += std::string(text) + "x=\"" + decimal(left - 4, 0) + "\" y=\"" +
           decimal(bottom, 0) + "\" text-anchor=\"end\">0</text>\n";
    out += std::string(text) + "x=\"" + decimal(left, 0) + "\" y=\"" +
           decimal(bottom + 16, 0) + "\">15 min ago</text>\n";
    out += std::string(text) + "x=\"" + decimal(right, 0) + "\" y=\"" +
           decimal(bottom + 16, 0) + "\" text-anchor=\"end\">now</text>\n";
    std::string line;
    for (const auto &p : points) {
        const std::string xy =
            decimal(x_of(p.time), 1) + "," + decimal(y_of(p.*value), 1);
        line += (line.empty() ? "" : " ") + xy;
        out += "<circle cx=\"" + decimal(x_of(p.time), 1) + "\" cy=\"" +
               decimal(y_of(p.*value), 1) + "\" r=\"2\" fill=\"#1f5fa8\"/>\n";
    }
    if (!line.empty())
        out += "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" "
               "points=\"" +
               line + "\"/>\n";
    else
        out += std::string(text) + "x=\"" + decimal((left + right) / 2, 0) +
               "\" y=\"" + decimal((top + bottom) / 2, 0) +
               "\" text-anchor=\"middle\">no samples yet</text>\n";
    return out + "</svg></figure>\n";
}

std::string rate_label(double v)
{
    return decimal(v, v < 10 ? 1 : 0) + "/s";
}

std::string duration_label(double v)
{
    return duration_text(v);
}

} // namespace

std::string status_html(const stats_t &s, const render_context_t &context,
                        const history_t &history)
{
    return status_html(s, context, history, shown_services(s));
}

std::string status_html(const stats_t &s, const render_context_t &context,
                        const history_t &history, const shown_services_t &shown)
{
    const double now = seconds_of(s.taken_at);
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"" +
        std::to_string(context.refresh_seconds) +
        "\">\n<title>quorvex broker</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
        "table{border-collapse:collapse;margin-bottom:1.5em}\n"
        "th,td{border:1px solid #bbb;padding:.3em .7em;text-align:right}\n"
        "th{background:#eee}th.label{text-align:left}\n"
        "td.name,th.name{text-align:left;font-family:monospace}\n"
        ".none{color:#777}\n"
        ".row{display:flex;flex-wrap:wrap;gap:0 3em;align-items:flex-start}\n"
        ".problem{color:#a00;font-weight:bold}\n"
        "tr.problem td{background:#fde8e8}\n"
        "figure{margin:0 0 1em 0}figcaption{font-weight:bold;margin-bottom:.3em}\n"
        "</style>\n</head>\n<body>\n<h1>quorvex broker</h1>\n<p>Figures of " +
        utc(now) + "; running since " + utc(context.start_time) + " (" +
        span_text(now - context.start_time) + "). This page reloads every " +
        std::to_string(context.refresh_seconds) + " s.</p>\n";
    out += "<table id=\"about\">\n";
    const std::pair<const char *, std::string> about[] = {
        {"Version", context.version},
        {"Endpoint", context.endpoint},
        {"Socket", context.family},
        {"Uptime", span_text(now - context.start_time)},
    };
    for (const auto &a : about) {
        if (!a.second.empty())
            out += std::string("<tr><th class=\"label\">") + a.first +
                   "</th><td class=\"name\">" + html_text(a.second) + "</td></tr>\n";
    }
    out += "</table>\n";

    // Requests that wait for a service no worker offers wait for nothing.
    // As many such services as the services table shows, those with the
    // most requests waiting first, and a count of the rest.
    std::vector<std::pair<const std::string *, std::uint64_t>> stranded;
    for (const auto &entry : s.services) {
        const service_t &srv = entry.second;
        if (srv.queued > 0 && srv.workers_idle + srv.workers_busy == 0)
            stranded.emplace_back(&entry.first, srv.queued);
    }
    const std::size_t listed = std::min(stranded.size(), MAX_SHOWN_SERVICES);
    std::partial_sort(stranded.begin(), stranded.begin() + listed, stranded.end(),
                      [](const auto &a, const auto &b) {
                          return a.second != b.second ? a.second > b.second
                                                      : *a.first < *b.first;
                      });
    std::string problems;
    for (std::size_t i = 0; i < listed; ++i)
        problems += "<li>Service <code>" + html_text(*stranded[i].first) +
                    "</code> has no worker; requests waiting: " +
                    number(stranded[i].second) + "</li>\n";
    if (stranded.size() > listed) {
        const std::size_t more = stranded.size() - listed;
        problems += "<li>... and " + number(more) + " more service" +
                    (more == 1 ? "" : "s") + " with no worker</li>\n";
    }
    if (!problems.empty())
        out += "<div class=\"problem\" id=\"problems\"><h2>Problems</h2>\n<ul>\n" +
               problems + "</ul>\n</div>\n";

    // The charts' times are steady ones, as the history's.
    const auto points = history.points(s);
    const double chart_now = seconds_of(s.steady_at);
    out += "<h2>Last 15 minutes</h2>\n<div class=\"row\">\n";
    out +=
        chart_svg("chart-rate", "Requests per second, all services", points,
                  &history_t::point_t::requests_per_second, rate_label, chart_now);
    out += chart_svg("chart-p99", "p99 service time, all services", points,
                     &history_t::point_t::p99_seconds, duration_label, chart_now);
    out += "</div>\n";

    out += "<h2>Services</h2>\n";
    if (s.services.empty()) {
        out += "<p class=\"none\">No services yet.</p>\n";
    } else {
        out +=
            "<table id=\"services\">\n<tr><th class=\"name\">Service</th>"
            "<th>Workers</th><th>Idle</th><th>Busy</th><th>Queued</th>"
            "<th>Queued bytes</th><th>Requests accepted</th><th>Replies</th></tr>\n";
        for (const auto &entry : shown) {
            const service_t &srv = entry.second;
            out += "<tr><td class=\"name\">" + html_text(entry.first) + "</td><td>" +
                   number(srv.workers_idle + srv.workers_busy) + "</td><td>" +
                   number(srv.workers_idle) + "</td><td>" +
                   number(srv.workers_busy) + "</td><td>" + number(srv.queued) +
                   "</td><td>" + number(srv.queued_bytes) + "</td><td>" +
                   number(srv.requests) + "</td><td>" + number(srv.replies) +
                   "</td></tr>\n";
        }
        out += "</table>\n";
        out += "<h2>Traffic over the last minute</h2>\n<table id=\"traffic\">\n"
               "<tr><th class=\"name\">Service</th><th>Requests/s</th>"
               "<th>p50 service time</th><th>p99 service time</th>"
               "<th>Dispatched</th><th>Dropped</th></tr>\n";
        for (const auto &entry : shown) {
            const service_t &srv = entry.second;
            const history_t::recent_t r = history.recent(s, entry.first);
            const bool problem =
                srv.queued > 0 && srv.workers_idle + srv.workers_busy == 0;
            out += std::string("<tr") + (problem ? " class=\"problem\"" : "") +
                   "><td class=\"name\">" + html_text(entry.first) + "</td><td>" +
                   (r.known ? decimal(r.requests_per_second, 1) : "-") +
                   "</td><td>" + (r.known ? duration_text(r.p50_seconds) : "-") +
                   "</td><td>" + (r.known ? duration_text(r.p99_seconds) : "-") +
                   "</td><td>" + number(srv.queue_time.count) + "</td><td>" +
                   number(srv.dropped) + "</td></tr>\n";
        }
        out += "</table>\n";
    }
    out += "<h2>Workers</h2>\n";
    if (s.workers.empty()) {
        out += "<p class=\"none\">No workers.</p>\n";
    } else {
        std::vector<const stats_t::worker_t *> workers;
        for (const auto &w : s.workers)
            workers.push_back(&w);
        std::sort(workers.begin(), workers.end(), [](const auto *a, const auto *b) {
            return std::tie(a->service, a->address, a->identity, a->since) <
                   std::tie(b->service, b->address, b->identity, b->since);
        });
        out += "<table id=\"workers\">\n<tr><th class=\"name\">Service</th>"
               "<th class=\"name\">Identity</th><th class=\"name\">Address</th>"
               "<th>State</th><th>In this state since</th></tr>\n";
        std::size_t n = 0;
        for (const auto *w : workers) {
            if (++n > MAX_SHOWN_WORKERS)
                break;
            out += "<tr><td class=\"name\">" + html_text(w->service) +
                   "</td><td class=\"name\">" + html_text(w->identity) +
                   "</td><td class=\"name\">" + html_text(w->address) + "</td><td>" +
                   (w->busy ? "busy" : "idle") + "</td><td>" +
                   utc(seconds_of(w->since)) + "</td></tr>\n";
        }
        out += "</table>\n";
        if (workers.size() > MAX_SHOWN_WORKERS)
            out += "<p class=\"none\">and " +
                   number(workers.size() - MAX_SHOWN_WORKERS) + " more.</p>\n";
    }

    out +=
        "<div class=\"row\">\n<div>\n<h2>Counters</h2>\n<table id=\"counters\">\n";
    for (const counter_t &c : COUNTERS) {
        out += std::string("<tr><th class=\"label\">") + c.label + "</th><td>" +
               number(s.*c.field) + "</td></tr>\n";
    }
    for (const gauge_t &g : GAUGES) {
        out += std::string("<tr><th class=\"label\">") + g.label + "</th><td>" +
               number(g.value(s)) + "</td></tr>\n";
    }
    out += "</table>\n</div>\n<div>\n<h2>Dropped messages</h2>\n"
           "<table id=\"dropped\">\n";
    for (const auto &d : s.dropped) {
        out += "<tr><th class=\"name\">" + html_text(d.first) + "</th><td>" +
               number(d.second) + "</td></tr>\n";
    }
    out += "</table>\n</div>\n<div>\n<h2>Limits</h2>\n<table id=\"limits\">\n";
    for (const auto &l : limits_of(context.limits)) {
        out += std::string("<tr><th class=\"name\">") + l.first + "</th><td>" +
               (l.second == 0 ? std::string("none") : number(l.second)) +
               "</td></tr>\n";
    }
    out += "</table>\n</div>\n</div>\n<p>The same figures as <a "
           "href=\"/metrics\">Prometheus "
           "metrics</a> and as <a href=\"/stats.json\">JSON</a>; health at <a "
           "href=\"/healthz\">/healthz</a> and <a href=\"/readyz\">/readyz</a>."
           "</p>\n</body>\n</html>\n";
    return out;
}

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
