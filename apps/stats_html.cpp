// SPDX-License-Identifier: MIT
// The status page: a whole HTML page with no script and nothing loaded
// from elsewhere, its charts drawn by stats_svg.cpp.
#include "stats_figures.hpp"

#include <algorithm>
#include <tuple>

#include <quorvex/logging.hpp>

namespace example {

using namespace render;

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

std::string status_html(const stats_t &s, const render_context_t &context)
{
    return status_html(s, context, history_t{});
}

namespace {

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
    for (const counter_t &c : counters()) {
        out += std::string("<tr><th class=\"label\">") + c.label + "</th><td>" +
               number(s.*c.field) + "</td></tr>\n";
    }
    for (const gauge_t &g : gauges()) {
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

} // namespace example
