// SPDX-License-Identifier: MIT
#include <quorvex/client.hpp>

#include "broker_set/ipv6.hpp"
#include "client_io.hpp"
#include "wire/tags.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quorvex {

namespace {

// Options of a client with several brokers. ZMTP heartbeats: a PING every
// second, and a connection whose peer has sent nothing for 3 s is dropped
// (the broker is asked to do the same with ours). ZeroMQ's I/O threads
// answer PINGs, so a busy broker still answers them.
const int SEVERAL_HEARTBEAT_IVL_MS = 1000;
const int SEVERAL_HEARTBEAT_TIMEOUT_MS = 3000;
const int SEVERAL_HEARTBEAT_TTL_MS = 3000;
// A connect that has not completed in 2 s (a host cut off) is started
// again, so that a broker that comes back is used within a few seconds
// rather than after TCP's backed-off SYN retries.
const int SEVERAL_CONNECT_TIMEOUT_MS = 2000;

} // namespace

struct Client::follow_t {
    follow_t(const std::vector<std::string> &brokers, logbase_t &log,
             broker_set_options_t options)
        : set(brokers, log, std::move(options))
    {}

    broker_set_t set;
    std::uint64_t seen = 0; // the set's generation that m_brokers follows
    // Brokers that left the set but are still connected (a reply is due).
    bool removal_due = false;
    std::size_t replies_due = 0; // sends not yet matched by a recv
};

Client::Client(zmq::socket_t &sock, std::string broker_address, logbase_t &log)
    : m_sock(sock), m_brokers{std::move(broker_address)},
      m_several(is_dns_endpoint(m_brokers.front())), m_log(log),
      m_timeout(HEARTBEAT_INTERVAL)
{
    pick_adapters();
    if (m_several) {
        // A DNS name stands for a set of brokers, however many it has.
        set_up_several(broker_set_options_t{});
        return;
    }
    connect_to_broker(false);
}

Client::Client(zmq::socket_t &sock, std::vector<std::string> brokers, logbase_t &log)
    : Client(sock, std::move(brokers), log, broker_set_options_t{})
{}

Client::Client(zmq::socket_t &sock, std::vector<std::string> brokers, logbase_t &log,
               broker_set_options_t set_options)
    : m_sock(sock), m_brokers(std::move(brokers)), m_several(true), m_log(log),
      m_timeout(HEARTBEAT_INTERVAL)
{
    pick_adapters();
    if (m_brokers.empty()) {
        throw std::invalid_argument("client needs at least one broker endpoint");
    }
    set_up_several(std::move(set_options));
}

void Client::set_up_several(broker_set_options_t set_options)
{
    if (std::any_of(m_brokers.begin(), m_brokers.end(), is_dns_endpoint)) {
        m_follow =
            std::make_unique<follow_t>(m_brokers, m_log, std::move(set_options));
        m_brokers = m_follow->set.endpoints(m_follow->seen);
    }
    // Messages go only to brokers whose connection is complete, so none
    // waits in the queue of one that is down or unreachable.
    m_sock.set(zmq::sockopt::immediate, 1);
    m_sock.set(zmq::sockopt::heartbeat_ivl, SEVERAL_HEARTBEAT_IVL_MS);
    m_sock.set(zmq::sockopt::heartbeat_timeout, SEVERAL_HEARTBEAT_TIMEOUT_MS);
    m_sock.set(zmq::sockopt::heartbeat_ttl, SEVERAL_HEARTBEAT_TTL_MS);
    m_sock.set(zmq::sockopt::connect_timeout, SEVERAL_CONNECT_TIMEOUT_MS);
    set_send_timeout();
    connect_to_broker(false);
}

Client::~Client() = default;

void Client::pick_adapters()
{
    pick_client_adapters(m_sock.get(zmq::sockopt::type), "client", really_recv,
                         really_send);
}

