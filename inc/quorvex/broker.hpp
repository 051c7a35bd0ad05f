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
    ~Broker();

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
    std::function<void(zmq::socket_t &, zmq::multipart_t &, std::string)> send;
    // The non-blocking form of `recv`, for start()'s loop.
    bool (*m_try_recv)(zmq::socket_t &, zmq::multipart_t &,
                       remote_identity_t &) = nullptr;

    struct Service;
    struct Worker;

    // Idle workers are kept ordered by expiry, so that neither choosing a
    // worker nor purging the expired ones walks the idle workers:
    //  - Service::waiting holds one entry per time a worker of the service
    //    became idle, ordered by expiry descending, then by `seq` (the order
    //    of becoming idle): its first entry is the worker to hand the next
    //    request to. A REPLY from a worker that is already idle adds a second
    //    entry; dispatch removes one entry (the worker's earliest), deletion
    //    all of them.
    //  - m_waiting holds each idle worker once, ordered by expiry ascending:
    //    the purge takes expired workers from its front.
    //  - Every entry's key equals its worker's `expiry`; a worker keeps the
    //    positions of its entries (`entries`, in `seq` order, and
    //    `waiting_at`) so that a new expiry re-keys them in O(log n).
    struct idle_entry_t {
        time_unit_t expiry;
        std::uint64_t seq;
        Worker *worker;
    };
    struct idle_order_t {
        bool operator()(const idle_entry_t &a, const idle_entry_t &b) const
        {
            return a.expiry != b.expiry ? a.expiry > b.expiry : a.seq < b.seq;
        }
    };
    using idle_list_t = std::set<idle_entry_t, idle_order_t>;
    using expiry_index_t = std::multimap<time_unit_t, Worker *>;

    // One worker as the broker sees it.
    struct Worker {
        remote_identity_t identity; // key in m_workers, address for send
        Service *service = nullptr; // set when its READY is accepted
        time_unit_t expiry{0};      // absolute now_ms() time of death
        // Bookkeeping: its entries in service->waiting and in m_waiting.
        std::vector<idle_list_t::iterator> entries;
        expiry_index_t::iterator waiting_at{};
        bool in_waiting = false;
    };

    // One named service.
    struct Service {
        ~Service() {}
        std::string name;
        std::deque<zmq::multipart_t> requests; // oldest first, worker-ready
        idle_list_t waiting;                   // idle workers, best first
        size_t nworkers = 0;                   // accepted READYs not deleted
    };

    void purge_workers();
    Service *service_require(std::string name);
    void service_dispatch(Service *srv);
    void service_internal(remote_identity_t rid, std::string service_name,
                          zmq::multipart_t &mmsg);
    Worker *worker_require(remote_identity_t identity);
    void worker_delete(Worker *&wrk, int disconnect);
    void worker_process(remote_identity_t sender, zmq::multipart_t &mmsg);
    void worker_waiting(Worker *wrk);
    void client_process(remote_identity_t client_id, zmq::multipart_t &mmsg);
    void worker_expiry(Worker *wrk, time_unit_t expiry);
    void proc_message(const remote_identity_t &sender, zmq::multipart_t &mmsg);
    bool send_to(zmq::multipart_t &mmsg, const remote_identity_t &rid);
    void peer_gone(const remote_identity_t &rid);

    zmq::socket_t &m_sock;
    logbase_t &m_log;
    time_unit_t m_hb_interval;
    time_unit_t m_hb_expiry;
    std::unordered_map<std::string, Service *> m_services;
    std::unordered_map<std::string, Worker *> m_workers;
    expiry_index_t m_waiting;
    std::uint64_t m_idle_seq = 0; // next Service::waiting entry's seq
};

// Runs a complete broker in the calling thread, bound to `address`, on a
// socket of type `socktype` (ZMQ_ROUTER or ZMQ_SERVER) in a private context.
// Sends an empty ready message on `pipe` once serving; any message on `pipe`
// ends it. After an interrupt it stops serving and blocks until that stop
// message arrives. Throws if setup fails (before the ready message).
void broker_actor(zmq::socket_t &pipe, std::string address, int socktype);

} // namespace quorvex
