#include <quorvex/client.hpp>

#include <cerrno>
#include <chrono>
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
    if (m_log.debug_enabled()) {
        m_log.debug("client connect to " + m_address);
    }
}

void Client::send(std::string service, zmq::multipart_t &request)
{
    request.pushstr(service);
    request.pushstr(mdp::client::ident);
    if (m_log.debug_enabled()) {
        m_log.debug("client send request for " + service);
    }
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
    std::string service; // echoed back by the broker; not checked here
    if (!receive_reply(mmsg, service)) {
        reply.clear();
        return;
    }
    reply = std::move(mmsg);
}

bool Client::receive_reply(zmq::multipart_t &mmsg, std::string &service)
{
    really_recv(m_sock, mmsg);
    // A reply needs the header and the service name; the body may be empty.
    // Anything shorter or with another header is the broker's fault: report
    // it like a lost reply instead of reading frames that are not there.
    if (mmsg.size() < 2 || mmsg.front().to_string() != mdp::client::ident) {
        m_log.error(
            "client invalid reply" +
            (mmsg.empty() ? std::string() : printable(mmsg.front().to_string())));
        return false;
    }
    mmsg.pop(); // header
    service = mmsg.popstr();
    return true;
}

void Client::set_timeout(time_unit_t timeout)
{
    if (timeout <= time_unit_t::zero()) {
        throw std::invalid_argument("client timeout must be positive");
    }
    m_timeout = timeout;
}

zmq::multipart_t Client::request(std::string service, zmq::multipart_t request,
                                 int retries)
{
    if (retries < 0) {
        throw std::invalid_argument("client request retries must not be negative");
    }
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (interrupted()) {
            m_log.error("client interupted on request");
            return {};
        }
        if (attempt > 0 && m_log.debug_enabled()) {
            m_log.debug("client retry request for " + service);
        }
        // The adapters consume (DEALER) or extend (CLIENT) what they send:
        // hand them a copy that shares the body's data, so every attempt
        // sends the same body.
        zmq::multipart_t mmsg;
        for (auto &frame : request) {
            zmq::message_t copy;
            copy.copy(frame);
            mmsg.add(std::move(copy));
        }
        mmsg.pushstr(service);
        mmsg.pushstr(mdp::client::ident);
        if (m_log.debug_enabled()) {
            m_log.debug("client send request for " + service);
        }
        really_send(m_sock, mmsg);

        zmq::multipart_t reply;
        switch (await_reply(service, reply)) {
        case outcome_t::reply:
            return reply;
        case outcome_t::interrupted:
            m_log.error("client interupted on request");
            connect_to_broker(true);
            return {};
        case outcome_t::timeout:
            m_log.error("client timeout");
            // The broker now knows this socket under a new routing id, and
            // drops the reply to the old one whenever it comes.
            connect_to_broker(true);
            break;
        }
    }
    return {};
}

Client::outcome_t Client::await_reply(const std::string &service,
                                      zmq::multipart_t &reply)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + m_timeout;
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(1);
    for (;;) {
        if (interrupted()) {
            return outcome_t::interrupted;
        }
        // Rounded up: an attempt never ends before its full timeout.
        const auto left = std::chrono::ceil<time_unit_t>(deadline - clock::now());
        if (left <= time_unit_t::zero()) {
            return outcome_t::timeout;
        }
        try {
            if (poller.wait_all(events, left) == 0) {
                continue;
            }
        } catch (const zmq::error_t &e) {
            if (e.num() == EINTR) {
                return outcome_t::interrupted;
            }
            throw;
        }

        zmq::multipart_t mmsg;
        std::string echoed;
        if (!receive_reply(mmsg, echoed)) {
            continue;
        }
        if (echoed != service) {
            m_log.error("client reply from another service: " + printable(echoed));
            continue;
        }
        reply = std::move(mmsg);
        return outcome_t::reply;
    }
}

} // namespace quorvex
