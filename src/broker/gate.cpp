// SPDX-License-Identifier: MIT
// The gates: every access decision of the broker, made before any record
// changes for the message. A client's request passes request_gate (with a
// policy: whether the sender may ask the service, or the MMI), and an MMI
// query learns of a service only what may_know says. A worker's message
// passes worker_gate: who the sender is (the record its routing id names,
// made for the connection of the same User-Id), whether it may serve (a
// READY: the protocol's rules, the bounds and the access policy), and
// whether it holds the request it answers (a REPLY: the busy worker's
// client, or the request a deleted worker of the same connection held).
// What a gate refuses it drops and counts itself; the protocol
// (client_process, worker_process) acts on what it admits, and no request,
// READY or REPLY reaches a record another way.

#include "broker/common.hpp"
#include "wire/tags.hpp"

namespace quorvex {

bool broker_impl_t::request_gate(std::string_view service)
{
    // The request tags' query tells of the connection's protocol, not of
    // any service: no right is needed for it, so that a client without the
    // MMI right learns at once, rather than by a timeout, that it may tag.
    // Tagged requests pass here as the requests for their own services.
    if (m_limits.request_tags && service == wire::TAG_SERVICE) {
        return true;
    }
    if (is_internal(service)) {
        if (!access_allows(broker_access_t::mmi, service)) {
            access_refused(refused_mmi, service);
            return false;
        }
    } else if (!access_allows(broker_access_t::request, service)) {
        access_refused(refused_request, service);
        return false;
    }
    return true;
}

bool broker_impl_t::may_know(std::string_view service)
{
    return access_allows(broker_access_t::request, service);
}

broker_impl_t::admission_t
broker_impl_t::worker_gate(const remote_identity_t &sender, const inbound_t &msg)
{
    const std::string_view command = msg[1];
    admission_t out;
    out.worker = m_registry.find(sender);
    if (out.worker != nullptr &&
        !same_connection(out.worker->user_id, sender, msg)) {
        // Another connection has taken the routing id: the record was made
        // for one that has gone, and this one is a stranger.
        debug("quorvex broker routing id taken by another peer: ", sender);
        worker_delete(*out.worker, false,
                      broker_worker_event_t::kind_t::disconnected,
                      "another peer took its routing id");
        out.worker = nullptr;
    }
    if (is(command, mdp::worker::ready)) {
        out.verdict = ready_gate(sender, msg, out.worker);
    } else if (is(command, mdp::worker::reply)) {
        out.verdict = reply_gate(sender, msg, out);
    } else if (is(command, mdp::worker::heartbeat)) {
        out.verdict = verdict_t::heartbeat;
    } else if (is(command, mdp::worker::disconnect)) {
        out.verdict = verdict_t::disconnect;
    } else {
        out.verdict = verdict_t::other;
    }
    return out;
}

broker_impl_t::verdict_t broker_impl_t::ready_gate(const remote_identity_t &sender,
                                                   const inbound_t &msg,
                                                   worker_record_t *wrk)
{
    // "MDPW01", READY, service...
    if (wrk != nullptr) {
        invalid(double_ready, sender);
        worker_delete(*wrk, true, broker_worker_event_t::kind_t::disconnected,
                      "a second READY");
    } else if (is_internal(sender)) {
        invalid(worker_mmi, sender);
        send_disconnect(sender);
    } else if (sender.size() > IDENTITY_MAX && m_limits.max_workers != 0) {
        drop(identity_too_long, sender);
    } else if (m_limits.max_service_name != 0 &&
               msg[2].size() > m_limits.max_service_name) {
        drop(name_too_long, sender);
        send_disconnect(sender);
    } else if (m_policy != nullptr &&
               !access_allows(broker_access_t::serve, msg[2])) {
        access_refused(refused_ready, msg[2]);
        send_disconnect(sender);
    } else if (m_limits.max_workers != 0 &&
               m_registry.registered() >= m_limits.max_workers) {
        drop(too_many_workers, sender);
    } else if (m_limits.max_workers_per_service != 0 &&
               service_workers(msg[2]) >= m_limits.max_workers_per_service) {
        drop(too_many_service_workers, sender);
    } else {
        return verdict_t::ready;
    }
    return verdict_t::refused;
}

broker_impl_t::verdict_t broker_impl_t::reply_gate(const remote_identity_t &sender,
                                                   const inbound_t &msg,
                                                   admission_t &out)
{
    // "MDPW01", REPLY, client, "", body...
    worker_record_t *wrk = out.worker;
    if (wrk != nullptr && wrk->service() == nullptr) {
        worker_delete(*wrk, true, broker_worker_event_t::kind_t::disconnected,
                      "a REPLY before its READY");
        return verdict_t::refused;
    }
    if (wrk != nullptr) {
        // Only the client whose request the worker holds may get its reply:
        // anything else would let one worker answer other workers' clients.
        if (wrk->state() != worker_record_t::state_t::busy ||
            msg[2] != wrk->client()) {
            drop(forged_reply, wrk->identity());
            return verdict_t::refused;
        }
        return verdict_t::reply;
    }
    // A sender without an accepted READY cannot name a service for its
    // reply: refused like a stranger. With redelivery it is mostly a worker
    // deleted while it held the request, which went to another: its reply,
    // from its own connection, may answer first.
    const auto *orphan = m_redeliver ? m_ledger.find(sender) : nullptr;
    if (orphan != nullptr && !same_connection(orphan->user_id, sender, msg)) {
        // A stranger under the deleted worker's routing id.
        drop(forged_reply, sender);
    } else if (orphan != nullptr && msg[2] == orphan->request->reply_to()) {
        out.request = orphan->request;
        return verdict_t::late_reply;
    } else if (m_redeliver) {
        drop(late_reply, sender);
    }
    send_disconnect(sender);
    return verdict_t::refused;
}

bool broker_impl_t::same_connection(const std::string &user_id,
                                    const remote_identity_t &sender,
                                    const inbound_t &msg) const noexcept
{
    if (!claimable(sender)) {
        return true;
    }
    const char *user = msg.metadata_of("User-Id");
    return user_id == (user != nullptr ? user : "");
}

} // namespace quorvex
