// SPDX-License-Identifier: MIT
// One service on several brokers: a Worker per broker (MDP/0.1 ties a worker
// to one broker), each on a socket and a thread of its own, all running one
// handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/broker_set.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/worker.hpp>

namespace quorvex {

// Serves `service` on every broker of a list until stopped:
//
//   quorvex::worker_group_t group({"tcp://b1:5555", "tcp://b2:5555"}, "echo",
//                                 ZMQ_DEALER, [](zmq::multipart_t &request) {
//                                     return std::move(request);
//                                 }, log);
//   group.wait(); // until SIGINT/SIGTERM (after catch_signals) or stop()
//
// One thread per broker, each with its own Worker on its own socket in a
// private context, so a broker that is slow, down or cut off holds up no
// other. The handler therefore runs on several threads at once and must be
// safe for that, as must the logger (console_log is).
// Each Worker heartbeats and reconnects to its broker on its own, so a
// broker that comes back is served again after the worker's reconnect; the
// sockets have ZMQ_CONNECT_TIMEOUT 2 s, so a connect to a host that was cut
// off is tried afresh every 2 s rather than at TCP's backed-off SYN retries.
//
// Brokers named by DNS ("dns://NAME:PORT", "dns+srv://NAME"; see
// broker_set_t) are followed: each address the name gains gets its Workers
// (which register there), and each address it loses is drained: its Workers
// wait for no new request; one inside the handler sends its reply, and one
// that the broker had already handed a request serves it; then each tells
// the broker with a DISCONNECT and ends. A connection to a broker that is
// lost makes the set resolve its names again soon. Such a group runs until
// stopped, also while the name resolves to no broker yet.
class worker_group_t {
  public:
    // Takes a request's body, returns the reply's body. A reply with no
    // frames goes out as one empty frame: a worker that sent nothing would
    // stay busy at its broker and get no more requests.
    using handler_t = std::function<zmq::multipart_t(zmq::multipart_t &request)>;

    // Connects a Worker of `service` to every broker (sending each its
    // READY) on sockets of `socktype`, ZMQ_DEALER or ZMQ_CLIENT, then starts
    // the threads. Throws std::invalid_argument for an empty list or no
    // handler, std::runtime_error for another socket type, zmq::error_t for
    // a bad endpoint, std::system_error when a thread cannot be started (the
    // threads started already are stopped and joined first); nothing keeps
    // running then.
    worker_group_t(std::vector<std::string> brokers, std::string service,
                   int socktype, handler_t handler, logbase_t &log);
    // As above with `concurrency` Workers per broker, each on its own socket
    // and thread: up to `concurrency` requests of each broker are served at
    // once, the handler running on that many threads per broker (a Worker
    // registers one connection, and the broker hands each connection one
    // request at a time). 1 is the constructor above. Throws
    // std::invalid_argument for a concurrency below 1, and as above; if a
    // thread cannot be started, the ones started are stopped and joined and
    // the std::system_error is thrown.
    worker_group_t(std::vector<std::string> brokers, std::string service,
                   int socktype, handler_t handler, logbase_t &log, int concurrency);
    // As above, `set_options` telling how the DNS names among `brokers` are
    // resolved (how often, which DNS server). The other constructors use
    // the default options. Throws std::invalid_argument for a DNS endpoint
    // that does not parse or bad options, and as above.
    worker_group_t(std::vector<std::string> brokers, std::string service,
                   int socktype, handler_t handler, logbase_t &log, int concurrency,
                   broker_set_options_t set_options);
    // Stops and joins every thread (see stop()); never throws.
    ~worker_group_t();

    worker_group_t(const worker_group_t &) = delete;
    worker_group_t &operator=(const worker_group_t &) = delete;

    // How long the threads have, once stopped, to end by themselves before
    // the group's context is shut down under them.
    static constexpr std::chrono::milliseconds STOP_GRACE{1000};

    // Asks every thread to end, from any thread; returns at once. A waiting
    // worker ends at once, telling its broker with a DISCONNECT; one in its
    // 2500 ms pause before a reconnect ends after it; one inside the handler
    // ends when the handler returns, its reply sent. A thread not ended
    // within STOP_GRACE (a handler that runs on, a send the broker does not
    // take) is ended by shutting the context down; its reply and its
    // DISCONNECT are then not sent.
    void stop();
    // Blocks until every thread has ended: after stop(), after interrupted()
    // turned true (it then calls stop() itself, within 100 ms), or after a
    // thread failed (the handler threw, or a ZeroMQ call failed), which
    // stops the others. Rethrows the first failure.
    void wait();

  private:
    struct member_t;

    void serve(member_t &member);
    // Runs the handler, making an empty reply one empty frame.
    zmq::multipart_t handle(zmq::multipart_t &request);
    // A member's thread (or, with nullptr, the follower) has ended.
    void ended(member_t *member, std::exception_ptr failure);
    // Makes the `m_concurrency` Workers of one broker (not yet running).
    void add_members(const std::string &address);
    // Starts the threads of the members that have none; on a failure the
    // group is stopped and joined, and the std::system_error thrown.
    void start_threads();
    // The thread that follows m_set from generation `seen`: members for the
    // addresses that come, drained for those that go, joined once ended.
    void follow(std::uint64_t seen);
    // Waits (200 ms at most, without the lock) for a member's connection to
    // be lost, which asks the set to resolve again.
    void watch_connections(std::unique_lock<std::mutex> &lock);
    // Applies the set's endpoints to the members; with m_mutex held.
    void apply(const std::vector<std::string> &endpoints);
    // Waits for every thread to end and joins them, shutting the context
    // down STOP_GRACE after stop(); with `watch_signals`, calls stop() once
    // interrupted() turns true.
    void until_ended(bool watch_signals);

    zmq::context_t m_ctx; // first: outlives the sockets below
    int m_socktype;
    int m_concurrency;
    std::size_t m_next_index = 0; // names the members' wake sockets
    std::string m_service;
    handler_t m_handler;
    logbase_t &m_log;
    std::vector<std::unique_ptr<member_t>> m_members;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_running = 0;
    bool m_stopping = false;
    bool m_shut_down = false;
    std::chrono::steady_clock::time_point m_stopped_at;
    std::exception_ptr m_failure;
    // With DNS names among the brokers: the set, its thread's news, and the
    // follower thread (counted in m_running).
    std::unique_ptr<broker_set_t> m_set;
    bool m_set_changed = false;
    std::thread m_follower;
};

} // namespace quorvex
