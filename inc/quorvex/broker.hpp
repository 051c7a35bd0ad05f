// SPDX-License-Identifier: MIT
// The Majordomo broker: queues client requests per service, hands each to an
// idle worker of that service, routes replies back, heartbeats idle workers
// and drops silent ones. Also the ready-made broker actor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <zmq.hpp>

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
//    identity. On a ROUTER the broker has libzmq make every peer's identity
//    (9 bytes) where it can (see Broker); a SERVER's are 4 bytes. A libzmq
//    socket gives itself an identity of at most 255 bytes, and the libzmq
//    the project builds refuses a longer one at the handshake; elsewhere,
//    with max_workers (for READY) or max_unregistered (for other commands)
//    set, a peer with a longer one, which only a peer speaking the
//    transport's handshake itself can have, gets no record
//    ("identity_too_long"), so that these bounds bound the bytes too.
struct broker_limits_t {
    // Requests waiting in one service's queue ("queue_full").
    std::size_t max_queued_per_service = 0;
    // Memory of all queued requests and of the records of services without
    // workers, counted as above ("bytes_full").
    std::size_t max_queued_bytes = 0;
    // Logical frames of one message ("too_many_frames"); the frames past it
    // are not stored. On ROUTER,
    // with a libzmq that has ZMQ_MAXMSGFRAMES, the broker sets that option
    // to this + 1 (the delimiter): libzmq, which holds a message whole
    // before it can be read, then disconnects a peer past it instead. (On
    // SERVER, whose messages are one frame, the broker sets it to 1 in any
    // case: a peer that sends a frame with the MORE flag is disconnected.)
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
    // Redelivery, off at 0: how many times one request is handed to another
    // worker after the worker holding it was deleted. While set, the broker
    // keeps each dispatched request until its reply comes (sharing its
    // frames with the message sent, not copying them) and, when the worker
    // holding it is deleted for any reason (expired, busy past max_busy,
    // DISCONNECT, found unreachable), puts it back at the front of its
    // service's queue (broker_stats_t::redelivered); a request whose worker
    // is deleted once more than this is dropped
    // (broker_stats_t::given_up). The first REPLY for a request reaches its
    // client, from the worker holding it now or from one deleted while it
    // held it (one that was slow, not dead, and is sent DISCONNECT); a later
    // one, or one for a request no longer kept, is dropped ("late_reply").
    // Kept requests count against max_queued_bytes as queued ones do
    // (broker_stats_t::held_bytes), a request handed at once to an idle
    // worker as well: one past the bound is dropped ("bytes_full").
    // On a ROUTER the broker sets ZMQ_ROUTER_MANDATORY itself, so that a
    // worker that has gone is found by the failing send. What a worker
    // does with a request is then done at least once while the broker
    // lives, and may be done twice.
    unsigned max_redeliveries = 0;
    // What libzmq holds for peers, outside the broker's records: bounds set
    // on the socket with the options of the project's libzmq patches
    // (docs/libzmq.md). A libzmq without them refuses the options; the
    // broker then logs an error line at start saying which bounds are off.
    // The bytes of the messages queued toward one peer that does not read
    // them (ZMQ_SNDHWMBYTES): past it a send is refused as at ZMQ_SNDHWM
    // and the message dropped ("peer_full"; on a ROUTER only with
    // ZMQ_ROUTER_MANDATORY, without which libzmq drops it unseen). A
    // message larger than the bound still goes to a peer with nothing
    // queued. libzmq's own bound of 1,000 messages per peer holds as well.
    std::size_t max_peer_bytes = 0;
    // The same toward all peers together (ZMQ_SNDHWMBYTESTOTAL); past it a
    // peer with nothing queued still gets its message, so that the peers
    // that read are served on: it bounds what waits beyond one message per
    // peer.
    std::size_t max_outgoing_bytes = 0;
    // The bytes of one incoming message, all its frames together, which
    // libzmq holds whole before the broker can read it (ZMQ_MAXMSGBYTES): a
    // peer that sends more is disconnected by libzmq. ZMQ_MAXMSGSIZE, which
    // the application sets, bounds each frame.
    std::size_t max_message_bytes = 0;
    // Request tags (docs/request-tags.md): the broker answers the query
    // "mmi.tag" with "200" and carries a client's tag from its request to
    // the reply; a tag over 16 bytes ("tag_too_long") or a malformed tagged
    // request ("bad_tag") is dropped. false: it answers "mmi.tag" with
    // "501", as a broker without them does. Not a bound: on by default.
    bool request_tags = true;
};

