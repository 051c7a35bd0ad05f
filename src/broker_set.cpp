// SPDX-License-Identifier: MIT
#include <quorvex/broker_set.hpp>

#include <algorithm>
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
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

namespace quorvex {

namespace {

using steady_t = std::chrono::steady_clock;

const char DNS_PREFIX[] = "dns://";
const char SRV_PREFIX[] = "dns+srv://";
// A name that keeps failing writes a line at most this often.
const std::chrono::minutes FAILURE_LINE_SPACING{1};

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

std::string tcp_endpoint(const std::string &address, int port, bool v6)
{
    return "tcp://" + (v6 ? "[" + address + "]" : address) + ":" +
           std::to_string(port);
}

// Why a name gave no address.
enum class failure_t { none, no_name, no_address, no_answer };

const char *to_text(failure_t f)
{
    switch (f) {
    case failure_t::no_name:
        return "no such name";
    case failure_t::no_address:
        return "no address";
    case failure_t::no_answer:
        return "no answer from DNS";
    case failure_t::none:
        break;
    }
    return "resolved";
}

// One round of queries on the set's thread, with a resolver state of its
// own (the process's global one is not thread-safe), pointed at the
// endpoint's DNS server when it names one.
class resolver_t {
  public:
    resolver_t(const sockaddr_in *server, std::chrono::milliseconds timeout)
        : m_direct(server != nullptr)
    {
        std::memset(&m_state, 0, sizeof m_state);
        if (res_ninit(&m_state) != 0) {
            m_ok = false;
            return;
        }
        if (server != nullptr) {
            m_state.nscount = 1;
            m_state.nsaddr_list[0] = *server;
        }
        // One try of at most `timeout` per query, so that a round is
        // bounded even when the server is gone.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        m_state.retrans = std::max(1, static_cast<int>(secs.count()));
        m_state.retry = 1;
    }
    ~resolver_t()
    {
        if (m_ok) {
            res_nclose(&m_state);
        }
    }
    resolver_t(const resolver_t &) = delete;
    resolver_t &operator=(const resolver_t &) = delete;

    // The tcp endpoints of `host`'s A and AAAA records with `port`.
    failure_t addresses(const std::string &host, int port,
                        std::set<std::string> &out)
    {
        if (!m_direct) {
            return system_addresses(host, port, out);
        }
        const failure_t a = query(host, ns_t_a, port, out);
        if (a == failure_t::no_name || a == failure_t::no_answer) {
            return a;
        }
        const failure_t aaaa = query(host, ns_t_aaaa, port, out);
        if (aaaa == failure_t::no_answer) {
            return aaaa; // half an answer would drop the other family's brokers
        }
        return a == failure_t::none || aaaa == failure_t::none
                   ? failure_t::none
                   : failure_t::no_address;
    }

    // The tcp endpoints of every SRV record of `name`.
    failure_t services(const std::string &name, std::set<std::string> &out)
    {
        std::vector<std::pair<std::string, int>> targets;
        const failure_t f = srv_query(name, targets);
        if (f != failure_t::none) {
            return f;
        }
        failure_t worst = failure_t::no_address;
        for (const auto &target : targets) {
            const failure_t t = addresses(target.first, target.second, out);
            if (t == failure_t::no_answer) {
                return t;
            }
            if (t == failure_t::none) {
                worst = failure_t::none;
            }
        }
        return worst;
    }

  private:
    failure_t from_h_errno() const
    {
        switch (m_state.res_h_errno) {
        case HOST_NOT_FOUND:
            return failure_t::no_name;
        case NO_DATA:
            return failure_t::no_address;
        default:
            return failure_t::no_answer;
        }
    }

    // Sends one query; the answer's length, or -1 (see from_h_errno()).
    int ask(const std::string &name, ns_type type)
    {
        if (!m_ok) {
            m_state.res_h_errno = NO_RECOVERY;
            return -1;
        }
        // The system's resolver applies its search domains (a short
        // Kubernetes Service name); a server of the endpoint's own is asked
        // for the name as it is.
        return m_direct
                   ? res_nquery(&m_state, name.c_str(), ns_c_in, type,
                                m_answer.data(), static_cast<int>(m_answer.size()))
                   : res_nsearch(&m_state, name.c_str(), ns_c_in, type,
                                 m_answer.data(), static_cast<int>(m_answer.size()));
    }

