// SPDX-License-Identifier: MIT
// Broker's public face: every call goes once to its private layout
// (src/broker/impl.hpp), where the rooms of this directory do the work.
#include "broker/impl.hpp"

namespace quorvex {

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
