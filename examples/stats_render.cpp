// SPDX-License-Identifier: MIT
#include "stats_render.hpp"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <quorvex/logging.hpp>

namespace example {

namespace {

using stats_t = quorvex::broker_stats_t;
using service_t = stats_t::service_t;

// The digits come without grouping or padding, so the same text serves as a Prometheus sample, a
// JSON number and a table cell. Narrower unsigned counts widen to 64 bits on the way in.
std::string number(std::uint64_t n)
{
    return std::to_string(n);
}

// Fixed notation keeps every whole second and the milliseconds. The default six significant digits
// of %g would turn 1766537400 into 1.76654e+09, off by thousands of seconds.
std::string seconds(double t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

// The count is taken as milliseconds. Dividing by 1000.0 rather than 1000 keeps the fraction, so
// 1234 becomes 1.234.
double seconds_of(quorvex::time_unit_t t)
{
    return static_cast<double>(t.count()) / 1000.0;
}

// "2026-12-24 00:50:00 UTC"
std::string utc(double t)
{
    // The cast drops the fraction instead of rounding, so 59.999 still shows as second 59.
    const auto whole = static_cast<std::time_t>(t);
    std::tm tm{};
    // gmtime_r fills the caller's tm, where gmtime would share one static result between threads.
    gmtime_r(&whole, &tm);
    // A date with a four-digit year takes 23 characters and the terminator, well inside the
    // buffer.
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// Adds up the counts of all drop reasons for the one-line summary; the other formats list each
// reason separately. With no reasons recorded the result is 0.
std::uint64_t total_dropped(const stats_t &s)
{
    std::uint64_t n = 0;
    for (const auto &d : s.dropped)
        n += d.second;
    return n;
}

// The zero initialisers matter: totals() only adds to these fields, and a broker without services
// must report zeros.
struct totals_t {
    std::uint64_t workers = 0, busy = 0, queued = 0;
};

totals_t totals(const stats_t &s)
{
    totals_t t;
    for (const auto &entry : s.services) {
        const service_t &srv = entry.second;
        // Busy workers are part of the worker total, not a separate group: 3 idle and 2 busy give
        // workers 5, busy 2.
        t.workers += srv.workers_idle + srv.workers_busy;
        t.busy += srv.workers_busy;
        t.queued += srv.queued;
    }
    return t;
}

// The broker-wide counters, in the order every format lists them.
struct counter_t {
    // Written into the metric name and the JSON key without escaping, so it must stay within
    // lowercase letters, digits and underscores.
    const char *name;  // JSON key; quorvex_<name>_total in Prometheus
    // Goes into the page as it is, without html_text(), so it must hold no markup characters.
    const char *label; // on the status page
    const char *help;  // Prometheus HELP
    // A pointer to member names the field without tying the row to a snapshot; the renderers read
    // it as s.*c.field.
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
    // A function instead of a member pointer, because a figure may be computed, as the number of
    // services is, or held in a type other than uint64_t. The lambdas below capture nothing, so
    // they convert to this pointer.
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
    // The complete name, with prefix and any _total suffix; unlike the names in the two tables
    // above, nothing is added to it.
    const char *prometheus; // metric name
    const char *type;
    const char *help;
    std::uint64_t (*value)(const service_t &);
};

// Only prometheus_text() walks this table. The JSON objects and the page's service table spell out
// their per-service fields by hand, so a new figure has to be added in those places as well.
const service_figure_t SERVICE_FIGURES[] = {
    {"quorvex_workers", "gauge", "Workers registered for the service, idle or busy.",
     [](const service_t &s) -> std::uint64_t {
         // Idle workers have no metric of their own; a reader gets them by subtracting
         // quorvex_workers_busy from this one.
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
     "Client requests received for the service.",
     [](const service_t &s) -> std::uint64_t { return s.requests; }},
    {"quorvex_service_replies_total", "counter",
     "Replies delivered to clients of the service.",
     [](const service_t &s) -> std::uint64_t { return s.replies; }},
};

// Writes the two header lines of a metric. Call it once per metric name, directly before its
// samples, because the format allows only one HELP and one TYPE line for a name.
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
        // This also catches the backslashes that printable() itself puts in. A zero byte becomes
        // \x00 there and \\x00 here, which a Prometheus parser reads back as \x00.
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c; // printable ASCII only: no newline is left
    }
    return out;
}

// The surrounding quotes are included, so callers must not add their own. Doubling the backslash
// is essential, since \x is no valid JSON escape and a parser would reject the whole document.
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
    // Each input character is looked at once and the replacement goes straight to the output, so
    // the ampersand of a fresh &lt; is not escaped again.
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
        // Both kinds of quote are replaced too, which makes the result fit for a quoted attribute
        // value as well as for element text.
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
    std::string out;
    for (const counter_t &c : COUNTERS) {
        const std::string name = std::string("quorvex_") + c.name + "_total";
        family(out, name, "counter", c.help);
        out += name + " " + number(s.*c.field) + "\n";
    }
    // Drops stand outside COUNTERS because they carry a label, one sample per reason. The header
    // is written even when nothing has been dropped.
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
    // Figures form the outer loop and services the inner one, because the format wants all samples
    // of a metric in one group. Two services give six headers with two samples each.
    for (const service_figure_t &f : SERVICE_FIGURES) {
        family(out, f.prometheus, f.type, f.help);
        for (const auto &entry : s.services) {
            out += std::string(f.prometheus) + "{service=\"" +
                   prometheus_label_value(entry.first) + "\"} " +
                   number(f.value(entry.second)) + "\n";
        }
    }
    family(out, "quorvex_process_start_time_seconds", "gauge",
           "When the broker process started, in seconds since the Unix epoch.");
    // start_time is in seconds already, while taken_at below has to pass through seconds_of()
    // first.
    out +=
        "quorvex_process_start_time_seconds " + seconds(context.start_time) + "\n";
    family(out, "quorvex_stats_time_seconds", "gauge",
           "When the broker took these figures, in seconds since the Unix epoch.");
    out += "quorvex_stats_time_seconds " + seconds(seconds_of(s.taken_at)) + "\n";
    return out;
}

std::string stats_json(const stats_t &s, const render_context_t &context)
{
    // These two members always come first, so everything after them can start with a comma without
    // checking whether it is the first.
    std::string out = "{\"start_time\":" + seconds(context.start_time) +
                      ",\"taken_at\":" + seconds(seconds_of(s.taken_at));
    for (const counter_t &c : COUNTERS)
        out += std::string(",\"") + c.name + "\":" + number(s.*c.field);
    for (const gauge_t &g : GAUGES) {
        // Without this test the object would hold the key "services" twice, once as a number and
        // once as the array. Wrapping the name in std::string compares the text, not the pointers.
        if (std::string(g.name) != "services") // the array below says it
            out += std::string(",\"") + g.name + "\":" + number(g.value(s));
    }
    out += ",\"dropped\":{";
    // Empty before the first entry and a comma afterwards, so two reasons give {"a":1,"b":2} and
    // none gives {}.
    const char *sep = "";
    for (const auto &d : s.dropped) {
        out += sep + json_string(d.first) + ":" + number(d.second);
        sep = ",";
    }
    out += "},\"services\":[";
    // Has to be reset, or the array would begin with a comma whenever a drop reason was written
    // above.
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
    return out + "]}\n";
}

std::string status_html(const stats_t &s, const render_context_t &context)
{
    // Text from the snapshot, meaning service names and drop reasons, goes through html_text()
    // further down; the literals and table labels are inserted unchanged. The refresh interval is
    // used twice, in the meta tag and in the visible sentence, so the two agree.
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
        "</style>\n</head>\n<body>\n<h1>quorvex broker</h1>\n<p>Figures of " +
        utc(seconds_of(s.taken_at)) + "; running since " + utc(context.start_time) +
        ". This page reloads every " + std::to_string(context.refresh_seconds) +
        " s.</p>\n<h2>Services</h2>\n";
    if (s.services.empty()) {
        out += "<p class=\"none\">No services yet.</p>\n";
    } else {
        out += "<table id=\"services\">\n<tr><th class=\"name\">Service</th>"
               "<th>Workers</th><th>Idle</th><th>Busy</th><th>Queued</th>"
               "<th>Queued bytes</th><th>Requests</th><th>Replies</th></tr>\n";
        for (const auto &entry : s.services) {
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
    }
    out +=
        "<div class=\"row\">\n<div>\n<h2>Counters</h2>\n<table id=\"counters\">\n";
    for (const counter_t &c : COUNTERS) {
        out += std::string("<tr><th class=\"label\">") + c.label + "</th><td>" +
               number(s.*c.field) + "</td></tr>\n";
    }
    // The gauges continue the counters' table, so its rows follow COUNTERS and then GAUGES.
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
    // The links are absolute paths, so the server that delivers this page has to answer /metrics
    // and /stats.json at its root.
    out += "</table>\n</div>\n</div>\n<p>The same figures as <a "
           "href=\"/metrics\">Prometheus "
           "metrics</a> and as <a href=\"/stats.json\">JSON</a>.</p>\n"
           "</body>\n</html>\n";
    return out;
}

std::string stats_summary(const stats_t &s)
{
    const totals_t t = totals(s);
    // Fifteen numbers of at most 20 digits plus about 170 characters of fixed text stay below 512.
    // Check that sum again when adding a field, as snprintf would cut the line short without an
    // error.
    char buf[512];
    // Variadic arguments are not converted to fit the format, so each specifier must match its
    // argument's type and position: PRIu64 for the 64-bit counters, %zu for the size_t values.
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