// A worker's arrival or departure, as a broker tells its observer.
struct broker_worker_event_t {
    // What happened to the worker.
    enum class kind_t {
        registered,   // its READY was accepted
        expired,      // deleted for silence, or for holding a request too long
        disconnected, // deleted by a DISCONNECT, sent or received
        unreachable,  // deleted as a send to it failed
    };
    kind_t kind = kind_t::registered; // what happened
    // Why, in a few words of the broker's own ("no heartbeat in time", ...).
    const char *reason = "";
    // The service it registered for; empty for a worker without an accepted
    // READY. Peer bytes, like the two below: escape them before showing them.
    std::string_view service;
    // libzmq's "Peer-Address" of its connection, empty where there is none.
    std::string_view address;
    // libzmq's "User-Id" of its connection (set by a ZAP handler), or empty.
    std::string_view identity;
};

// Told by a broker, on the broker's thread, of every worker event as it
// happens. A call holds up the broker for as long as it takes: keep it
// short, and never call back into the broker from it. It must not throw.
class broker_observer_t {
  public:
    virtual ~broker_observer_t();
    // One event; the views are valid during the call only.
    virtual void worker_event(const broker_worker_event_t &event) = 0;
};

// Who a peer of the broker is, as its connection's handshake established it:
// the same for every message of one connection.
struct broker_peer_t {
    // The user id that the ZAP handler gave the connection (libzmq's
    // "User-Id" message metadata; a CURVE handler commonly gives the Z85
    // public key): empty without one.
    std::string user_id;
    // The peer's address ("Peer-Address" metadata; empty for inproc).
    std::string address;
};

// What a peer asks the broker to let it do.
enum class broker_access_t {
    serve,   // register as a worker of a service (READY)
    request, // send a request to a service
    mmi,     // ask one of the broker's own services (names "mmi.*")
};

// Who may serve and ask which services: an access policy that the broker
// consults, when one is set, before a READY, a request and an MMI query. A
// refused READY is answered with DISCONNECT ("refused_ready" in
// broker_stats_t::dropped), a refused request or MMI query is dropped
// without an answer ("refused_request", "refused_mmi"); each is logged with
// the peer's name (see name()) at most once per set_log_interval(). The
// broker decides before it looks the service up, so a refusal is the same
// whether or not the service exists, and MMI answers "404" for every
// service that the peer may not request.
//
// The broker reads a peer's identity from the first message of its
// connection and keeps it, with the answers for the last few services the
// peer asked about, until generation() changes: a connection's identity
// never changes, so a policy is consulted once per peer and question, not
// per message. What is kept of a peer that is not a worker goes once it has
// sent nothing for a whole heartbeat round. Where a ROUTER routing id may
// pass to the next connection once its holder has gone (an id a peer chose
// itself, on a libzmq without ZMQ_ROUTER_GENERATED_IDS; see Broker), every
// message's user id is compared with the one kept (no call of the policy);
// another one starts the peer afresh, and deletes the worker the routing id
// belonged to. When the answers change (generation() returns another
// value), registered workers that may no longer serve their service are
// deleted with DISCONNECT at the next message or heartbeat round.
class broker_policy_t {
  public:
    virtual ~broker_policy_t() = default;
    // Whether `peer` may do `what` with `service` (for mmi, the MMI service
    // asked, such as "mmi.service"). Called on the broker's thread.
    virtual bool allows(const broker_peer_t &peer, broker_access_t what,
                        std::string_view service) const = 0;
    // A number that changes whenever allows() may answer otherwise (a
    // reload): the broker then asks again. May be called on the broker's
    // thread while another thread reloads. The default never changes.
    virtual std::uint64_t generation() const { return 0; }
    // What the log lines show for `peer` (escaped): by default its user id,
    // or its address without one.
    virtual std::string name(const broker_peer_t &peer) const
    {
        return peer.user_id.empty() ? peer.address : peer.user_id;
    }
};

