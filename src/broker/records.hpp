// SPDX-License-Identifier: MIT
// The broker's records: a worker, a queued request, a service. What of them
// the worker registry owns (a worker's identity, service, client, state and
// places in the idle and busy orders, a service's workers) is private to it
// (registry.hpp), where a request is to the queues (queues.hpp), the byte
// accounts to the accounting (accounts.hpp); the rest is the protocol's.
#pragma once

#include <quorvex/broker.hpp>

#include "broker/ledger.hpp"
#include "server_io.hpp"
#include "wire/tags.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex {

struct service_record_t;
class worker_record_t;
struct request_t;
class request_queues_t;
class worker_registry_t;
class queue_accounts_t;

// An idle worker's place in the two idle orders. Keys are unique: `seq` is
// drawn afresh each time a worker becomes idle.
struct idle_key_t {
    time_unit_t expiry;
    std::uint64_t seq;
    worker_record_t *worker;
};
// A service's idle workers: the worker to hand the next request to comes
// first: the one heard from most recently (greatest expiry), on a tie the
// one that became idle first.
struct next_to_serve_t {
    bool operator()(const idle_key_t &a, const idle_key_t &b) const
    {
        return a.expiry != b.expiry ? a.expiry > b.expiry : a.seq < b.seq;
    }
};
// Every idle worker: the worker that expires first comes first.
struct next_to_expire_t {
    bool operator()(const idle_key_t &a, const idle_key_t &b) const
    {
        return a.expiry != b.expiry ? a.expiry < b.expiry : a.seq < b.seq;
    }
};
using serve_list_t = std::set<idle_key_t, next_to_serve_t>;
using expire_list_t = std::set<idle_key_t, next_to_expire_t>;
using busy_list_t = std::set<std::pair<time_unit_t, worker_record_t *>>;

// The registry's part of a worker's record (registry.hpp says how its
// state and the orders agree).
class worker_slot_t {
  public:
    enum class state_t { unregistered, idle, busy };
    state_t state() const noexcept { return m_state; }

  private:
    friend class worker_registry_t;
    state_t m_state = state_t::unregistered;
    time_unit_t m_expiry{0};      // absolute steady_ms() time of death
    std::uint64_t m_idle_seq = 0; // while idle: its keys' seq
    // While idle: its keys' places in the two orders, so that leaving them
    // searches neither. While busy: its nodes of the two orders, kept so
    // that becoming idle again allocates nothing.
    serve_list_t::iterator m_serve_at;
    expire_list_t::iterator m_expire_at;
    serve_list_t::node_type m_spare_serve;
    expire_list_t::node_type m_spare_expire;
    // With a busy bound: its place in the busy order, allocated with the
    // record (a node handle while it is not busy), so that taking a request
    // never allocates.
    time_unit_t m_busy_until{0};
    busy_list_t::node_type m_busy_node;
};

// A service's byte account (accounts.hpp).
class service_account_t {
  public:
    std::size_t queued_bytes() const noexcept { return m_queued_bytes; }

  private:
    friend class queue_accounts_t;
    std::size_t m_queued_bytes = 0; // the cost of its queued requests
    // Its record's cost (see broker_limits_t), in the service bytes while
    // it has no worker (charged).
    std::size_t m_cost = 0;
    bool m_charged = false;
    // While it has no worker and no request: its place in the unused list.
    bool m_unused = false;
    std::list<service_record_t *>::iterator m_unused_at;
};

// A service's workers, as the registry counts and orders them.
class service_workers_t {
  public:
    // Its workers with an accepted READY, idle or busy.
    std::size_t count() const noexcept { return m_count; }
    std::size_t idle() const noexcept { return m_idle.size(); }
    bool idle_empty() const noexcept { return m_idle.empty(); }
    // The idle worker to hand the next request to; the service has one.
    worker_record_t &next_idle() const noexcept { return *m_idle.begin()->worker; }

  private:
    friend class worker_registry_t;
    serve_list_t m_idle;
    std::size_t m_count = 0;
};

// The tag of a tagged request (docs/request-tags.md), kept in the record of
// the worker that holds it: at most wire::TAG_MAX bytes, in place, so that
// taking a request allocates nothing. Empty for a plain request.
class request_tag_t {
  public:
    static constexpr std::size_t MAX = wire::TAG_MAX;
    void assign(std::string_view tag) noexcept
    {
        m_size = static_cast<unsigned char>(std::min(tag.size(), MAX));
        if (m_size != 0) {
            std::memcpy(m_bytes, tag.data(), m_size);
        }
    }
    std::string_view view() const noexcept { return {m_bytes, m_size}; }
    bool empty() const noexcept { return m_size == 0; }

  private:
    char m_bytes[MAX] = {};
    unsigned char m_size = 0;
};

