// SPDX-License-Identifier: MIT
// The async client's loop: one pass sends what was submitted, waits, takes
// in replies and ends the requests whose deadline has passed, retrying
// those that may be sent again.
#include "async_client_impl.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quorvex {

namespace {

// Longest wait of the client's own thread: it looks at interrupted() at
// least this often (a signal may be handled on another thread).
const time_unit_t LONGEST_WAIT{100};

} // namespace

void async_client_t::impl_t::run_once(time_unit_t timeout)
{
    if (!m_options.driven) {
        throw std::logic_error(
            "client runs its own thread: run_once is for driven mode");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_loop_id = std::this_thread::get_id();
    }
    pass(timeout);
}

void async_client_t::impl_t::loop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loop_id = std::this_thread::get_id();
    }
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) {
                    break;
                }
            }
            pass(LONGEST_WAIT);
        }
    } catch (const std::exception &e) {
        m_log.error(std::string("client stopped by a failure: ") + e.what());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    fail_all(call_status_t::stopped);
    close_lanes();
}

void async_client_t::impl_t::pass(time_unit_t timeout)
{
    if (interrupted()) {
        fail_all(call_status_t::interrupted);
    }
    follow_set();
    restart_fallen();
    send_submitted();

    auto wait = std::chrono::duration_cast<time_unit_t>(timeout);
    if (m_earliest != steady_t::time_point::max()) {
        // Rounded up: an attempt never ends before its full timeout.
        wait = std::min(
            wait, std::chrono::ceil<time_unit_t>(m_earliest - steady_t::now()));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_submitted.empty() || m_stopping) {
            wait = time_unit_t::zero();
        }
    }
    if (!m_restart.empty() || links_readable()) {
        wait = time_unit_t::zero();
    }
    wait = std::max(wait, time_unit_t::zero());

    wait_for_events(wait);
    // Replies first: one that came by its deadline is taken. By index: a
    // callback that stops the client empties m_ready.
    for (std::size_t i = 0; i < m_ready.size(); ++i) {
        receive(m_ready[i]);
    }
    drain_links();
    expire();
    m_ready.clear();
    // A receive leaves the lane's pipe marked readable, and so does a new
    // socket that was never read: the next message would then send no
    // notification, and ZMQ_FD would not report it. Looking at the lane
    // once marks it empty (and takes in a message that is there already).
    // A send needs no look: a lane's reply cannot come before its request
    // is written, and nothing else is read on it in between. Each lane is
    // looked at once: two receives would block in the second.
    std::sort(m_sent.begin(), m_sent.end());
    m_sent.erase(std::unique(m_sent.begin(), m_sent.end()), m_sent.end());
    for (lane_t *lane : m_sent) {
        if ((lane->sock.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
            m_ready.push_back(lane);
        }
    }
    m_sent.clear();
    for (std::size_t i = 0; i < m_ready.size(); ++i) {
        receive(m_ready[i]);
    }
    m_ready.clear();
}

void async_client_t::impl_t::send_submitted()
{
    // m_batch keeps its storage from pass to pass, and so does m_submitted
    // by the swap: no allocation per pass. A request that failed ran its
    // callback, which may have stopped the client: what is left then ends
    // as stopped.
    bool stopped = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_submitted.empty()) {
                return;
            }
            m_batch.swap(m_submitted);
        }
        for (auto &p : m_batch) {
            if (stopped) {
                complete(std::move(p), call_status_t::stopped);
            } else if (!start_attempt(std::move(p), false)) {
                stopped = stopping();
            }
        }
        m_batch.clear();
    }
}