void Client::set_send_timeout()
{
    // With ZMQ_IMMEDIATE a send blocks while no broker is connected: never
    // longer than one timeout.
    m_sock.set(zmq::sockopt::sndtimeo, static_cast<int>(m_timeout.count()));
}

void Client::follow_set(bool nothing_due)
{
    if (!m_follow) {
        return;
    }
    follow_t &f = *m_follow;
    if (f.set.generation() == f.seen && !(f.removal_due && nothing_due)) {
        return;
    }
    // Both sorted: the set's endpoints always are, m_brokers after the
    // first change.
    std::vector<std::string> now = f.set.endpoints(f.seen);
    std::sort(m_brokers.begin(), m_brokers.end());
    std::vector<std::string> added;
    std::vector<std::string> left;
    std::set_difference(now.begin(), now.end(), m_brokers.begin(), m_brokers.end(),
                        std::back_inserter(added));
    std::set_difference(m_brokers.begin(), m_brokers.end(), now.begin(), now.end(),
                        std::back_inserter(left));
    for (const auto &address : added) {
        m_log.info("client joins " + address);
    }
    if (left.empty() && !f.removal_due) {
        for (const auto &address : added) {
            connect_endpoint(m_sock, address);
        }
        m_brokers = std::move(now);
        return;
    }
    if (!nothing_due) {
        // The brokers that left stay connected until the replies due come.
        for (const auto &address : added) {
            connect_endpoint(m_sock, address);
            m_brokers.push_back(address);
        }
        f.removal_due = true;
        return;
    }
    for (const auto &address : left) {
        m_log.info("client leaves " + address + " (no longer in its broker set)");
    }
    // One connection cannot be taken out of the socket's turn at once (its
    // pipe ends by way of the I/O thread): reconnect to those that stay,
    // which takes every old pipe out before the next request.
    for (const auto &address : m_brokers) {
        m_sock.disconnect(address);
    }
    await_old_pipes_gone();
    m_brokers = std::move(now);
    f.removal_due = false;
    connect_to_broker(false);
}

void Client::connect_to_broker(bool reconnect)
{
    if (reconnect && m_tags == tags_t::tagged) {
        m_tags = tags_t::unknown; // the new connection is asked again
    }
    if (reconnect && m_follow) {
        m_follow->replies_due = 0; // the broker drops them with the old id
    }
    if (reconnect) {
        for (const auto &address : m_brokers) {
            m_sock.disconnect(address);
        }
        if (m_several) {
            await_old_pipes_gone();
        }
    }
    for (const auto &address : m_brokers) {
        const int linger = 0;
        m_sock.set(zmq::sockopt::linger, linger);
        connect_endpoint(m_sock, address);
        if (m_log.debug_enabled()) {
            m_log.debug("client connect to " + address);
        }
    }
}