// A queued request: the client's message as it came, which goes to the
// worker behind "MDPW01", REQUEST, client and an empty frame (of a tagged
// one, the frames after its tag and service). Where it is
// (a service's queue, the worker that holds it, the spare records) is the
// queues' (queues.hpp), which alone move it and say so in service() and
// holder(); what it carries is the protocol's, and a field added here is
// blanked in request_queues_t::recycle too, so that a spare record starts
// as a new one does.
struct request_t {
    inbound_t message; // "MDPC01", service, body...; tagged: "MDPC01",
                       // "mmi.tag", tag, service, body...
    bool tagged = false;
    // Where its body starts in `message`, and its tag (empty: plain, or
    // once a send has let go of the message).
    std::size_t body_at() const noexcept { return wire::body_at(tagged); }
    std::string_view tag() const noexcept
    {
        return tagged && message.size() > wire::TAG_AT ? message[wire::TAG_AT]
                                                       : std::string_view();
    }
    remote_identity_t client;
    time_unit_t queued_at{0};
    std::int64_t arrived_ns = 0; // m_now_ns when it came
    std::size_t cost = 0;        // counted against max_queued_bytes
    // In its client's load (client_share_t): a request that had to wait,
    // with a client share set.
    bool shared = false;
    // With redelivery: how many times it was queued again; what the ledger
    // keeps in it of the deleted workers that held it, whose late reply may
    // still answer it first.
    unsigned redelivered = 0;
    ledger_marks_t marks;

    // With redelivery, once dispatched: its service, and the worker holding
    // it (null while it waits).
    service_record_t *service() const noexcept { return m_service; }
    worker_record_t *holder() const noexcept { return m_holder; }
    // The client its reply goes to: once a worker holds it, the holder has
    // taken the client's identity.
    const remote_identity_t &reply_to() const noexcept;

  private:
    friend class request_queues_t;
    service_record_t *m_service = nullptr;
    worker_record_t *m_holder = nullptr;
};

// Requests in one place, in order: a service's queue (oldest first) or the
// one a worker holds. A list, so that records move between places without
// allocating. What a request carries may change here, its place only
// through the queues (queues.hpp).
class request_list_t {
  public:
    using const_iterator = std::list<request_t>::const_iterator;
    bool empty() const noexcept { return m_list.empty(); }
    std::size_t size() const noexcept { return m_list.size(); }
    request_t &front() noexcept { return m_list.front(); }
    const request_t &front() const noexcept { return m_list.front(); }
    const_iterator begin() const noexcept { return m_list.begin(); }
    const_iterator end() const noexcept { return m_list.end(); }

  private:
    friend class request_queues_t;
    std::list<request_t> m_list;
};

// A busy worker's part of the queues: with redelivery the record of the
// request it holds, kept until its reply comes (one at most); without it
// only that request's cost, which counts in the held bytes until its reply,
// as libzmq and the worker hold the request until the worker has read it.
class held_requests_t : public request_list_t {
  public:
    std::size_t cost() const noexcept { return m_cost; }

  private:
    friend class request_queues_t;
    std::size_t m_cost = 0;
};

// One worker as the broker sees it. What the registry's invariant rests on
// (its identity, its service, the client it serves, its state) only the
// registry changes; its held request only the queues.
class worker_record_t {
  public:
    using state_t = worker_slot_t::state_t;
    state_t state() const noexcept { return slot.state(); }
    // Its key in the registry, and its address for sends.
    const remote_identity_t &identity() const noexcept { return m_identity; }
    // Set when its READY is accepted.
    service_record_t *service() const noexcept { return m_service; }
    // While busy: whose request it holds. Empty otherwise, and while a
    // worker that has just replied stays busy to take the next request at
    // once.
    const remote_identity_t &client() const noexcept { return m_client; }

    // For the operators (latency.hpp): its connection's "Peer-Address" and
    // "User-Id" from its READY, the m_now it became idle or took its
    // request at, and the m_now_ns of that request's dispatch.
    std::string address;
    std::string user_id;
    time_unit_t since{0};
    std::int64_t dispatched_ns = 0;
    held_requests_t held; // the queues'
    worker_slot_t slot;   // the registry's
    // While busy: the tag of the request it holds (empty: a plain one), set
    // with each dispatch to it.
    request_tag_t tag;

  private:
    friend class worker_registry_t;
    remote_identity_t m_identity;
    service_record_t *m_service = nullptr;
    remote_identity_t m_client;
};

inline const remote_identity_t &request_t::reply_to() const noexcept
{
    return m_holder != nullptr ? m_holder->client() : client;
}

// One named service.
struct service_record_t {
    std::string name;
    request_list_t requests;        // the queues': oldest first
    service_workers_t workers;      // the registry's
    service_account_t account;      // the byte accounting's
    std::uint64_t nrequests = 0;    // requests received for it
    std::uint64_t nreplies = 0;     // replies delivered for it
    std::uint64_t ndropped = 0;     // requests for it dropped at a bound
    latency_histogram_t queue_time; // see latency.hpp
    latency_histogram_t service_time;
};

} // namespace quorvex
