// SPDX-License-Identifier: MIT
// The broker's latency histograms, kept in the hot path: a request's time in
// its queue is recorded at its dispatch, its service time at its worker's
// REPLY, both from the clock that take() read for the message (clock_read,
// latency.cpp), no other. Inline, as they run twice per request.
#pragma once

#include "broker/impl.hpp"

namespace quorvex {

inline void broker_impl_t::latency_dispatched(service_record_t &srv,
                                              worker_record_t &wrk,
                                              const request_t &request)
{
    srv.queue_time.record(m_now_ns - request.arrived_ns);
    wrk.dispatched_ns = m_now_ns;
    wrk.since = m_now;
}

inline void broker_impl_t::latency_replied(service_record_t &srv,
                                           worker_record_t &wrk)
{
    srv.service_time.record(m_now_ns - wrk.dispatched_ns);
}

} // namespace quorvex
