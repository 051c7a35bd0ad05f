// SPDX-License-Identifier: MIT
// The state of an async_client_t, kept out of its public header: the lanes,
// the waits over them (epoll or a zmq poller) and the queue shared with the
// submitting threads. Its jobs live in three files: the public face, submit
// and stop (async_client.cpp); the lanes and the wait over them
// (async_client_lanes.cpp); and one pass of the loop with the dispatch of
// requests, replies and timeouts (async_client_loop.cpp).
#pragma once

#include <quorvex/async_client.hpp>
#include <quorvex/broker_set.hpp>

#include "client_io.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>

namespace quorvex {

using steady_t = std::chrono::steady_clock;

class async_client_t::impl_t {
  public:
    impl_t(zmq::context_t &ctx, int socktype, std::vector<std::string> brokers,
           logbase_t &log, async_options_t options);
    // stop(), then closes every lane.
    ~impl_t();

    impl_t(const impl_t &) = delete;
    impl_t &operator=(const impl_t &) = delete;

    const async_options_t &options() const { return m_options; }
    void check_options(const call_options_t &options) const;
    std::future<call_result_t> submit(std::string service, zmq::multipart_t request,
                                      call_options_t options);
    void submit(std::string service, zmq::multipart_t request,
                call_options_t options, callback_t callback);
    void run_once(time_unit_t timeout);
    void stop();
    std::size_t in_flight() const;

  private:
    struct pending_t {
        pending_t(std::string service_, zmq::multipart_t body_,
                  call_options_t options_)
            : service(std::move(service_)), body(std::move(body_)),
              options(options_), retries_left(options_.retries)
        {}

        std::string service;
        zmq::multipart_t body;
        call_options_t options;
        int retries_left = 0;
        std::size_t broker = 0; // of the last attempt
        bool has_promise = false;
        std::promise<call_result_t> promise;
        callback_t callback;
        steady_t::time_point deadline;
    };

    struct lane_t {
        lane_t(zmq::context_t &ctx, int socktype) : sock(ctx, socktype) {}

        zmq::socket_t sock;
        // ZMQ_FD of a DEALER lane, kept: once the context is shut down,
        // every socket option fails, and the lane must still leave the
        // epoll set.
        int fd = -1;
        std::size_t broker = 0;
        std::unique_ptr<pending_t> request; // the one request in flight, if any
    };

    void check_endpoints();
    // Takes in the broker set's changes (async_client_follow.cpp): a new
    // address gets lanes from now on, one that left gets no new request, and
    // its lanes are closed once their request is done.
    void follow_set();
    // The first broker from `from` on (in turn) still in the set; throws
    // std::runtime_error when there is none.
    std::size_t live_broker(std::size_t from) const;
    // The wake descriptor and what waits on it with the lanes.
    void open_waits();
    void enqueue(std::unique_ptr<pending_t> p);
    void loop();
    // One pass: sends what was submitted, waits at most `timeout`, receives,
    // expires.
    void pass(time_unit_t timeout);
    void send_submitted();
    // Sends the request's next attempt on an idle lane, or on a new one (to
    // the next broker when `next_broker`). Returns false when a socket call
    // failed and the request was delivered as failed (a callback ran).
    bool start_attempt(std::unique_ptr<pending_t> p, bool next_broker);
    void receive(lane_t *lane);
    void expire();
    void fail_all(call_status_t status);
    void complete(std::unique_ptr<pending_t> p, call_status_t status,
                  zmq::multipart_t reply = {});
    // Hands the result to the future or the callback (catching what it
    // throws).
    void deliver(pending_t &p, call_result_t result);
    lane_t *make_lane(std::size_t broker);
    void retire(lane_t *lane);
    void close_lanes();
    void unwatch(lane_t *lane);
    void wait_for_events(time_unit_t wait);
    void wake();
    void release_waits();
    bool on_loop_thread() const; // with m_mutex held
    bool stopping() const;

    zmq::context_t &m_ctx;
    int m_socktype;
    std::vector<std::string> m_brokers;
    // With DNS names among the brokers: the set, the generation that
    // m_brokers follows, and which of m_brokers have left it (indexes stay,
    // for the lanes; an address that comes back is in use again).
    std::unique_ptr<broker_set_t> m_set;
    std::uint64_t m_set_seen = 0;
    std::vector<bool> m_broker_gone;
    bool m_draining = false; // lanes of brokers that left are still open
    logbase_t &m_log;
    async_options_t m_options;
    client_adapter_t really_recv;
    client_adapter_t really_send;

    // Touched by the loop's thread only.
    std::vector<std::unique_ptr<lane_t>> m_lanes;
    std::vector<lane_t *> m_idle; // connected, no request: ready for reuse
    std::size_t m_next_broker = 0;
    // What the loop waits on: every lane and the wake descriptor, by epoll
    // (DEALER) or a zmq poller (CLIENT).
    int m_epoll_fd = -1;
    std::vector<struct epoll_event> m_epoll_events;
    void *m_poller = nullptr;
    std::vector<zmq_poller_event_t> m_events;
    std::vector<lane_t *> m_ready; // a message is there
    std::vector<lane_t *> m_sent;  // read in this pass, or new: to be looked at
    std::vector<std::unique_ptr<pending_t>> m_expired; // expire()'s storage
    // No deadline of a request in flight is earlier than this.
    steady_t::time_point m_earliest = steady_t::time_point::max();
    std::vector<std::unique_ptr<pending_t>> m_batch; // send_submitted()'s

    // Shared with the submitting threads.
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<pending_t>> m_submitted;
    std::size_t m_in_flight = 0; // accepted and not yet delivered
    bool m_stopping = false;     // no more submits; the loop ends
    bool m_stop_begun = false;   // a stop() closes the lanes or joins the thread
    bool m_stop_done = false;    // and has finished
    std::thread::id m_stopper;   // the thread of that stop()
    std::condition_variable m_stop_finished;
    bool m_wake_pending = false;
    std::thread::id m_loop_id;

    int m_wake_fd = -1; // eventfd: something was submitted, or stop()
    std::thread m_thread;
};

} // namespace quorvex
