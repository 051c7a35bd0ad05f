// SPDX-License-Identifier: MIT
#include <quorvex/worker_group.hpp>

#include "broker_set/ipv6.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>

namespace quorvex {

struct worker_group_t::member_t {
    member_t(zmq::context_t &ctx, int socktype, std::size_t index,
             std::string address_)
        : sock(ctx, socktype), wake_in(ctx, ZMQ_PAIR), wake_out(ctx, ZMQ_PAIR),
          address(std::move(address_))
    {
        const std::string name =
            "inproc://quorvex-worker-group-wake-" + std::to_string(index);
        wake_in.bind(name);
        wake_out.connect(name);
        wake_in.set(zmq::sockopt::linger, 0);
        wake_out.set(zmq::sockopt::linger, 0);
    }

    zmq::socket_t sock;
    // stop() writes a byte to wake_out, which ends the wait of the thread's
    // Worker on wake_in: the context stays up for its DISCONNECT.
    zmq::socket_t wake_in;
    zmq::socket_t wake_out;
    std::unique_ptr<Worker> worker;
    std::thread thread;
    std::string address;
    // With a broker set: the events of sock (a connection lost), read by
    // the follower thread only.
    zmq::socket_t monitor;
    // Its broker has left the group's set: it serves what it holds, then
    // ends (set under m_mutex, read by its thread).
    std::atomic<bool> draining{false};
    bool done = false; // its thread has ended (under m_mutex)
};

worker_group_t::worker_group_t(std::vector<std::string> brokers, std::string service,
                               int socktype, handler_t handler, logbase_t &log)
    : worker_group_t(std::move(brokers), std::move(service), socktype,
                     std::move(handler), log, 1)
{}

worker_group_t::worker_group_t(std::vector<std::string> brokers, std::string service,
                               int socktype, handler_t handler, logbase_t &log,
                               int concurrency)
    : worker_group_t(std::move(brokers), std::move(service), socktype,
                     std::move(handler), log, concurrency, broker_set_options_t{})
{}

worker_group_t::worker_group_t(std::vector<std::string> brokers, std::string service,
                               int socktype, handler_t handler, logbase_t &log,
                               int concurrency, broker_set_options_t set_options)
    : m_socktype(socktype), m_concurrency(concurrency),
      m_service(std::move(service)), m_handler(std::move(handler)), m_log(log)
{
    if (brokers.empty()) {
        throw std::invalid_argument(
            "worker group needs at least one broker endpoint");
    }
    if (!m_handler) {
        throw std::invalid_argument("worker group needs a handler");
    }
    if (concurrency < 1) {
        throw std::invalid_argument("worker group concurrency must be at least 1");
    }
    std::uint64_t seen = 0;
    if (std::any_of(brokers.begin(), brokers.end(), is_dns_endpoint)) {
        m_set =
            std::make_unique<broker_set_t>(brokers, m_log, std::move(set_options));
        brokers = m_set->endpoints(seen);
    }
    // Every Worker is made here, `concurrency` of them per broker (each one
    // connection, to which the broker gives one request at a time), so that
    // a bad endpoint or socket type is thrown to the caller; the threads
    // only run them. If one throws, the members made so far are destroyed
    // before any thread started.
    for (const auto &address : brokers) {
        add_members(address);
    }
    start_threads();
    if (m_set) {
        m_set->on_change([this] {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_set_changed = true;
            }
            m_changed.notify_all();
        });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_running;
        }
        try {
            m_follower = std::thread([this, seen] { follow(seen); });
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_running;
            }
            stop();
            until_ended(false);
            m_members.clear();
            throw;
        }
    }
}