struct broker_impl_t; // Broker's private layout

// Serves one ROUTER or SERVER socket that the application created and bound.
// Holds references to the socket and the logger, which must outlive it; owns
// its service and worker records and the queued requests. Not thread-safe:
// construct, run and destroy it on the thread that uses the socket.
// Give a ROUTER ZMQ_ROUTER_MANDATORY before handing it over: only then does
// a send to a peer that has gone fail (a SERVER's always does), so that the
// broker forgets a worker that vanished without DISCONNECT instead of handing
// it the next request, finds a busy one that vanished at the next heartbeat
// round, and counts a reply to a gone client as unroutable. (With
// max_redeliveries the broker sets it itself.)
// On a ROUTER the broker sets ZMQ_ROUTER_GENERATED_IDS, an option of the
// libzmq that scripts/setup.sh builds: libzmq then ignores the routing id a
// peer announces and gives every connection one of its own, never given
// twice, so that nothing the broker sends for a worker or a client that has
// gone reaches a newcomer announcing its id. It applies to the connections
// libzmq identifies after the constructor. Where the running libzmq lacks
// that option or ZMQ_MAXMSGFRAMES, the constructor logs one error line
// saying which protections are off (docs/libzmq.md).
class Broker {
  public:
    // Picks the adapters from the socket type and logs the start at info
    // level. Throws std::runtime_error for a socket that is neither ROUTER
    // nor SERVER, zmq::error_t if the type cannot be read.
    Broker(zmq::socket_t &sock, logbase_t &log);
    // The same, bounded by `limits`.
    Broker(zmq::socket_t &sock, logbase_t &log, const broker_limits_t &limits);
    // Frees every record; sends and logs nothing.
    ~Broker();

    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Runs the broker's own poll loop until interrupted(), heartbeating idle
    // workers every 2500 ms however busy it is. Throws zmq::error_t when the
    // wait fails (a signal during the wait: EINTR; a terminated context: ETERM).
    void start();
    // Receives one message (blocking until one begins) and handles it. Meant
    // for a driver that polls the socket itself. A peer's bad input is
    // logged, never thrown.
    void proc_one();
    // If now_ms() has reached `heartbeat_at`: deletes expired idle workers
    // (and, with limits, busy ones held too long and stale requests), then
    // sends HEARTBEAT to every registered worker, idle or busy, deleting one
    // that the send finds gone (a busy one is never deleted for silence: a
    // worker does not heartbeat while it serves). Otherwise does nothing.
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
    // From now on tells `observer` (owned by the application, outliving the
    // broker or the next call; nullptr stops it) of every worker that
    // registers or is deleted, and why.
    void set_observer(broker_observer_t *observer);
    // From now on consults `policy` (owned by the application, outliving the
    // broker or the next call; nullptr: everybody may do everything, as
    // without a call) before a READY, a request or an MMI query; see
    // broker_policy_t. Drops every identity and answer kept, and before it
    // returns deletes with DISCONNECT every registered worker that `policy`
    // does not let serve its service.
    void set_policy(const broker_policy_t *policy);

  private:
    // The broker's records and tables, in src/broker/.
    std::unique_ptr<broker_impl_t> m_impl;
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
// The same, telling `observer` (which may be nullptr) of its workers'
// events on the actor's thread, as Broker::set_observer does, and with a
// broker that consults `policy` (see Broker::set_policy; nullptr: none).
// Both must outlive the actor.
void broker_actor(zmq::socket_t &pipe, std::string address, int socktype,
                  const broker_limits_t &limits, broker_stats_feed_t *feed,
                  time_unit_t stats_interval, broker_observer_t *observer,
                  const broker_policy_t *policy = nullptr);

} // namespace quorvex