    failure_t query(const std::string &host, ns_type type, int port,
                    std::set<std::string> &out)
    {
        const int len = ask(host, type);
        if (len < 0) {
            return from_h_errno();
        }
        ns_msg msg;
        if (ns_initparse(m_answer.data(), len, &msg) != 0) {
            return failure_t::no_answer;
        }
        bool found = false;
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != type) {
                continue; // a CNAME on the way, or a record we cannot read
            }
            const int family = type == ns_t_a ? AF_INET : AF_INET6;
            const std::size_t size = type == ns_t_a ? 4 : 16;
            if (ns_rr_rdlen(rr) != size) {
                continue;
            }
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(family, ns_rr_rdata(rr), text, sizeof text) != nullptr) {
                out.insert(tcp_endpoint(text, port, family == AF_INET6));
                found = true;
            }
        }
        return found ? failure_t::none : failure_t::no_address;
    }

    failure_t srv_query(const std::string &name,
                        std::vector<std::pair<std::string, int>> &targets)
    {
        const int len = ask(name, ns_t_srv);
        if (len < 0) {
            return from_h_errno();
        }
        ns_msg msg;
        if (ns_initparse(m_answer.data(), len, &msg) != 0) {
            return failure_t::no_answer;
        }
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
            ns_rr rr;
            // Priority, weight and port (16 bits each), then the target.
            if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 ||
                ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) {
                continue;
            }
            const unsigned char *rdata = ns_rr_rdata(rr);
            const int port = (rdata[4] << 8) | rdata[5];
            char target[NS_MAXDNAME];
            if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target,
                          sizeof target) < 0) {
                continue;
            }
            // A target of "." says the service is not offered there.
            if (port != 0 && target[0] != '\0' && std::strcmp(target, ".") != 0) {
                targets.emplace_back(target, port);
            }
        }
        return targets.empty() ? failure_t::no_address : failure_t::none;
    }

    // Through the system's resolver, which also reads /etc/hosts.
    static failure_t system_addresses(const std::string &host, int port,
                                      std::set<std::string> &out)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            return rc == EAI_NONAME ? failure_t::no_name
#ifdef EAI_NODATA
                   : rc == EAI_NODATA ? failure_t::no_address
#endif
                                      : failure_t::no_answer;
        }
        for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
            char text[INET6_ADDRSTRLEN];
            const void *addr =
                ai->ai_family == AF_INET
                    ? static_cast<const void *>(
                          &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr)
                    : static_cast<const void *>(
                          &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr);
            if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
                inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) {
                out.insert(tcp_endpoint(text, port, ai->ai_family == AF_INET6));
            }
        }
        freeaddrinfo(found);
        return out.empty() ? failure_t::no_address : failure_t::none;
    }

    struct __res_state m_state;
    bool m_ok = true;
    bool m_direct;
    // The largest DNS message, on the heap: the first round runs on the
    // caller's thread, whatever its stack.
    std::vector<unsigned char> m_answer = std::vector<unsigned char>(NS_MAXMSG);
};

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
    if (port == 0 || inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) {
        throw std::invalid_argument("broker set: bad DNS server \"" + text +
                                    "\" (IPv4 ADDRESS[:PORT]) in " + endpoint);
    }
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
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
    steady_t::time_point m_last_round;
    listener_t m_listener;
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
        m_options.refresh_spacing < std::chrono::milliseconds::zero()) {
        throw std::invalid_argument(
            "broker set interval and query timeout must be positive");
    }
    for (auto &endpoint : endpoints) {
        if (!is_dns_endpoint(endpoint)) {
            m_fixed.push_back(std::move(endpoint));
            continue;
        }
        m_names.push_back(parse_name(endpoint, m_options));
    }
    resolve_all();
    publish(true);
    if (!m_names.empty()) {
        m_thread = std::thread([this] { run(); });
    }
}

broker_set_t::impl_t::~impl_t()
{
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
    m_changed.wait_for(lock, timeout, [&] { return m_generation != seen; });
    return m_generation;
}

void broker_set_t::impl_t::on_change(listener_t listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

void broker_set_t::impl_t::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        auto wake_at = steady_t::time_point::max();
        for (const auto &name : m_names) {
            wake_at = std::min(wake_at, name->due);
        }
        if (m_refresh) {
            wake_at = std::min(wake_at, m_last_round + m_options.refresh_spacing);
        }
        if (steady_t::now() < wake_at) {
            m_wake.wait_until(lock, wake_at);
            continue; // woken early: look again at what is due
        }
        if (m_refresh &&
            steady_t::now() >= m_last_round + m_options.refresh_spacing) {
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
        if (name->due > now) {
            continue;
        }
        resolver_t resolver(name->has_server ? &name->server : nullptr,
                            m_options.query_timeout);
        std::set<std::string> found;
        const failure_t f = name->srv
                                ? resolver.services(name->host, found)
                                : resolver.addresses(name->host, name->port, found);
        name->due = steady_t::now() + name->interval;
        if (f == failure_t::none) {
            std::vector<std::string> now_set(found.begin(), found.end());
            if (now_set != name->last) {
                m_log.info("broker set " + name->endpoint + ": " + join(now_set));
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
    }
    m_changed.notify_all();
    if (listener) {
        listener();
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
