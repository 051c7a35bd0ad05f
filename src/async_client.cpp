// SPDX-License-Identifier: MIT
#include <quorvex/async_client.hpp>

#include "client_io.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quorvex {

namespace {

using steady = std::chrono::steady_clock;

// Longest wait of the client's own thread: it looks at interrupted() at
// least this often (a signal may be handled on another thread).
const time_unit_t LONGEST_WAIT{100};

} // namespace

struct async_client_t::pending_t {
    pending_t(std::string service_, zmq::multipart_t body_, call_options_t options_)
        : service(std::move(service_)), body(std::move(body_)), options(options_),
          retries_left(options_.retries)
    {}

    std::string service;
    zmq::multipart_t body;
    call_options_t options;
    int retries_left = 0;
    std::size_t broker = 0; // of the last attempt
    bool has_promise = false;
    std::promise<call_result_t> promise;
    callback_t callback;
    steady::time_point deadline;
};

struct async_client_t::lane_t {
    lane_t(zmq::context_t &ctx, int socktype) : sock(ctx, socktype) {}

    zmq::socket_t sock;
    // ZMQ_FD of a DEALER lane, kept: once the context is shut down, every
    // socket option fails, and the lane must still leave the epoll set.
    int fd = -1;
    std::size_t broker = 0;
    std::unique_ptr<pending_t> request; // the one request in flight, if any
};

async_client_t::async_client_t(zmq::context_t &ctx, int socktype,
                               std::string broker_address, logbase_t &log,
                               async_options_t options)
    : async_client_t(ctx, socktype,
                     std::vector<std::string>{std::move(broker_address)}, log,
                     options)
{}

async_client_t::async_client_t(zmq::context_t &ctx, int socktype,
                               std::vector<std::string> brokers, logbase_t &log,
                               async_options_t options)
    : m_ctx(ctx), m_socktype(socktype), m_brokers(std::move(brokers)), m_log(log),
      m_options(options)
{
    pick_client_adapters(socktype, "client", really_recv, really_send);
    if (m_brokers.empty()) {
        throw std::invalid_argument("client needs at least one broker endpoint");
    }
    if (m_options.window < 1) {
        throw std::invalid_argument("client window must be at least 1");
    }
    check_options(m_options.call);
    check_endpoints();

    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // DEALER lanes are watched by epoll on their ZMQ_FD, which costs the
    // same for one ready lane among many as for one lane alone; CLIENT
    // sockets have no ZMQ_FD and are watched by a zmq poller.
    if (m_socktype == ZMQ_DEALER) {
        m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (m_epoll_fd < 0 ||
            ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_wake_fd, &ev) != 0) {
            const int err = errno;
            release_waits();
            throw std::system_error(err, std::generic_category(), "epoll");
        }
    } else {
        m_poller = zmq_poller_new();
        if (m_poller == nullptr ||
            zmq_poller_add_fd(m_poller, m_wake_fd, nullptr, ZMQ_POLLIN) != 0) {
            const zmq::error_t failure;
            release_waits();
            throw failure;
        }
    }
    m_events.resize(1);
    if (!m_options.driven) {
        try {
            m_thread = std::thread([this] { loop(); });
        } catch (...) {
            release_waits();
            throw;
        }
    }
}

async_client_t::~async_client_t()
{
    stop();
    close_lanes();
    release_waits();
}

void async_client_t::release_waits()
{
    if (m_poller != nullptr) {
        zmq_poller_destroy(&m_poller);
    }
    if (m_epoll_fd >= 0) {
        ::close(m_epoll_fd);
        m_epoll_fd = -1;
    }
    if (m_wake_fd >= 0) {
        ::close(m_wake_fd);
        m_wake_fd = -1;
    }
}

void async_client_t::check_options(const call_options_t &options) const
{
    if (options.timeout <= time_unit_t::zero()) {
        throw std::invalid_argument("client timeout must be positive");
    }
    if (options.retries < 0) {
        throw std::invalid_argument("client request retries must not be negative");
    }
}

void async_client_t::check_endpoints()
{
    // Lanes connect later, on the client's thread, where a refused endpoint
    // could only fail requests: one socket tries every endpoint here, so
    // that the caller hears of it.
    zmq::socket_t probe(m_ctx, m_socktype);
    probe.set(zmq::sockopt::linger, 0);
    for (const auto &address : m_brokers) {
        try {
            probe.connect(address);
        } catch (const zmq::error_t &e) {
            throw std::invalid_argument("client cannot connect to " + address +
                                        ": " + e.what());
        }
    }
}

std::future<call_result_t> async_client_t::submit(std::string service,
                                                  zmq::multipart_t request)
{
    return submit(std::move(service), std::move(request), m_options.call);
}

