// SPDX-License-Identifier: MIT
#include <quorvex/broker_set.hpp>

#include "broker_set/resolver.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quorvex {

namespace {

using dns::failure_t;
using dns::resolver_t;
using dns::to_text;
using steady_t = std::chrono::steady_clock;

const char DNS_PREFIX[] = "dns://";
const char SRV_PREFIX[] = "dns+srv://";
// A name that keeps failing writes a line at most this often.
const std::chrono::minutes FAILURE_LINE_SPACING{1};

// Durations past this are as good as never: adding more to a time point
// would overflow it into the past, and make round follow round.
const std::chrono::hours NEVER{24 * 365 * 100};

steady_t::time_point after(steady_t::time_point t, std::chrono::milliseconds d)
{
    return t +
           std::min(d, std::chrono::duration_cast<std::chrono::milliseconds>(NEVER));
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// "1".."65535", or 0 for anything else.
int parse_port(const std::string &s)
{
    if (s.empty() || s.size() > 5 ||
        s.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const int port = std::stoi(s);
    return port >= 1 && port <= 65535 ? port : 0;
}

std::string join(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &item : items) {
        out += out.empty() ? "" : " ";
        out += item;
    }
    return out.empty() ? "(none)" : out;
}

sockaddr_in parse_server(const std::string &text, const std::string &endpoint)
{
    std::string host = text;
    int port = 53;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = parse_port(text.substr(colon + 1));
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // 0.0.0.0 would send the queries to this host, whatever listens there:
    // a typo, not a server.
    if (port == 0 || inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1 ||
        sin.sin_addr.s_addr == htonl(INADDR_ANY)) {
        throw std::invalid_argument("broker set: bad DNS server \"" + text +
                                    "\" (IPv4 ADDRESS[:PORT]) in " + endpoint);
    }
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

// Labels of 1 to 63 characters between dots (one dot may end the name), at
// most 253 in all: a typo such as "brokers..example" is told at once, not
// by a round that could never resolve.
bool dns_name_ok(const std::string &host)
{
    const std::string name = host.size() > 1 && host.back() == '.'
                                 ? host.substr(0, host.size() - 1)
                                 : host;
    if (name.size() > 253) {
        return false;
    }
    std::size_t at = 0;
    for (;;) {
        const auto dot = std::min(name.find('.', at), name.size());
        if (dot == at || dot - at > 63) {
            return false;
        }
        if (dot == name.size()) {
            return true;
        }
        at = dot + 1;
    }
}

// One DNS endpoint of the set, and what it last resolved to.
struct name_t {
    std::string endpoint; // as given, for the log lines
    bool srv = false;
    std::string host;
    int port = 0;
    bool has_server = false;
    sockaddr_in server{};
    std::chrono::milliseconds interval{0};
    std::vector<std::string> last; // the last good answer
    steady_t::time_point due;
    // The failure line's rate limit.
    steady_t::time_point line_at;
    bool line_written = false;
    unsigned long lines_held = 0;
};

// One DNS endpoint, its parameters applied over `options`; throws
// std::invalid_argument.
std::unique_ptr<name_t> parse_name(const std::string &endpoint,
                                   const broker_set_options_t &options)
{
    auto name = std::make_unique<name_t>();
    name->endpoint = endpoint;
    name->srv = starts_with(endpoint, SRV_PREFIX);
    std::string rest =
        endpoint.substr(std::strlen(name->srv ? SRV_PREFIX : DNS_PREFIX));
    std::string server = options.dns_server;
    name->interval = options.interval;
    const auto question = rest.find('?');
    if (question != std::string::npos) {
        std::string params = rest.substr(question + 1);
        rest.resize(question);
        std::size_t at = 0;
        while (at <= params.size()) {
            const auto amp = std::min(params.find('&', at), params.size());
            const std::string param = params.substr(at, amp - at);
            at = amp + 1;
            const auto eq = param.find('=');
            const std::string key = param.substr(0, eq);
            const std::string value =
                eq == std::string::npos ? std::string() : param.substr(eq + 1);
            if (key == "server" && !value.empty()) {
                server = value;
            } else if (key == "interval" && !value.empty() && value.size() < 10 &&
                       value.find_first_not_of("0123456789") == std::string::npos &&
                       std::stol(value) > 0) {
                name->interval = std::chrono::milliseconds(std::stol(value));
            } else {
                throw std::invalid_argument("broker set: bad parameter \"" + param +
                                            "\" in " + endpoint);
            }
        }
    }
    if (name->srv) {
        name->host = rest;
    } else {
        const auto colon = rest.rfind(':');
        if (colon != std::string::npos) {
            name->host = rest.substr(0, colon);
            name->port = parse_port(rest.substr(colon + 1));
        }
        if (name->port == 0) {
            throw std::invalid_argument("broker set: " + endpoint +
                                        " needs a port, as dns://NAME:PORT");
        }
    }
    if (name->host.empty() ||
        name->host.find_first_of("/:[]") != std::string::npos) {
        throw std::invalid_argument("broker set: no DNS name in " + endpoint);
    }
    if (!dns_name_ok(name->host)) {
        throw std::invalid_argument("broker set: \"" + name->host +
                                    "\" is not a DNS name (labels of 1 to 63 "
                                    "characters, 253 in all) in " +
                                    endpoint);
    }
    if (!server.empty()) {
        name->server = parse_server(server, endpoint);
        name->has_server = true;
    }
    return name;
}

} // namespace

class broker_set_t::impl_t {
  public:
    impl_t(std::vector<std::string> endpoints, logbase_t &log,
           broker_set_options_t options);
    ~impl_t();

    impl_t(const impl_t &) = delete;
    impl_t &operator=(const impl_t &) = delete;

    std::vector<std::string> endpoints(std::uint64_t &generation) const;
    bool dynamic() const { return !m_names.empty(); }
    void refresh();
    std::uint64_t wait_for_change(std::uint64_t seen,
                                  std::chrono::milliseconds timeout) const;
    void on_change(listener_t listener);

  private:
    void run();
    // One round over the names that are due; true if the set changed.
    bool resolve_all();
    // Makes the union of every answer the set; tells of a change unless
    // `initial` (the constructor's first round).
    void publish(bool initial);

    logbase_t &m_log;
    broker_set_options_t m_options;
    std::vector<std::string> m_fixed;
    // Touched by the set's thread only, once it runs.
    std::vector<std::unique_ptr<name_t>> m_names;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::condition_variable m_wake; // refresh() or the destructor
    std::vector<std::string> m_endpoints;
    std::uint64_t m_generation = 1;
    bool m_refresh = false;
    bool m_stopping = false;
    bool m_first_done = false;        // the constructor waits for it
    std::atomic<bool> m_abort{false}; // m_stopping, seen between queries
    steady_t::time_point m_last_round;
    listener_t m_listener;
    bool m_listener_running = false; // a copy of it, outside the lock
    std::condition_variable m_listener_idle;
    std::thread m_thread;
};

bool is_dns_endpoint(const std::string &endpoint)
{
    return starts_with(endpoint, DNS_PREFIX) || starts_with(endpoint, SRV_PREFIX);
}

void check_dns_endpoint(const std::string &endpoint)
{
    if (!is_dns_endpoint(endpoint)) {
        throw std::invalid_argument("broker set: " + endpoint +
                                    " is not dns://NAME:PORT or dns+srv://NAME");
    }
    (void)parse_name(endpoint, broker_set_options_t{});
}

broker_set_t::impl_t::impl_t(std::vector<std::string> endpoints, logbase_t &log,
                             broker_set_options_t options)
    : m_log(log), m_options(std::move(options))
{
    if (endpoints.empty()) {
        throw std::invalid_argument("broker set needs at least one endpoint");
    }
    if (m_options.interval <= std::chrono::milliseconds::zero() ||
        m_options.query_timeout <= std::chrono::milliseconds::zero() ||
        m_options.refresh_spacing < std::chrono::milliseconds::zero() ||
        m_options.max_per_name == 0) {
        throw std::invalid_argument("broker set interval, query timeout and "
                                    "endpoints per name must be positive");
    }
    for (auto &endpoint : endpoints) {
        if (!is_dns_endpoint(endpoint)) {
            m_fixed.push_back(std::move(endpoint));
            continue;
        }
        m_names.push_back(parse_name(endpoint, m_options));
    }
    if (m_names.empty()) {
        publish(true);
        return;
    }
    // The first round runs on the set's thread too: the system's resolver
    // is bounded through that thread's resolver state, which must not be
    // the caller's.
    m_thread = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_first_done; });
}

