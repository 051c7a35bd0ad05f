// SPDX-License-Identifier: MIT
// A set of broker endpoints that DNS names: resolved on a thread of its own,
// again every few seconds and when a user of the set asks, with every change
// told to the clients and workers that follow it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvex/logging.hpp>

namespace quorvex {

// How a broker_set_t resolves its names. Each DNS endpoint may override
// `interval` and `dns_server` with its own query parameters.
struct broker_set_options_t {
    // Time between two resolutions of every name (above zero).
    std::chrono::milliseconds interval{3000};
    // The DNS server asked, "ADDRESS" or "ADDRESS:PORT" (IPv4, port 53 by
    // default), for each name as it is. Empty: the system's resolver, with
    // the servers and search domains of /etc/resolv.conf (A/AAAA names
    // also through /etc/hosts), each server asked once for at most
    // `query_timeout`, whatever timeouts the file gives.
    std::string dns_server;
    // The longest one query waits for its answer (at least 1 s: the
    // resolver counts whole seconds). A name costs at most two queries
    // (A and AAAA) plus one per SRV target.
    std::chrono::milliseconds query_timeout{1000};
    // The shortest time between two resolutions that refresh() asks for:
    // connections that fail together cost one round of queries.
    std::chrono::milliseconds refresh_spacing{500};
    // The most endpoints one name adds to the set (at least 1): every
    // endpoint costs each follower a connection (a worker group one per
    // member), so a name with thousands of records must not open
    // thousands of sockets. The first ones in the set's order are kept,
    // the same ones in every process, and an error line says how many
    // were left out. Of a name's SRV records, the first this many targets
    // (by name and port) are asked for their addresses.
    std::size_t max_per_name = 64;
};

// True for an endpoint in one of broker_set_t's DNS forms ("dns://..." or
// "dns+srv://..."), which only a broker set (and the classes that take
// one: Client, async_client_t, worker_group_t) understands.
bool is_dns_endpoint(const std::string &endpoint);

// Checks the form of a DNS endpoint without resolving it, as the broker
// set's constructor does. Throws std::invalid_argument (saying what is
// wrong) for one that is not in a DNS form or does not parse.
void check_dns_endpoint(const std::string &endpoint);

// The brokers that a list of endpoints names, kept up to date:
//
//   quorvex::broker_set_t set({"dns://brokers.example:5555"}, log);
//   std::uint64_t seen = 0;
//   std::vector<std::string> now = set.endpoints(seen); // tcp://10.0.0.7:5555, ...
//
// Endpoint forms, mixed freely in one list:
//   - any ZeroMQ endpoint ("tcp://b1:5555", "ipc://...") is in the set as
//     it is, always;
//   - "dns://NAME:PORT" stands for "tcp://ADDRESS:PORT" for every A and
//     AAAA record of NAME (an IPv6 address as "tcp://[ADDRESS]:PORT");
//   - "dns+srv://NAME" stands for "tcp://ADDRESS:PORT" for every SRV
//     record of NAME (such as "_mdp._tcp.brokers.example"), with the
//     record's port and every A and AAAA record of its target.
// A DNS endpoint may end in query parameters, "?server=127.0.0.1:5353" (the
// DNS server, as broker_set_options_t::dns_server) and "&interval=2000"
// (milliseconds), which override the options for that endpoint.
//
// Names are resolved on the set's own thread: the constructor waits for
// the first round (at most the queries' timeouts), after which reading
// the set never waits for DNS. A round comes every `interval`, and soon
// after refresh(). A name that fails to resolve (no such name, no
// address, no answer) keeps the addresses it last resolved to, and a
// line says so (an error), at most one a minute per name. The set is sorted
// and without duplicates; its generation counts the changes.
//
// Thread-safe: every call may come from any thread.
class broker_set_t {
  public:
    // Called on the set's thread after each change; must not call back
    // into the set's destructor. Used to wake a loop that follows the set.
    using listener_t = std::function<void()>;

    // Parses `endpoints`, resolves each DNS name once (waiting for it),
    // and starts the thread when there is a DNS name at all. Throws
    // std::invalid_argument for an empty list, a DNS endpoint that does
    // not parse (no name, no port, a bad parameter or DNS server) or bad
    // options, std::system_error when the thread cannot start. A name that
    // does not resolve yet is no error: the set is then empty until it
    // does.
    broker_set_t(std::vector<std::string> endpoints, logbase_t &log,
                 broker_set_options_t options = {});
    // Stops and joins the thread: a round under way ends after the query
    // it is in (at most `query_timeout` per DNS server asked).
    ~broker_set_t();

    broker_set_t(const broker_set_t &) = delete;
    broker_set_t &operator=(const broker_set_t &) = delete;

    // The endpoints now.
    std::vector<std::string> endpoints() const;
    // The endpoints now, with the generation they belong to in `generation`.
    std::vector<std::string> endpoints(std::uint64_t &generation) const;
    // Counts the changes of the set: starts at 1, grows by one per change.
    std::uint64_t generation() const;
    // True when the list has a DNS endpoint (the set may change).
    bool dynamic() const;

    // Asks for a round of resolution soon (after refresh_spacing since the
    // last), as when a connection failed; returns at once.
    void refresh();
    // Waits until the generation differs from `seen` or `timeout` passes
    // (milliseconds::max(): no end); returns the generation now.
    std::uint64_t wait_for_change(std::uint64_t seen,
                                  std::chrono::milliseconds timeout) const;
    // Sets the listener (replacing the one before; empty for none). Once
    // it returns the listener before is not running and is not called
    // again, so what it uses may go.
    void on_change(listener_t listener);

  private:
    // The names, the set, its lock and the thread, out of sight.
    class impl_t;
    std::unique_ptr<impl_t> m_impl;
};

} // namespace quorvex
