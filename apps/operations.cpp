// SPDX-License-Identifier: MIT
#include "operations.hpp"

#include <quorvex/util.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace example {

namespace {

using steady_t = std::chrono::steady_clock;

// A reply as it goes on the wire, head and body.
std::string reply_bytes(int status, const std::string &extra_headers,
                        const std::string &content_type, const std::string &body,
                        bool with_body)
{
    static const std::pair<int, const char *> reasons[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {431, "Request Header Fields Too Large"},
        {503, "Service Unavailable"},
    };
    const char *reason = "Error";
    for (const auto &r : reasons)
        if (r.first == status)
            reason = r.second;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += extra_headers;
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "Content-Type: " + content_type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (with_body)
        out += body;
    return out;
}

std::string error_reply(int status, const std::string &text,
                        const std::string &extra_headers = std::string())
{
    return reply_bytes(status, extra_headers, "text/plain; charset=utf-8",
                       text + "\n", true);
}

// A rendering of the latest snapshot, or 503 before the first.
template <typename Render>
std::string snapshot_reply(const quorvex::broker_stats_feed_t &feed, Render render,
                           const char *content_type, std::string headers,
                           bool with_body)
{
    headers += "Cache-Control: no-store\r\n";
    const auto stats = feed.latest();
    if (!stats)
        return reply_bytes(503, headers, "text/plain; charset=utf-8",
                           "no statistics yet\n", with_body);
    return reply_bytes(200, headers, content_type, render(*stats), with_body);
}

// The reply to a request whose head is complete; only its request line
// matters here, the header lines are counted and skipped.
// /healthz: whether the broker's loop has run a heartbeat round within the
// bound (it runs one every 2500 ms however busy it is); /readyz: whether it
// is bound and serving, which it is once it has published and while its loop
// is alive.
std::string health_reply(const quorvex::broker_stats_feed_t &feed,
                         const render_context_t &context, bool ready, bool with_body)
{
    const std::string headers = "Cache-Control: no-store\r\n";
    const auto stats = feed.latest();
    if (!stats)
        return reply_bytes(503, headers, "text/plain; charset=utf-8",
                           ready ? "not ready: not serving yet\n"
                                 : "unhealthy: the broker's loop has not run yet\n",
                           with_body);
    const auto since = quorvex::steady_ms() - stats->heartbeat_at;
    char age[32];
    std::snprintf(age, sizeof age, "%.1f s",
                  static_cast<double>(since.count()) / 1000);
    if (since.count() > context.health_bound_ms)
        return reply_bytes(503, headers, "text/plain; charset=utf-8",
                           std::string(ready ? "not ready" : "unhealthy") +
                               ": no heartbeat round for " + age + "\n",
                           with_body);
    return reply_bytes(200, headers, "text/plain; charset=utf-8",
                       std::string(ready ? "ready" : "ok") +
                           ": last heartbeat round " + age + " ago\n",
                       with_body);
}

std::string answer(const std::string &request_line,
                   const quorvex::broker_stats_feed_t &feed,
                   const render_context_t &context, const history_t &history,
                   service_rollup_t &rollup)
{
    const auto sp1 = request_line.find(' ');
    if (sp1 == std::string::npos)
        return error_reply(400, "bad request line");
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return error_reply(400, "bad request line");
    const std::string version = request_line.substr(sp2 + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return error_reply(400, "bad request line");
    const std::string method = request_line.substr(0, sp1);
    std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    const bool head = method == "HEAD";
    if (method != "GET" && !head)
        return error_reply(405, "only GET and HEAD", "Allow: GET, HEAD\r\n");
    if (path == "/metrics")
        return snapshot_reply(
            feed,
            [&context, &rollup](const quorvex::broker_stats_t &s) {
                // One choice of the services for the whole scrape.
                const shown_services_t shown = rollup.update(s);
                return prometheus_text(s, context, shown) +
                       prometheus_histograms(s, shown) +
                       prometheus_process_text(read_process_facts(), context);
            },
            "text/plain; version=0.0.4; charset=utf-8", "", !head);
    if (path == "/stats.json")
        return snapshot_reply(
            feed,
            [&context](const quorvex::broker_stats_t &s) {
                return stats_json(s, context);
            },
            "application/json", "", !head);
    if (path == "/")
        // Nothing on the page runs or loads: say so to the browser as well.
        return snapshot_reply(
            feed,
            [&context, &history, &rollup](const quorvex::broker_stats_t &s) {
                return status_html(s, context, history, rollup.update(s));
            },
            "text/html; charset=utf-8",
            "Content-Security-Policy: default-src 'none'; style-src "
            "'unsafe-inline'\r\n",
            !head);
    if (path == "/healthz" || path == "/readyz")
        return health_reply(feed, context, path == "/readyz", !head);
    return reply_bytes(404, "", "text/plain; charset=utf-8", "not found\n", !head);
}

} // namespace

constexpr std::size_t metrics_server::MAX_CONNECTIONS;
constexpr std::size_t metrics_server::MAX_HEAD_BYTES;
constexpr std::size_t metrics_server::MAX_HEADER_LINES;
constexpr std::chrono::milliseconds metrics_server::REQUEST_TIME;
constexpr std::chrono::milliseconds metrics_server::CONNECTION_TIME;

// One client, from accept to close: it reads the head, writes the reply,
// then, having shut down its sending side, reads and drops what the client
// still sends until the client closes (for a second and 64 KiB at most), so
// that a close with unread bytes does not reset the connection before the
// client has read its reply.
struct metrics_server::connection_t {
    enum class state_t { reading, writing, draining, done };

