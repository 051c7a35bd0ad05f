// SPDX-License-Identifier: MIT
// Runs a ready-made actor (broker_actor, echo_worker) in a thread of the test,
// with the pipe as a pair of inproc PAIR sockets in the test's context.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "scripted_broker.hpp" // FAMILIES
#include "test_support.hpp"

namespace qvtest {

using actor_fn = void (*)(zmq::socket_t &, std::string, int);

// A fresh ipc endpoint on every call, unique to this process (the actors own
// private contexts, so inproc cannot reach them).
inline std::string ipc_endpoint()
{
    static std::atomic<unsigned> serial{0};
    return "ipc:///tmp/quorvex-test-" + std::to_string(getpid()) + "-" +
           std::to_string(++serial) + ".ipc";
}

class actor_runner {
  public:
    actor_runner(zmq::context_t &ctx, actor_fn actor, std::string address,
                 int socktype, const std::string &pipe_suffix)
        : m_ours(make_socket(ctx, ZMQ_PAIR)), m_theirs(make_socket(ctx, ZMQ_PAIR))
    {
        // A fresh name for every pipe: a closed inproc socket gives its name
        // back only once ZeroMQ has reaped it, so a name used again at once
        // could still be taken.
        static std::atomic<unsigned> serial{0};
        const std::string pipe =
            inproc_name(pipe_suffix + "." + std::to_string(++serial));
        m_ours.bind(pipe);
        m_theirs.connect(pipe);
        m_done = m_finished.get_future();
        m_thread = std::thread([this, actor, address, socktype] {
            try {
                actor(m_theirs, address, socktype);
            } catch (...) {
                m_error = std::current_exception();
            }
            m_finished.set_value();
        });
    }

    ~actor_runner()
    {
        if (!m_stopped)
            stop();
        m_thread.join();
    }

    actor_runner(const actor_runner &) = delete;
    actor_runner &operator=(const actor_runner &) = delete;

    // The ready message, or nullopt if none came within `timeout`.
    std::optional<std::vector<zmq::message_t>>
    ready(std::chrono::milliseconds timeout = WAIT)
    {
        return recv_within(m_ours, timeout);
    }

    // Sends the stop message (content is never interpreted).
    void stop(const std::string &content = "")
    {
        m_stopped = true;
        m_ours.send(zmq::buffer(content), zmq::send_flags::dontwait);
    }

    // True once the actor function has returned or thrown.
    bool returned_within(std::chrono::milliseconds timeout)
    {
        return m_done.wait_for(timeout) == std::future_status::ready;
    }

    // The exception that ended the actor, if any (only after it returned).
    std::exception_ptr error() const { return m_error; }
    // The actor's end of the pipe; touch it only after the actor returned.
    zmq::socket_t &actor_end() { return m_theirs; }

  private:
    zmq::socket_t m_ours;
    zmq::socket_t m_theirs;
    std::promise<void> m_finished;
    std::future<void> m_done;
    std::exception_ptr m_error;
    bool m_stopped = false;
    std::thread m_thread;
};

// A ready message is a single empty frame.
inline bool is_ready_message(const std::optional<std::vector<zmq::message_t>> &msg)
{
    return msg && msg->size() == 1 && msg->front().size() == 0;
}

} // namespace qvtest
