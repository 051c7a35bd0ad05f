// SPDX-License-Identifier: MIT
// DNS queries for a broker set: the A, AAAA and SRV records of a name, as
// tcp endpoints, through libc's resolver state of the calling thread's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

namespace quorvex {
namespace dns {

inline std::string tcp_endpoint(const std::string &address, int port, bool v6)
{
    return "tcp://" + (v6 ? "[" + address + "]" : address) + ":" +
           std::to_string(port);
}

// False for an address that a tcp endpoint cannot reach as it is: the
// unspecified and multicast ones, and IPv6 link-local ones, which need an
// interface that a DNS record cannot name.
inline bool usable(int family, const void *addr)
{
    if (family == AF_INET) {
        const auto *b = static_cast<const unsigned char *>(addr);
        return !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) && b[0] < 224;
    }
    // Copied: a record's data has no alignment.
    in6_addr a6;
    std::memcpy(&a6, addr, sizeof a6);
    return !IN6_IS_ADDR_UNSPECIFIED(&a6) && !IN6_IS_ADDR_LINKLOCAL(&a6) &&
           !IN6_IS_ADDR_MULTICAST(&a6);
}

// Why a name gave no address.
enum class failure_t { none, no_name, no_address, no_answer };

inline const char *to_text(failure_t f)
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
    // `stop`, when set, ends a round between two queries (a set that is
    // destroyed).
    resolver_t(const sockaddr_in *server, std::chrono::milliseconds timeout,
               const std::atomic<bool> &stop)
        : m_stop(stop), m_direct(server != nullptr),
          // A day at most: the resolver keeps whole seconds in an int.
          m_timeout_s(static_cast<int>(std::clamp<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), 1,
              24 * 3600)))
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
        m_state.retrans = m_timeout_s;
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
        if (m_stop) {
            return failure_t::no_answer;
        }
        const failure_t aaaa = query(host, ns_t_aaaa, port, out);
        if (aaaa == failure_t::no_answer) {
            return aaaa; // half an answer would drop the other family's brokers
        }
        return a == failure_t::none || aaaa == failure_t::none
                   ? failure_t::none
                   : failure_t::no_address;
    }

    // The tcp endpoints of the SRV records of `name`: of the first
    // `max_targets` targets (by name and port), as each costs a query or
    // two every round.
    failure_t services(const std::string &name, std::size_t max_targets,
                       std::set<std::string> &out)
    {
        std::vector<std::pair<std::string, int>> targets;
        const failure_t f = srv_query(name, targets);
        if (f != failure_t::none) {
            return f;
        }
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        if (targets.size() > max_targets) {
            targets.resize(max_targets);
        }
        failure_t worst = failure_t::no_address;
        for (const auto &target : targets) {
            if (m_stop) {
                return failure_t::no_answer;
            }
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
            if (usable(family, ns_rr_rdata(rr)) &&
                inet_ntop(family, ns_rr_rdata(rr), text, sizeof text) != nullptr) {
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
    // getaddrinfo() takes its timeouts from the calling thread's resolver
    // state: left as /etc/resolv.conf has them (5 s, 2 attempts, per server
    // and search domain), a dead server would hold a round, and the
    // destructor, for minutes. The state is made again from the file each
    // time (a changed file is seen) with the same bound as our own queries;
    // glibc keeps a state changed so, and only the set's thread calls this.
    failure_t system_addresses(const std::string &host, int port,
                               std::set<std::string> &out)
    {
        if (res_init() == 0) {
            _res.retrans = m_timeout_s;
            _res.retry = 1;
        }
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
                usable(ai->ai_family, addr) &&
                inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) {
                out.insert(tcp_endpoint(text, port, ai->ai_family == AF_INET6));
            }
        }
        freeaddrinfo(found);
        return out.empty() ? failure_t::no_address : failure_t::none;
    }

    const std::atomic<bool> &m_stop;
    struct __res_state m_state;
    bool m_ok = true;
    bool m_direct;
    int m_timeout_s; // whole seconds, as the resolver counts
    // The largest DNS message, on the heap: the first round runs on the
    // caller's thread, whatever its stack.
    std::vector<unsigned char> m_answer = std::vector<unsigned char>(NS_MAXMSG);
};

} // namespace dns
} // namespace quorvex