    int fd = -1;
    state_t state = state_t::reading;
    steady_t::time_point head_by, close_by;
    std::string in;          // the head so far
    std::size_t scanned = 0; // bytes of `in` already split into lines
    std::size_t lines = 0;   // complete lines so far, the request line too
    std::string request_line;
    std::string out; // the reply
    std::size_t sent = 0;
    std::size_t drained = 0; // bytes dropped after the reply
    static constexpr std::size_t MAX_DRAINED = 64 * 1024;

    void reply(std::string bytes)
    {
        out = std::move(bytes);
        state = state_t::writing;
        write_some();
    }

    void write_some()
    {
        while (sent < out.size()) {
            const ssize_t n =
                send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    state = state_t::done;
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        state = state_t::draining;
        close_by = std::min(close_by, steady_t::now() + std::chrono::seconds(1));
    }

    // Reads what has arrived; returns once the socket has no more.
    void read_some(const quorvex::broker_stats_feed_t &feed,
                   const render_context_t &context, const history_t &history,
                   service_rollup_t &rollup)
    {
        char buf[4096];
        while (state == state_t::reading || state == state_t::draining) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                state = state_t::done; // closed, or reset
                return;
            }
            if (state == state_t::draining) {
                // Whatever a client streams after its reply costs one
                // bounded look, not the thread.
                drained += static_cast<std::size_t>(n);
                if (drained > MAX_DRAINED)
                    state = state_t::done;
                continue;
            }
            in.append(buf, static_cast<std::size_t>(n));
            take_lines(feed, context, history, rollup);
        }
    }

    // Splits the new bytes into lines until the empty one that ends the head
    // or one of the bounds.
    void take_lines(const quorvex::broker_stats_feed_t &feed,
                    const render_context_t &context, const history_t &history,
                    service_rollup_t &rollup)
    {
        for (;;) {
            const auto nl = in.find('\n', scanned);
            if (nl == std::string::npos || nl >= MAX_HEAD_BYTES)
                break;
            std::size_t end = nl;
            if (end > scanned && in[end - 1] == '\r')
                --end;
            const bool empty = end == scanned;
            if (lines == 0)
                request_line = in.substr(scanned, end - scanned);
            scanned = nl + 1;
            ++lines;
            if (lines == 1 && empty)
                return reply(error_reply(400, "bad request line"));
            if (empty)
                return reply(answer(request_line, feed, context, history, rollup));
            if (lines > MAX_HEADER_LINES + 1)
                return reply(error_reply(431, "too many header lines"));
        }
        if (in.size() >= MAX_HEAD_BYTES)
            reply(error_reply(431, "request head too long"));
    }
};

metrics_server::metrics_server(const quorvex::broker_stats_feed_t &feed,
                               render_context_t context)
    : m_feed(feed), m_context(context)
{
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
}

