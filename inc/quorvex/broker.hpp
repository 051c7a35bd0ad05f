// SPDX-License-Identifier: MIT
// The Majordomo broker: queues client requests per service, hands each to an
// idle worker of that service, routes replies back, heartbeats idle workers
// and drops silent ones. Also the ready-made broker actor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/stats.hpp>
#include <quorvex/util.hpp>

namespace quorvex {

// Bounds on what peers can make a broker hold. Zero leaves a bound out; a
// default-constructed value bounds nothing, as the broker without limits.
// At a bound the message concerned is dropped and counted by reason (see
// broker_stats_t::dropped), with an error line at most once per second per
// reason; nothing is thrown.
//
// What the broker keeps for peers, and what bounds it:
//  - a queued request: the whole message as it came (every frame, the
//    "MDPC01" and service name frames included) and its client's identity,
//    counted against max_queued_bytes as those bytes plus 64 per frame and
//    512 per request (broker_stats_t::queued_bytes);
//  - a service record: its name twice (the table's key and the record's
//    own) plus 512 bytes. While the service has no worker (it exists for its
//    queued requests, or is unused) this also counts against
//    max_queued_bytes (broker_stats_t::service_bytes): a request that would
//    make a new record is refused when the record does not fit, and unused
//    records are forgotten, oldest first, while the total is past the bound.
//    A service with workers is held by them: bounded by max_workers,
//    max_workers_per_service and max_service_name;
//  - a worker record: its identity twice, and while busy its client's
//    identity. A libzmq socket gives itself an identity of at most 255
//    bytes (SERVER: 4); with max_workers (for READY) or max_unregistered
//    (for other commands) set, a peer with a longer one, which only a peer
//    speaking the transport's handshake itself can have, gets no record
//    ("identity_too_long"), so that these bounds bound the bytes too.
struct broker_limits_t {
    // Requests waiting in one service's queue ("queue_full").
    std::size_t max_queued_per_service = 0;
    // Memory of all queued requests and of the records of services without
    // workers, counted as above ("bytes_full").
    std::size_t max_queued_bytes = 0;
    // Logical frames of one message ("too_many_frames"); the frames past it
    // are not stored, even while the message is still arriving. On ROUTER,
    // with a libzmq that has ZMQ_MAXMSGFRAMES, the broker sets that option
    // to this + 1 (the delimiter): libzmq, which holds a message whole
    // before it can be read, then disconnects a peer past it instead.
    std::size_t max_frames = 0;
    // Service records with no worker and no queued request: past it the one
    // unused for longest is forgotten (broker_stats_t::services_forgotten).
    std::size_t max_unused_services = 0;
    // Workers whose READY was accepted: a READY past it is dropped
    // ("too_many_workers").
    std::size_t max_workers = 0;
    // Worker records without an accepted READY, made by an unknown command
    // ("too_many_unregistered").
    std::size_t max_unregistered = 0;
    // How long a request may wait in its queue: an older one is dropped
    // instead of dispatched, as its client has given up ("stale_request").
    time_unit_t max_request_age{0};
    // How long a worker may hold one request: past it the worker is deleted
    // with DISCONNECT (broker_stats_t::workers_expired); a live one
    // registers again.
    time_unit_t max_busy{0};
    // Bytes of a service name: a request naming a longer one is dropped, a
    // READY naming one is answered with DISCONNECT ("name_too_long").
    std::size_t max_service_name = 0;
    // Workers of one service whose READY was accepted: a READY past it is
    // dropped ("too_many_service_workers"), so that the workers of one
    // service cannot take every place max_workers leaves.
    std::size_t max_workers_per_service = 0;
    // The share, in per cent (1 to 100), of max_queued_per_service and of
    // max_queued_bytes that the waiting requests of one client may take,
    // all services together: a request past either share is dropped
    // ("client_share"), so that one client filling a queue has its own
    // requests refused, not other clients'. A client's first waiting
    // request is never refused by it; a burst of many clients with a few
    // requests each is untouched.
    unsigned max_client_share = 0;
};

// Serves one ROUTER or SERVER socket that the application created and bound.
// Holds references to the socket and the logger, which must outlive it; owns
// its service and worker records and the queued requests. Not thread-safe:
// construct, run and destroy it on the thread that uses the socket.
// Give a ROUTER ZMQ_ROUTER_MANDATORY before handing it over: only then does
// a send to a peer that has gone fail (a SERVER's always does), so that the
// broker forgets a worker that vanished without DISCONNECT instead of handing
// it the next request, and counts a reply to a gone client as unroutable.
class Broker {
  public:
    // Picks the adapters from the socket type and logs the start at info
    // level. Throws std::runtime_error for a socket that is neither ROUTER
    // nor SERVER, zmq::error_t if the type cannot be read.
    Broker(zmq::socket_t &sock, logbase_t &log);
    // The same, bounded by `limits`.
    Broker(zmq::socket_t &sock, logbase_t &log, const broker_limits_t &limits);
    // Frees every record; sends and logs nothing.
    ~Broker() = default;

    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Runs the broker's own poll loop until interrupted(), heartbeating idle
    // workers every 2500 ms however busy it is. Throws zmq::error_t when the
    // wait fails (a signal during the wait: EINTR; a terminated context: ETERM).
    void start();
    // Receives one message (blocking until one begins) and handles it. Meant
    // for a driver that polls the socket itself. A peer's bad input is
    // logged, never thrown; on ROUTER a message whose rest has not arrived
    // yet is kept, and handled by a later call once it has.
    void proc_one();
    // If now_ms() has reached `heartbeat_at`: deletes expired idle workers
    // (and, with limits, busy ones held too long and stale requests), then
    // sends HEARTBEAT to every idle worker. Otherwise does nothing.
    // Only this gate reads the wall clock: expiry and ages run on
    // steady_ms(), so setting the system time expires no worker.
    void proc_heartbeat(time_unit_t heartbeat_at);
    // The same round at once, for a driver that keeps its heartbeat
    // deadline on steady_ms() (as start() and the broker actor do).
    void proc_heartbeat();

