// SPDX-License-Identifier: MIT
// Services and their queues: finding and making services, the requests'
// walk from their queue to their worker and back, and forgetting unused
// services. The service records are the service table's
// (service_table.hpp), where a request is the queues' (queues.hpp), what it
// costs the byte accounting's (accounts.hpp), what each client's take the
// client share's (client_share.hpp), the deleted holders the ledger's
// (ledger.hpp): each step of a request's walk calls on them together here.

#include "broker/common.hpp"

namespace quorvex {

std::size_t broker_impl_t::service_workers(std::string_view name)
{
    const service_record_t *srv = service_find(name);
    return srv == nullptr ? 0 : srv->workers.count();
}

broker_impl_t::service_record_t &
broker_impl_t::service_require(std::string_view name)
{
    bool made = false;
    service_record_t &srv = m_table.require(name, made);
    if (made) {
        try {
            debug("quorvex broker registering new service: ", name);
        } catch (...) {
            m_table.erase(srv);
            throw;
        }
        m_accounts.open(srv, service_cost(name)); // it has no worker yet
    }
    return srv;
}

void broker_impl_t::purge_stale(service_record_t &srv, time_unit_t now)
{
    if (m_limits.max_request_age.count() <= 0) {
        return;
    }
    // Oldest first: the stale ones are at the front.
    while (!srv.requests.empty() &&
           srv.requests.front().queued_at + m_limits.max_request_age <= now) {
        const request_t &stale = srv.requests.front();
        srv.ndropped++;
        drop_request(stale_request, srv, stale.client);
        if (stale.shared) {
            m_shares.remove(stale.client, stale.cost);
        }
        request_done(srv);
    }
}

void broker_impl_t::request_done(service_record_t &srv)
{
    request_t &request = srv.requests.front();
    m_ledger.release(request);
    m_accounts.unqueue(srv, request.cost);
    m_queues.pop(srv);
}

void broker_impl_t::request_hold(service_record_t &srv, worker_record_t &wrk)
{
    request_t &request = srv.requests.front();
    m_accounts.unqueue(srv, request.cost);
    m_accounts.hold(request.cost, true);
    // Out of its client's load already; queued again it takes no share.
    request.shared = false;
    m_queues.hold(srv, wrk);
}

void broker_impl_t::request_release(worker_record_t &wrk)
{
    request_t &request = wrk.held.front();
    m_accounts.unhold(request.cost, true);
    m_ledger.release(request);
    m_queues.release(wrk);
}

void broker_impl_t::request_answered(worker_record_t &wrk)
{
    m_accounts.unhold(m_queues.unhold_cost(wrk), false);
}

void broker_impl_t::request_requeue(worker_record_t &wrk)
{
    request_t &request = wrk.held.front();
    service_record_t &srv = *wrk.service();
    if (request.marks.answered()) {
        request_release(wrk); // a deleted worker's reply came first
        return;
    }
    if (request.redelivered >= m_limits.max_redeliveries) {
        debug("quorvex broker request given up, its worker was deleted: ",
              wrk.identity());
        m_counters.given_up++;
        request_release(wrk);
        return;
    }
    // Its late reply may still come first.
    m_ledger.orphan(request, wrk.identity(), wrk.user_id);
    m_accounts.unhold(request.cost, true);
    // The worker dies with nothing to own.
    m_registry.take_client(wrk, request.client);
    m_accounts.queue(srv, request.cost);
    m_queues.requeue(wrk);
    m_counters.redelivered++;
    m_requeued = true;
    debug("quorvex broker request queued again, its worker was deleted: ",
          wrk.identity());
}

void broker_impl_t::dispatch_requeued()
{
    // A dispatch may find more workers gone, which queues their requests
    // again in turn.
    while (m_requeued) {
        m_requeued = false;
        m_table.each([this](service_record_t &srv) {
            if (!srv.requests.empty() && !srv.workers.idle_empty()) {
                service_dispatch(srv);
            }
        });
    }
}

void broker_impl_t::prefetch_requests(const service_record_t &srv) const noexcept
{
    // Requests mostly wait long enough for their records to leave the
    // processor's cache, and each record leads to more storage: its list
    // of frames, then (SERVER) the packed bytes. Between two dispatches
    // there is time for one step of each, so the next request's bytes, the
    // list of the one after and the record after that are asked for, each
    // reached through what the previous dispatch asked for.
    auto it = srv.requests.begin();
    if (it == srv.requests.end()) {
        return;
    }
    it->message.prefetch_bytes();
    if (++it == srv.requests.end()) {
        return;
    }
    it->message.prefetch_frames();
    if (++it == srv.requests.end()) {
        return;
    }
    // With the list's two links, which lie just before it in its node.
    constexpr std::size_t links = 2 * sizeof(void *);
    prefetch_range(reinterpret_cast<const char *>(&*it) - links,
                   sizeof(request_t) + links);
}

void broker_impl_t::forget_unused()
{
    while (service_record_t *srv = m_accounts.forget_next()) {
        debug("quorvex broker forgetting unused service: ", srv->name);
        m_counters.services_forgotten++;
        m_table.erase(*srv);
    }
}

} // namespace quorvex
