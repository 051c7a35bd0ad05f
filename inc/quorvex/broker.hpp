// The Majordomo broker: queues client requests per service, hands each to an
// idle worker of that service, routes replies back, heartbeats idle workers
// and drops silent ones. Also the ready-made broker actor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

namespace quorvex {

// Serves one ROUTER or SERVER socket that the application created and bound.
// Holds references to the socket and the logger, which must outlive it; owns
// its service and worker records and the queued requests. Not thread-safe:
// construct, run and destroy it on the thread that uses the socket.
class Broker {
  public:
    // Picks the adapters from the socket type and logs the start at info
    // level. Throws std::runtime_error for a socket that is neither ROUTER
    // nor SERVER, zmq::error_t if the type cannot be read.
    Broker(zmq::socket_t &sock, logbase_t &log);
    // Frees every record; sends and logs nothing.
    ~Broker() = default;

    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Runs the broker's own poll loop until interrupted(), heartbeating idle
    // workers every 2500 ms however busy it is. Throws zmq::error_t when the
    // wait fails (a signal during the wait: EINTR; a terminated context: ETERM).
    void start();
    // Receives one message (blocking) and handles it. Meant for a driver that
    // polls the socket itself. A peer's bad input is logged, never thrown.
    void proc_one();
    // If now_ms() has reached `heartbeat_at`: deletes expired idle workers,
    // then sends HEARTBEAT to every idle worker. Otherwise does nothing.
    void proc_heartbeat(time_unit_t heartbeat_at);

  private:
    std::function<std::string(zmq::socket_t &, zmq::multipart_t &)> recv;
    // The non-blocking form of `recv`, for start()'s loop.
    bool (*m_try_recv)(zmq::socket_t &, zmq::multipart_t &,
                       remote_identity_t &) = nullptr;
    // Every send of the broker: never waits for a peer, and leaves the
    // message intact unless it was sent.
    send_result_t (*m_try_send)(zmq::socket_t &, zmq::multipart_t &,
                                const remote_identity_t &) = nullptr;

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
    //    once in service->idle and once in m_idle, nowhere else; it holds no
    //    request;
    //  - busy: `service` is set, it is in no idle list, and it holds the
    //    request of the client `client`: the one REPLY it may send goes to
    //    that client, and makes it idle again.
    // A service's `nworkers` counts its idle and busy workers.
    struct Worker {
        enum class state_t { unregistered, idle, busy };
        remote_identity_t identity; // key in m_workers, address for send
        Service *service = nullptr; // set when its READY is accepted
        time_unit_t expiry{0};      // absolute now_ms() time of death
        state_t state = state_t::unregistered;
        std::uint64_t idle_seq = 0; // while idle: its keys' seq
        remote_identity_t client;   // while busy: whose request it holds
        // While busy: its nodes of the two idle lists, kept so that becoming
        // idle again allocates nothing.
        serve_list_t::node_type spare_serve;
        expire_list_t::node_type spare_expire;
    };

    // A queued request, in the form in which it goes to a worker.
    struct request_t {
        zmq::multipart_t message; // "MDPW01", REQUEST, client, "", body...
        remote_identity_t client;
    };

    // One named service.
    struct Service {
        std::string name;
        std::deque<request_t> requests; // oldest first
        std::set<idle_key_t, next_to_serve_t> idle;
        size_t nworkers = 0; // accepted READYs not deleted
    };

    void purge_workers();
    Service &service_require(const std::string &name);
    void service_dispatch(Service &srv);
    void service_internal(const remote_identity_t &rid,
                          const std::string &service_name, zmq::multipart_t &mmsg);
    void worker_register(const remote_identity_t &sender, zmq::multipart_t &mmsg);
    void worker_idle(Worker &wrk);
    void worker_busy(Worker &wrk, remote_identity_t client);
    void worker_expiry(Worker &wrk, time_unit_t expiry);
    void worker_delete(Worker &wrk, bool disconnect);
    void worker_reply(Worker &wrk, zmq::multipart_t &mmsg);
    void worker_process(const remote_identity_t &sender, zmq::multipart_t &mmsg);
    void client_process(const remote_identity_t &client_id, zmq::multipart_t &mmsg);
    void proc_message(const remote_identity_t &sender, zmq::multipart_t &mmsg);
    send_result_t send_to(zmq::multipart_t &mmsg, const remote_identity_t &rid);
    void send_disconnect(const remote_identity_t &rid);
    void peer_gone(const remote_identity_t &rid);
    // A debug line, built only for a logger that wants it; peer bytes are
    // shown escaped and cut short.
    void debug(const char *text);
    void debug(const char *text, const std::string &peer_bytes);

    zmq::socket_t &m_sock;
    logbase_t &m_log;
    time_unit_t m_hb_interval;
    time_unit_t m_hb_expiry;
    // Records are held by value: node-based maps keep their addresses, and
    // an insertion that throws leaves the map as it was.
    std::unordered_map<std::string, Service> m_services;
    std::unordered_map<std::string, Worker> m_workers;
    std::set<idle_key_t, next_to_expire_t> m_idle; // every idle worker
    std::uint64_t m_idle_seq = 0;                  // the last seq drawn
};

// Runs a complete broker in the calling thread, bound to `address`, on a
// socket of type `socktype` (ZMQ_ROUTER or ZMQ_SERVER) in a private context.
// Sends an empty ready message on `pipe` once serving; any message on `pipe`
// ends it. After an interrupt it stops serving and blocks until that stop
// message arrives. Throws if setup fails (before the ready message).
void broker_actor(zmq::socket_t &pipe, std::string address, int socktype);

} // namespace quorvex
