// SPDX-License-Identifier: MIT
// Broker's private layout: the orchestrator over the components that own
// the broker's state (the service table, the worker registry, the request
// queues, the byte accounting, the client share, the redelivery ledger, the
// access cache; each keeps its records private and checks its invariant in
// check()), with the protocol's own state: the socket, the limits, the
// counters, the lines, the message being handled. Broker forwards each
// public call here once.
#pragma once

#include <quorvex/broker.hpp>

#include "broker/access_cache.hpp"
#include "broker/accounts.hpp"
#include "broker/client_share.hpp"
#include "broker/keys.hpp"
#include "broker/ledger.hpp"
#include "broker/queues.hpp"
#include "broker/records.hpp"
#include "broker/registry.hpp"
#include "broker/service_table.hpp"
#include "server_io.hpp"

#include <array>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {

struct broker_impl_t {
    broker_impl_t(zmq::socket_t &sock, logbase_t &log,
                  const broker_limits_t &limits);
    broker_impl_t(const broker_impl_t &) = delete;
    broker_impl_t &operator=(const broker_impl_t &) = delete;

    // Broker's public calls, as Broker documents them.
    void start();
    void proc_one();
    void proc_heartbeat(time_unit_t heartbeat_at);
    void proc_heartbeat();
    broker_stats_t stats() const;
    void set_stats_feed(broker_stats_feed_t *feed, time_unit_t interval);
    void proc_stats();
    void set_log_interval(time_unit_t interval);
    void set_policy(const broker_policy_t *policy);

    // Sets the bounds of what libzmq holds for peers (broker_limits_t) on
    // the socket; returns the names of those the running libzmq refuses,
    // for libzmq_check() to name in its line.
    std::string bound_libzmq();

    // Every send of the broker: never waits for a peer, and leaves the
    // message intact unless it was sent.
    send_result_t (*m_try_send)(zmq::socket_t &, const remote_identity_t &,
                                std::initializer_list<std::string_view>, inbound_t *,
                                std::size_t) = nullptr;

    // The records (records.hpp), by the names the rooms and tests use.
    using service_record_t = quorvex::service_record_t;
    using worker_record_t = quorvex::worker_record_t;
    using request_t = quorvex::request_t;

    // Why a message was dropped; the names are broker_stats_t's keys.
    enum drop_t {
        queue_full,
        bytes_full,
        too_many_frames,
        too_many_workers,
        too_many_unregistered,
        stale_request,
        forged_reply,
        unroutable,
        peer_full,
        name_too_long,
        too_many_service_workers,
        client_share,
        identity_too_long,
        late_reply,
        refused_ready,
        refused_request,
        refused_mmi,
        tag_too_long,
        bad_tag,
        drop_reasons
    };
    // The rate limit of one reason's error line.
    struct drop_line_t {
        time_unit_t last{0};    // when its last line was written
        std::uint64_t held = 0; // events since then that no line has shown
        bool logged = false;
        // What the latest held event's line would have shown of the peer's
        // bytes (at most SHOWN_MAX of them), and how many there were.
        std::string held_bytes;
        std::size_t held_size = 0;
    };
    // Plain counters, kept in the hot path; stats() builds the rest.
    struct counters_t {
        std::uint64_t requests = 0;
        std::uint64_t replies = 0;
        std::uint64_t dispatched = 0;
        std::uint64_t mmi_queries = 0;
        std::uint64_t invalid_messages = 0;
        std::uint64_t workers_registered = 0;
        std::uint64_t workers_expired = 0;
        std::uint64_t workers_disconnected = 0;
        std::uint64_t workers_unreachable = 0;
        std::uint64_t heartbeat_rounds = 0;
        std::uint64_t services_forgotten = 0;
        std::uint64_t redelivered = 0;
        std::uint64_t given_up = 0;
        std::array<std::uint64_t, drop_reasons> dropped{};
    };