    // What the broker has done and holds now. Builds the maps: call it
    // rarely, on the broker's thread.
    broker_stats_t stats() const;
    // From now on publishes stats() into `feed` (owned by the application,
    // outliving the broker or the next call; nullptr stops it): after every
    // heartbeat round and, while start() runs, at least every `interval`.
    // A driver of its own calls proc_stats() after every wake-up instead.
    void set_stats_feed(broker_stats_feed_t *feed, time_unit_t interval);
    // Publishes into the feed if `interval` has passed since the last time
    // (on steady_ms()).
    void proc_stats();
    // The least time between two error lines of one reason, of those a peer
    // can cause (malformed messages, protocol errors, drops): 1000 ms unless
    // set. The events in between are counted, not logged, and the next line
    // of the reason says how many it covers (" (N since the last line)",
    // for a drop " (N dropped since the last line)", N counting the event it
    // shows); every heartbeat round writes one such line for each reason
    // that has events no line has shown. Zero writes a line for every event.
    void set_log_interval(time_unit_t interval);

  private:
    // Every send of the broker: never waits for a peer, and leaves the
    // message intact unless it was sent.
    send_result_t (*m_try_send)(zmq::socket_t &, const remote_identity_t &,
                                std::initializer_list<std::string_view>, inbound_t *,
                                std::size_t) = nullptr;

    struct Service;
    struct Worker;

    // An idle worker's place in the two idle lists. Keys are unique: `seq`
    // is drawn afresh each time a worker becomes idle.
    struct idle_key_t {
        time_unit_t expiry;
        std::uint64_t seq;
        Worker *worker;
    };
    // Service::idle: the worker to hand the next request to comes first: the
    // one heard from most recently (greatest expiry), on a tie the one that
    // became idle first.
    struct next_to_serve_t {
        bool operator()(const idle_key_t &a, const idle_key_t &b) const
        {
            return a.expiry != b.expiry ? a.expiry > b.expiry : a.seq < b.seq;
        }
    };
    // m_idle: the worker that expires first comes first.
    struct next_to_expire_t {
        bool operator()(const idle_key_t &a, const idle_key_t &b) const
        {
            return a.expiry != b.expiry ? a.expiry < b.expiry : a.seq < b.seq;
        }
    };
    using serve_list_t = std::set<idle_key_t, next_to_serve_t>;
    using expire_list_t = std::set<idle_key_t, next_to_expire_t>;

