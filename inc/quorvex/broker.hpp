// The Majordomo broker: queues client requests per service, hands each to an
// idle worker of that service, routes replies back, heartbeats idle workers
// and drops silent ones. Also the ready-made broker actor.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

    // Runs the broker's own poll loop until interrupted(). Throws
    // zmq::error_t when the wait fails (a signal during the wait: EINTR).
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

    struct Service;

    // One worker as the broker sees it.
    struct Worker {
        remote_identity_t identity; // key in m_workers, address for send
        Service *service = nullptr; // set when its READY is accepted
        time_unit_t expiry{0};      // absolute now_ms() time of death
    };

    // One named service.
    struct Service {
        ~Service() {}
        std::string name;
        std::deque<zmq::multipart_t> requests; // oldest first, worker-ready
        std::list<Worker *> waiting;           // idle workers, in idle order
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

    zmq::socket_t &m_sock;
    logbase_t &m_log;
    time_unit_t m_hb_interval;
    time_unit_t m_hb_expiry;
    std::unordered_map<std::string, Service *> m_services;
    std::unordered_map<std::string, Worker *> m_workers;
    std::unordered_set<Worker *> m_waiting;
};

// Runs a complete broker in the calling thread, bound to `address`, on a
// socket of type `socktype` (ZMQ_ROUTER or ZMQ_SERVER) in a private context.
// Sends an empty ready message on `pipe` once serving; any message on `pipe`
// ends it. After an interrupt it stops serving and blocks until that stop
// message arrives. Throws if setup fails (before the ready message).
void broker_actor(zmq::socket_t &pipe, std::string address, int socktype);

} // namespace quorvex