void Client::await_old_pipes_gone()
{
    // With ZMQ_IMMEDIATE a connection's pipe belongs to its session, and
    // disconnect ends it only by way of the I/O thread. Until this socket has
    // processed that, a request could still go out on an old pipe (and be
    // lost with it) or a late reply come in on one. Nothing is connected now,
    // so the socket is writable exactly while an old pipe is still there.
    const auto limit = std::chrono::steady_clock::now() + m_timeout;
    while ((m_sock.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0 &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void Client::send(std::string service, zmq::multipart_t &request)
{
    request.pushstr(service);
    request.pushstr(mdp::client::ident);
    if (m_log.debug_enabled()) {
        m_log.debug("client send request for " + service);
    }
    if (m_several) {
        follow_set(m_follow && m_follow->replies_due == 0);
        const outcome_t writable =
            wait_until(ZMQ_POLLOUT, std::chrono::steady_clock::now() + m_timeout);
        if (writable != outcome_t::ready) {
            m_log.error(writable == outcome_t::interrupted
                            ? "client interrupted on send"
                            : "client no broker connected, request not sent");
            if (m_follow) {
                m_follow->set.refresh();
            }
            return;
        }
    }
    really_send(m_sock, request);
    if (m_follow) {
        ++m_follow->replies_due;
    }
}

void Client::recv(zmq::multipart_t &reply)
{
    // Whatever comes of it, the caller counts on one reply less.
    if (m_follow && m_follow->replies_due > 0) {
        --m_follow->replies_due;
    }
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(1);
    const size_t rc = poller.wait_all(events, m_timeout);
    if (rc == 0) {
        m_log.error(interrupted() ? "client interrupted on recv" : "client timeout");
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

void Client::use_request_tags(bool on)
{
    m_use_tags = on;
    m_tags = tags_t::unknown;
}

bool Client::tags_usable()
{
    if (!m_use_tags || m_several) {
        return false;
    }
    if (m_tags == tags_t::unknown) {
        zmq::multipart_t query;
        query.addstr(mdp::client::ident);
        query.addstr(std::string(wire::TAG_SERVICE));
        really_send(m_sock, query);
        m_tags = tags_t::plain; // unless "200" comes in time
        const auto deadline = std::chrono::steady_clock::now() + m_timeout;
        while (wait_until(ZMQ_POLLIN, deadline) == outcome_t::ready) {
            zmq::multipart_t answer;
            std::string service;
            if (receive_reply(answer, service) && service == wire::TAG_SERVICE &&
                answer.size() == 1) {
                if (answer[0].to_string() == "200") {
                    m_tags = tags_t::tagged;
                }
                break;
            }
        }
        if (m_log.debug_enabled()) {
            m_log.debug(m_tags == tags_t::tagged ? "client request tags: on"
                                                 : "client request tags: off");
        }
    }
    return m_tags == tags_t::tagged;
}

void Client::set_timeout(time_unit_t timeout)
{
    if (timeout <= time_unit_t::zero()) {
        throw std::invalid_argument("client timeout must be positive");
    }
    m_timeout = timeout;
    if (m_several) {
        set_send_timeout();
    }
}

zmq::multipart_t Client::request(std::string service, zmq::multipart_t request,
                                 int retries)
{
    // Empty unless the reply came: the status only says why not.
    return call(std::move(service), std::move(request), retries).reply;
}

Client::outcome_t Client::wait_until(short wanted,
                                     std::chrono::steady_clock::time_point deadline)
{
    zmq::poller_t<> poller;
    poller.add(m_sock, static_cast<zmq::event_flags>(wanted));
    std::vector<zmq::poller_event<>> events(1);
    for (;;) {
        if (interrupted()) {
            return outcome_t::interrupted;
        }
        // Rounded up: an attempt never ends before its full timeout.
        const auto left = std::chrono::ceil<time_unit_t>(
            deadline - std::chrono::steady_clock::now());
        if (left <= time_unit_t::zero()) {
            return outcome_t::timeout;
        }
        try {
            if (poller.wait_all(events, left) > 0) {
                return outcome_t::ready;
            }
        } catch (const zmq::error_t &e) {
            if (e.num() == EINTR) {
                return outcome_t::interrupted;
            }
            throw;
        }
    }
}

Client::outcome_t Client::await_reply(const std::string &service,
                                      std::chrono::steady_clock::time_point deadline,
                                      zmq::multipart_t &reply,
                                      const std::string &tag)
{
    for (;;) {
        const outcome_t ready = wait_until(ZMQ_POLLIN, deadline);
        if (ready != outcome_t::ready) {
            return ready;
        }
        zmq::multipart_t mmsg;
        std::string echoed;
        if (!receive_reply(mmsg, echoed)) {
            continue;
        }
        if (!tag.empty() && echoed == wire::TAG_SERVICE) {
            // Tag, service, body...; or a status: the connection now
            // reaches a broker without tags, which refused the request.
            if (mmsg.size() == 1) {
                if (mmsg[0].to_string() != "200") {
                    // No reply will come: waiting out the timeout would
                    // fail a request without retries that the broker
                    // would serve plain.
                    m_tags = tags_t::plain;
                    return outcome_t::untagged;
                }
                continue;
            }
            if (mmsg.size() < 2 || mmsg[0].to_string() != tag) {
                if (m_log.debug_enabled()) {
                    m_log.debug("client late reply dropped by its tag");
                }
                continue;
            }
            mmsg.pop();
            echoed = mmsg.popstr();
        }
        if (echoed != service) {
            m_log.error("client reply from another service: " + printable(echoed));
            continue;
        }
        reply = std::move(mmsg);
        return outcome_t::ready;
    }
}

} // namespace quorvex

namespace quorvex {

const char *to_string(call_status_t status)
{
    switch (status) {
    case call_status_t::ok:
        return "ok";
    case call_status_t::timeout:
        return "timeout";
    case call_status_t::interrupted:
        return "interrupted";
    case call_status_t::stopped:
        return "stopped";
    case call_status_t::busy:
        return "busy";
    case call_status_t::failed:
        return "failed";
    }
    return "unknown";
}

call_result_t Client::call(std::string service, zmq::multipart_t request,
                           int retries)
{
    if (retries < 0) {
        throw std::invalid_argument("client request retries must not be negative");
    }
    call_result_t result;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (interrupted()) {
            m_log.error("client interrupted on request");
            result.status = call_status_t::interrupted;
            return result;
        }
        if (attempt > 0 && m_log.debug_enabled()) {
            m_log.debug("client retry request for " + service);
        }
        // Every attempt sends the same body: the adapters consume (DEALER)
        // or extend (CLIENT) what they are given, so they get a copy.
        zmq::multipart_t mmsg;
        for (auto &frame : request) {
            zmq::message_t copy;
            copy.copy(frame);
            mmsg.add(std::move(copy));
        }
        mmsg.pushstr(service);
        std::string tag;
        if (tags_usable()) {
            tag.resize(wire::CLIENT_TAG_SIZE);
            wire::put_client_tag(reinterpret_cast<unsigned char *>(&tag[0]),
                                 ++m_tag_number, 0);
            mmsg.pushstr(tag);
            mmsg.pushstr(std::string(wire::TAG_SERVICE));
        }
        mmsg.pushstr(mdp::client::ident);
        if (m_log.debug_enabled()) {
            m_log.debug("client send request for " + service);
        }
        // No reply is due before an attempt: the set's changes may all be
        // taken in.
        follow_set(true);
        const auto deadline = std::chrono::steady_clock::now() + m_timeout;
        // Only with several brokers can the socket be unwritable for long
        // (no broker connected); that counts against the attempt's timeout.
        outcome_t outcome = wait_until(ZMQ_POLLOUT, deadline);
        if (outcome == outcome_t::ready) {
            really_send(m_sock, mmsg);
            outcome = await_reply(service, deadline, result.reply, tag);
        }
        switch (outcome) {
        case outcome_t::ready:
            result.status = call_status_t::ok;
            return result;
        case outcome_t::untagged:
            // The same attempt again, plain (tags_usable() is now false):
            // the broker refused it without serving it.
            if (m_log.debug_enabled()) {
                m_log.debug("client request tags: off, request sent again plain");
            }
            --attempt;
            continue;
        case outcome_t::interrupted:
            m_log.error("client interrupted on request");
            connect_to_broker(true);
            result.reply.clear();
            result.status = call_status_t::interrupted;
            return result;
        case outcome_t::timeout:
            m_log.error("client timeout");
            if (m_follow) {
                m_follow->set.refresh(); // a broker may have gone
            }
            if (!tag.empty() && m_tags == tags_t::tagged) {
                break; // its late reply is dropped by its tag
            }
            // The broker now knows this socket under a new routing id, and
            // drops the reply to the old one whenever it comes.
            connect_to_broker(true);
            break;
        }
    }
    result.reply.clear();
    result.status = call_status_t::timeout;
    return result;
}

} // namespace quorvex
