// SPDX-License-Identifier: MIT
// The ready-made broker actor: a broker on a socket of its own, in a
// private context, driven by a poll loop that also watches the pipe.

#include "broker/common.hpp"

namespace quorvex {

namespace {

void run_broker_actor(zmq::socket_t &pipe, const std::string &address, int socktype,
                      const broker_limits_t &limits, broker_stats_feed_t *feed,
                      time_unit_t stats_interval, broker_observer_t *observer,
                      const broker_policy_t *policy)
{
    // A deadline that never moves forward would make every wait return at
    // once.
    if (stats_interval.count() <= 0) {
        throw std::invalid_argument("broker_actor needs a stats interval above 0");
    }
    console_log log;
    // Its destructor (zmq::context_t::close) retries the termination while it
    // is interrupted by a signal (EINTR).
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    // Whatever peers leave unread is dropped when the actor ends: the stop
    // message must end it, and closing the context waits for lingering
    // messages.
    sock.set(zmq::sockopt::linger, 0);
    // A ROUTER then refuses a send to a peer that has gone, as SERVER does:
    // the broker forgets such a worker, and a reply for a gone client counts
    // as unroutable, instead of both being lost unseen.
    if (socktype == ZMQ_ROUTER) {
        sock.set(zmq::sockopt::router_mandatory, true);
    }
    sock.bind(address);
    Broker broker(sock, log, limits);
    broker.set_policy(policy);
    if (feed != nullptr) {
        broker.set_stats_feed(feed, stats_interval);
    }
    broker.set_observer(observer);
    (void)pipe.send(zmq::message_t{}, zmq::send_flags::none); // EAGAIN: ignored

    time_unit_t now = steady_ms();
    const time_unit_t hb_interval = HEARTBEAT_INTERVAL;
    time_unit_t heartbeat_at = now + hb_interval;
    time_unit_t publish_at = now + stats_interval;
    zmq::poller_t<> poller;
    poller.add(pipe, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(2);

    while (!interrupted()) {
        const time_unit_t wake_at =
            feed != nullptr ? std::min(heartbeat_at, publish_at) : heartbeat_at;
        const time_unit_t timeout = wake_at > now ? wake_at - now : time_unit_t{0};
        if (log.debug_enabled()) {
            log.debug("broker actor wait");
        }
        const std::size_t nevents = poller.wait_all(events, timeout);
        if (nevents == 0 && log.debug_enabled()) {
            log.debug("broker actor timeout");
        }
        for (std::size_t i = 0; i < nevents; ++i) {
            if (events[i].socket.handle() == sock.handle()) {
                if (log.debug_enabled()) {
                    log.debug("broker actor sock hit");
                }
                broker.proc_one();
            } else if (events[i].socket.handle() == pipe.handle()) {
                if (log.debug_enabled()) {
                    log.debug("broker actor pipe hit");
                }
                zmq::message_t msg;
                (void)pipe.recv(msg, zmq::recv_flags::dontwait);
                if (log.debug_enabled()) {
                    log.debug("broker actor pipe msg: " +
                              std::to_string(msg.size()));
                }
                return;
            }
        }
        now = steady_ms();
        if (now >= heartbeat_at) {
            broker.proc_heartbeat();
            now = steady_ms();
            heartbeat_at = next_heartbeat(heartbeat_at, now, hb_interval);
        }
        if (feed != nullptr && now >= publish_at) {
            broker.proc_stats();
            publish_at = now + stats_interval;
        }
    }
    // Interrupted: serve no more, but end only on the application's stop.
    zmq::message_t stop;
    (void)pipe.recv(stop, zmq::recv_flags::none);
}

} // namespace

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype)
{
    run_broker_actor(pipe, address, socktype, broker_limits_t{}, nullptr,
                     time_unit_t{1000}, nullptr, nullptr);
}

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype,
                  const broker_limits_t &limits, broker_stats_feed_t *feed,
                  time_unit_t stats_interval)
{
    run_broker_actor(pipe, address, socktype, limits, feed, stats_interval, nullptr,
                     nullptr);
}

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype,
                  const broker_limits_t &limits, broker_stats_feed_t *feed,
                  time_unit_t stats_interval, broker_observer_t *observer,
                  const broker_policy_t *policy)
{
    run_broker_actor(pipe, address, socktype, limits, feed, stats_interval, observer,
                     policy);
}

} // namespace quorvex