void worker_group_t::add_members(const std::string &address)
{
    std::vector<std::unique_ptr<member_t>> made;
    for (int n = 0; n < m_concurrency; ++n) {
        auto member =
            std::make_unique<member_t>(m_ctx, m_socktype, m_next_index++, address);
        // A connect that has not completed in 2 s (a broker host cut
        // off) is started again, so that once the host is back the
        // worker's queued READY arrives within a few seconds, not after
        // TCP's backed-off SYN retries.
        member->sock.set(zmq::sockopt::connect_timeout, 2000);
        allow_ipv6(member->sock, address);
        if (m_set) {
            // Made before the Worker connects: the first connection's loss
            // is seen too.
            const std::string name = "inproc://quorvex-worker-group-monitor-" +
                                     std::to_string(m_next_index - 1);
            if (zmq_socket_monitor(member->sock.handle(), name.c_str(),
                                   ZMQ_EVENT_DISCONNECTED) != 0) {
                throw zmq::error_t();
            }
            member->monitor = zmq::socket_t(m_ctx, ZMQ_PAIR);
            member->monitor.set(zmq::sockopt::linger, 0);
            member->monitor.connect(name);
        }
        member->worker =
            std::make_unique<Worker>(member->sock, address, m_service, m_log);
        made.push_back(std::move(member));
    }
    for (auto &member : made) {
        m_members.push_back(std::move(member));
    }
}

void worker_group_t::start_threads()
{
    // A thread that cannot be started (std::system_error, as when the
    // process is out of threads) fails the whole group: those started
    // already are stopped and joined before the exception leaves, so that
    // nothing keeps running.
    m_running = m_members.size();
    try {
        for (auto &member : m_members) {
            member->thread = std::thread([this, &m = *member] { serve(m); });
        }
    } catch (...) {
        // The members without a thread never run: count them as ended, then
        // stop and join the others.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto &member : m_members) {
                if (!member->thread.joinable()) {
                    --m_running;
                }
            }
        }
        stop();
        until_ended(false);
        m_members.clear();
        throw;
    }
}

worker_group_t::~worker_group_t()
{
    stop();
    until_ended(false);
    m_set.reset(); // its listener is no longer called
    // The Workers that their threads have not ended (their constructor
    // succeeded, their thread never ran) say DISCONNECT here; on a context
    // shut down that fails with ETERM, which the Worker swallows.
    m_members.clear();
}

void worker_group_t::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_stopped_at = std::chrono::steady_clock::now();
    // Under the lock: one caller only ever writes to the wake sockets. A
    // PAIR with its peer connected takes one byte without waiting.
    for (auto &member : m_members) {
        (void)member->wake_out.send(zmq::message_t(), zmq::send_flags::dontwait);
    }
}

void worker_group_t::until_ended(bool watch_signals)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_running > 0) {
            if (m_changed.wait_for(lock, std::chrono::milliseconds(100)) !=
                std::cv_status::timeout) {
                continue;
            }
            // A signal may land on any thread, or on none of ours: look at
            // the flag as well as waiting for the threads.
            if (watch_signals && interrupted() && !m_stopping) {
                lock.unlock();
                stop();
                lock.lock();
            } else if (m_stopping && !m_shut_down &&
                       std::chrono::steady_clock::now() - m_stopped_at >=
                           STOP_GRACE) {
                // A thread still in its handler, or in a send that the
                // broker does not take: every blocking call on the group's
                // sockets fails with ETERM from now on.
                m_shut_down = true;
                lock.unlock();
                m_ctx.shutdown();
                lock.lock();
            }
        }
    }
    for (auto &member : m_members) {
        if (member->thread.joinable()) {
            member->thread.join();
        }
    }
    if (m_follower.joinable()) {
        m_follower.join();
    }
}

void worker_group_t::wait()
{
    until_ended(true);
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
}