broker_set_t::impl_t::~impl_t()
{
    m_abort = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::vector<std::string>
broker_set_t::impl_t::endpoints(std::uint64_t &generation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    generation = m_generation;
    return m_endpoints;
}

void broker_set_t::impl_t::refresh()
{
    if (m_names.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refresh = true;
    }
    m_wake.notify_all();
}

std::uint64_t
broker_set_t::impl_t::wait_for_change(std::uint64_t seen,
                                      std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The standard library adds `timeout` to now: milliseconds::max() would
    // overflow into the past and return at once.
    m_changed.wait_for(
        lock,
        std::min(timeout,
                 std::chrono::duration_cast<std::chrono::milliseconds>(NEVER)),
        [&] { return m_generation != seen; });
    return m_generation;
}

void broker_set_t::impl_t::on_change(listener_t listener)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The listener replaced may be running on the set's thread: its owner
    // may free what it uses once this returns, so wait for its end (unless
    // it is that listener itself calling).
    if (std::this_thread::get_id() != m_thread.get_id()) {
        m_listener_idle.wait(lock, [this] { return !m_listener_running; });
    }
    m_listener = std::move(listener);
}

void broker_set_t::impl_t::run()
{
    resolve_all();
    publish(true);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_first_done = true;
    m_changed.notify_all();
    while (!m_stopping) {
        auto wake_at = steady_t::time_point::max();
        for (const auto &name : m_names) {
            wake_at = std::min(wake_at, name->due);
        }
        if (m_refresh) {
            wake_at =
                std::min(wake_at, after(m_last_round, m_options.refresh_spacing));
        }
        if (steady_t::now() < wake_at) {
            m_wake.wait_until(lock, wake_at);
            continue; // woken early: look again at what is due
        }
        if (m_refresh &&
            steady_t::now() >= after(m_last_round, m_options.refresh_spacing)) {
            m_refresh = false;
            for (auto &name : m_names) {
                name->due = steady_t::now();
            }
        }
        lock.unlock();
        const bool changed = resolve_all();
        if (changed) {
            publish(false);
        }
        lock.lock();
    }
}

