// SPDX-License-Identifier: MIT
// The request queues: every request's record from its arrival until it is
// done with, always in exactly one place: its service's queue (oldest
// first), the busy worker that holds it (with redelivery), or the spare
// records, kept blank with the storage of their message for the next
// arrival (at most spare_max, the most recently used first, as its memory
// is the likeliest to be in cache), so that in steady state no request
// allocates.
// Invariant (check()): the spares are at most spare_max and blank; a
// waiting request has no holder; a worker holds one request at most, only
// while busy, which names it as holder and its service; a worker holds a
// cost only while busy and holding no record; every record made is in one
// of these places. Only these calls move a record or change its place.
// What the records cost is the accounting's (accounts.hpp), whose calls the
// broker makes beside these.
#pragma once

#include "broker/records.hpp"

#include <cstddef>
#include <iterator>
#include <list>
#include <utility>

namespace quorvex {

class request_queues_t {
  public:
    explicit request_queues_t(std::size_t spare_max) : m_spare_max(spare_max) {}
    request_queues_t(const request_queues_t &) = delete;
    request_queues_t &operator=(const request_queues_t &) = delete;

    // A blank record at the back of `srv`'s queue, for a request that has
    // come: a spare one if there is one, which allocates nothing.
    request_t &push(service_record_t &srv)
    {
        std::list<request_t> &queue = srv.requests.m_list;
        if (m_spare.empty()) {
            queue.emplace_back();
            m_records++;
        } else {
            queue.splice(queue.end(), m_spare, m_spare.begin());
        }
        return queue.back();
    }
    // The record the last push() to `srv` gave, whose request could not be
    // kept after all.
    void unpush(service_record_t &srv) noexcept
    {
        std::list<request_t> &queue = srv.requests.m_list;
        recycle(queue, std::prev(queue.end()));
    }
    // The request at the front of `srv`'s queue is done with: dispatched
    // without redelivery, gone stale, or answered by a late reply.
    void pop(service_record_t &srv) noexcept
    {
        recycle(srv.requests.m_list, srv.requests.m_list.begin());
    }
    // Moves `request`, if it waits in `srv`'s queue, to the front of it.
    bool to_front(service_record_t &srv, const request_t &request) noexcept
    {
        std::list<request_t> &queue = srv.requests.m_list;
        for (auto at = queue.begin(); at != queue.end(); ++at) {
            if (&*at == &request) {
                queue.splice(queue.begin(), queue, at);
                return true;
            }
        }
        return false;
    }

    // With redelivery: the request at the front of `srv`'s queue, just
    // dispatched to `wrk`, is held by it until its reply.
    request_t &hold(service_record_t &srv, worker_record_t &wrk) noexcept
    {
        std::list<request_t> &queue = srv.requests.m_list;
        std::list<request_t> &held = wrk.held.m_list;
        request_t &request = queue.front();
        request.m_service = &srv;
        request.m_holder = &wrk;
        held.splice(held.end(), queue, queue.begin());
        return request;
    }
    // Without redelivery: `wrk` has taken a request of `cost` (whose record
    // pop() then keeps), which counts until its reply.
    void hold_cost(worker_record_t &wrk, std::size_t cost) noexcept
    {
        wrk.held.m_cost = cost;
    }
    // `wrk`'s reply has come, or `wrk` is deleted: the cost it held, which
    // it holds no more.
    std::size_t unhold_cost(worker_record_t &wrk) noexcept
    {
        return std::exchange(wrk.held.m_cost, 0);
    }
    // The request `wrk` holds is done with: answered, or given up.
    void release(worker_record_t &wrk) noexcept
    {
        recycle(wrk.held.m_list, wrk.held.m_list.begin());
    }
    // `wrk` is being deleted and the request it holds is to be served
    // again: first in its service's queue, as it has waited longest of all,
    // one more redelivery.
    request_t &requeue(worker_record_t &wrk) noexcept
    {
        std::list<request_t> &held = wrk.held.m_list;
        request_t &request = held.front();
        std::list<request_t> &queue = request.m_service->requests.m_list;
        request.m_holder = nullptr;
        request.redelivered++;
        queue.splice(queue.begin(), held, held.begin());
        return request;
    }

    std::size_t spare() const noexcept { return m_spare.size(); }
    // Every record made and not let go, wherever it is.
    std::size_t records() const noexcept { return m_records; }

    // Whether the invariant holds over `services` (a map of names to
    // service records) and `registry` (every worker record, through
    // each()), for the tests and debug builds.
    template <typename map_t, typename registry_t>
    bool check(const map_t &services, const registry_t &registry) const
    {
        bool ok = m_spare.size() <= m_spare_max;
        std::size_t records = m_spare.size();
        for (const request_t &r : m_spare) {
            ok = ok && r.message.empty() && r.client.empty() && r.cost == 0 &&
                 !r.shared && r.redelivered == 0 && !r.tagged &&
                 r.m_service == nullptr && r.m_holder == nullptr &&
                 !r.marks.orphaned() && !r.marks.answered();
        }
        for (const auto &entry : services) {
            for (const request_t &r : entry.second.requests.m_list) {
                ++records;
                ok = ok && r.m_holder == nullptr;
            }
        }
        registry.each([&](const worker_record_t &w) {
            const std::list<request_t> &held = w.held.m_list;
            const bool busy = w.state() == worker_record_t::state_t::busy;
            records += held.size();
            ok = ok && held.size() <= (busy ? 1u : 0u) &&
                 (held.empty() || (held.front().m_holder == &w &&
                                   held.front().m_service == w.service())) &&
                 (w.held.m_cost == 0 || (busy && held.empty()));
        });
        return ok && records == m_records;
    }

  private:
    // Blanked, with the storage of its message and client kept, and made
    // the first spare; let go past spare_max.
    void recycle(std::list<request_t> &from,
                 std::list<request_t>::iterator at) noexcept
    {
        if (m_spare.size() >= m_spare_max) {
            from.erase(at);
            m_records--;
            return;
        }
        request_t &r = *at;
        r.message.clear();
        r.client.clear();
        r.queued_at = time_unit_t{0};
        r.arrived_ns = 0;
        r.cost = 0;
        r.shared = false;
        r.redelivered = 0;
        r.tagged = false;
        r.m_service = nullptr;
        r.m_holder = nullptr;
        m_spare.splice(m_spare.begin(), from, at);
    }

    std::list<request_t> m_spare;
    std::size_t m_records = 0;
    std::size_t m_spare_max;
};

} // namespace quorvex
