// SPDX-License-Identifier: MIT
// The state of an async_client_t, kept out of its public header: the lanes,
// the waits over them (epoll or a zmq poller) and the queue shared with the
// submitting threads. Its jobs live in four files: the public face, submit
// and stop (async_client.cpp); the lanes and the wait over them
// (async_client_lanes.cpp); one pass of the loop with the dispatch of
// requests, replies and timeouts (async_client_loop.cpp); and the one
// tagged connection to each broker that carries request tags
// (async_client_tags.cpp, docs/request-tags.md).
#pragma once

#include <quorvex/async_client.hpp>
#include <quorvex/broker_set.hpp>

#include "client_io.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
        // On a tagged connection: its number there (never reused) and its
        // slot in the link's table, which its tag names.
        std::uint64_t number = 0;
        std::uint32_t slot = 0;
    };

    struct lane_t;
    // What the client knows of one broker's request tags. `unknown` until
    // the first request for it opens the tagged connection and asks
    // ("mmi.tag"); `asking` until the answer or the timeout; then `tagged`
    // (every request to it on that connection) or `lanes` (one connection
    // per request, for good).
    struct link_t {
        enum class mode_t { unknown, asking, tagged, lanes };
        mode_t mode = mode_t::unknown;
        std::size_t broker = 0;        // its index in m_brokers
        std::string address;           // m_brokers[broker] when it was made
        lane_t *conn = nullptr;        // the tagged connection, once opened
        steady_t::time_point asked_by; // while asking: when it gives up
        // Requests in flight on `conn`, by slot (null: free), the free
        // slots, and the next request's number.
        std::vector<std::unique_ptr<pending_t>> slots;
        std::vector<std::uint32_t> free;
        std::uint64_t next_number = 1;
        // While asking: the requests for it, their attempt begun.
        std::vector<std::unique_ptr<pending_t>> waiting;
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
        link_t *link = nullptr;             // set on a tagged connection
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
    // Tagged connections (async_client_tags.cpp). start_tagged sends the
    // request, its deadline set, on the tagged connection to its broker
    // (p->broker), or keeps it until the broker has answered the query;
    // false when a socket call failed and the request was delivered as
    // failed.
    bool start_tagged(std::unique_ptr<pending_t> p);
    // The link of `broker`, made afresh for an address new at that index
    // (the broker set gives a slot to another address).
    link_t &link_of(std::size_t broker);
    // Whether `lane` still has requests to answer: its own, or those on the
    // tagged connection it is.
    bool in_use(const lane_t *lane) const;
    void open_link(std::size_t broker);
    bool send_tagged(link_t &link, std::unique_ptr<pending_t> p);
    // Takes in every message there is on a tagged connection.
    void receive_tagged(lane_t *lane);
    void take_tagged(link_t &link, zmq::multipart_t &mmsg);
    // The query's answer ("200": `tagged`), or its timeout or another
    // answer: the link falls back to lanes, and what it had goes to
    // m_restart.
    void link_answered(link_t &link, bool tagged, const std::string &why);
    // Whether a tagged connection has a message: the wait must not start.
    bool links_readable();
    void drain_links();
    // Sends m_restart's requests again, on lanes.
    void restart_fallen();
    // Expired requests of every link into `expired`; a query past its time
    // falls back to lanes. Lowers m_earliest to what stays.
    void expire_links(steady_t::time_point now,
                      std::vector<std::unique_ptr<pending_t>> &expired);
    void fail_links(std::vector<std::unique_ptr<pending_t>> &failed);
    void expire();
    void fail_all(call_status_t status);
    void complete(std::unique_ptr<pending_t> p, call_status_t status,
                  zmq::multipart_t reply = {});
    // Hands the result to the future or the callback (catching what it
    // throws).
    void deliver(pending_t &p, call_result_t result);
    // A new lane to `broker`; a `tagged` one carries many requests, and
    // its queues are not bounded by count (the window bounds them).
    lane_t *make_lane(std::size_t broker, bool tagged = false);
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
    // By broker, as m_brokers, made as it grows (link_of); a deque, as
    // lanes point to their link.
    std::deque<link_t> m_links;
    // Requests of links that fell back to lanes, to be sent again; and
    // the tagged connections to close, at the start of the next pass
    // (never while the lanes of a pass are being read).
    std::vector<std::unique_ptr<pending_t>> m_restart;
    std::vector<lane_t *> m_closing;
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
