// SPDX-License-Identifier: MIT
#include <quorvex/worker.hpp>

#include "client_io.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvex {

Worker::Worker(zmq::socket_t &sock, std::string broker_address, std::string service,
               logbase_t &log)
    : m_sock(sock), m_address(std::move(broker_address)),
      m_service(std::move(service)), m_log(log), m_liveness(HEARTBEAT_LIVENESS),
      m_heartbeat(HEARTBEAT_INTERVAL), m_reconnect(HEARTBEAT_INTERVAL),
      m_heartbeat_at(0), m_backoff(HEARTBEAT_INTERVAL)
{
    if (m_log.debug_enabled()) {
        m_log.debug("worker constructing on " + m_address);
    }
    pick_client_adapters(m_sock.get(zmq::sockopt::type), "worker", really_recv,
                         really_send);
    connect_to_broker(false);
}

Worker::~Worker()
{
    try {
        if (m_log.debug_enabled()) {
            m_log.debug("worker destructing");
        }
        if (m_reconnect_pending) {
            return; // disconnected already, and the broker has forgotten it
        }
        // Without a DISCONNECT the broker would count a stopped worker as
        // registered until it expires, and a busy one until its request's
        // bound. A broker that does not read gets none: never wait for it,
        // and let the context hold the message only briefly.
        m_sock.set(zmq::sockopt::sndtimeo, 0);
        m_sock.set(zmq::sockopt::linger, static_cast<int>(GOODBYE_LINGER.count()));
        zmq::multipart_t bye;
        bye.pushstr(mdp::worker::disconnect);
        bye.pushstr(mdp::worker::ident);
        send_command(bye, "DISCONNECT");
        m_sock.disconnect(m_address);
    } catch (const zmq::error_t &e) {
        // ETERM once the context is gone, ENOTSOCK once the socket is closed.
        try {
            if (m_log.debug_enabled()) {
                m_log.debug(std::string("worker disconnect failed: ") + e.what());
            }
        } catch (...) {
        }
    } catch (...) {
    }
}

void Worker::connect_to_broker(bool reconnect)
{
    if (reconnect) {
        if (m_log.debug_enabled()) {
            m_log.debug("worker disconnect from " + m_address);
        }
        m_sock.disconnect(m_address);
    }
    const int linger = 0;
    m_sock.set(zmq::sockopt::linger, linger);
    m_sock.connect(m_address);
    if (m_log.debug_enabled()) {
        m_log.debug("worker connect to " + m_address);
    }

    zmq::multipart_t ready;
    ready.pushstr(m_service);
    ready.pushstr(mdp::worker::ready);
    ready.pushstr(mdp::worker::ident);
    send_command(ready, "READY");

    m_liveness = HEARTBEAT_LIVENESS;
    m_heartbeat_at = steady_ms() + m_heartbeat;
}

void Worker::send_command(zmq::multipart_t &mmsg, const char *what)
{
    if (m_log.debug_enabled()) {
        m_log.debug(std::string("worker send ") + what);
    }
    really_send(m_sock, mmsg);
}

void Worker::send(zmq::multipart_t &reply)
{
    if (reply.empty()) {
        return;
    }
    if (m_log.debug_enabled()) {
        m_log.debug("worker send REPLY to " + printable(m_reply_to) + ", " +
                    std::to_string(reply.size()) + " frames");
    }
    reply.pushmem(nullptr, 0);
    reply.pushstr(m_reply_to);
    reply.pushstr(mdp::worker::reply);
    reply.pushstr(mdp::worker::ident);
    really_send(m_sock, reply);
}

void Worker::disconnected()
{
    // Straight back, a refused worker would make the broker refuse it again
    // at once, round after round: wait, longer each time the broker says
    // no again.
    const time_unit_t delay = m_backoff;
    m_backoff = std::min(m_backoff * 2, MAX_RECONNECT_DELAY);
    if (m_log.debug_enabled()) {
        m_log.debug("worker disconnect from " + m_address);
    }
    m_sock.disconnect(m_address);
    const time_unit_t now = steady_ms();
    m_reconnect_pending = true;
    m_reconnect_at = now + delay;

    ++m_lines_held;
    if (m_line_written && now - m_line_at < MAX_RECONNECT_DELAY) {
        return;
    }
    m_log.info("worker disconnected by the broker at " + m_address +
               ", connecting again in " + std::to_string(delay.count()) + " ms (" +
               std::to_string(m_lines_held) + " since the last line)");
    m_line_written = true;
    m_line_at = now;
    m_lines_held = 0;
}

void Worker::reconnect_if_due()
{
    if (m_reconnect_pending && steady_ms() >= m_reconnect_at) {
        m_reconnect_pending = false;
        connect_to_broker(false);
    }
}

void Worker::recv(zmq::multipart_t &request)
{
    (void)recv_or_wake(request, nullptr);
}