    // The error lines that peers can cause besides the drops, numbered after
    // the drop reasons: each is rate-limited as a drop reason is, in the one
    // table m_drop_lines.
    enum line_t {
        bad_message = drop_reasons, // malformed, or of an unknown header
        double_ready,
        worker_mmi,   // READY from an identity beginning with "mmi."
        bad_command,  // an unknown worker command
        bad_identity, // a send to an identity the socket refuses
        busy_gone,    // a busy worker found gone at a round (an info line)
        line_reasons
    };

    // With a policy: finds or makes the entry of `sender` for `msg` in the
    // access cache and makes it the current one, starting it afresh when the
    // message's user id is not the one kept (a routing id taken by another
    // connection: the worker that held it is deleted), and renews everything after a
    // change of generation. False, with the message dropped, for an identity no
    // libzmq peer can have, which gets no entry.
    bool access_intake(const remote_identity_t &sender, const inbound_t &msg);
    // At the start: says in one error line which protections are off when
    // the running libzmq lacks the patches the project builds it with, the
    // byte bounds it refused (`refused_bounds`, from bound_libzmq()) among
    // them.
    void libzmq_check(const std::string &refused_bounds);
    // Whether another connection may come to send with routing id `sender`
    // while this one's entry is kept (access.cpp).
    bool claimable(const remote_identity_t &sender) const noexcept;
    // Whether the sender of the message being handled may do `what` with
    // `service`; without a policy, always. Counts nothing. Only the gates
    // (gate.cpp) ask it.
    bool access_allows(broker_access_t what, std::string_view service);
    // At a heartbeat round: access_renew if the generation has changed.
    void access_refresh();
    // After a change of generation: deletes, with DISCONNECT, each worker
    // that may no longer serve its service, and renews its entry.
    void access_renew();
    // Counts a refusal of the sender (the access cache's current one) as
    // `reason` and logs it with the sender's name and `service`; or of the
    // peer whose lines show `shown`.
    void access_refused(drop_t reason, std::string_view service);
    void access_refused(drop_t reason, const std::string &shown,
                        std::string_view service);

