// SPDX-License-Identifier: MIT
// The orchestrator: a message is read (take), told apart by its header
// (proc_message), passes the access cache's intake with a policy, and is
// handled as a client's request (client_process, once request_gate,
// gate.cpp, has admitted it with a policy: it queues it and dispatches) or
// a worker's command (worker_process, once worker_gate has admitted it; a
// REPLY through worker_reply).
// service_dispatch hands queued requests to idle workers; every send goes
// through send_to. A request's walk: take -> proc_message ->
// client_process -> service_dispatch -> send_to, and back: worker_process
// -> worker_gate -> worker_reply -> send_to (to the client) ->
// service_dispatch or worker_idle.
// Invariant: between two messages no record is in use and m_msg is empty;
// what a message left queued is in the queues (queues.hpp).

#include "broker/common.hpp"
#include "broker/latency.hpp"
#include "wire/tags.hpp"

#include <cstdint>
#include <utility>

namespace quorvex {

void broker_impl_t::proc_one()
{
    remote_identity_t sender;
    take(sender, true);
}

bool broker_impl_t::take(remote_identity_t &sender, bool wait)
{
    const server_reader_t::result_t read = m_reader.read(m_msg, sender, wait);
    if (read != server_reader_t::result_t::nothing) {
        clock_read();
        m_debug = m_log.debug_enabled();
    }
    switch (read) {
    case server_reader_t::result_t::message:
        try {
            proc_message(sender, m_msg);
        } catch (...) {
            m_msg.clear();
            throw;
        }
        m_msg.clear(); // what was not sent or queued is let go now
        return true;
    case server_reader_t::result_t::oversized:
        drop(too_many_frames, sender);
        m_trim_due = true;
        return true;
    default:
        return false;
    }
}

void broker_impl_t::proc_message(const remote_identity_t &sender, inbound_t &msg)
{
    if (msg.empty()) {
        invalid(bad_message, sender);
        return;
    }
    if (m_policy != nullptr && !access_intake(sender, msg)) {
        return;
    }
    const std::string_view header = msg[0];
    if (is(header, mdp::client::ident)) {
        debug("quorvex broker process client");
        client_process(sender, msg);
    } else if (is(header, mdp::worker::ident)) {
        debug("quorvex broker process worker");
        worker_process(sender, msg);
    } else {
        invalid(bad_message, sender);
    }
    m_access.leave();
    // Only here, between messages, since no record is in use.
    if (m_requeued) {
        dispatch_requeued();
    }
    if (m_accounts.any_unused()) {
        forget_unused();
    }
}

void broker_impl_t::client_process(const remote_identity_t &client_id,
                                   inbound_t &msg)
{
    // "MDPC01", service, body...; or tagged (docs/request-tags.md):
    // "MDPC01", "mmi.tag", tag, service, body...
    if (msg.size() < 2) {
        invalid(bad_message, client_id);
        return;
    }
    m_counters.requests++;
    std::string_view service_name = msg[1];
    bool tagged = false;
    if (m_limits.request_tags && service_name == wire::TAG_SERVICE) {
        switch (wire::classify_tagged(
            msg.size(), msg.size() > wire::TAG_AT ? msg[wire::TAG_AT].size() : 0)) {
        case wire::tagged_t::query:
            break; // answered below, as MMI
        case wire::tagged_t::too_long:
            drop(tag_too_long, client_id);
            return;
        case wire::tagged_t::malformed:
            drop(bad_tag, client_id);
            return;
        case wire::tagged_t::request:
            // From here on, the request for its service, as a plain one.
            tagged = true;
            service_name = msg[wire::TAGGED_SERVICE_AT];
            break;
        }
    }
    if (m_limits.max_service_name != 0 &&
        service_name.size() > m_limits.max_service_name) {
        drop(name_too_long, client_id);
        return;
    }
    // Refused before any service is looked up: the same whether or not it
    // exists.
    if (m_policy != nullptr && !request_gate(service_name)) {
        return;
    }
    if (is_internal(service_name)) {
        m_counters.mmi_queries++;
        service_internal(client_id, service_name, msg, tagged);
        return;
    }
    // A request without a body would reach the worker as a REQUEST without
    // one, which a worker cannot tell from no request at all: it would never
    // answer, and stay busy for good. It travels with one empty body frame.
    const bool bodyless = msg.size() == wire::body_at(tagged);
    if (bodyless) {
        debug("quorvex broker request without a body from ", client_id);
    }
    // The bounds hold for requests that would wait; one that an idle worker
    // takes at once is refused only by the byte bound, as it counts until
    // its reply: the broker keeps it (with redelivery), or libzmq and the
    // worker hold it until the worker has read it.
    const std::size_t cost =
        request_cost(msg, client_id) + (bodyless ? FRAME_COST : 0);
    service_record_t *known = service_find(service_name);
    const bool waits = known == nullptr || known->workers.idle_empty();
    if (!waits && !m_accounts.fits(cost)) {
        known->ndropped++;
        drop(bytes_full, client_id);
        return;
    }
    if (waits) {
        if (known != nullptr && m_limits.max_queued_per_service != 0 &&
            known->requests.size() >= m_limits.max_queued_per_service) {
            known->ndropped++;
            drop(queue_full, client_id);
            return;
        }
        if (m_shares.sharing() && !m_shares.left(client_id, cost)) {
            if (known != nullptr) {
                known->ndropped++;
            }
            drop(client_share, client_id);
            return;
        }
        // A new record for the service counts as well.
        const std::size_t record = known == nullptr ? service_cost(service_name) : 0;
        if (!m_accounts.fits(cost + record)) {
            if (known != nullptr) {
                known->ndropped++;
            }
            drop(bytes_full, client_id);
            return;
        }
    }
    service_record_t &srv =
        known != nullptr ? *known : service_require(service_name);
    // The message itself is queued, in a spare record if there is one; the
    // record's storage takes the message's place.
    request_t &request = m_queues.push(srv);
    try {
        assign_bytes(request.client, client_id.data(), client_id.size());
        // Only a request that waits takes a share: one that an idle worker
        // takes at once costs no lookup.
        request.shared = m_shares.sharing() && waits;
        if (request.shared) {
            m_shares.add(client_id, cost);
        }
    } catch (...) {
        m_queues.unpush(srv);
        service_check(srv);
        throw;
    }
    request.message.swap(msg);
    request.queued_at = m_now;
    request.arrived_ns = m_now_ns;
    request.cost = cost;
    request.tagged = tagged;
    srv.nrequests++;
    m_accounts.queue(srv, cost);
    m_accounts.used(srv);
    service_dispatch(srv);
}

void broker_impl_t::worker_process(const remote_identity_t &sender, inbound_t &msg)
{
    // "MDPW01", command, arguments... Refuse messages too short for their
    // command before any table changes.
    const std::size_t args = msg.size() < 2 ? 0 : msg.size() - 2;
    if (msg.size() < 2 || (is(msg[1], mdp::worker::ready) && args < 1) ||
        (is(msg[1], mdp::worker::reply) && args < 2)) {
        invalid(bad_message, sender);
        return;
    }
    const admission_t admitted = worker_gate(sender, msg);
    worker_record_t *wrk = admitted.worker;
    switch (admitted.verdict) {
    case verdict_t::refused:
        return;
    case verdict_t::ready:
        worker_register(sender, msg);
        return;
    case verdict_t::reply:
        worker_reply(*wrk, msg);
        return;
    case verdict_t::late_reply:
        answer_late(*admitted.request, msg);
        send_disconnect(sender);
        return;
    case verdict_t::heartbeat:
        if (wrk == nullptr) {
            send_disconnect(sender);
        } else {
            worker_expiry(*wrk, m_now + m_hb_expiry);
        }
        return;
    case verdict_t::disconnect:
        if (wrk != nullptr) {
            worker_delete(*wrk, false, broker_worker_event_t::kind_t::disconnected,
                          "it sent DISCONNECT");
        }
        return;
    case verdict_t::other:
        break;
    }
    invalid(bad_command, msg[1]);
    if (wrk != nullptr) {
        return;
    }
    if (m_limits.max_unregistered != 0 && sender.size() > IDENTITY_MAX) {
        drop(identity_too_long, sender);
        return;
    }
    if (m_limits.max_unregistered != 0 &&
        m_registry.unregistered() >= m_limits.max_unregistered) {
        drop(too_many_unregistered, sender);
        return;
    }
    // Kept, without a service, as a worker that has yet to register.
    worker_record_t record;
    record.user_id = msg.metadata("User-Id");
    m_registry.add(sender, std::move(record));
    debug("quorvex broker registering new worker");
}

void broker_impl_t::worker_reply(worker_record_t &wrk, inbound_t &msg)
{
    // "MDPW01", REPLY, client, "", body... from the worker that holds the
    // request of that client (worker_gate).
    service_record_t &srv = *wrk.service();
    latency_replied(srv, wrk);
    debug("quorvex broker reply to client");
    request_answered(wrk);
    if (!wrk.held.empty()) {
        // Answered, whatever becomes of the reply; and if a deleted worker
        // that held the request answered first, this reply goes nowhere.
        const bool answered = wrk.held.front().marks.answered();
        request_release(wrk);
        if (answered) {
            drop(late_reply, wrk.identity());
            if (srv.workers.idle_empty() && !srv.requests.empty()) {
                worker_renew(wrk);
                service_dispatch(srv, &wrk);
                return;
            }
            worker_idle(wrk);
            service_dispatch(srv);
            return;
        }
    }
    // While requests wait, none of the service's workers is idle: this one
    // takes the next request straight away, once its reply has gone out.
    // Otherwise it becomes idle. A busy worker's spare nodes make worker_idle
    // allocate nothing, so whatever happens to the reply, it can be made so.
    // Either way it holds no client any more.
    const bool next_waits = srv.workers.idle_empty() && !srv.requests.empty();
    send_result_t result = send_result_t::sent;
    try {
        result = send_reply(wrk.client(), wrk.tag.view(), srv, msg);
    } catch (...) {
        worker_idle(wrk);
        throw;
    }
    if (result == send_result_t::sent) {
        srv.nreplies++;
        reply_sent(result, wrk.client());
        if (next_waits) {
            worker_renew(wrk);
            service_dispatch(srv, &wrk);
            return;
        }
        worker_idle(wrk);
    } else {
        // Taken out first: a gone client may be the worker itself, which
        // reply_sent then deletes.
        remote_identity_t client_id;
        m_registry.take_client(wrk, client_id);
        worker_idle(wrk);
        reply_sent(result, client_id);
    }
    service_dispatch(srv);
}

void broker_impl_t::answer_late(request_t &request, inbound_t &msg)
{
    // "MDPW01", REPLY, client, "", body... from a deleted worker that held
    // `request` (worker_gate).
    const remote_identity_t client = request.reply_to();
    service_record_t &srv = *request.service();
    debug("quorvex broker reply to client from a deleted worker");
    const send_result_t result = send_reply(client, request.tag(), srv, msg);
    if (result == send_result_t::sent) {
        srv.nreplies++;
    }
    // Retired first: a gone client may be a worker, which reply_sent deletes.
    if (request.holder() != nullptr) {
        m_ledger.answer(request); // its holder's reply will be dropped
    } else {
        m_ledger.forget(request);
        if (m_queues.to_front(srv, request)) {
            request_done(srv);
        }
        service_check(srv);
    }
    reply_sent(result, client);
}

void broker_impl_t::service_dispatch(service_record_t &srv, worker_record_t *replied)
{
    try {
        purge_workers();
        const bool ageing = m_limits.max_request_age.count() > 0;
        while ((replied != nullptr || !srv.workers.idle_empty()) &&
               !srv.requests.empty()) {
            if (ageing) {
                purge_stale(srv, m_now);
                if (srv.requests.empty()) {
                    break;
                }
            }
            worker_record_t &wrk =
                replied != nullptr ? *replied : srv.workers.next_idle();
            request_t &request = srv.requests.front();
            debug("quorvex broker send work");
            const std::size_t body_at = request.body_at();
            const bool bodyless = request.message.size() == body_at;
            // With redelivery the record keeps the message: a second one,
            // sharing its frames, goes out.
            inbound_t *body = &request.message;
            if (m_redeliver && !bodyless) {
                request.message.share_to(m_share);
                body = &m_share;
            }
            // Taken before the send, which lets go of the frames it sent
            // (SERVER): the reply goes back under it.
            wrk.tag.assign(request.tag());
            const send_result_t sent =
                bodyless ? send_to(wrk.identity(),
                                   {mdp::worker::ident, mdp::worker::request,
                                    request.client, "", ""})
                         : send_to(wrk.identity(),
                                   {mdp::worker::ident, mdp::worker::request,
                                    request.client, ""},
                                   body, body_at);
            replied = nullptr; // it has had its turn
            if (sent != send_result_t::sent) {
                m_share.clear();
                // The request, untouched, waits for the next idle worker;
                // this one is gone or has stopped reading altogether.
                worker_delete(wrk, false, broker_worker_event_t::kind_t::unreachable,
                              "a request to it could not be sent");
                continue;
            }
            if (request.shared) {
                // Before worker_busy takes the client's identity.
                m_shares.remove(request.client, request.cost);
            }
            worker_busy(wrk, request.client);
            latency_dispatched(srv, wrk, request);
            if (m_redeliver) {
                request_hold(srv, wrk);
            } else {
                m_accounts.hold(request.cost, false);
                m_queues.hold_cost(wrk, request.cost);
                request_done(srv);
            }
            prefetch_requests(srv);
            m_counters.dispatched++;
        }
    } catch (...) {
        // Whatever failed, a worker that was to take a request and has none
        // is idle, as it would be had it never been kept busy.
        if (replied != nullptr) {
            worker_idle(*replied);
        }
        throw;
    }
    if (replied != nullptr) {
        worker_idle(*replied); // every request had gone stale
    }
    service_check(srv);
}

void broker_impl_t::service_internal(const remote_identity_t &rid,
                                     std::string_view service_name,
                                     const inbound_t &msg, bool tagged)
{
    // "MDPC01", "mmi.service", the name asked about...; tagged, after the
    // tag and the service.
    const std::size_t asked = wire::body_at(tagged);
    const char *code = "501";
    if (is(service_name, "mmi.service")) {
        code = "404";
        if (msg.size() > asked && (m_limits.max_service_name == 0 ||
                                   msg[asked].size() <= m_limits.max_service_name)) {
            // A service the sender may not ask for is unknown to it.
            const service_record_t *srv = m_policy == nullptr || may_know(msg[asked])
                                              ? service_find(msg[asked])
                                              : nullptr;
            if (srv != nullptr && srv->workers.count() > 0) {
                code = "200";
            }
        }
    } else if (m_limits.request_tags && service_name == wire::TAG_SERVICE) {
        code = "200";
    }
    reply_sent(tagged ? send_to(rid, {mdp::client::ident, wire::TAG_SERVICE,
                                      msg[wire::TAG_AT], service_name, code})
                      : send_to(rid, {mdp::client::ident, service_name, code}),
               rid);
}

send_result_t broker_impl_t::send_reply(const remote_identity_t &client,
                                        std::string_view tag,
                                        const service_record_t &srv, inbound_t &msg)
{
    // The worker's REPLY: "MDPW01", REPLY, client, "", body...
    if (tag.empty()) {
        return send_to(client, {mdp::client::ident, srv.name}, &msg, 4);
    }
    return send_to(client, {mdp::client::ident, wire::TAG_SERVICE, tag, srv.name},
                   &msg, 4);
}

void broker_impl_t::reply_sent(send_result_t result, const remote_identity_t &client)
{
    switch (result) {
    case send_result_t::sent:
        m_counters.replies++;
        break;
    case send_result_t::full:
        drop(peer_full, client);
        break;
    case send_result_t::gone:
        drop(unroutable, client);
        peer_gone(client);
        break;
    }
}

send_result_t broker_impl_t::send_to(const remote_identity_t &rid,
                                     std::initializer_list<std::string_view> head,
                                     inbound_t *body, std::size_t from)
{
    // Only what a peer can cause is caught here: a peer that has gone away
    // or does not read (SERVER, or ROUTER with ZMQ_ROUTER_MANDATORY) and, on
    // SERVER, an identity that names no routing id (too short, or id 0).
    try {
        const send_result_t result = m_try_send(m_sock, rid, head, body, from);
        if (result == send_result_t::gone) {
            debug("quorvex broker peer gone: ", rid);
        } else if (result == send_result_t::full) {
            debug("quorvex broker peer not reading: ", rid);
        }
        return result;
    } catch (const zmq::error_t &e) {
        if (e.num() != EINVAL) {
            throw;
        }
    } catch (const std::invalid_argument &) {
    }
    complain(bad_identity, rid);
    return send_result_t::gone;
}

void broker_impl_t::send_disconnect(const remote_identity_t &rid)
{
    debug("quorvex broker disconnect worker");
    send_to(rid, {mdp::worker::ident, mdp::worker::disconnect});
}

} // namespace quorvex
