// SPDX-License-Identifier: MIT
// The worker registry: a worker's record from its first message to its
// deletion. Only worker_register, worker_idle, worker_busy, worker_renew,
// worker_expiry and worker_delete change a worker's state.
// Invariant (see worker_record_t in impl.hpp): an unregistered worker has no
// service and stands in no list; an idle one stands exactly once in its service's
// idle set and once in m_idle, at the key {expiry, idle_seq}; a busy one stands in
// neither (in m_busy with a busy bound) and holds one client. A service's nworkers
// counts its idle and busy workers; m_registered and m_unregistered count the
// records with and without an accepted READY. With redelivery a busy worker holds
// its request's record too (`held`), which its deletion puts back in its service's
// queue.

#include "broker/common.hpp"

namespace quorvex {

void broker_impl_t::worker_register(const remote_identity_t &sender,
                                    const inbound_t &msg)
{
    service_record_t &srv = service_require(msg[2]);
    worker_record_t record;
    record.identity = sender;
    record.address = msg.metadata("Peer-Address");
    record.user_id = msg.metadata("User-Id");
    if (m_limits.max_busy.count() > 0) {
        // Its node in m_busy, made now so that taking a request cannot fail.
        std::set<std::pair<time_unit_t, worker_record_t *>> scratch;
        scratch.emplace(time_unit_t{0}, nullptr);
        record.busy_node = scratch.extract(scratch.begin());
    }
    const auto it = m_workers.emplace(sender, std::move(record)).first;
    worker_record_t &wrk = it->second;
    wrk.service = &srv;
    srv.nworkers++;
    try {
        worker_idle(wrk);
    } catch (...) {
        srv.nworkers--;
        m_workers.erase(it);
        service_check(srv);
        throw;
    }
    service_charge(srv, false); // its workers hold it now
    m_registered++;
    m_counters.workers_registered++;
    worker_event(wrk, broker_worker_event_t::kind_t::registered,
                 "its READY was accepted");
    service_used(srv);
    debug("quorvex broker registering new worker");
    service_dispatch(srv);
}

void broker_impl_t::worker_idle(worker_record_t &wrk)
{
    const idle_key_t key{m_now + m_hb_expiry, m_idle_seq + 1, &wrk};
    if (!wrk.spare_expire.empty() && !wrk.spare_serve.empty()) {
        // The nodes of its last idle turn: inserting them neither allocates
        // nor throws. The key expires last of all unless the clock went
        // back, so its place in m_idle is looked for at the end first.
        wrk.spare_expire.value() = key;
        wrk.spare_serve.value() = key;
        wrk.expire_at = m_idle.insert(m_idle.end(), std::move(wrk.spare_expire));
        wrk.serve_at = wrk.service->idle.insert(std::move(wrk.spare_serve)).position;
    } else {
        const auto at = m_idle.insert(m_idle.end(), key);
        try {
            wrk.serve_at = wrk.service->idle.insert(key).first;
        } catch (...) {
            m_idle.erase(at);
            throw;
        }
        wrk.expire_at = at;
    }
    if (wrk.state == worker_record_t::state_t::busy &&
        m_limits.max_busy.count() > 0) {
        wrk.busy_node = m_busy.extract({wrk.busy_until, &wrk});
    }
    m_idle_seq = key.seq;
    wrk.expiry = key.expiry;
    wrk.idle_seq = key.seq;
    wrk.state = worker_record_t::state_t::idle;
    wrk.since = m_now;
}

void broker_impl_t::worker_busy(worker_record_t &wrk, remote_identity_t &client)
{
    if (wrk.state == worker_record_t::state_t::idle) {
        wrk.spare_expire = m_idle.extract(wrk.expire_at);
        wrk.spare_serve = wrk.service->idle.extract(wrk.serve_at);
        if (m_limits.max_busy.count() > 0) {
            wrk.busy_until = m_now + m_limits.max_busy;
            wrk.busy_node.value() = {wrk.busy_until, &wrk};
            m_busy.insert(std::move(wrk.busy_node));
        }
        wrk.state = worker_record_t::state_t::busy;
    }
    wrk.client.swap(client); // never throws, unlike a copy
}

// A worker that stays busy from one request to the next: its time to answer
// starts again now, as if it had been idle in between.
void broker_impl_t::worker_renew(worker_record_t &wrk)
{
    if (m_limits.max_busy.count() > 0) {
        auto node = m_busy.extract({wrk.busy_until, &wrk});
        wrk.busy_until = m_now + m_limits.max_busy;
        node.value() = {wrk.busy_until, &wrk};
        m_busy.insert(std::move(node));
    }
}

void broker_impl_t::worker_expiry(worker_record_t &wrk, time_unit_t expiry)
{
    if (wrk.state == worker_record_t::state_t::idle) {
        // Moved within both lists without allocating: the nodes are reused.
        auto in_all = m_idle.extract(wrk.expire_at);
        auto in_service = wrk.service->idle.extract(wrk.serve_at);
        in_all.value().expiry = expiry;
        in_service.value().expiry = expiry;
        wrk.expire_at = m_idle.insert(m_idle.end(), std::move(in_all));
        wrk.serve_at = wrk.service->idle.insert(std::move(in_service)).position;
    }
    wrk.expiry = expiry;
}

void broker_impl_t::worker_delete(worker_record_t &wrk, bool disconnect,
                                  broker_worker_event_t::kind_t why,
                                  const char *reason)
{
    worker_event(wrk, why, reason);
    switch (why) {
    case broker_worker_event_t::kind_t::expired:
        m_counters.workers_expired++;
        break;
    case broker_worker_event_t::kind_t::disconnected:
        m_counters.workers_disconnected++;
        break;
    default:
        m_counters.workers_unreachable++;
        break;
    }
    if (disconnect) {
        send_disconnect(wrk.identity); // a gone worker is being deleted anyway
    }
    if (!wrk.held.empty()) {
        request_requeue(wrk);
    }
    request_answered(wrk); // or lost with its worker
    if (wrk.state == worker_record_t::state_t::idle) {
        m_idle.erase(wrk.expire_at);
        wrk.service->idle.erase(wrk.serve_at);
    } else if (wrk.state == worker_record_t::state_t::busy &&
               m_limits.max_busy.count() > 0) {
        m_busy.erase({wrk.busy_until, &wrk});
    }
    service_record_t *srv = wrk.service;
    if (srv != nullptr) {
        srv->nworkers--;
        m_registered--;
        if (srv->nworkers == 0) {
            service_charge(*srv, true);
        }
    } else {
        m_unregistered--;
    }
    // Erased by iterator: `wrk.identity` is the key and dies with the record.
    m_workers.erase(m_workers.find(wrk.identity));
    if (srv != nullptr) {
        service_check(*srv);
    }
}

void broker_impl_t::purge_workers()
{
    const time_unit_t now = m_now;
    while (!m_idle.empty() && m_idle.begin()->expiry <= now) {
        worker_record_t &wrk = *m_idle.begin()->worker;
        debug("quorvex broker deleting expired worker: ", wrk.identity);
        worker_delete(wrk, false, broker_worker_event_t::kind_t::expired,
                      "no heartbeat in time");
    }
    // A worker that holds one request too long is taken for dead; a live one
    // registers again after the DISCONNECT.
    while (!m_busy.empty() && m_busy.begin()->first <= now) {
        worker_record_t &wrk = *m_busy.begin()->second;
        debug("quorvex broker deleting worker busy too long: ", wrk.identity);
        worker_delete(wrk, true, broker_worker_event_t::kind_t::expired,
                      "it held a request too long");
    }
}

void broker_impl_t::peer_gone(const remote_identity_t &rid)
{
    const auto it = m_workers.find(rid);
    if (it != m_workers.end()) {
        worker_delete(it->second, false, broker_worker_event_t::kind_t::unreachable,
                      "a reply to it could not be sent");
    }
}

} // namespace quorvex