bool broker_set_t::impl_t::resolve_all()
{
    bool changed = false;
    const auto now = steady_t::now();
    for (auto &name : m_names) {
        if (m_abort) {
            break; // the destructor waits for one query, not a round
        }
        if (name->due > now) {
            continue;
        }
        resolver_t resolver(name->has_server ? &name->server : nullptr,
                            m_options.query_timeout, m_abort);
        std::set<std::string> found;
        const failure_t f =
            name->srv ? resolver.services(name->host, m_options.max_per_name, found)
                      : resolver.addresses(name->host, name->port, found);
        if (m_abort) {
            break;
        }
        name->due = after(steady_t::now(), name->interval);
        if (f == failure_t::none) {
            std::vector<std::string> now_set(found.begin(), found.end());
            const std::size_t left_out =
                now_set.size() > m_options.max_per_name
                    ? now_set.size() - m_options.max_per_name
                    : 0;
            now_set.resize(now_set.size() - left_out);
            if (now_set != name->last) {
                m_log.info("broker set " + name->endpoint + ": " + join(now_set));
                if (left_out > 0) {
                    m_log.error("broker set " + name->endpoint + ": " +
                                std::to_string(left_out) +
                                " more endpoints left out (at most " +
                                std::to_string(m_options.max_per_name) +
                                " per name)");
                }
                name->last = std::move(now_set);
                changed = true;
            }
            name->line_written = false;
            continue;
        }
        // The last good answer stays: a DNS outage must not take every
        // broker away from the clients and workers that follow the name.
        const auto t = steady_t::now();
        if (name->line_written && t - name->line_at < FAILURE_LINE_SPACING) {
            ++name->lines_held;
            continue;
        }
        std::string line = "broker set cannot resolve " + name->endpoint + ": " +
                           to_text(f) + "; keeping " + join(name->last);
        if (name->lines_held > 0) {
            line +=
                " (" + std::to_string(name->lines_held) + " more failures since)";
        }
        m_log.error(line);
        name->line_written = true;
        name->line_at = t;
        name->lines_held = 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_round = steady_t::now();
    return changed;
}

void broker_set_t::impl_t::publish(bool initial)
{
    std::set<std::string> all(m_fixed.begin(), m_fixed.end());
    for (const auto &name : m_names) {
        all.insert(name->last.begin(), name->last.end());
    }
    std::vector<std::string> now_set(all.begin(), all.end());
    listener_t listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!initial && now_set == m_endpoints) {
            return;
        }
        m_endpoints = std::move(now_set);
        if (!initial) {
            ++m_generation;
        }
        listener = m_listener;
        m_listener_running = static_cast<bool>(listener);
    }
    m_changed.notify_all();
    if (listener) {
        listener();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_listener_running = false;
        }
        m_listener_idle.notify_all();
    }
}

broker_set_t::broker_set_t(std::vector<std::string> endpoints, logbase_t &log,
                           broker_set_options_t options)
    : m_impl(std::make_unique<impl_t>(std::move(endpoints), log, std::move(options)))
{}

broker_set_t::~broker_set_t() = default;

std::vector<std::string> broker_set_t::endpoints() const
{
    std::uint64_t generation = 0;
    return m_impl->endpoints(generation);
}

std::vector<std::string> broker_set_t::endpoints(std::uint64_t &generation) const
{
    return m_impl->endpoints(generation);
}

std::uint64_t broker_set_t::generation() const
{
    std::uint64_t generation = 0;
    (void)m_impl->endpoints(generation);
    return generation;
}

bool broker_set_t::dynamic() const
{
    return m_impl->dynamic();
}

void broker_set_t::refresh()
{
    m_impl->refresh();
}

std::uint64_t broker_set_t::wait_for_change(std::uint64_t seen,
                                            std::chrono::milliseconds timeout) const
{
    return m_impl->wait_for_change(seen, timeout);
}

void broker_set_t::on_change(listener_t listener)
{
    m_impl->on_change(std::move(listener));
}

} // namespace quorvex
