#include <quorvex/client.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvex {

Client::Client(zmq::socket_t &sock, std::string broker_address, logbase_t &log)
    : m_sock(sock), m_address(std::move(broker_address)), m_log(log),
      m_timeout(HEARTBEAT_INTERVAL)
{
    const int stype = m_sock.get(zmq::sockopt::type);
    if (stype == ZMQ_CLIENT) {
        really_recv = recv_client;
        really_send = send_client;
    } else if (stype == ZMQ_DEALER) {
        really_recv = recv_dealer;
        really_send = send_dealer;
    } else {
        throw std::runtime_error("client must be given DEALER or CLIENT socket");
    }
    connect_to_broker(false);
}

Client::~Client() = default;

void Client::connect_to_broker(bool reconnect)
{
    if (reconnect) {
        m_sock.disconnect(m_address);
    }
    const int linger = 0;
    m_sock.set(zmq::sockopt::linger, linger);
    m_sock.connect(m_address);
    m_log.debug("client connect to " + m_address);
}

void Client::send(std::string service, zmq::multipart_t &request)
{
    request.pushstr(service);
    request.pushstr(mdp::client::ident);
    m_log.debug("client send request for " + service);
    really_send(m_sock, request);
}

void Client::recv(zmq::multipart_t &reply)
{
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(1);
    const size_t rc = poller.wait_all(events, m_timeout);
    if (rc == 0) {
        m_log.error(interrupted() ? "client interupted on recv" : "client timeout");
        reply.clear();
        return;
    }

    zmq::multipart_t mmsg;
    really_recv(m_sock, mmsg);
    // A reply needs the header and the service name; the body may be empty.
    // Anything shorter or with another header is the broker's fault: report
    // it like a lost reply instead of reading frames that are not there.
    if (mmsg.size() < 2 || mmsg.front().to_string() != mdp::client::ident) {
        m_log.error("client invalid reply" +
                    (mmsg.empty() ? std::string() : mmsg.front().to_string()));
        reply.clear();
        return;
    }
    mmsg.pop(); // header
    mmsg.pop(); // service name, echoed back by the broker; not checked
    reply = std::move(mmsg);
}

} // namespace quorvex
