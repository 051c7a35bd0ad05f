// SPDX-License-Identifier: MIT
// Broker::start, the broker's own loop, the heartbeat round, and its two
// ways of waiting for the socket without spending a system call on a
// message already waiting: a ROUTER waits in its receive under a receive timeout, a
// SERVER on the wake-up descriptor of a poller it stands in only while it waits.
// Invariant: the heartbeat deadline moves on exactly once per round, and
// the socket's receive timeout is the application's again when start()
// returns.

#include "broker/common.hpp"

#include <sys/epoll.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

namespace quorvex {

namespace {

// The socket's receive timeout while Broker::start runs; the application's
// own value comes back at the end.
class receive_timeout_t {
  public:
    receive_timeout_t(zmq::socket_t &sock, bool use) : m_sock(sock), m_use(use)
    {
        if (m_use) {
            m_saved = m_current = m_sock.get(zmq::sockopt::rcvtimeo);
        }
    }
    ~receive_timeout_t()
    {
        if (m_use && m_current != m_saved) {
            try {
                m_sock.set(zmq::sockopt::rcvtimeo, m_saved);
            } catch (const zmq::error_t &) {
                // A terminated context: nothing uses the socket any more.
            }
        }
    }
    receive_timeout_t(const receive_timeout_t &) = delete;
    receive_timeout_t &operator=(const receive_timeout_t &) = delete;

    void set(time_unit_t timeout)
    {
        const int ms = timeout_ms(timeout);
        if (ms != m_current) {
            m_sock.set(zmq::sockopt::rcvtimeo, ms);
            m_current = ms;
        }
    }

  private:
    zmq::socket_t &m_sock;
    bool m_use;
    int m_saved = -1;
    int m_current = -1;
};

// The wake-ups of a SERVER socket while Broker::start runs. libzmq signals
// the descriptor of every poller that holds a SERVER each time a command
// finds the socket idle (a new message among them); a wait on that
// descriptor ends at the next one, or at a signal (EINTR), as a poller's
// would. Each such signal costs the sending I/O thread two system calls, so
// the socket stands in the poller only while the broker waits: while it is
// busy, libzmq's commands reach it without them. The descriptor is watched
// edge-triggered, so that each signal ends one wait by itself and a wait is
// one system call: the signals only say "look again", and the receive that
// follows looks. They are read off now and then, so that a descriptor that is
// a socket pair rather than an eventfd never fills.
class server_wakeups_t {
  public:
    server_wakeups_t(zmq::socket_t &sock, bool use) : m_sock(sock.handle())
    {
        if (!use) {
            return;
        }
        // The descriptor belongs to the poller and outlives the socket's
        // removal; it is taken once, with the socket in.
        m_poller = zmq_poller_new();
        if (m_poller == nullptr) {
            throw zmq::error_t();
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLET;
        if (zmq_poller_add(m_poller, m_sock, nullptr, ZMQ_POLLIN) != 0 ||
            zmq_poller_fd(m_poller, &m_fd) != 0 ||
            zmq_poller_remove(m_poller, m_sock) != 0 ||
            (m_epoll = ::epoll_create1(EPOLL_CLOEXEC)) < 0 ||
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &watch) != 0) {
            const zmq::error_t failure;
            if (m_epoll >= 0) {
                ::close(m_epoll);
            }
            zmq_poller_destroy(&m_poller);
            throw failure;
        }
    }
    ~server_wakeups_t()
    {
        if (m_poller != nullptr) {
            ::close(m_epoll);
            zmq_poller_destroy(&m_poller);
        }
    }
    server_wakeups_t(const server_wakeups_t &) = delete;
    server_wakeups_t &operator=(const server_wakeups_t &) = delete;

    // The socket in the poller for as long as it lives. A command that came
    // before it was made signalled nobody: a receive after making it must
    // look before the wait does.
    class armed_t {
      public:
        explicit armed_t(server_wakeups_t &w) : m_w(w)
        {
            if (zmq_poller_add(m_w.m_poller, m_w.m_sock, nullptr, ZMQ_POLLIN) != 0) {
                throw zmq::error_t();
            }
        }
        ~armed_t() { (void)zmq_poller_remove(m_w.m_poller, m_w.m_sock); }
        armed_t(const armed_t &) = delete;
        armed_t &operator=(const armed_t &) = delete;

        // Returns at the next wake-up, or once `timeout` has passed.
        void wait(time_unit_t timeout)
        {
            epoll_event ready{};
            const int rc = ::epoll_wait(m_w.m_epoll, &ready, 1, timeout_ms(timeout));
            if (rc < 0) {
                throw zmq::error_t(); // EINTR among others, as a poll's
            }
            if (rc > 0 && ++m_w.m_unread == UNREAD_MAX) {
                // An eventfd gives its count in one read of 8 bytes; a socket
                // pair gives a byte per signal, read until none is left.
                unsigned char taken[256];
                while (::read(m_w.m_fd, taken, sizeof taken) ==
                       static_cast<ssize_t>(sizeof taken)) {
                }
                m_w.m_unread = 0;
            }
        }

