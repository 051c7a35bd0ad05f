// SPDX-License-Identifier: MIT
// What the broker keeps for its operators beside its counters: how long
// each service's requests wait and take (two histograms per service), the
// worker records' connection metadata and state times, and the events told
// to an observer.
// Invariant: a request's queue time is recorded at its dispatch and a
// worker's service time at its REPLY for the request it holds; both read
// the clock that take() read for the message, no other.

#include "broker/common.hpp"

#include <chrono>

namespace quorvex {

broker_observer_t::~broker_observer_t() = default;

void broker_impl_t::clock_read()
{
    // One read for the millisecond time the protocol runs on and the
    // nanosecond one of the histograms.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    m_now = std::chrono::duration_cast<time_unit_t>(now);
    m_now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

void broker_impl_t::latency_dispatched(Service &srv, Worker &wrk,
                                       const request_t &request)
{
    srv.queue_time.record(m_now_ns - request.arrived_ns);
    wrk.dispatched_ns = m_now_ns;
    wrk.since = m_now;
}

void broker_impl_t::latency_replied(Service &srv, Worker &wrk)
{
    srv.service_time.record(m_now_ns - wrk.dispatched_ns);
}

void broker_impl_t::worker_event(const Worker &wrk,
                                 broker_worker_event_t::kind_t kind,
                                 const char *reason)
{
    if (m_observer == nullptr) {
        return;
    }
    broker_worker_event_t event;
    event.kind = kind;
    event.reason = reason;
    if (wrk.service != nullptr) {
        event.service = wrk.service->name;
    }
    event.address = wrk.address;
    event.identity = wrk.user_id;
    m_observer->worker_event(event);
}

} // namespace quorvex