    // Receives one message (waiting for one if `wait`) and handles it, or
    // drops it for too many frames. False when nothing was taken.
    bool take(remote_identity_t &sender, bool wait);
    void drop(drop_t reason, const remote_identity_t &from);
    // As drop(), for a request of `srv` whose line names the service too.
    void drop_request(drop_t reason, const service_record_t &srv,
                      const remote_identity_t &from);
    void invalid(line_t reason, std::string_view peer_bytes);
    // Writes the error line of `reason` (an index of m_drop_lines) for an
    // event that shows `peer_bytes`, unless one was written less than
    // m_log_interval ago: then the event is held, and counted in the next.
    void complain(std::size_t reason, std::string_view peer_bytes);
    // At a heartbeat round: one line for each reason with held events.
    void flush_lines();
    // Writes the line of `reason` at its level.
    void write_line(std::size_t reason, const std::string &line);
    void purge_workers();
    void purge_stale(service_record_t &srv, time_unit_t now);
    // The steps of a request's walk (services.cpp), each a call to the
    // queues (queues.hpp) with what the accounting, the client share and the
    // ledger say of it. Takes the request at the front of `srv` out of its
    // queue and its cost out of the queued bytes.
    void request_done(service_record_t &srv);
    // With redelivery: the request at the front of `srv`, just dispatched to
    // `wrk`, moves from the queue to the worker, its cost from the queued
    // bytes to the held ones.
    void request_hold(service_record_t &srv, worker_record_t &wrk);
    // Its reply has come, or it is given up: the record `wrk` held goes.
    void request_release(worker_record_t &wrk);
    // Its reply has come, or `wrk` is deleted: without redelivery, its
    // request's cost leaves the held bytes.
    void request_answered(worker_record_t &wrk);
    // `wrk` is being deleted: the request it held goes back to the front of
    // its service's queue, or is given up past max_redeliveries.
    void request_requeue(worker_record_t &wrk);
    // A REPLY that worker_gate admitted from a deleted worker that held
    // `request`, which waits or is held again: delivered as the first
    // answer, and the request retired.
    void answer_late(request_t &request, inbound_t &msg);
    // Dispatches the services that requests were queued again for since the
    // last call; only where no record is in use (between messages, in the
    // heartbeat round).
    void dispatch_requeued();
    // Asks the processor for the storage the next dispatches of `srv` read.
    void prefetch_requests(const service_record_t &srv) const noexcept;
    // Counts a reply that went to `client`, or drops it for a client that is
    // full or gone (deleting a gone one's worker record).
    void reply_sent(send_result_t result, const remote_identity_t &client);
    // Lists `srv` for forgetting if it has no worker and no request.
    void service_check(service_record_t &srv) { m_accounts.check_unused(srv); }
    void forget_unused();
    void publish(time_unit_t now);
    service_record_t *service_find(std::string_view name)
    {
        return m_table.find(name);
    }
    service_record_t &service_require(std::string_view name);
    std::size_t service_workers(std::string_view name);
    // Hands waiting requests to idle workers of `srv`. `replied`, when set,
    // is a worker of it that has just delivered its reply while requests
    // wait: the one the dispatch would pick first had it become idle, as no
    // other worker of the service is idle then. It takes the next request
    // without passing through the idle lists, and becomes idle only if no
    // request is left for it.
    void service_dispatch(service_record_t &srv, worker_record_t *replied = nullptr);
    // Answers a request for an internal name; `tagged`: one in the tagged
    // form, answered so.
    void service_internal(const remote_identity_t &rid,
                          std::string_view service_name, const inbound_t &msg,
                          bool tagged);
    // Sends the reply `msg` (a worker's REPLY) of `srv` to `client`, plain,
    // or tagged with `tag` unless it is empty.
    send_result_t send_reply(const remote_identity_t &client, std::string_view tag,
                             const service_record_t &srv, inbound_t &msg);
    // What worker_gate says of a worker's message, and about whom: the
    // record of the sender (null: none, or one made for another connection,
    // which the gate has deleted) and, for a late reply, the request it
    // answers. `refused`: the gate has dropped the message and done what a
    // refusal does; the other verdicts are admissions of their command.
    enum class verdict_t {
        refused,
        ready,
        reply,
        late_reply,
        heartbeat,
        disconnect,
        other
    };
    struct admission_t {
        verdict_t verdict = verdict_t::refused;
        worker_record_t *worker = nullptr;
        request_t *request = nullptr;
    };
    // With a policy, the gate of a client's request for `service` (gate.cpp):
    // whether the sender may ask it, or the MMI for an internal one; a
    // refusal is counted and logged. Whether an MMI query of the sender may
    // learn that `service` exists.
    bool request_gate(std::string_view service);
    bool may_know(std::string_view service);
    // The one gate of every worker's message, READY and REPLY among them
    // (gate.cpp), before any record changes for it: who the sender is,
    // whether it may serve, whether it holds the request it answers.
    admission_t worker_gate(const remote_identity_t &sender, const inbound_t &msg);
    verdict_t ready_gate(const remote_identity_t &sender, const inbound_t &msg,
                         worker_record_t *wrk);
    verdict_t reply_gate(const remote_identity_t &sender, const inbound_t &msg,
                         admission_t &out);
    // Whether `msg`, from `sender`, comes from the connection that a record
    // made for user id `user_id` was made for: where another connection may
    // hold the routing id now (claimable), its user id must be the same.
    bool same_connection(const std::string &user_id, const remote_identity_t &sender,
                         const inbound_t &msg) const noexcept;
    void worker_register(const remote_identity_t &sender, const inbound_t &msg);
    // The registry's changes of a worker's state (registry.hpp), at the
    // time of the message or round being handled.
    void worker_idle(worker_record_t &wrk)
    {
        m_registry.make_idle(wrk, m_now, m_now + m_hb_expiry);
    }
    void worker_busy(worker_record_t &wrk, remote_identity_t &client)
    {
        m_registry.make_busy(wrk, client, m_now);
    }
    void worker_renew(worker_record_t &wrk) { m_registry.renew(wrk, m_now); }
    void worker_expiry(worker_record_t &wrk, time_unit_t expiry)
    {
        m_registry.expiry(wrk, expiry);
    }
    // Deletes the record, for `why` (expired, disconnected or unreachable,
    // in a few words `reason`): tells the observer, counts it under its
    // kind, sends DISCONNECT first when `disconnect`, and hands a request it
    // holds back to its queue.
    void worker_delete(worker_record_t &wrk, bool disconnect,
                       broker_worker_event_t::kind_t why, const char *reason);
    void worker_reply(worker_record_t &wrk, inbound_t &msg);
    void worker_process(const remote_identity_t &sender, inbound_t &msg);
    void client_process(const remote_identity_t &client_id, inbound_t &msg);
    void proc_message(const remote_identity_t &sender, inbound_t &msg);
    // Sends `head`, then frames [from, ...) of `body`; see try_send_router.
    send_result_t send_to(const remote_identity_t &rid,
                          std::initializer_list<std::string_view> head,
                          inbound_t *body = nullptr, std::size_t from = 0);
    void send_disconnect(const remote_identity_t &rid);
    void peer_gone(const remote_identity_t &rid);
    // A debug line, built only for a logger that wants it; peer bytes are
    // shown escaped and cut short.
    void debug(const char *text);
    void debug(const char *text, std::string_view peer_bytes);
    // What the operators see: the times of a request handed from `srv`'s
    // queue to `wrk` and of its reply (latency.hpp), and the observer's
    // events of a worker (latency.cpp).
    void latency_dispatched(service_record_t &srv, worker_record_t &wrk,
                            const request_t &request);
    void latency_replied(service_record_t &srv, worker_record_t &wrk);
    void worker_event(const worker_record_t &wrk, broker_worker_event_t::kind_t kind,
                      const char *reason);
    // Reads the monotonic clock into m_now and m_now_ns.
    void clock_read();

