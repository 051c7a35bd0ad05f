// SPDX-License-Identifier: MIT
// Access control: with a policy set, the intake's look at who each peer is
// (the access cache, access_cache.hpp, keeps it), the policy's questions and
// the refusals; the workers a new generation of the policy refuses. Only
// the gates (gate.cpp) ask access_allows: at a READY, a request and an MMI
// query, before any service is looked up.

#include "broker/common.hpp"

#include <algorithm>
#include <utility>

namespace quorvex {

void broker_impl_t::set_policy(const broker_policy_t *policy)
{
    m_policy = policy;
    m_access.reset(policy != nullptr ? policy->generation() : 0);
    if (policy != nullptr && m_registry.registered() != 0) {
        // On a running broker: the workers registered under the policy
        // before (or none) are asked about at once.
        clock_read();
        m_debug = m_log.debug_enabled();
        access_renew();
        dispatch_requeued();
        forget_unused();
    }
}

void broker_impl_t::libzmq_check(const std::string &refused_bounds)
{
    const bool ids = has_int_option(m_sock, ROUTER_GENERATED_IDS_OPTION);
    const bool frames = has_int_option(m_sock, MAXMSGFRAMES_OPTION);
    if (ids && frames && refused_bounds.empty()) {
        return;
    }
    std::string off = "quorvex broker: the running libzmq lacks quorvex's patches "
                      "(docs/libzmq.md), so these protections are off:";
    if (!ids && m_reader.router()) {
        off += " a peer that announces the routing id of a gone worker or "
               "client receives the requests or replies meant for it;";
    }
    if (!ids) {
        off += " identities of any length are taken at the handshake;";
    }
    if (!frames) {
        off += " libzmq holds a message of any number of frames whole;";
    }
    if (!refused_bounds.empty()) {
        off += " libzmq holds for peers what they send or leave unread without "
               "the bounds " +
               refused_bounds + ";";
    }
    off.back() = '.';
    m_log.error(off);
}

bool broker_impl_t::claimable(const remote_identity_t &sender) const noexcept
{
    // SERVER: libzmq gives every connection an id of its own making. ROUTER:
    // an id a peer chose may pass to the next peer that chooses it once its
    // connection has gone. Where the running libzmq took
    // ZMQ_ROUTER_GENERATED_IDS, every id of a connection identified since
    // is one it generated (beginning with a zero byte, which the same
    // libzmq lets no peer claim) and given once; only a peer that connected
    // before the broker set the option can hold an id of its own.
    if (!m_reader.router()) {
        return false;
    }
    return !m_generated_ids || sender.empty() || sender[0] != '\0';
}

bool broker_impl_t::access_intake(const remote_identity_t &sender,
                                  const inbound_t &msg)
{
    if (sender.size() > IDENTITY_MAX) {
        // Only a peer that speaks the handshake itself, to a libzmq without
        // the bound, announces one: its entry's key would cost as much.
        drop(identity_too_long, sender);
        return false;
    }
    if (m_access.generation(m_policy->generation())) {
        access_renew();
    }
    // Also for a broker driven by hand whose rounds are far apart.
    m_access.count_message();
    // An id that libzmq made does not pass to another connection (a
    // SERVER's 32-bit counter comes round only after 2^32 connections), so
    // its user id is compared once per round (and once per
    // ACCESS_EPOCH_MESSAGES messages) rather than looked up with each
    // message; every other id is compared with every message.
    if (m_access.due(sender, claimable(sender))) {
        const char *user = msg.metadata_of("User-Id");
        const std::string_view user_id = user != nullptr ? user : "";
        if (m_access.taken_over(sender, user_id)) {
            // Another connection has taken the routing id: nothing kept of
            // the one that had it holds, and its worker, if any, is gone
            // with it.
            if (worker_record_t *wrk = m_registry.find(sender)) {
                debug("quorvex broker routing id taken by another peer: ", sender);
                worker_delete(*wrk, false,
                              broker_worker_event_t::kind_t::disconnected,
                              "another peer took its routing id");
            }
        }
        broker_peer_t peer;
        peer.user_id.assign(user_id.data(), user_id.size());
        peer.address = msg.metadata("Peer-Address");
        m_access.compared(
            sender, std::move(peer), *m_policy, m_registry.size(),
            [this](const std::string &id) { return m_registry.has(id); });
    }
    m_access.enter(*m_policy, m_counters.heartbeat_rounds);
    return true;
}

bool broker_impl_t::access_allows(broker_access_t what, std::string_view service)
{
    return m_policy == nullptr || m_access.allows(*m_policy, what, service);
}

void broker_impl_t::access_refused(drop_t reason, std::string_view service)
{
    access_refused(reason, m_access.shown(), service);
}

void broker_impl_t::access_refused(drop_t reason, const std::string &shown,
                                   std::string_view service)
{
    m_counters.dropped[reason]++;
    m_refusal = shown;
    m_refusal += " for service ";
    m_refusal.append(service.data(), std::min(service.size(), SHOWN_MAX));
    complain(reason, m_refusal);
}

void broker_impl_t::access_refresh()
{
    m_access.next_epoch();
    if (m_policy == nullptr) {
        return;
    }
    if (m_access.generation(m_policy->generation())) {
        access_renew();
    }
    // heartbeat_rounds counts this round already.
    m_access.sweep(m_counters.heartbeat_rounds,
                   [this](const std::string &id) { return m_registry.has(id); });
}

void broker_impl_t::access_renew()
{
    // Asked first, deleted after: a deletion may forget the service. A
    // worker is asked about as its READY came, whether or not its entry is
    // still kept (set_policy drops them all); the kept entries renew
    // themselves at their next message.
    std::vector<std::string> refused;
    broker_peer_t asked;
    m_registry.each([&](const worker_record_t &wrk) {
        if (wrk.service() == nullptr) {
            return;
        }
        asked.user_id = wrk.user_id;
        asked.address = wrk.address;
        if (!m_policy->allows(asked, broker_access_t::serve, wrk.service()->name)) {
            access_refused(refused_ready, m_policy->name(asked),
                           wrk.service()->name);
            refused.push_back(wrk.identity());
        }
    });
    for (const std::string &rid : refused) {
        if (worker_record_t *wrk = m_registry.find(rid)) {
            worker_delete(*wrk, true, broker_worker_event_t::kind_t::disconnected,
                          "the access policy no longer lets it serve");
        }
    }
}

} // namespace quorvex