bool Worker::recv_or_wake(zmq::multipart_t &request, zmq::socket_t *wake)
{
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    if (wake != nullptr) {
        poller.add(*wake, zmq::event_flags::pollin);
    }
    time_unit_t timeout = m_heartbeat;
    if (m_reconnect_pending) {
        timeout =
            std::clamp(m_reconnect_at - steady_ms(), time_unit_t{0}, m_heartbeat);
    }
    std::vector<zmq::poller_event<>> events(2);
    const size_t nevents = poller.wait_all(events, timeout);
    bool readable = false;
    for (size_t i = 0; i < nevents; ++i) {
        if (wake != nullptr && events[i].socket.handle() == wake->handle()) {
            return true;
        }
        readable = true;
    }

    if (m_reconnect_pending) {
        // What the old connection left is for no one now: a reply to it
        // could not be sent.
        if (readable) {
            zmq::multipart_t stale;
            really_recv(m_sock, stale);
            if (m_log.debug_enabled()) {
                m_log.debug("worker dropped a message of the old connection");
            }
        }
        reconnect_if_due();
        return false;
    }

    if (readable) {
        zmq::multipart_t mmsg;
        really_recv(m_sock, mmsg);
        // Whatever it holds, a message proves the broker is alive.
        m_liveness = HEARTBEAT_LIVENESS;

        // Header and command, then for a REQUEST the reply-to address and
        // the empty frame: check the counts before popping anything.
        if (mmsg.size() < 2 || mmsg.front().to_string() != mdp::worker::ident) {
            m_log.error("worker invalid message");
        } else {
            mmsg.pop();
            const std::string command = mmsg.popstr();
            if (command == mdp::worker::request) {
                if (mmsg.size() < 2) {
                    m_log.error("worker invalid message");
                } else {
                    m_reply_to = mmsg.popstr();
                    mmsg.pop();
                    if (m_log.debug_enabled()) {
                        m_log.debug("worker recv REQUEST from " +
                                    printable(m_reply_to) + ", " +
                                    std::to_string(mmsg.size()) + " frames");
                    }
                    // Only a registered worker gets requests.
                    m_backoff = m_reconnect;
                    request = std::move(mmsg);
                    // No heartbeat on this path even when one is due: the
                    // broker treats a busy worker as alive until it replies.
                    return false;
                }
            } else if (command == mdp::worker::heartbeat) {
                if (m_log.debug_enabled()) {
                    m_log.debug("worker recv HEARTBEAT");
                }
                // The broker heartbeats only the workers it has registered.
                m_backoff = m_reconnect;
            } else if (command == mdp::worker::disconnect) {
                if (m_log.debug_enabled()) {
                    m_log.debug("worker recv DISCONNECT");
                }
                disconnected();
                return false;
            } else {
                m_log.error("worker invalid command: " + printable(command));
            }
        }
    } else if (--m_liveness <= 0) {
        if (m_log.debug_enabled()) {
            m_log.debug("worker disconnect from broker - retrying...");
        }
        sleep_ms(m_reconnect);
        connect_to_broker(true);
    }

    if (steady_ms() >= m_heartbeat_at) {
        zmq::multipart_t heartbeat;
        heartbeat.pushstr(mdp::worker::heartbeat);
        heartbeat.pushstr(mdp::worker::ident);
        send_command(heartbeat, "HEARTBEAT");
        // From the previous deadline, not from now: a deadline that fell
        // behind catches up by one heartbeat per call.
        m_heartbeat_at += m_heartbeat;
    }
    return false;
}

zmq::multipart_t Worker::work(zmq::multipart_t &reply)
{
    return work_or_wake(reply, nullptr);
}

zmq::multipart_t Worker::work(zmq::multipart_t &reply, zmq::socket_t &wake)
{
    return work_or_wake(reply, &wake);
}

zmq::multipart_t Worker::work_or_wake(zmq::multipart_t &reply, zmq::socket_t *wake)
{
    // Sent even when already interrupted, so the client gets its answer.
    send(reply);
    while (!interrupted()) {
        zmq::multipart_t request;
        if (recv_or_wake(request, wake)) {
            if (m_log.debug_enabled()) {
                m_log.debug("worker woken to stop");
            }
            return {};
        }
        if (!request.empty()) {
            return request;
        }
    }
    m_log.info("worker interrupt received, killing worker");
    return {};
}

// ---------------------------------------------------------------------------

void echo_worker(zmq::socket_t &pipe, std::string address, int socktype)
{
    // Destroyed in reverse order; ~context_t retries zmq_ctx_term on EINTR.
    console_log log;
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    // Never wait for the broker: a broker that stops reading would keep a
    // send, and with it the stop message, waiting for good. A reply it has
    // no room for is dropped; closing drops what it left unread.
    sock.set(zmq::sockopt::linger, 0);
    sock.set(zmq::sockopt::sndtimeo, 0);
    Worker worker(sock, address, "echo", log);
    if (log.debug_enabled()) {
        log.debug("worker echo created on " + address);
    }

    zmq::poller_t<> poller;
    poller.add(pipe, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    const time_unit_t poll_resolution{500};

    // The ready message; EAGAIN (an empty result) is ignored.
    (void)pipe.send(zmq::message_t(), zmq::send_flags::none);
    if (log.debug_enabled()) {
        log.debug("worker echo starting");
    }
    zmq::multipart_t reply;

    while (!interrupted()) {
        if (log.debug_enabled()) {
            log.debug("worker check pipe");
        }
        std::vector<zmq::poller_event<>> events(2);
        const size_t nevents = poller.wait_all(events, poll_resolution);
        for (size_t i = 0; i < nevents; ++i) {
            if (events[i].socket.handle() == pipe.handle()) {
                // The stop message stays in the pipe: its content means nothing.
                if (log.debug_enabled()) {
                    log.debug("worker pipe hit");
                }
                return;
            }
            if (events[i].socket.handle() == sock.handle()) {
                if (log.debug_enabled()) {
                    log.debug("worker echo work");
                }
                zmq::multipart_t request;
                worker.recv(request);
                if (request.empty()) {
                    if (log.debug_enabled()) {
                        log.debug("worker echo got null request");
                    }
                    break;
                }
                reply = std::move(request);
                worker.send(reply);
            }
        }
        // The socket stays silent while a reconnect after a DISCONNECT waits.
        worker.reconnect_if_due();
    }

    if (log.debug_enabled()) {
        log.debug("worker echo wait for term");
    }
    zmq::message_t stop;
    (void)pipe.recv(stop, zmq::recv_flags::none);
    if (log.debug_enabled()) {
        log.debug("worker echo wait for exit");
    }
}

} // namespace quorvex