    zmq::socket_t &m_sock;
    logbase_t &m_log;
    broker_limits_t m_limits;
    server_reader_t m_reader;
    time_unit_t m_hb_interval;
    time_unit_t m_hb_expiry;
    // The components, which own the records and their accounting.
    service_table_t m_table;      // services (service_table.hpp)
    worker_registry_t m_registry; // workers (registry.hpp)
    request_queues_t m_queues;    // where each request is (queues.hpp)
    queue_accounts_t m_accounts;  // the bytes the queues and busy workers take
    // Redelivery (max_redeliveries set): whether a request was queued again
    // since the last dispatch_requeued(). m_share is the message sent for a
    // held request, sharing its frames; its storage is kept.
    bool m_redeliver = false;
    bool m_requeued = false;
    inbound_t m_share;
    // Deleted workers whose request was queued again (ledger.hpp).
    redelivery_ledger_t<request_t> m_ledger;
    client_share_t m_shares; // with a client share: what each client's requests take
    counters_t m_counters;
    std::array<drop_line_t, line_reasons> m_drop_lines{};
    time_unit_t m_log_interval{1000}; // the least time between two lines of a reason
    broker_stats_feed_t *m_feed = nullptr;
    time_unit_t m_feed_interval{0};
    time_unit_t m_publish_at{0};
    // The message being handled. It trades storage with the records of
    // queued requests, which the queues keep for reuse once done with, so
    // that in steady state no message allocates.
    inbound_t m_msg;
    // The steady_ms() time of the message or heartbeat round being handled,
    // and whether the logger wants debug lines, asked once for all that it
    // does.
    time_unit_t m_now{0};
    std::int64_t m_now_ns = 0; // the same, in nanoseconds
    // steady_ms() of the last heartbeat round (of construction before it).
    time_unit_t m_heartbeat_at{0};
    broker_observer_t *m_observer = nullptr;
    // A message past max_frames was dropped since the last heartbeat round.
    bool m_trim_due = false;
    bool m_debug = false;
    // The access policy (none: nullptr), and what it answered last per peer.
    const broker_policy_t *m_policy = nullptr;
    access_cache_t m_access;
    std::string m_refusal; // a refusal's line, its storage kept
    // ROUTER: the running libzmq gives every connection an id of its own
    // making (ZMQ_ROUTER_GENERATED_IDS), which no other connection ever
    // gets, so that none of a record's sends reaches another peer.
    bool m_generated_ids = false;
};

} // namespace quorvex
