// SPDX-License-Identifier: MIT
// The async client's lanes (one socket per request in flight) and the wait
// over them and the wake descriptor.
#include "async_client_impl.hpp"
#include "broker_set/ipv6.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quorvex {

void async_client_t::impl_t::open_waits()
{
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
}

void async_client_t::impl_t::release_waits()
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

void async_client_t::impl_t::wait_for_events(time_unit_t wait)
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

void async_client_t::impl_t::wake()
{
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow: it is then readable.
    (void)!::write(m_wake_fd, &one, sizeof one);
}

async_client_t::impl_t::lane_t *async_client_t::impl_t::make_lane(std::size_t broker,
                                                                  bool tagged)
{
    auto lane = std::make_unique<lane_t>(m_ctx, m_socktype);
    lane->broker = broker;
    lane->sock.set(zmq::sockopt::linger, 0);
    if (tagged) {
        // Up to the window's requests wait in it, and a send must never
        // block the loop; the bound is the window. Set before the connect,
        // which makes the pipe.
        lane->sock.set(zmq::sockopt::sndhwm, 0);
        lane->sock.set(zmq::sockopt::rcvhwm, 0);
    }
    connect_endpoint(lane->sock, m_brokers[broker]);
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

void async_client_t::impl_t::retire(lane_t *lane)
{
    // A reply still due to this socket is dropped by the broker, which will
    // never see its routing id again.
    unwatch(lane);
    if (lane->link != nullptr && lane->link->conn == lane) {
        // A tagged connection closed under its link (its broker left the
        // set): what it had in flight ends by its deadline, and the next
        // request to that broker asks again.
        lane->link->conn = nullptr;
        if (lane->link->mode != link_t::mode_t::lanes) {
            lane->link->mode = link_t::mode_t::unknown;
        }
    }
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

void async_client_t::impl_t::unwatch(lane_t *lane)
{
    if (m_epoll_fd >= 0) {
        (void)::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, lane->fd, nullptr);
    } else {
        (void)zmq_poller_remove(m_poller, lane->sock.handle());
    }
}

void async_client_t::impl_t::close_lanes()
{
    for (auto &lane : m_lanes) {
        unwatch(lane.get());
    }
    m_sent.clear();
    m_ready.clear();
    m_idle.clear();
    m_closing.clear();
    for (link_t &link : m_links) {
        link.conn = nullptr;
        if (link.mode != link_t::mode_t::lanes) {
            link.mode = link_t::mode_t::unknown;
        }
    }
    m_lanes.clear();
}

} // namespace quorvex
