// SPDX-License-Identifier: MIT
// Broker's public face: every call goes once to its private layout
// (src/broker/impl.hpp), where the rooms of this directory do the work; and
// the making of that layout on the socket.
#include "broker/common.hpp"

#include <cstdint>

namespace quorvex {

broker_impl_t::broker_impl_t(zmq::socket_t &sock, logbase_t &log,
                             const broker_limits_t &limits)
    : m_sock(broker_socket(sock)), m_log(log), m_limits(limits),
      m_reader(sock, limits.max_frames), m_hb_interval(HEARTBEAT_INTERVAL),
      m_hb_expiry(HEARTBEAT_EXPIRY), m_registry(limits.max_busy),
      m_queues(SPARE_MAX),
      m_accounts(limits.max_queued_bytes, limits.max_unused_services),
      m_shares(
          share_of(limits.max_queued_per_service,
                   std::min(limits.max_client_share, 100u)),
          share_of(limits.max_queued_bytes, std::min(limits.max_client_share, 100u)),
          SPARE_MAX),
      m_now(steady_ms()),
      m_access(ACCESS_MAX, ACCESS_SERVICES, ACCESS_NAME_MAX, ACCESS_EPOCH_MESSAGES)
{
    m_heartbeat_at = m_now;
    // Holding an event back then never allocates.
    for (drop_line_t &line : m_drop_lines) {
        line.held_bytes.reserve(SHOWN_MAX);
    }
    m_redeliver = m_limits.max_redeliveries != 0;
    if (m_sock.get(zmq::sockopt::type) == ZMQ_SERVER) {
        m_try_send = try_send_server;
        m_log.info("quorvex broker with SERVER starting");
    } else {
        m_try_send = try_send_router;
        m_log.info("quorvex broker with ROUTER starting");
        if (m_redeliver) {
            // Without it libzmq drops a message to a gone peer unseen, and a
            // worker that died holding a request is never found out.
            m_sock.set(zmq::sockopt::router_mandatory, true);
        }
        // An id names one connection for good: no send meant for a gone
        // worker or client reaches a newcomer that announces its id.
        m_generated_ids = set_int_option(m_sock, ROUTER_GENERATED_IDS_OPTION, 1);
        // libzmq holds a message whole before the first frame can be read;
        // where it can bound the frames, a peer past the bound is
        // disconnected there. On the wire a message is the delimiter and
        // the logical frames.
        if (limits.max_frames != 0) {
            const int wire = static_cast<int>(
                std::min<std::size_t>(limits.max_frames, INT_MAX - 1) + 1);
            set_int_option(m_sock, MAXMSGFRAMES_OPTION, wire);
        }
    }
    libzmq_check(bound_libzmq());
}

namespace {

// The byte bounds of the project's libzmq patches (docs/libzmq.md).
constexpr int MAXMSGBYTES_OPTION = 4011;
constexpr int SNDHWMBYTES_OPTION = 4012;
constexpr int SNDHWMBYTESTOTAL_OPTION = 4013;

} // namespace

std::string broker_impl_t::bound_libzmq()
{
    std::string refused;
    const auto set = [&](int option, std::size_t value, bool wide,
                         const char *what) {
        if (value == 0) {
            return;
        }
        int rc = 0;
        if (wide) {
            const auto v =
                static_cast<std::int64_t>(std::min<std::size_t>(value, INT64_MAX));
            rc = zmq_setsockopt(m_sock.handle(), option, &v, sizeof v);
        } else {
            const int v = static_cast<int>(std::min<std::size_t>(value, INT_MAX));
            rc = zmq_setsockopt(m_sock.handle(), option, &v, sizeof v);
        }
        if (rc != 0) {
            if (zmq_errno() != EINVAL) {
                throw zmq::error_t();
            }
            refused += refused.empty() ? "" : ", ";
            refused += what;
        }
    };
    // A SERVER message is one frame: a peer that sends a frame with the
    // MORE flag breaks the protocol, and libzmq would hold every frame of
    // it before dropping them all. A libzmq without the frame bound is
    // named by libzmq_check().
    if (m_sock.get(zmq::sockopt::type) == ZMQ_SERVER) {
        set_int_option(m_sock, MAXMSGFRAMES_OPTION, 1);
    }
    set(MAXMSGBYTES_OPTION, m_limits.max_message_bytes, false, "max_message_bytes");
    set(SNDHWMBYTES_OPTION, m_limits.max_peer_bytes, false, "max_peer_bytes");
    set(SNDHWMBYTESTOTAL_OPTION, m_limits.max_outgoing_bytes, true,
        "max_outgoing_bytes");
    return refused;
}

Broker::Broker(zmq::socket_t &sock, logbase_t &log) : Broker(sock, log, {}) {}

Broker::Broker(zmq::socket_t &sock, logbase_t &log, const broker_limits_t &limits)
    : m_impl(std::make_unique<broker_impl_t>(sock, log, limits))
{}

Broker::~Broker() = default;

void Broker::start()
{
    m_impl->start();
}

void Broker::proc_one()
{
    m_impl->proc_one();
}

void Broker::proc_heartbeat(time_unit_t heartbeat_at)
{
    m_impl->proc_heartbeat(heartbeat_at);
}

void Broker::proc_heartbeat()
{
    m_impl->proc_heartbeat();
}

broker_stats_t Broker::stats() const
{
    return m_impl->stats();
}

void Broker::set_stats_feed(broker_stats_feed_t *feed, time_unit_t interval)
{
    m_impl->set_stats_feed(feed, interval);
}

void Broker::proc_stats()
{
    m_impl->proc_stats();
}

void Broker::set_log_interval(time_unit_t interval)
{
    m_impl->set_log_interval(interval);
}

void Broker::set_observer(broker_observer_t *observer)
{
    m_impl->m_observer = observer;
}

void Broker::set_policy(const broker_policy_t *policy)
{
    m_impl->set_policy(policy);
}

} // namespace quorvex