bool async_client_t::impl_t::start_attempt(std::unique_ptr<pending_t> p,
                                           bool next_broker)
{
    // After a timeout, the broker after the one that did not answer.
    std::size_t broker = 0;
    try {
        broker =
            next_broker ? live_broker(p->broker + 1) : live_broker(m_next_broker);
    } catch (const std::exception &e) {
        m_log.error("client request failed for " + p->service + ": " + e.what());
        complete(std::move(p), call_status_t::failed);
        return false;
    }
    if (link_of(broker).mode != link_t::mode_t::lanes) {
        if (!next_broker) {
            ++m_next_broker;
        }
        p->broker = broker;
        return start_tagged(std::move(p));
    }
    lane_t *lane = nullptr;
    try {
        bool fresh = true;
        if (next_broker) {
            // A fresh socket: the old one's reply is dropped by the broker.
            lane = make_lane(broker);
        } else if (!m_idle.empty()) {
            lane = m_idle.back();
            m_idle.pop_back();
            fresh = false;
        } else {
            lane = make_lane(broker);
            ++m_next_broker;
        }

        zmq::multipart_t mmsg;
        if (p->retries_left > 0) {
            // Kept for the next attempt: the copy shares large frames' data.
            for (auto &frame : p->body) {
                zmq::message_t copy;
                copy.copy(frame);
                mmsg.add(std::move(copy));
            }
        } else {
            mmsg = std::move(p->body);
        }
        mmsg.pushstr(p->service);
        mmsg.pushstr(mdp::client::ident);
        if (m_log.debug_enabled()) {
            m_log.debug("client send request for " + p->service);
        }
        p->deadline = steady_t::now() + p->options.timeout;
        p->broker = lane->broker;
        really_send(lane->sock, mmsg);
        m_earliest = std::min(m_earliest, p->deadline);
        lane->request = std::move(p);
        if (fresh && m_epoll_fd >= 0) {
            m_sent.push_back(lane); // never read yet: see pass()
        }
        return true;
    } catch (const std::exception &e) {
        // Out of sockets or descriptors, or the context shut down: this
        // request fails, and its lane, whose state is not known, goes.
        m_log.error("client request failed for " + p->service + ": " + e.what());
        if (lane != nullptr) {
            retire(lane);
        }
    }
    complete(std::move(p), call_status_t::failed);
    return false;
}

void async_client_t::impl_t::receive(lane_t *lane)
{
    if (lane->link != nullptr) {
        receive_tagged(lane);
        return;
    }
    zmq::multipart_t mmsg;
    really_recv(lane->sock, mmsg);
    if (m_epoll_fd >= 0) {
        m_sent.push_back(lane); // see pass()
    }
    if (mmsg.size() < 2 || mmsg.front().to_string() != mdp::client::ident) {
        m_log.error(
            "client invalid reply" +
            (mmsg.empty() ? std::string() : printable(mmsg.front().to_string())));
        return;
    }
    mmsg.pop(); // header
    const std::string service = mmsg.popstr();
    if (!lane->request) {
        m_log.error("client reply without a request dropped");
        return;
    }
    if (service != lane->request->service) {
        m_log.error("client reply from another service: " + printable(service));
        return;
    }
    std::unique_ptr<pending_t> p = std::move(lane->request);
    if (!m_broker_gone[lane->broker]) {
        m_idle.push_back(lane); // else follow_set() closes it
    }
    complete(std::move(p), call_status_t::ok, std::move(mmsg));
}

void async_client_t::impl_t::expire()
{
    // m_earliest is never later than the first deadline: until then there
    // is nothing to look for.
    const auto now = steady_t::now();
    if (now < m_earliest) {
        return;
    }
    m_earliest = steady_t::time_point::max();
    std::vector<std::unique_ptr<pending_t>> expired; // m_expired's storage
    expired.swap(m_expired);
    // Every timed-out lane is retired before any callback runs: a callback
    // may stop the client, which closes every lane.
    expire_links(now, expired);
    for (std::size_t i = 0; i < m_lanes.size();) {
        lane_t *lane = m_lanes[i].get();
        if (lane->request && lane->request->deadline <= now) {
            expired.push_back(std::move(lane->request));
            retire(lane); // moves the last lane to i
            continue;
        }
        if (lane->request) {
            m_earliest = std::min(m_earliest, lane->request->deadline);
        }
        ++i;
    }
    if (m_set && !expired.empty()) {
        m_set->refresh(); // a broker may have gone
    }
    for (auto &p : expired) {
        if (stopping()) {
            complete(std::move(p), call_status_t::stopped);
        } else if (p->retries_left > 0 && !interrupted()) {
            --p->retries_left;
            if (m_log.debug_enabled()) {
                m_log.debug("client retry request for " + p->service);
            }
            start_attempt(std::move(p), true);
        } else {
            m_log.error("client timeout");
            complete(std::move(p), call_status_t::timeout);
        }
    }
    expired.clear();
    if (m_expired.capacity() < expired.capacity()) {
        m_expired.swap(expired);
    }
}

void async_client_t::impl_t::fail_all(call_status_t status)
{
    std::vector<std::unique_ptr<pending_t>> failed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &p : m_submitted) {
            failed.push_back(std::move(p));
        }
        m_submitted.clear();
    }
    fail_links(failed);
    std::vector<lane_t *> abandoned;
    for (const auto &lane : m_lanes) {
        if (lane->request) {
            failed.push_back(std::move(lane->request));
            abandoned.push_back(lane.get());
        }
    }
    for (lane_t *lane : abandoned) {
        retire(lane);
    }
    if (!failed.empty()) {
        m_log.error(status == call_status_t::interrupted
                        ? "client interrupted on request"
                        : "client stopped with requests in flight");
    }
    for (auto &p : failed) {
        complete(std::move(p), status);
    }
}

} // namespace quorvex