std::future<call_result_t> async_client_t::submit(std::string service,
                                                  zmq::multipart_t request,
                                                  call_options_t options)
{
    check_options(options);
    auto p =
        std::make_unique<pending_t>(std::move(service), std::move(request), options);
    p->has_promise = true;
    std::future<call_result_t> result = p->promise.get_future();
    enqueue(std::move(p));
    return result;
}

void async_client_t::submit(std::string service, zmq::multipart_t request,
                            callback_t callback)
{
    submit(std::move(service), std::move(request), m_options.call,
           std::move(callback));
}

void async_client_t::submit(std::string service, zmq::multipart_t request,
                            call_options_t options, callback_t callback)
{
    check_options(options);
    auto p =
        std::make_unique<pending_t>(std::move(service), std::move(request), options);
    p->callback = std::move(callback);
    enqueue(std::move(p));
}

bool async_client_t::on_loop_thread() const
{
    return m_loop_id == std::this_thread::get_id();
}

bool async_client_t::stopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void async_client_t::enqueue(std::unique_ptr<pending_t> p)
{
    call_status_t refused = call_status_t::ok;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            refused = call_status_t::stopped;
        } else if (interrupted()) {
            refused = call_status_t::interrupted;
        } else if (m_in_flight >= static_cast<std::size_t>(m_options.window)) {
            refused = call_status_t::busy;
        } else {
            ++m_in_flight;
            m_submitted.push_back(std::move(p));
            // The loop's own thread (a callback) needs no wake-up: it looks
            // at the queue before it waits again.
            if (!m_wake_pending && !on_loop_thread()) {
                m_wake_pending = true;
                wake = true;
            }
        }
    }
    if (refused != call_status_t::ok) {
        if (refused == call_status_t::busy && m_log.debug_enabled()) {
            m_log.debug("client window full, request refused for " + p->service);
        }
        call_result_t result;
        result.status = refused;
        deliver(*p, std::move(result));
        return;
    }
    if (wake) {
        const uint64_t one = 1;
        // Only fails when the counter would overflow: it is then readable.
        (void)!::write(m_wake_fd, &one, sizeof one);
    }
}

std::size_t async_client_t::in_flight() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_in_flight;
}

void async_client_t::run_once(time_unit_t timeout)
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

void async_client_t::loop()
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

void async_client_t::pass(time_unit_t timeout)
{
    if (interrupted()) {
        fail_all(call_status_t::interrupted);
    }
    send_submitted();

    auto wait = std::chrono::duration_cast<time_unit_t>(timeout);
    if (m_earliest != steady::time_point::max()) {
        // Rounded up: an attempt never ends before its full timeout.
        wait = std::min(wait,
                        std::chrono::ceil<time_unit_t>(m_earliest - steady::now()));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_submitted.empty() || m_stopping) {
            wait = time_unit_t::zero();
        }
    }
    wait = std::max(wait, time_unit_t::zero());

    wait_for_events(wait);
    // Replies first: one that came by its deadline is taken. By index: a
    // callback that stops the client empties m_ready.
    for (std::size_t i = 0; i < m_ready.size(); ++i) {
        receive(m_ready[i]);
    }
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

void async_client_t::wait_for_events(time_unit_t wait)
{
    m_ready.clear();
    bool woken = false;
    if (m_epoll_fd >= 0) {
        std::vector<epoll_event> &events = m_epoll_events;
        events.resize(m_lanes.size() + 1);
        const int rc =
            ::epoll_wait(m_epoll_fd, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(wait.count()));
        if (rc < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int i = 0; i < rc; ++i) {
            auto *lane =
                static_cast<lane_t *>(events[static_cast<std::size_t>(i)].data.ptr);
            if (lane == nullptr) {
                woken = true;
                continue;
            }
            // The descriptor says only that the socket has news: ZMQ_EVENTS
            // takes it in and tells whether a message is there.
            if ((lane->sock.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
                m_ready.push_back(lane);
            }
        }
    } else {
        const int rc = zmq_poller_wait_all(m_poller, m_events.data(),
                                           static_cast<int>(m_events.size()),
                                           static_cast<long>(wait.count()));
        if (rc < 0) {
            // EAGAIN: nothing before the timeout. EINTR: a signal, looked at
            // on the next pass.
            if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) {
                throw zmq::error_t();
            }
        }
        for (int i = 0; i < rc; ++i) {
            auto *lane = static_cast<lane_t *>(
                m_events[static_cast<std::size_t>(i)].user_data);
            if (lane == nullptr) {
                woken = true;
            } else {
                m_ready.push_back(lane);
            }
        }
    }
    if (woken) {
        uint64_t count = 0;
        (void)!::read(m_wake_fd, &count, sizeof count);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake_pending = false;
    }
}

void async_client_t::send_submitted()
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

