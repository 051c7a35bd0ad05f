// SPDX-License-Identifier: MIT
// What the broker tells about itself: debug lines, the rate-limited error
// lines of the drops and of the other faults that peers cause, and the
// statistics and their feed.
// Invariant: m_counters only grows; a reason's line is written at most once
// per m_log_interval, and `held` counts its events no line has shown yet.

#include "broker/common.hpp"

namespace quorvex {

namespace {

// The same for `kept`, the first bytes (at most SHOWN_MAX) of `size` bytes.
std::string shown(std::string_view kept, std::size_t size)
{
    if (size <= kept.size()) {
        return printable(std::string(kept));
    }
    return printable(std::string(kept)) + "... (" + std::to_string(size) + " bytes)";
}

std::string shown(std::string_view bytes)
{
    return shown(bytes.substr(0, SHOWN_MAX), bytes.size());
}

// The names of the drop reasons, in the order of drop_t (impl.hpp).
const char *const DROP_NAMES[] = {
    "queue_full",
    "bytes_full",
    "too_many_frames",
    "too_many_workers",
    "too_many_unregistered",
    "stale_request",
    "forged_reply",
    "unroutable",
    "peer_full",
    "name_too_long",
    "too_many_service_workers",
    "client_share",
    "identity_too_long",
    "late_reply",
    "refused_ready",
    "refused_request",
    "refused_mmi",
    "tag_too_long",
    "bad_tag",
};

// What each reason's error line says before the sender's identity.
const char *const DROP_LINES[] = {
    "quorvex broker queue full, request dropped from: ",
    "quorvex broker queued bytes full, request dropped from: ",
    "quorvex broker too many frames, message dropped from: ",
    "quorvex broker too many workers, READY dropped from: ",
    "quorvex broker too many unregistered workers, message dropped from: ",
    "quorvex broker stale request dropped from: ", // then " for service "
    "quorvex broker forged reply from: ",
    nullptr, // a gone client is ordinary traffic: no error line
    nullptr, // a full queue is also what a closing peer shows: no line
    "quorvex broker service name too long, message dropped from: ",
    "quorvex broker too many workers for one service, READY dropped from: ",
    "quorvex broker client over its share of the queues, request dropped from: ",
    "quorvex broker worker identity too long, message dropped from: ",
    nullptr, // what redelivery is for: no error line
    "quorvex broker access refused, READY dropped and DISCONNECT sent to: ",
    "quorvex broker access refused, request dropped from: ",
    "quorvex broker access refused, MMI query dropped from: ",
    "quorvex broker request tag too long, request dropped from: ",
    "quorvex broker malformed tagged request dropped from: ",
};

// What the other error lines that peers can cause say before the peer's
// bytes, in the order of line_t (impl.hpp).
const char *const OTHER_LINES[] = {
    "quorvex broker invalid message from ",
    "quorvex broker protocol error (double ready) from: ",
    "quorvex broker protocol error (worker mmi) from: ",
    "quorvex broker invalid input message ",
    "quorvex broker invalid peer identity: ",
    "quorvex broker deleting busy worker that has gone: ",
};

// A rate-limited error line: its text, what it shows of the peer's bytes,
// and how many events it covers.
std::string counted_line(const char *text, const std::string &bytes,
                         std::uint64_t covered, bool dropped)
{
    return text + bytes + " (" + std::to_string(covered) +
           (dropped ? " dropped since the last line)" : " since the last line)");
}

} // namespace

static_assert(sizeof(DROP_NAMES) / sizeof(DROP_NAMES[0]) ==
                      broker_impl_t::drop_reasons &&
                  sizeof(DROP_LINES) / sizeof(DROP_LINES[0]) ==
                      broker_impl_t::drop_reasons,
              "one name and one line per drop reason");

void broker_impl_t::debug(const char *text)
{
    if (m_debug) {
        m_log.debug(text);
    }
}

void broker_impl_t::debug(const char *text, std::string_view peer_bytes)
{
    if (m_debug) {
        m_log.debug(text + shown(peer_bytes));
    }
}

void broker_impl_t::write_line(std::size_t reason, const std::string &line)
{
    // A worker gone is no fault of anyone's, but a thousand of them in a
    // round are a thousand lines without the limit.
    if (reason == busy_gone) {
        m_log.info(line);
    } else {
        m_log.error(line);
    }
}

void broker_impl_t::invalid(line_t reason, std::string_view peer_bytes)
{
    m_counters.invalid_messages++;
    complain(reason, peer_bytes);
}

void broker_impl_t::drop_request(drop_t reason, const service_record_t &srv,
                                 const remote_identity_t &from)
{
    // Both are cut so that the line shows both: a client's identity is
    // mostly 5 bytes, a service's name up to max_service_name.
    m_refusal.assign(from.data(), std::min(from.size(), SHOWN_MAX / 4));
    m_refusal += " for service ";
    m_refusal.append(srv.name.data(), std::min(srv.name.size(), SHOWN_MAX / 2));
    drop(reason, m_refusal);
}

void broker_impl_t::drop(drop_t reason, const remote_identity_t &from)
{
    m_counters.dropped[reason]++;
    if (DROP_LINES[reason] != nullptr) {
        complain(reason, from);
    }
}

// A line covers the event it shows and those held since the reason's last
// line, and says how many: " (N since the last line)", for a drop reason
// " (N dropped since the last line)". The first line of a reason, and the
// first after a quiet interval, says 1. The time is that of the message or
// round being handled: no clock is read for it.
void broker_impl_t::complain(std::size_t reason, std::string_view peer_bytes)
{
    static_assert(std::size(OTHER_LINES) == line_reasons - drop_reasons,
                  "one text per line_t");
    drop_line_t &line = m_drop_lines[reason];
    if (line.logged && m_now - line.last < m_log_interval) {
        line.held++;
        line.held_size = peer_bytes.size();
        const std::size_t kept = std::min(peer_bytes.size(), SHOWN_MAX);
        assign_bytes(line.held_bytes, peer_bytes.data(), kept);
        return;
    }
    const std::uint64_t covered = line.held + 1;
    line.held = 0;
    line.last = m_now;
    line.logged = true;
    const bool dropped = reason < drop_reasons;
    write_line(reason, counted_line(dropped ? DROP_LINES[reason]
                                            : OTHER_LINES[reason - drop_reasons],
                                    shown(peer_bytes), covered, dropped));
}

void broker_impl_t::flush_lines()
{
    for (std::size_t reason = 0; reason < line_reasons; ++reason) {
        drop_line_t &line = m_drop_lines[reason];
        if (line.held == 0) {
            continue;
        }
        // Shown as the latest of them; it counts as the reason's last line.
        const std::uint64_t covered = line.held;
        line.held = 0;
        line.last = m_now;
        const bool dropped = reason < drop_reasons;
        write_line(reason, counted_line(dropped ? DROP_LINES[reason]
                                                : OTHER_LINES[reason - drop_reasons],
                                        shown(line.held_bytes, line.held_size),
                                        covered, dropped));
    }
}

void broker_impl_t::set_log_interval(time_unit_t interval)
{
    m_log_interval = interval;
}

broker_stats_t broker_impl_t::stats() const
{
    broker_stats_t out;
    out.taken_at = now_ms();
    const time_unit_t steady_now = steady_ms();
    out.steady_at = steady_now;
    out.requests = m_counters.requests;
    out.replies = m_counters.replies;
    out.dispatched = m_counters.dispatched;
    out.mmi_queries = m_counters.mmi_queries;
    out.invalid_messages = m_counters.invalid_messages;
    out.workers_registered = m_counters.workers_registered;
    out.workers_expired = m_counters.workers_expired;
    out.workers_disconnected = m_counters.workers_disconnected;
    out.workers_unreachable = m_counters.workers_unreachable;
    out.heartbeat_rounds = m_counters.heartbeat_rounds;
    out.services_forgotten = m_counters.services_forgotten;
    out.redelivered = m_counters.redelivered;
    out.given_up = m_counters.given_up;
    out.held_requests = m_accounts.held();
    out.held_bytes = m_accounts.held_bytes();
    out.workers_unregistered = m_registry.unregistered();
    out.queued_bytes = m_accounts.queued_bytes();
    out.service_bytes = m_accounts.service_bytes();
    for (std::size_t i = 0; i < drop_reasons; ++i) {
        out.dropped[DROP_NAMES[i]] = m_counters.dropped[i];
    }
    for (const auto &entry : m_table.records()) {
        const service_record_t &srv = entry.second;
        broker_stats_t::service_t &s = out.services[entry.first];
        s.workers_idle = srv.workers.idle();
        s.workers_busy = srv.workers.count() - srv.workers.idle();
        s.queued = srv.requests.size();
        s.queued_bytes = srv.account.queued_bytes();
        s.requests = srv.nrequests;
        s.replies = srv.nreplies;
        s.dropped = srv.ndropped;
        s.queue_time = srv.queue_time;
        s.service_time = srv.service_time;
    }
    out.heartbeat_at = m_heartbeat_at;
    // The steady times of the records as times of the system clock.
    out.workers.reserve(m_registry.registered());
    m_registry.each([&](const worker_record_t &wrk) {
        if (wrk.service() == nullptr) {
            return;
        }
        broker_stats_t::worker_t w;
        w.service = wrk.service()->name;
        w.identity = wrk.user_id;
        w.address = wrk.address;
        w.busy = wrk.state() == worker_record_t::state_t::busy;
        w.since = out.taken_at - (steady_now - wrk.since);
        out.workers.push_back(std::move(w));
    });
    return out;
}

void broker_impl_t::set_stats_feed(broker_stats_feed_t *feed, time_unit_t interval)
{
    m_feed = feed;
    m_feed_interval = interval.count() > 0 ? interval : m_hb_interval;
    m_publish_at = steady_ms();
}

void broker_impl_t::proc_stats()
{
    if (m_feed != nullptr) {
        const time_unit_t now = steady_ms();
        if (now >= m_publish_at) {
            publish(now);
        }
    }
}

void broker_impl_t::publish(time_unit_t now)
{
    m_feed->publish(stats());
    m_publish_at = now + m_feed_interval;
}

} // namespace quorvex