      private:
        server_wakeups_t &m_w;
    };

  private:
    static constexpr unsigned UNREAD_MAX = 64; // wake-ups between two reads
    void *m_sock;
    void *m_poller = nullptr;
    zmq_fd_t m_fd = -1;
    int m_epoll = -1;
    unsigned m_unread = 0;
};

} // namespace

void broker_impl_t::start()
{
    time_unit_t now = steady_ms();
    time_unit_t heartbeat_at = now + m_hb_interval;
    // A ROUTER waits in its own receive, bounded by a receive timeout set
    // for the time start() runs: a waiting message is taken without a system
    // call, and a wait costs the one poll and read of libzmq's own wake-up.
    // A signal ends it as it ends a poll (EINTR). A SERVER's receive waits
    // on a condition that signals do not end; it waits on its wake-ups
    // instead (server_wakeups_t).
    const bool by_timeout = m_sock.get(zmq::sockopt::type) == ZMQ_ROUTER;
    receive_timeout_t rcvtimeo(m_sock, by_timeout);
    server_wakeups_t wakeups(m_sock, !by_timeout);
    remote_identity_t sender; // kept from pass to pass
    while (!interrupted()) {
        time_unit_t wake_at = heartbeat_at;
        if (m_feed != nullptr) {
            wake_at = std::min(wake_at, m_publish_at);
        }
        const time_unit_t timeout = wake_at > now ? wake_at - now : time_unit_t{0};
        bool took = false;
        if (by_timeout) {
            rcvtimeo.set(timeout);
            took = take(sender, true);
        } else {
            // Under load a message is usually waiting already: taking it
            // first saves the wait's system call and the poller's upkeep.
            took = take(sender, false);
            if (!took) {
                server_wakeups_t::armed_t armed(wakeups);
                took = take(sender, false);
                if (!took) {
                    armed.wait(timeout);
                }
            }
        }
        // The round runs once the deadline is reached, on the monotonic
        // clock whatever the system time does, and the deadline moves on
        // exactly once per round.
        // After a message, the time it was taken at serves: its handling
        // never waits, so the deadline is seen at most that long late.
        now = took ? m_now : steady_ms();
        if (now >= heartbeat_at) {
            proc_heartbeat();
            now = steady_ms();
            heartbeat_at = next_heartbeat(heartbeat_at, now, m_hb_interval);
        }
        if (m_feed != nullptr && now >= m_publish_at) {
            publish(now);
        }
    }
}

void broker_impl_t::proc_heartbeat(time_unit_t heartbeat_at)
{
    if (now_ms() >= heartbeat_at) {
        proc_heartbeat();
    }
}

void broker_impl_t::proc_heartbeat()
{
    clock_read();
    const time_unit_t now = m_now;
    m_heartbeat_at = now;
    m_debug = m_log.debug_enabled();
    m_counters.heartbeat_rounds++;
    // First, so that what this round holds back waits for the next one.
    flush_lines();
    access_refresh();
    if (m_trim_due) {
        // The allocator keeps the memory a huge message took (libzmq's
        // pipe holds it whole before it is read); once a round it goes
        // back to the system.
        m_trim_due = false;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
    purge_workers();
    if (m_limits.max_request_age.count() > 0) {
        // Requests go stale in services that no worker serves, too.
        m_table.each([&](service_record_t &srv) {
            purge_stale(srv, now);
            service_check(srv);
        });
        forget_unused();
    }
    std::vector<worker_record_t *> gone;
    m_registry.each_idle([&](worker_record_t &wrk) {
        debug("quorvex broker heartbeat to worker");
        if (send_to(wrk.identity(), {mdp::worker::ident, mdp::worker::heartbeat}) !=
            send_result_t::sent) {
            gone.push_back(&wrk);
        }
    });
    // Busy workers get one too, which the protocol allows and a worker
    // reads once it has replied: only a send tells a worker that has gone
    // (SERVER; ROUTER with ZMQ_ROUTER_MANDATORY) from one still serving,
    // which never heartbeats meanwhile. Only a gone one is deleted: a full
    // queue is what a slow worker shows.
    const std::size_t idle_workers = gone.size();
    if (m_registry.registered() > m_registry.idle()) {
        m_registry.each([&](worker_record_t &wrk) {
            if (wrk.state() == worker_record_t::state_t::busy &&
                send_to(wrk.identity(),
                        {mdp::worker::ident, mdp::worker::heartbeat}) ==
                    send_result_t::gone) {
                gone.push_back(&wrk);
            }
        });
    }
    for (std::size_t i = 0; i < gone.size(); ++i) {
        worker_record_t &wrk = *gone[i];
        if (i >= idle_workers) {
            complain(busy_gone, wrk.identity());
        }
        worker_delete(wrk, false, broker_worker_event_t::kind_t::unreachable,
                      "a heartbeat to it could not be sent");
    }
    dispatch_requeued();
    forget_unused();
    if (m_feed != nullptr) {
        publish(steady_ms());
    }
}

} // namespace quorvex