void worker_group_t::serve(member_t &member)
{
    std::exception_ptr failure;
    try {
        zmq::multipart_t reply;
        for (;;) {
            // Returns an empty message once interrupted().
            zmq::multipart_t request = member.worker->work(reply, member.wake_in);
            if (request.empty()) {
                break;
            }
            reply = handle(request);
        }
        // Leaving a broker that left the set: a request it handed over
        // before the wake is served, not dropped with the connection.
        while (member.draining && !interrupted() &&
               (member.sock.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
            zmq::multipart_t request;
            member.worker->recv(request);
            if (!request.empty()) {
                reply = handle(request);
                member.worker->send(reply);
            }
        }
    } catch (const zmq::error_t &e) {
        // ETERM: stop(). EINTR: a signal during the wait, as interrupted().
        if (e.num() != ETERM && e.num() != EINTR) {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // On its own thread, while the context is up: it tells the broker.
    member.worker.reset();
    ended(&member, failure);
}

zmq::multipart_t worker_group_t::handle(zmq::multipart_t &request)
{
    zmq::multipart_t reply = m_handler(request);
    if (reply.empty()) {
        // Until it replies, the broker counts the worker busy and hands it
        // nothing more: answer with one empty frame.
        reply.addmem(nullptr, 0);
    }
    return reply;
}

void worker_group_t::ended(member_t *member, std::exception_ptr failure)
{
    bool stop_others = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (member != nullptr) {
            member->done = true;
        }
        if (failure && !m_failure) {
            m_failure = failure;
        }
        stop_others = failure != nullptr || interrupted();
        --m_running;
    }
    if (stop_others) {
        stop();
    }
    m_changed.notify_all();
}

void worker_group_t::follow(std::uint64_t seen)
{
    std::exception_ptr failure;
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            // Members that drained and ended leave the group; joined
            // without the lock, which their thread's last steps may take.
            for (auto it = m_members.begin(); it != m_members.end();) {
                if (!(*it)->done || !(*it)->draining) {
                    ++it;
                    continue;
                }
                std::unique_ptr<member_t> gone = std::move(*it);
                it = m_members.erase(it);
                lock.unlock();
                if (gone->thread.joinable()) {
                    gone->thread.join();
                }
                gone.reset();
                lock.lock();
                it = m_members.begin();
            }
            if (m_set_changed || m_set->generation() != seen) {
                m_set_changed = false;
                apply(m_set->endpoints(seen));
                continue;
            }
            watch_connections(lock);
        }
    } catch (const zmq::error_t &e) {
        // ETERM: the context was shut down after STOP_GRACE.
        if (e.num() != ETERM) {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    ended(nullptr, failure);
}

void worker_group_t::watch_connections(std::unique_lock<std::mutex> &lock)
{
    // Only this thread adds or removes members: the sockets stay while the
    // lock is let go. The set's listener and the members' ends are seen
    // within a wait, as is stop().
    std::vector<zmq::pollitem_t> items;
    for (auto &member : m_members) {
        if (!member->draining) {
            items.push_back({member->monitor.handle(), 0, ZMQ_POLLIN, 0});
        }
    }
    lock.unlock();
    const int ready = zmq::poll(items, std::chrono::milliseconds(200));
    bool lost = false;
    for (std::size_t i = 0; ready > 0 && i < items.size(); ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        // Each event is two frames (event and value, then the endpoint);
        // every one subscribed to is a connection lost.
        zmq::message_t frame;
        while (zmq_msg_recv(frame.handle(), items[i].socket, ZMQ_DONTWAIT) >= 0) {
            lost = lost || !frame.more();
        }
    }
    if (lost) {
        // A broker gone may have left the name already.
        m_set->refresh();
    }
    lock.lock();
}

void worker_group_t::apply(const std::vector<std::string> &endpoints)
{
    const std::set<std::string> wanted(endpoints.begin(), endpoints.end());
    std::set<std::string> served;
    std::set<std::string> leaving;
    for (auto &member : m_members) {
        if (member->draining) {
            continue;
        }
        if (wanted.count(member->address) != 0) {
            served.insert(member->address);
            continue;
        }
        member->draining = true;
        leaving.insert(member->address);
        // One byte wakes its wait; a thread in its handler finds it after.
        (void)member->wake_out.send(zmq::message_t(), zmq::send_flags::dontwait);
    }
    for (const auto &address : leaving) {
        m_log.info("worker group leaves " + address +
                   " (no longer in its broker set)");
    }
    for (const auto &address : wanted) {
        if (served.count(address) != 0) {
            continue;
        }
        const std::size_t first = m_members.size();
        try {
            add_members(address);
        } catch (const zmq::error_t &e) {
            m_log.error("worker group cannot connect to " + address + ": " +
                        e.what());
            continue;
        }
        m_log.info("worker group joins " + address);
        for (std::size_t i = first; i < m_members.size(); ++i) {
            member_t &m = *m_members[i];
            // Counted first: its end, however soon, finds itself counted.
            ++m_running;
            try {
                m.thread = std::thread([this, &m] { serve(m); });
            } catch (...) {
                --m_running;
                m.done = true;
                m.draining = true; // reaped with the drained ones
                throw;
            }
        }
    }
}

} // namespace quorvex
