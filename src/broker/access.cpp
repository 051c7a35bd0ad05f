// SPDX-License-Identifier: MIT
// Access control: with a policy set, who each peer is (read from its
// connection's metadata once and kept), what the policy answered for it, and
// the refusals. The protocol room asks access_allows at a READY, a request
// and an MMI query, before it looks any service up.
// Invariant: between two messages m_peer is null; every entry of m_access
// whose generation is m_generation holds answers the policy gave at that
// generation for the identity it keeps.

#include "broker/common.hpp"

#include <algorithm>
#include <utility>

namespace quorvex {

namespace {

// Entries kept for peers beyond those that are workers: past it, those of
// peers that are not workers are let go (their next message asks anew).
// Besides, every heartbeat round lets go of the entries of peers that are
// not workers and sent nothing for a whole round, mostly peers gone.
constexpr std::size_t ACCESS_MAX = 16384;
// Answers kept per peer, the latest ones, for names of at most
// ACCESS_NAME_MAX bytes (a longer one is asked each time): with identities
// of at most IDENTITY_MAX bytes an entry stays within a few KiB.
constexpr std::size_t ACCESS_SERVICES = 8;
constexpr std::size_t ACCESS_NAME_MAX = 255;
// Messages after which a generated routing id's user id is compared again,
// even within one heartbeat round.
constexpr std::uint32_t ACCESS_EPOCH_MESSAGES = 65536;

} // namespace

void broker_impl_t::set_policy(const broker_policy_t *policy)
{
    m_policy = policy;
    m_access.clear();
    m_peer = nullptr;
    m_generation = policy != nullptr ? policy->generation() : 0;
    if (policy != nullptr && m_registered != 0) {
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
    const std::uint64_t generation = m_policy->generation();
    if (generation != m_generation) {
        m_generation = generation;
        access_renew();
    }
    if (++m_access_messages == ACCESS_EPOCH_MESSAGES) {
        // Also for a broker driven by hand whose rounds are far apart.
        m_access_messages = 0;
        ++m_access_epoch;
    }
    // An id that libzmq made does not pass to another connection (a
    // SERVER's 32-bit counter comes round only after 2^32 connections), so
    // its user id is compared once per round (and once per
    // ACCESS_EPOCH_MESSAGES messages) rather than looked up with each
    // message; every other id is compared with every message.
    const auto it = m_access.find(sender);
    peer_access_t *entry = it != m_access.end() ? &it->second : nullptr;
    if (entry == nullptr || entry->checked_epoch != m_access_epoch ||
        claimable(sender)) {
        entry = &access_compare(sender, msg, entry);
    }
    if (entry->generation != m_generation) {
        entry->generation = m_generation;
        entry->services.clear();
        entry->shown = m_policy->name(entry->peer);
    }
    entry->used_round = m_counters.heartbeat_rounds;
    m_peer = entry;
    return true;
}

broker_impl_t::peer_access_t &
broker_impl_t::access_compare(const remote_identity_t &sender, const inbound_t &msg,
                              peer_access_t *kept)
{
    const char *user = msg.metadata_of("User-Id");
    const std::string_view user_id = user != nullptr ? user : "";
    if (kept != nullptr && kept->peer.user_id != user_id) {
        // Another connection has taken the routing id: nothing kept of the
        // one that had it holds, and its worker, if any, is gone with it.
        m_access.erase(sender);
        kept = nullptr;
        const auto wrk = m_workers.find(sender);
        if (wrk != m_workers.end()) {
            debug("quorvex broker routing id taken by another peer: ", sender);
            worker_delete(wrk->second, false,
                          broker_worker_event_t::kind_t::disconnected,
                          "another peer took its routing id");
        }
    }
    if (kept == nullptr) {
        if (m_access.size() >= ACCESS_MAX + m_workers.size()) {
            for (auto at = m_access.begin(); at != m_access.end();) {
                at = m_workers.count(at->first) != 0 ? std::next(at)
                                                     : m_access.erase(at);
            }
        }
        peer_access_t entry;
        entry.peer.user_id.assign(user_id.data(), user_id.size());
        entry.peer.address = msg.metadata("Peer-Address");
        entry.shown = m_policy->name(entry.peer);
        entry.generation = m_generation;
        kept = &m_access.emplace(sender, std::move(entry)).first->second;
    }
    kept->checked_epoch = m_access_epoch;
    return *kept;
}

bool broker_impl_t::access_allows(broker_access_t what, std::string_view service)
{
    if (m_policy == nullptr) {
        return true;
    }
    peer_access_t &entry = *m_peer;
    // Once per READY: nothing to keep. A request answer for an "mmi." name
    // (asked by mmi.service) is not kept either, so that request names and
    // MMI names never meet and one list holds the answers of both.
    if (what == broker_access_t::serve ||
        (what == broker_access_t::request && is_internal(service))) {
        return m_policy->allows(entry.peer, what, service);
    }
    for (const auto &answer : entry.services) {
        if (answer.first == service) {
            return answer.second;
        }
    }
    const bool allowed = m_policy->allows(entry.peer, what, service);
    if (service.size() > ACCESS_NAME_MAX) {
        return allowed;
    }
    if (entry.services.size() >= ACCESS_SERVICES) {
        entry.services.erase(entry.services.begin());
    }
    entry.services.emplace_back(std::string(service), allowed);
    return allowed;
}

void broker_impl_t::access_refused(drop_t reason, std::string_view service)
{
    m_counters.dropped[reason]++;
    m_refusal = m_peer->shown;
    m_refusal += " for service ";
    m_refusal.append(service.data(), std::min(service.size(), SHOWN_MAX));
    complain(reason, m_refusal);
}

void broker_impl_t::access_refresh()
{
    ++m_access_epoch;
    if (m_policy == nullptr) {
        return;
    }
    const std::uint64_t generation = m_policy->generation();
    if (generation != m_generation) {
        m_generation = generation;
        access_renew();
    }
    // heartbeat_rounds counts this round already: an entry used neither in
    // it nor in the one before is of a peer silent for a whole round.
    const std::uint64_t round = m_counters.heartbeat_rounds;
    for (auto at = m_access.begin(); at != m_access.end();) {
        at = at->second.used_round + 1 >= round || m_workers.count(at->first) != 0
                 ? std::next(at)
                 : m_access.erase(at);
    }
}

void broker_impl_t::access_renew()
{
    // Asked first, deleted after: a deletion may forget the service. A
    // worker is asked about as its READY came, whether or not its entry is
    // still kept (set_policy drops them all); the kept entries renew
    // themselves at their next message.
    std::vector<std::string> refused;
    peer_access_t asked;
    for (auto &entry : m_workers) {
        const worker_record_t &wrk = entry.second;
        if (wrk.service == nullptr) {
            continue;
        }
        asked.peer.user_id = wrk.user_id;
        asked.peer.address = wrk.address;
        if (!m_policy->allows(asked.peer, broker_access_t::serve,
                              wrk.service->name)) {
            asked.shown = m_policy->name(asked.peer);
            m_peer = &asked;
            access_refused(refused_ready, wrk.service->name);
            refused.push_back(entry.first);
        }
    }
    m_peer = nullptr;
    for (const std::string &rid : refused) {
        const auto it = m_workers.find(rid);
        if (it != m_workers.end()) {
            worker_delete(it->second, true,
                          broker_worker_event_t::kind_t::disconnected,
                          "the access policy no longer lets it serve");
        }
    }
}

} // namespace quorvex
