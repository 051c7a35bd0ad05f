// SPDX-License-Identifier: MIT
#include <quorvex/worker_group.hpp>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace quorvex {

struct worker_group_t::member_t {
    member_t(zmq::context_t &ctx, int socktype) : sock(ctx, socktype) {}

    zmq::socket_t sock;
    std::unique_ptr<Worker> worker;
    std::thread thread;
};

worker_group_t::worker_group_t(std::vector<std::string> brokers, std::string service,
                               int socktype, handler_t handler, logbase_t &log)
    : worker_group_t(std::move(brokers), std::move(service), socktype,
                     std::move(handler), log, 1)
{}

worker_group_t::worker_group_t(std::vector<std::string> brokers, std::string service,
                               int socktype, handler_t handler, logbase_t &log,
                               int concurrency)
    : m_service(std::move(service)), m_handler(std::move(handler)), m_log(log)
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
    // Every Worker is made here, `concurrency` of them per broker (each one
    // connection, to which the broker gives one request at a time), so that
    // a bad endpoint or socket type is thrown to the caller; the threads
    // only run them. If one throws, the members made so far are destroyed
    // before any thread started.
    for (const auto &address : brokers) {
        for (int n = 0; n < concurrency; ++n) {
            auto member = std::make_unique<member_t>(m_ctx, socktype);
            // A connect that has not completed in 2 s (a broker host cut
            // off) is started again, so that once the host is back the
            // worker's queued READY arrives within a few seconds, not after
            // TCP's backed-off SYN retries.
            member->sock.set(zmq::sockopt::connect_timeout, 2000);
            member->worker =
                std::make_unique<Worker>(member->sock, address, m_service, m_log);
            m_members.push_back(std::move(member));
        }
    }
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
        for (auto &member : m_members) {
            if (member->thread.joinable()) {
                member->thread.join();
            }
        }
        m_members.clear();
        throw;
    }
}

worker_group_t::~worker_group_t()
{
    stop();
    for (auto &member : m_members) {
        if (member->thread.joinable()) {
            member->thread.join();
        }
    }
    // Workers disconnect in their destructors; on a shut-down context that
    // fails with ETERM, which the Worker swallows.
    m_members.clear();
}

void worker_group_t::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
    }
    // Every blocking call on the group's sockets fails with ETERM from now
    // on, which ends the threads' loops.
    m_ctx.shutdown();
}

void worker_group_t::wait()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_running > 0) {
            // A signal may land on any thread, or on none of ours: look at
            // the flag as well as waiting for the threads.
            if (m_changed.wait_for(lock, std::chrono::milliseconds(100)) ==
                    std::cv_status::timeout &&
                interrupted() && !m_stopping) {
                lock.unlock();
                stop();
                lock.lock();
            }
        }
    }
    for (auto &member : m_members) {
        if (member->thread.joinable()) {
            member->thread.join();
        }
    }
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
            zmq::multipart_t request = member.worker->work(reply);
            if (request.empty()) {
                break;
            }
            reply = m_handler(request);
            if (reply.empty()) {
                // Until it replies, the broker counts the worker busy and
                // hands it nothing more: answer with one empty frame.
                reply.addmem(nullptr, 0);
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
    ended(failure);
}

void worker_group_t::ended(std::exception_ptr failure)
{
    bool stop_others = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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

} // namespace quorvex
