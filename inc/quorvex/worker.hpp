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
// A DISCONNECT from the broker (a refused READY, a revoked key, a broker
// that no longer knows the worker) closes the connection; the worker
// connects again and sends READY after the reconnect interval (2500 ms),
// twice as long after each DISCONNECT that follows without the broker having
// taken it in between (a HEARTBEAT or REQUEST from it), up to
// MAX_RECONNECT_DELAY. One info line tells of it, at most one per
// MAX_RECONNECT_DELAY, counting those it held back. With a debug-enabled
// logger every message sent and received is a debug line.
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
    // The longest a worker waits to reconnect after repeated DISCONNECTs.
    static constexpr time_unit_t MAX_RECONNECT_DELAY{30000};
    // How long a DISCONNECT sent at destruction may hold the socket's
    // context (ZMQ_LINGER) on its way to a broker that does not take it.
    static constexpr time_unit_t GOODBYE_LINGER{200};

    // Tells the broker with a DISCONNECT (never waiting for room to send
    // it: ZMQ_SNDTIMEO 0, ZMQ_LINGER GOODBYE_LINGER), so that it forgets the
    // worker at once rather than at expiry, then logs and disconnects.
    // Never throws; on a context already shut down nothing can be sent.
    ~Worker();

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Sends `reply` (unless it is empty), then waits for the next request and
    // returns its body. Returns an empty message once interrupted().
    zmq::multipart_t work(zmq::multipart_t &reply);
    // As work(reply), and also returns an empty message as soon as `wake` is
    // readable (what arrives on it is left unread): another thread can end
    // the wait without shutting the context down, which would keep the
    // destructor from telling the broker.
    zmq::multipart_t work(zmq::multipart_t &reply, zmq::socket_t &wake);
    // Waits at most 2500 ms for one message from the broker and handles it;
    // a REQUEST replaces `request` by its body, anything else leaves it.
    // Heartbeats and reconnects as the protocol says. Throws zmq::error_t if
    // the wait fails (EINTR on a signal). While a reconnect after a
    // DISCONNECT is pending it waits for that instead, and reconnects when
    // it is due; nothing is sent meanwhile, not even a heartbeat (the
    // broker has forgotten the worker), and the liveness count rests.
    void recv(zmq::multipart_t &request);
    // For a driver that calls recv() only when the socket is readable: a
    // worker waiting to reconnect after a DISCONNECT has a silent socket,
    // so call this after every wake-up as well; it reconnects once due.
    // Returns at once; throws as recv() does for a failing connect.
    void reconnect_if_due();
    // Sends `reply` as a REPLY to the client of the most recent REQUEST; an
    // empty `reply` sends nothing.
    void send(zmq::multipart_t &reply);

  private:
    void connect_to_broker(bool reconnect);
    // recv(), also returning (true) when `wake` (may be null) is readable.
    bool recv_or_wake(zmq::multipart_t &request, zmq::socket_t *wake);
    // Both work() calls: `wake` may be null.
    zmq::multipart_t work_or_wake(zmq::multipart_t &reply, zmq::socket_t *wake);
    // A DISCONNECT from the broker: disconnects, and schedules the reconnect.
    void disconnected();
    // Sends `mmsg` through the adapter, with a debug line naming `what`.
    void send_command(zmq::multipart_t &mmsg, const char *what);

    zmq::socket_t &m_sock;
    std::string m_address;
    std::string m_service;
    logbase_t &m_log;
    int m_liveness;
    time_unit_t m_heartbeat;
    time_unit_t m_reconnect;
    time_unit_t m_heartbeat_at; // steady_ms() time the next heartbeat is due
    // After a DISCONNECT, until the reconnect: the socket is disconnected,
    // and connects again at the steady_ms() time m_reconnect_at. m_backoff
    // is the delay the next DISCONNECT waits.
    bool m_reconnect_pending = false;
    time_unit_t m_reconnect_at{0};
    time_unit_t m_backoff;
    // The DISCONNECT line's rate limit: when it was last written, and the
    // DISCONNECTs since then that no line told of.
    time_unit_t m_line_at{0};
    bool m_line_written = false;
    unsigned long m_lines_held = 0;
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
