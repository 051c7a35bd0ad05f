// SPDX-License-Identifier: MIT
// The byte accounting of the service queues (broker_limits_t's
// max_queued_bytes and max_unused_services): what queued requests cost per
// service and in all, what records of services without workers cost, what
// busy workers hold, and the services without a worker or a request,
// unused longest first, that the bounds may forget.
// Invariant (check()): the queued bytes are the sum of every service's,
// which is the sum of the costs of its queued requests; the service bytes
// are the sum of the costs of the charged services, which are those
// without a worker; with either bound, a service with no worker and no
// request stands once in the unused list, and no other does. Only these
// calls change an account.
#pragma once

#include "broker/records.hpp"

#include <cstddef>
#include <list>

namespace quorvex {

class queue_accounts_t {
  public:
    queue_accounts_t(std::size_t max_queued_bytes, std::size_t max_unused_services)
        : m_max_bytes(max_queued_bytes), m_max_unused(max_unused_services)
    {}

    // A new service, of record cost `cost`: charged, as it has no worker.
    void open(service_record_t &srv, std::size_t cost)
    {
        srv.account.m_cost = cost;
        charge(srv, true);
    }
    // Puts the record's cost into the service bytes (`charge`) or takes it
    // out.
    void charge(service_record_t &srv, bool charge) noexcept
    {
        service_account_t &a = srv.account;
        if (a.m_charged != charge) {
            a.m_charged = charge;
            if (charge) {
                m_service_bytes += a.m_cost;
            } else {
                m_service_bytes -= a.m_cost;
            }
        }
    }
    // A request of `cost` joins `srv`'s queue, or leaves it.
    void queue(service_record_t &srv, std::size_t cost) noexcept
    {
        srv.account.m_queued_bytes += cost;
        m_queued_bytes += cost;
    }
    void unqueue(service_record_t &srv, std::size_t cost) noexcept
    {
        srv.account.m_queued_bytes -= cost;
        m_queued_bytes -= cost;
    }
    // A busy worker holds a request of `cost`: its record, with redelivery
    // (`record`), or only the bytes libzmq and the worker hold of it.
    void hold(std::size_t cost, bool record) noexcept
    {
        m_held_bytes += cost;
        m_held += record ? 1 : 0;
    }
    void unhold(std::size_t cost, bool record) noexcept
    {
        m_held_bytes -= cost;
        m_held -= record ? 1 : 0;
    }

    // Whether `extra` more bytes stay within max_queued_bytes.
    bool fits(std::size_t extra) const noexcept
    {
        return m_max_bytes == 0 || total() + extra <= m_max_bytes;
    }

    // `srv` has a worker or a request again: it leaves the unused list.
    void used(service_record_t &srv) noexcept
    {
        service_account_t &a = srv.account;
        if (a.m_unused) {
            m_unused.erase(a.m_unused_at);
            a.m_unused = false;
        }
    }
    // Lists `srv` as unused if it has no worker and no request, and a bound
    // may forget it.
    void check_unused(service_record_t &srv)
    {
        service_account_t &a = srv.account;
        if (a.m_unused || srv.workers.count() != 0 || !srv.requests.empty() ||
            (m_max_unused == 0 && m_max_bytes == 0)) {
            return;
        }
        try {
            a.m_unused_at = m_unused.insert(m_unused.end(), &srv);
            a.m_unused = true;
        } catch (const std::bad_alloc &) {
            // Not listed, so never forgotten: the accounts stay as they were.
        }
    }
    bool any_unused() const noexcept { return !m_unused.empty(); }
    // The unused service to forget now, if the bounds say one must go: by
    // count, and while the records of services without workers take queued
    // bytes past their bound. It is unlisted and uncharged: the caller
    // erases it.
    service_record_t *forget_next() noexcept
    {
        if (m_unused.empty() ||
            !((m_max_unused != 0 && m_unused.size() > m_max_unused) ||
              (m_max_bytes != 0 && total() > m_max_bytes))) {
            return nullptr;
        }
        service_record_t *srv = m_unused.front();
        m_unused.pop_front();
        srv->account.m_unused = false;
        charge(*srv, false);
        return srv;
    }

    std::size_t queued_bytes() const noexcept { return m_queued_bytes; }
    std::size_t service_bytes() const noexcept { return m_service_bytes; }
    std::size_t held() const noexcept { return m_held; }
    std::size_t held_bytes() const noexcept { return m_held_bytes; }
    std::size_t unused() const noexcept { return m_unused.size(); }
    std::size_t total() const noexcept
    {
        return m_queued_bytes + m_service_bytes + m_held_bytes;
    }

    // Whether the invariant holds over `services` (a map of names to
    // service records), for the tests and debug builds.
    template <typename map_t> bool check(const map_t &services) const
    {
        std::size_t queued = 0, charged = 0, unused = 0;
        const bool listing = m_max_unused != 0 || m_max_bytes != 0;
        for (const auto &entry : services) {
            const service_record_t &srv = entry.second;
            const service_account_t &a = srv.account;
            std::size_t bytes = 0;
            for (const request_t &r : srv.requests) {
                bytes += r.cost;
            }
            if (a.m_queued_bytes != bytes ||
                a.m_charged != (srv.workers.count() == 0) ||
                a.m_unused !=
                    (listing && srv.workers.count() == 0 && srv.requests.empty())) {
                return false;
            }
            queued += bytes;
            charged += a.m_charged ? a.m_cost : 0;
            unused += a.m_unused ? 1 : 0;
        }
        return queued == m_queued_bytes && charged == m_service_bytes &&
               unused == m_unused.size();
    }

  private:
    std::list<service_record_t *> m_unused; // unused longest first
    std::size_t m_queued_bytes = 0;
    std::size_t m_service_bytes = 0;
    std::size_t m_held = 0;
    std::size_t m_held_bytes = 0;
    std::size_t m_max_bytes;
    std::size_t m_max_unused;
};

} // namespace quorvex
