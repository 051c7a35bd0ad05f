// SPDX-License-Identifier: MIT
// The worker's side of MDP: register one service, hand the application each
// request, return its replies, heartbeat the broker and reconnect when the
// broker falls silent. Also the ready-made echo worker actor.
#pragma once

#include <functional>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

namespace quorvex {

// Worker on a DEALER or CLIENT socket dedicated to it; the application owns
// socket and logger, which must outlive the Worker. One thread at a time.
//
// MDP/0.1 has no acknowledgement: a request that the broker has handed to a
// worker is lost if that worker dies before it replies, unless the broker
// redelivers (broker_limits_t::max_redeliveries, off by default) and hands
// it to another worker; one whose broker dies is lost either way. The
// remedy is the client's: Client::request with retries sends it again after
// its timeout.
class Worker {
  public:
    // Picks the adapters, connects (ZMQ_LINGER 0) and sends READY for
    // `service`. Throws std::runtime_error for a socket that is neither
    // DEALER nor CLIENT, zmq::error_t for a failing socket call.
    Worker(zmq::socket_t &sock, std::string broker_address, std::string service,
           logbase_t &log);
    // Logs and disconnects; sends nothing and never throws.
    ~Worker();

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Sends `reply` (unless it is empty), then waits for the next request and
    // returns its body. Returns an empty message once interrupted().
    zmq::multipart_t work(zmq::multipart_t &reply);
    // Waits at most 2500 ms for one message from the broker and handles it;
    // a REQUEST replaces `request` by its body, anything else leaves it.
    // Heartbeats and reconnects as the protocol says. Throws zmq::error_t if
    // the wait fails (EINTR on a signal).
    void recv(zmq::multipart_t &request);
    // Sends `reply` as a REPLY to the client of the most recent REQUEST; an
    // empty `reply` sends nothing.
    void send(zmq::multipart_t &reply);

  private:
    void connect_to_broker(bool reconnect);

    zmq::socket_t &m_sock;
    std::string m_address;
    std::string m_service;
    logbase_t &m_log;
    int m_liveness;
    time_unit_t m_heartbeat;
    time_unit_t m_reconnect;
    time_unit_t m_heartbeat_at; // steady_ms() time the next heartbeat is due
    std::string m_reply_to;
    std::function<void(zmq::socket_t &, zmq::multipart_t &)> really_recv;
    std::function<void(zmq::socket_t &, zmq::multipart_t &)> really_send;
};

// Runs a worker for the service "echo" in the calling thread, connected to
// `address` on a socket of type `socktype` (ZMQ_DEALER or ZMQ_CLIENT) in a
// private context; answers each request with its own body. Pipe convention as
// broker_actor; the stop message is left unread in the pipe.
void echo_worker(zmq::socket_t &pipe, std::string address, int socktype);

} // namespace quorvex
