// SPDX-License-Identifier: MIT
// The worker registry: every worker's record from its first message to its
// deletion, the idle workers in the order they expire and, per service, in
// the order they are served, and with a busy bound the busy ones by the
// time they are overdue at.
// Invariant (check()): an unregistered record has no service and stands in
// no order; an idle one stands exactly once in its service's idle order and
// once in the registry's, at the key {expiry, idle_seq}; a busy one stands
// in neither (in the busy order with a busy bound); only a busy one holds a
// client; a record's identity is its key. A service's count is of
// its idle and busy workers; registered() and unregistered() count the
// records with and without an accepted READY. Only these calls change a
// record's state or places, or a service's workers.
#pragma once

#include "broker/keys.hpp"
#include "broker/records.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace quorvex {

class worker_registry_t {
  public:
    // `max_busy`: how long a worker may hold a request (0: for ever).
    explicit worker_registry_t(time_unit_t max_busy) : m_max_busy(max_busy) {}

    worker_record_t *find(const remote_identity_t &identity)
    {
        const auto it = m_workers.find(identity);
        return it == m_workers.end() ? nullptr : &it->second;
    }
    bool has(const std::string &identity) const
    {
        return m_workers.count(identity) != 0;
    }
    std::size_t size() const noexcept { return m_workers.size(); }
    std::size_t registered() const noexcept { return m_registered; }
    std::size_t unregistered() const noexcept { return m_unregistered; }
    std::size_t idle() const noexcept { return m_idle.size(); }

    // Keeps `record` as the worker of `identity` that has yet to register.
    void add(const remote_identity_t &identity, worker_record_t &&record);
    // Keeps `record`, whose READY for `srv` is accepted, as the idle worker
    // of `identity` expiring at `expiry`; on a failure, keeps nothing.
    worker_record_t &enrol(const remote_identity_t &identity,
                           worker_record_t &&record, service_record_t &srv,
                           time_unit_t now, time_unit_t expiry);
    // Makes `wrk` idle until `expiry`, holding no client: it comes first in
    // its service's order among those of its expiry.
    void make_idle(worker_record_t &wrk, time_unit_t now, time_unit_t expiry);
    // Makes `wrk` busy with the request of `client` (taken by swap). A
    // worker that replied and takes the next request at once is busy
    // already: its deadline is renewed by renew().
    void make_busy(worker_record_t &wrk, remote_identity_t &client, time_unit_t now);
    // A worker that stays busy from one request to the next, its reply
    // gone: it holds no client until the next, and its time to answer
    // starts again now, as if it had been idle in between.
    void renew(worker_record_t &wrk, time_unit_t now);
    // Hands the client `wrk` holds to `into` (by swap: `into` is empty), as
    // its request goes back to the queue or its reply finds the client gone.
    void take_client(worker_record_t &wrk, remote_identity_t &into) noexcept
    {
        into.swap(wrk.m_client);
    }
    // `wrk` heartbeated: it dies at `expiry`.
    void expiry(worker_record_t &wrk, time_unit_t expiry);
    // Forgets `wrk`; returns its service (null: it had not registered).
    service_record_t *erase(worker_record_t &wrk);

    // The idle worker that expires first, if it expires by `now`; the busy
    // worker overdue first, if it is by `now`.
    worker_record_t *expired(time_unit_t now) const noexcept
    {
        return !m_idle.empty() && m_idle.begin()->expiry <= now
                   ? m_idle.begin()->worker
                   : nullptr;
    }
    worker_record_t *overdue(time_unit_t now) const noexcept
    {
        return !m_busy.empty() && m_busy.begin()->first <= now
                   ? m_busy.begin()->second
                   : nullptr;
    }

    // Calls `f(worker_record_t &)` for every idle worker, the first to
    // expire first; or for every record. `f` changes no order.
    template <typename f_t> void each_idle(f_t f) const
    {
        for (const idle_key_t &key : m_idle) {
            f(*key.worker);
        }
    }
    template <typename f_t> void each(f_t f)
    {
        for (auto &entry : m_workers) {
            f(entry.second);
        }
    }
    template <typename f_t> void each(f_t f) const
    {
        for (const auto &entry : m_workers) {
            f(entry.second);
        }
    }

    // Whether the invariant holds (for the tests and debug builds).
    bool check() const;

  private:
    std::unordered_map<std::string, worker_record_t, key_hash_t> m_workers;
    expire_list_t m_idle;         // every idle worker
    busy_list_t m_busy;           // with a busy bound: every busy worker
    std::uint64_t m_idle_seq = 0; // the last seq drawn
    std::size_t m_registered = 0;
    std::size_t m_unregistered = 0;
    time_unit_t m_max_busy;
};

} // namespace quorvex