    // One worker as the broker sees it. Its state and the tables agree as
    // follows, and only worker_register, worker_idle, worker_busy,
    // worker_expiry and worker_delete change what this says:
    //  - unregistered (no accepted READY): `service` is null, it is in no
    //    idle list and holds no request;
    //  - idle: `service` is set and the key {expiry, idle_seq, this} stands
    //    once in service->idle (at `serve_at`) and once in m_idle (at
    //    `expire_at`), nowhere else; it holds no request;
    //  - busy: `service` is set, it is in no idle list, and it holds the
    //    request of the client `client`: the one REPLY it may send goes to
    //    that client, and makes it idle again.
    // `client` is empty unless it is busy; worker_reply takes it from a
    // worker that worker_idle has just made idle again, or that stays busy
    // to take the next request at once (the one moment a busy worker holds
    // no client).
    // A service's `nworkers` counts its idle and busy workers.
    struct Worker {
        enum class state_t { unregistered, idle, busy };
        remote_identity_t identity; // key in m_workers, address for send
        Service *service = nullptr; // set when its READY is accepted
        time_unit_t expiry{0};      // absolute steady_ms() time of death
        state_t state = state_t::unregistered;
        std::uint64_t idle_seq = 0; // while idle: its keys' seq
        remote_identity_t client;   // while busy: whose request it holds
        // While idle: its keys' places in the two lists, so that leaving
        // them searches neither. While busy: its nodes of the two lists,
        // kept so that becoming idle again allocates nothing.
        serve_list_t::iterator serve_at;
        expire_list_t::iterator expire_at;
        serve_list_t::node_type spare_serve;
        expire_list_t::node_type spare_expire;
        // With a busy bound: its place in m_busy, allocated with the record
        // (a node handle while it is not busy), so that taking a request
        // never allocates.
        time_unit_t busy_until{0};
        std::set<std::pair<time_unit_t, Worker *>>::node_type busy_node;
    };

    // A queued request: the client's message as it came, which goes to the
    // worker behind "MDPW01", REQUEST, client and an empty frame.
    struct request_t {
        inbound_t message; // "MDPC01", service, body...
        remote_identity_t client;
        time_unit_t queued_at{0};
        std::size_t cost = 0; // counted against max_queued_bytes
    };

    // What one client's waiting requests take, with a client share.
    struct client_load_t {
        std::size_t queued = 0;
        std::size_t bytes = 0;
    };

    // One named service.
    struct Service {
        std::string name;
        // Oldest first. A list, so that records move to and from the
        // broker's spares without allocating.
        std::list<request_t> requests;
        std::set<idle_key_t, next_to_serve_t> idle;
        size_t nworkers = 0;          // accepted READYs not deleted
        std::size_t queued_bytes = 0; // the cost of its queued requests
        std::uint64_t nrequests = 0;  // requests received for it
        std::uint64_t nreplies = 0;   // replies delivered for it
        // Its record's cost (see broker_limits_t), in m_service_bytes while
        // it has no worker.
        std::size_t cost = 0;
        bool charged = false;
        // While it has no worker and no request: its place in m_unused.
        bool unused = false;
        std::list<Service *>::iterator unused_at;
    };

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
        line_reasons
    };

    // Receives one message (waiting for one if `wait`) and handles it, or
    // drops it for too many frames. False when nothing was taken.
    bool take(remote_identity_t &sender, bool wait);
    void drop(drop_t reason, const remote_identity_t &from);
    void invalid(line_t reason, std::string_view peer_bytes);
    // Writes the error line of `reason` (an index of m_drop_lines) for an
    // event that shows `peer_bytes`, unless one was written less than
    // m_log_interval ago: then the event is held, and counted in the next.
    void complain(std::size_t reason, std::string_view peer_bytes);
    // At a heartbeat round: one line for each reason with held events.
    void flush_lines();
    void purge_workers();
    void purge_stale(Service &srv, time_unit_t now);
    // Takes the request at the front of `srv` out of its queue and its cost
    // out of the queued bytes, keeping the record for reuse.
    void request_done(Service &srv);
    // Asks the processor for the storage the next dispatches of `srv` read.
    void prefetch_requests(const Service &srv) const noexcept;
    // Counts a reply that went to `client`, or drops it for a client that is
    // full or gone (deleting a gone one's worker record).
    void reply_sent(send_result_t result, const remote_identity_t &client);
    void service_used(Service &srv);
    // Puts the record's cost into m_service_bytes (`charge`) or takes it out.
    void service_charge(Service &srv, bool charge);
    // Whether `client` may queue one more request of `cost` under its share.
    bool client_share_left(const remote_identity_t &client, std::size_t cost);
    // Adds one request of `cost` to `client`'s load (`add`) or takes it out.
    void client_load(const remote_identity_t &client, std::size_t cost, bool add);
    void service_check(Service &srv);
    void forget_unused();
    void publish(time_unit_t now);
    Service *service_find(std::string_view name);
    Service &service_require(std::string_view name);
    std::size_t service_workers(std::string_view name);
    // Hands waiting requests to idle workers of `srv`. `replied`, when set,
    // is a worker of it that has just delivered its reply while requests
    // wait: the one the dispatch would pick first had it become idle, as no
    // other worker of the service is idle then. It takes the next request
    // without passing through the idle lists, and becomes idle only if no
    // request is left for it.
    void service_dispatch(Service &srv, Worker *replied = nullptr);
    void service_internal(const remote_identity_t &rid,
                          std::string_view service_name, const inbound_t &msg);
    void worker_register(const remote_identity_t &sender, const inbound_t &msg);
    void worker_idle(Worker &wrk);
    // Takes `client` by swap. A worker that replied and takes the next
    // request at once is busy already, its deadline renewed by worker_renew.
    void worker_busy(Worker &wrk, remote_identity_t &client);
    void worker_renew(Worker &wrk);
    void worker_expiry(Worker &wrk, time_unit_t expiry);
    void worker_delete(Worker &wrk, bool disconnect);
    void worker_reply(Worker &wrk, inbound_t &msg);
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

