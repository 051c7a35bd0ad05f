// SPDX-License-Identifier: MIT
// The worker registry (registry.hpp), and the broker's side of a worker's
// life: its registration, its deletion and its reasons, and the purge of
// the expired and the overdue. With redelivery a busy worker holds its
// request's record too (queues.hpp), which its deletion puts back in its
// service's queue.

#include "broker/common.hpp"

namespace quorvex {

void worker_registry_t::add(const remote_identity_t &identity,
                            worker_record_t &&record)
{
    record.m_identity = identity;
    m_workers.emplace(identity, std::move(record));
    m_unregistered++;
}

worker_record_t &worker_registry_t::enrol(const remote_identity_t &identity,
                                          worker_record_t &&record,
                                          service_record_t &srv, time_unit_t now,
                                          time_unit_t expiry)
{
    if (m_max_busy.count() > 0) {
        // Its node in m_busy, made now so that taking a request cannot fail.
        busy_list_t scratch;
        scratch.emplace(time_unit_t{0}, nullptr);
        record.slot.m_busy_node = scratch.extract(scratch.begin());
    }
    record.m_identity = identity;
    const auto it = m_workers.emplace(identity, std::move(record)).first;
    worker_record_t &wrk = it->second;
    wrk.m_service = &srv;
    srv.workers.m_count++;
    try {
        make_idle(wrk, now, expiry);
    } catch (...) {
        srv.workers.m_count--;
        m_workers.erase(it);
        throw;
    }
    m_registered++;
    return wrk;
}

void worker_registry_t::make_idle(worker_record_t &wrk, time_unit_t now,
                                  time_unit_t expiry)
{
    worker_slot_t &slot = wrk.slot;
    serve_list_t &serve = wrk.m_service->workers.m_idle;
    const idle_key_t key{expiry, m_idle_seq + 1, &wrk};
    if (!slot.m_spare_expire.empty() && !slot.m_spare_serve.empty()) {
        // The nodes of its last idle turn: inserting them neither allocates
        // nor throws. The key expires last of all unless the clock went
        // back, so its place in m_idle is looked for at the end first.
        slot.m_spare_expire.value() = key;
        slot.m_spare_serve.value() = key;
        slot.m_expire_at =
            m_idle.insert(m_idle.end(), std::move(slot.m_spare_expire));
        slot.m_serve_at = serve.insert(std::move(slot.m_spare_serve)).position;
    } else {
        const auto at = m_idle.insert(m_idle.end(), key);
        try {
            slot.m_serve_at = serve.insert(key).first;
        } catch (...) {
            m_idle.erase(at);
            throw;
        }
        slot.m_expire_at = at;
    }
    if (slot.m_state == worker_slot_t::state_t::busy && m_max_busy.count() > 0) {
        slot.m_busy_node = m_busy.extract({slot.m_busy_until, &wrk});
    }
    m_idle_seq = key.seq;
    slot.m_expiry = key.expiry;
    slot.m_idle_seq = key.seq;
    slot.m_state = worker_slot_t::state_t::idle;
    wrk.m_client.clear();
    wrk.since = now;
}

void worker_registry_t::make_busy(worker_record_t &wrk, remote_identity_t &client,
                                  time_unit_t now)
{
    worker_slot_t &slot = wrk.slot;
    if (slot.m_state == worker_slot_t::state_t::idle) {
        slot.m_spare_expire = m_idle.extract(slot.m_expire_at);
        slot.m_spare_serve = wrk.m_service->workers.m_idle.extract(slot.m_serve_at);
        if (m_max_busy.count() > 0) {
            slot.m_busy_until = now + m_max_busy;
            slot.m_busy_node.value() = {slot.m_busy_until, &wrk};
            m_busy.insert(std::move(slot.m_busy_node));
        }
        slot.m_state = worker_slot_t::state_t::busy;
    }
    wrk.m_client.swap(client); // never throws, unlike a copy
}

void worker_registry_t::renew(worker_record_t &wrk, time_unit_t now)
{
    wrk.m_client.clear();
    if (m_max_busy.count() > 0) {
        worker_slot_t &slot = wrk.slot;
        auto node = m_busy.extract({slot.m_busy_until, &wrk});
        slot.m_busy_until = now + m_max_busy;
        node.value() = {slot.m_busy_until, &wrk};
        m_busy.insert(std::move(node));
    }
}

void worker_registry_t::expiry(worker_record_t &wrk, time_unit_t expiry)
{
    worker_slot_t &slot = wrk.slot;
    if (slot.m_state == worker_slot_t::state_t::idle) {
        // Moved within both orders without allocating: the nodes are reused.
        serve_list_t &serve = wrk.m_service->workers.m_idle;
        auto in_all = m_idle.extract(slot.m_expire_at);
        auto in_service = serve.extract(slot.m_serve_at);
        in_all.value().expiry = expiry;
        in_service.value().expiry = expiry;
        slot.m_expire_at = m_idle.insert(m_idle.end(), std::move(in_all));
        slot.m_serve_at = serve.insert(std::move(in_service)).position;
    }
    slot.m_expiry = expiry;
}

service_record_t *worker_registry_t::erase(worker_record_t &wrk)
{
    worker_slot_t &slot = wrk.slot;
    if (slot.m_state == worker_slot_t::state_t::idle) {
        m_idle.erase(slot.m_expire_at);
        wrk.m_service->workers.m_idle.erase(slot.m_serve_at);
    } else if (slot.m_state == worker_slot_t::state_t::busy &&
               m_max_busy.count() > 0) {
        m_busy.erase({slot.m_busy_until, &wrk});
    }
    service_record_t *srv = wrk.m_service;
    if (srv != nullptr) {
        srv->workers.m_count--;
        m_registered--;
    } else {
        m_unregistered--;
    }
    // Erased by iterator: its identity is the key and dies with the record.
    m_workers.erase(m_workers.find(wrk.m_identity));
    return srv;
}

bool worker_registry_t::check() const
{
    std::size_t idle = 0, registered = 0, unregistered = 0, busy = 0;
    std::unordered_map<const service_record_t *, std::size_t> per_service;
    for (const auto &entry : m_workers) {
        const worker_record_t &w = entry.second;
        const worker_slot_t &slot = w.slot;
        if (entry.first != w.m_identity) {
            return false;
        }
        if (slot.m_state == worker_slot_t::state_t::unregistered) {
            ++unregistered;
            if (w.m_service != nullptr || !w.m_client.empty()) {
                return false;
            }
            continue;
        }
        ++registered;
        if (w.m_service == nullptr) {
            return false;
        }
        ++per_service[w.m_service];
        std::size_t serve_hits = 0, expire_hits = 0;
        for (const idle_key_t &k : w.m_service->workers.m_idle) {
            serve_hits += k.worker == &w;
        }
        for (const idle_key_t &k : m_idle) {
            expire_hits += k.worker == &w;
        }
        if (slot.m_state == worker_slot_t::state_t::idle) {
            ++idle;
            if (serve_hits != 1 || expire_hits != 1 || !w.m_client.empty() ||
                slot.m_serve_at->worker != &w || slot.m_expire_at->worker != &w ||
                slot.m_expire_at->expiry != slot.m_expiry ||
                slot.m_expire_at->seq != slot.m_idle_seq) {
                return false;
            }
        } else {
            ++busy;
            if (serve_hits != 0 || expire_hits != 0 ||
                (m_max_busy.count() > 0 &&
                 m_busy.count(
                     {slot.m_busy_until, const_cast<worker_record_t *>(&w)}) != 1)) {
                return false;
            }
        }
    }
    for (const auto &srv : per_service) {
        if (srv.first->workers.m_count != srv.second) {
            return false;
        }
    }
    return m_idle.size() == idle && m_registered == registered &&
           m_unregistered == unregistered &&
           m_busy.size() == (m_max_busy.count() > 0 ? busy : 0);
}

void broker_impl_t::worker_register(const remote_identity_t &sender,
                                    const inbound_t &msg)
{
    service_record_t &srv = service_require(msg[2]);
    worker_record_t record;
    record.address = msg.metadata("Peer-Address");
    record.user_id = msg.metadata("User-Id");
    worker_record_t *enrolled = nullptr;
    try {
        enrolled = &m_registry.enrol(sender, std::move(record), srv, m_now,
                                     m_now + m_hb_expiry);
    } catch (...) {
        service_check(srv);
        throw;
    }
    worker_record_t &wrk = *enrolled;
    m_accounts.charge(srv, false); // its workers hold it now
    m_counters.workers_registered++;
    worker_event(wrk, broker_worker_event_t::kind_t::registered,
                 "its READY was accepted");
    m_accounts.used(srv);
    debug("quorvex broker registering new worker");
    service_dispatch(srv);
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
        send_disconnect(wrk.identity()); // a gone worker is being deleted anyway
    }
    if (!wrk.held.empty()) {
        request_requeue(wrk);
    }
    request_answered(wrk); // or lost with its worker
    service_record_t *srv = m_registry.erase(wrk);
    if (srv != nullptr) {
        if (srv->workers.count() == 0) {
            m_accounts.charge(*srv, true);
        }
        service_check(*srv);
    }
}

void broker_impl_t::purge_workers()
{
    const time_unit_t now = m_now;
    while (worker_record_t *wrk = m_registry.expired(now)) {
        debug("quorvex broker deleting expired worker: ", wrk->identity());
        worker_delete(*wrk, false, broker_worker_event_t::kind_t::expired,
                      "no heartbeat in time");
    }
    // A worker that holds one request too long is taken for dead; a live one
    // registers again after the DISCONNECT.
    while (worker_record_t *wrk = m_registry.overdue(now)) {
        debug("quorvex broker deleting worker busy too long: ", wrk->identity());
        worker_delete(*wrk, true, broker_worker_event_t::kind_t::expired,
                      "it held a request too long");
    }
}

void broker_impl_t::peer_gone(const remote_identity_t &rid)
{
    if (worker_record_t *wrk = m_registry.find(rid)) {
        worker_delete(*wrk, false, broker_worker_event_t::kind_t::unreachable,
                      "a reply to it could not be sent");
    }
}

} // namespace quorvex