metrics_server::~metrics_server()
{
    if (m_thread.joinable()) {
        const char stop = 0;
        while (write(m_wake[1], &stop, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    if (m_listener >= 0)
        close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
}

int metrics_server::bind(const std::string &host, int port, std::string &reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc =
        getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return -1;
    }
    reason = "no address";
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                   a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        // A restarted broker takes its port back while old connections of
        // the one before are still in TIME_WAIT.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            reason = std::strerror(errno);
            close(fd);
            continue;
        }
        freeaddrinfo(found);
        m_listener = fd;
        reason.clear();
        if (addr.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    }
    freeaddrinfo(found);
    return -1;
}

void metrics_server::start()
{
    m_thread = std::thread([this] { run(); });
}

void metrics_server::run()
{
    using state_t = connection_t::state_t;
    std::vector<connection_t> conns;
    std::vector<pollfd> fds;
    // Out of descriptors, accept fails at once and the listener stays
    // readable: it rests a moment instead of spinning.
    steady_t::time_point accept_after{};
    for (;;) {
        auto now = steady_t::now();
        const bool accepting = now >= accept_after;
        fds.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({accepting ? m_listener : -1, POLLIN, 0});
        // The page's history samples the snapshots at its own pace.
        if (const auto latest = m_feed.latest())
            m_history.add(*latest);
        auto wake_at =
            std::min(accepting ? steady_t::time_point::max() : accept_after,
                     now + std::chrono::seconds(1));
        for (const auto &c : conns) {
            const short events = c.state == state_t::writing ? POLLOUT : POLLIN;
            fds.push_back({c.fd, events, 0});
            wake_at = std::min(wake_at, c.state == state_t::reading
                                            ? std::min(c.head_by, c.close_by)
                                            : c.close_by);
        }
        int timeout = -1;
        if (wake_at != steady_t::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;

        now = steady_t::now();
        for (std::size_t i = 0; i < conns.size(); ++i) {
            connection_t &c = conns[i];
            const short revents = fds[i + 2].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                if (c.state == state_t::writing)
                    c.write_some(); // POLLERR or POLLHUP: the send says which
                else
                    c.read_some(m_feed, m_context, m_history, m_rollup);
            } else if (revents & POLLOUT) {
                c.write_some();
            }
            if (c.state == state_t::reading && now >= c.head_by)
                c.reply(error_reply(408, "request head not complete in time"));
            if (now >= c.close_by)
                c.state = state_t::done;
        }
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                                   [](const connection_t &c) {
                                       if (c.state != state_t::done)
                                           return false;
                                       close(c.fd);
                                       return true;
                                   }),
                    conns.end());

        if (!(fds[1].revents & POLLIN))
            continue;
        for (;;) {
            const int fd =
                accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                    errno == ENOMEM)
                    accept_after = now + std::chrono::milliseconds(100);
                break; // EAGAIN, or an aborted connection: poll again
            }
            if (conns.size() >= MAX_CONNECTIONS) {
                close(conns.front().fd);
                conns.erase(conns.begin());
            }
            connection_t c;
            c.fd = fd;
            c.head_by = now + REQUEST_TIME;
            c.close_by = now + CONNECTION_TIME;
            conns.push_back(std::move(c));
        }
    }
    for (const auto &c : conns)
        close(c.fd);
}

stats_reporter::stats_reporter(const quorvex::broker_stats_feed_t &feed,
                               quorvex::logbase_t &log,
                               std::chrono::seconds interval)
    : m_feed(feed), m_log(log), m_interval(interval), m_thread([this] { run(); })
{}

stats_reporter::~stats_reporter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void stats_reporter::run()
{
    auto next = std::chrono::steady_clock::now() + m_interval;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_until(lock, next, [this] { return m_stop; })) {
        next += m_interval;
        const auto stats = m_feed.latest();
        if (stats)
            m_log.info("quorvex_broker: stats: " + stats_summary(*stats));
    }
}

namespace {

using kind_t = quorvex::broker_worker_event_t::kind_t;

const char *const KIND_NAMES[] = {"registered", "expired", "disconnected",
                                  "unreachable"};

} // namespace

constexpr unsigned worker_event_log::MAX_LINES;

worker_event_log::worker_event_log(program_log &log)
    : m_log(log), m_thread([this] { run(); })
{}

worker_event_log::~worker_event_log()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void worker_event_log::worker_event(const quorvex::broker_worker_event_t &event)
{
    const auto kind = static_cast<std::size_t>(event.kind);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_window >= std::chrono::seconds(1)) {
        flush();
        m_window = now;
        m_lines = 0;
    }
    if (m_lines >= MAX_LINES) {
        m_held[kind]++;
        return;
    }
    m_lines++;
    std::string message = std::string("quorvex_broker: worker ") + KIND_NAMES[kind];
    if (event.kind != kind_t::registered)
        message += std::string(" (") + event.reason + ")";
    m_log.event(message, {{"event", std::string("worker_") + KIND_NAMES[kind]},
                          {"service", std::string(event.service)},
                          {"address", std::string(event.address)},
                          {"identity", std::string(event.identity)},
                          {"reason", std::string(event.reason)}});
}

void worker_event_log::flush()
{
    std::uint64_t total = 0;
    std::string counts;
    program_log::fields_t fields;
    for (std::size_t k = 0; k < 4; ++k) {
        if (m_held[k] == 0)
            continue;
        total += m_held[k];
        counts += (counts.empty() ? "" : ", ") + std::to_string(m_held[k]) + " " +
                  KIND_NAMES[k];
        fields.emplace_back(KIND_NAMES[k], std::to_string(m_held[k]));
        m_held[k] = 0;
    }
    if (total == 0)
        return;
    fields.insert(fields.begin(), {"event", "worker_events_not_logged"});
    m_log.event("quorvex_broker: " + std::to_string(total) +
                    " worker events not logged (" + counts + ")",
                fields, false, true);
}

void worker_event_log::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (
        !m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; }))
        flush();
    flush();
}

} // namespace example