async_client_t::lane_t *async_client_t::make_lane(std::size_t broker)
{
    auto lane = std::make_unique<lane_t>(m_ctx, m_socktype);
    lane->broker = broker;
    lane->sock.set(zmq::sockopt::linger, 0);
    lane->sock.connect(m_brokers[broker]);
    if (m_epoll_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = lane.get();
        lane->fd = lane->sock.get(zmq::sockopt::fd);
        if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, lane->fd, &ev) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
    } else if (zmq_poller_add(m_poller, lane->sock.handle(), lane.get(),
                              ZMQ_POLLIN) != 0) {
        throw zmq::error_t();
    }
    if (m_log.debug_enabled()) {
        m_log.debug("client connect to " + m_brokers[broker]);
    }
    m_lanes.push_back(std::move(lane));
    m_events.resize(m_lanes.size() + 1);
    return m_lanes.back().get();
}

void async_client_t::retire(lane_t *lane)
{
    // A reply still due to this socket is dropped by the broker, which will
    // never see its routing id again.
    unwatch(lane);
    m_sent.erase(std::remove(m_sent.begin(), m_sent.end(), lane), m_sent.end());
    m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), lane), m_ready.end());
    m_idle.erase(std::remove(m_idle.begin(), m_idle.end(), lane), m_idle.end());
    auto it = std::find_if(
        m_lanes.begin(), m_lanes.end(),
        [lane](const std::unique_ptr<lane_t> &l) { return l.get() == lane; });
    if (it != m_lanes.end()) {
        std::swap(*it, m_lanes.back());
        m_lanes.pop_back();
    }
}

void async_client_t::unwatch(lane_t *lane)
{
    if (m_epoll_fd >= 0) {
        (void)::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, lane->fd, nullptr);
    } else {
        (void)zmq_poller_remove(m_poller, lane->sock.handle());
    }
}

void async_client_t::close_lanes()
{
    for (auto &lane : m_lanes) {
        unwatch(lane.get());
    }
    m_sent.clear();
    m_ready.clear();
    m_idle.clear();
    m_lanes.clear();
}

bool async_client_t::start_attempt(std::unique_ptr<pending_t> p, bool next_broker)
{
    lane_t *lane = nullptr;
    try {
        bool fresh = true;
        if (next_broker) {
            // After a timeout: a fresh socket on the broker after the one
            // that did not answer.
            lane = make_lane((p->broker + 1) % m_brokers.size());
        } else if (!m_idle.empty()) {
            lane = m_idle.back();
            m_idle.pop_back();
            fresh = false;
        } else {
            lane = make_lane(m_next_broker++ % m_brokers.size());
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
        p->deadline = steady::now() + p->options.timeout;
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

void async_client_t::receive(lane_t *lane)
{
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
    m_idle.push_back(lane);
    complete(std::move(p), call_status_t::ok, std::move(mmsg));
}

void async_client_t::expire()
{
    // m_earliest is never later than the first deadline: until then there
    // is nothing to look for.
    const auto now = steady::now();
    if (now < m_earliest) {
        return;
    }
    m_earliest = steady::time_point::max();
    std::vector<std::unique_ptr<pending_t>> expired; // m_expired's storage
    expired.swap(m_expired);
    // Every timed-out lane is retired before any callback runs: a callback
    // may stop the client, which closes every lane.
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

void async_client_t::fail_all(call_status_t status)
{
    std::vector<std::unique_ptr<pending_t>> failed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &p : m_submitted) {
            failed.push_back(std::move(p));
        }
        m_submitted.clear();
    }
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

void async_client_t::complete(std::unique_ptr<pending_t> p, call_status_t status,
                              zmq::multipart_t reply)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_in_flight;
    }
    call_result_t result;
    result.status = status;
    result.reply = std::move(reply);
    deliver(*p, std::move(result));
}

void async_client_t::deliver(pending_t &p, call_result_t result)
{
    if (p.has_promise) {
        p.promise.set_value(std::move(result));
        return;
    }
    if (!p.callback) {
        return;
    }
    try {
        p.callback(std::move(result));
    } catch (const std::exception &e) {
        m_log.error(std::string("client callback threw: ") + e.what());
    } catch (...) {
        m_log.error("client callback threw");
    }
}

void async_client_t::stop()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        if (!m_options.driven && on_loop_thread()) {
            // From a callback: the loop ends after this pass.
            return;
        }
        if (m_stop_begun) {
            // A callback of the stop under way on this thread returns at
            // once; any other thread waits for that stop to finish.
            if (m_stopper != std::this_thread::get_id()) {
                m_stop_finished.wait(lock, [this] { return m_stop_done; });
            }
            return;
        }
        m_stop_begun = true;
        m_stopper = std::this_thread::get_id();
    }
    if (m_options.driven) {
        fail_all(call_status_t::stopped);
        close_lanes();
    } else {
        const uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop_done = true;
    m_stop_finished.notify_all();
}

} // namespace quorvex