    zmq::socket_t &m_sock;
    logbase_t &m_log;
    broker_limits_t m_limits;
    server_reader_t m_reader;
    time_unit_t m_hb_interval;
    time_unit_t m_hb_expiry;
    // Records are held by value: node-based maps keep their addresses, and
    // an insertion that throws leaves the map as it was.
    // Keyed through a hasher of the broker's own: with the standard one,
    // libstdc++ searches a table of up to 20 entries by comparing every key.
    struct key_hash_t {
        std::size_t operator()(const std::string &key) const noexcept
        {
            return std::hash<std::string_view>{}(key);
        }
    };
    std::unordered_map<std::string, Service, key_hash_t> m_services;
    std::unordered_map<std::string, Worker, key_hash_t> m_workers;
    std::set<idle_key_t, next_to_expire_t> m_idle; // every idle worker
    std::uint64_t m_idle_seq = 0;                  // the last seq drawn
    // With a busy bound: every busy worker by the time it is deleted at.
    std::set<std::pair<time_unit_t, Worker *>> m_busy;
    std::list<Service *> m_unused;  // unused services, unused longest first
    std::size_t m_registered = 0;   // workers with an accepted READY
    std::size_t m_unregistered = 0; // worker records without one
    std::size_t m_queued_bytes = 0; // the cost of every queued request
    std::size_t m_service_bytes = 0; // of records of services without workers
    // With a client share: the load of every client with waiting requests,
    // and the nodes of clients that had some, kept so that a returning
    // client's entry allocates nothing.
    std::unordered_map<std::string, client_load_t, key_hash_t> m_clients;
    std::vector<std::unordered_map<std::string, client_load_t, key_hash_t>::node_type>
        m_client_spare;
    std::size_t m_share_queued = 0; // the share of max_queued_per_service
    std::size_t m_share_bytes = 0;  // and of max_queued_bytes
    bool m_sharing = false;         // either is set
    counters_t m_counters;
    std::array<drop_line_t, line_reasons> m_drop_lines{};
    time_unit_t m_log_interval{1000}; // the least time between two lines of a reason
    broker_stats_feed_t *m_feed = nullptr;
    time_unit_t m_feed_interval{0};
    time_unit_t m_publish_at{0};
    // The message being handled. It trades storage with the records of
    // queued requests, which are kept for reuse once dispatched, so that in
    // steady state no message allocates.
    inbound_t m_msg;
    std::list<request_t> m_spare;
    std::string m_key; // a name looked up, its storage kept
    // The service service_find found last; every erase from m_services
    // clears it first if it is the one erased.
    Service *m_last_service = nullptr;
    // The steady_ms() time of the message or heartbeat round being handled,
    // and whether the logger wants debug lines, asked once for all that it
    // does.
    time_unit_t m_now{0};
    // A message past max_frames was dropped since the last heartbeat round.
    bool m_trim_due = false;
    bool m_debug = false;
};

// Runs a complete broker in the calling thread, bound to `address`, on a
// socket of type `socktype` (ZMQ_ROUTER or ZMQ_SERVER) in a private context.
// Sends an empty ready message on `pipe` once serving; any message on `pipe`
// ends it. After an interrupt it stops serving and blocks until that stop
// message arrives. Throws if setup fails (before the ready message).
void broker_actor(zmq::socket_t &pipe, std::string address, int socktype);
// The same with a broker bounded by `limits` that, with a `feed`, publishes
// its statistics there after every heartbeat round and at least every
// `stats_interval`. The pipe is used as above. Throws std::invalid_argument
// for a `stats_interval` of 0 or less (before the ready message).
void broker_actor(zmq::socket_t &pipe, std::string address, int socktype,
                  const broker_limits_t &limits, broker_stats_feed_t *feed,
                  time_unit_t stats_interval = time_unit_t{1000});

} // namespace quorvex
