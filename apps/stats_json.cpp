// SPDX-License-Identifier: MIT
// /stats.json: the broker's figures, its services and its workers as JSON.
#include "stats_figures.hpp"

#include <quorvex/logging.hpp>

namespace example {

using namespace render;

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

std::string stats_json(const stats_t &s, const render_context_t &context)
{
    std::string out = "{\"start_time\":" + seconds(context.start_time) +
                      ",\"taken_at\":" + seconds(seconds_of(s.taken_at));
    for (const counter_t &c : counters())
        out += std::string(",\"") + c.name + "\":" + number(s.*c.field);
    for (const gauge_t &g : gauges()) {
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

} // namespace example
