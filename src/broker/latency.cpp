// SPDX-License-Identifier: MIT
// What the broker keeps for its operators beside its counters: the clock
// read of each message, in milliseconds for the protocol and nanoseconds for
// the latency histograms (which latency.hpp records, inline), and the events
// told to an observer.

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

void broker_impl_t::worker_event(const worker_record_t &wrk,
                                 broker_worker_event_t::kind_t kind,
                                 const char *reason)
{
    if (m_observer == nullptr) {
        return;
    }
    broker_worker_event_t event;
    event.kind = kind;
    event.reason = reason;
    if (wrk.service() != nullptr) {
        event.service = wrk.service()->name;
    }
    event.address = wrk.address;
    event.identity = wrk.user_id;
    m_observer->worker_event(event);
}

} // namespace quorvex
