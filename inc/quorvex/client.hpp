// The requester's side of MDP: send a request to a named service through the
// broker, then wait, at most 2500 ms, for the reply.
#pragma once

#include <functional>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

namespace quorvex {

// Synchronous client on a DEALER or CLIENT socket that the application owns
// and closes after the Client is gone. Keeps no record of outstanding
// requests: replies come back in arrival order. One thread at a time.
class Client {
  public:
    // Picks the adapters from the socket type and connects (ZMQ_LINGER 0).
    // Throws std::runtime_error for a socket that is neither DEALER nor
    // CLIENT, zmq::error_t for a failing socket call (a bad endpoint).
    Client(zmq::socket_t &sock, std::string broker_address, logbase_t &log);
    // Neither disconnects nor closes the socket.
    ~Client();

    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends `request` (the body frames) to `service`; does not wait for the
    // reply. On DEALER `request` comes back empty, on CLIENT with the header
    // and service name in front of the body.
    void send(std::string service, zmq::multipart_t &request);
    // Waits up to 2500 ms and replaces `reply` by the next reply's body; on a
    // timeout or a malformed reply `reply` is left empty and an error line is
    // logged. Throws zmq::error_t if the wait fails (EINTR on a signal).
    void recv(zmq::multipart_t &reply);

  private:
    void connect_to_broker(bool reconnect);

    zmq::socket_t &m_sock;
    std::string m_address;
    logbase_t &m_log;
    time_unit_t m_timeout;
    std::function<void(zmq::socket_t &, zmq::multipart_t &)> really_recv;
    std::function<void(zmq::socket_t &, zmq::multipart_t &)> really_send;
};

} // namespace quorvex
