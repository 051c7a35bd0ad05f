// SPDX-License-Identifier: MIT
// Many requests in flight through one broker or several, each with its own
// timeout, retries and result, delivered as a std::future or to a callback.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/broker_set.hpp>
#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>

namespace quorvex {

// How one asynchronous request is sent: each attempt waits up to `timeout`
// for its reply, and after a timeout the request is sent again, at most
// `retries` more times.
struct call_options_t {
    time_unit_t timeout = HEARTBEAT_INTERVAL; // per attempt, above zero
    int retries = 0;                          // attempts after the first, 0 or more
};

// How an async_client_t runs: its window, the default call options, and
// whether it has a thread of its own.
struct async_options_t {
    // Requests in flight at most. A submit while `window` requests are in
    // flight fails at once with call_status_t::busy.
    int window = 64;
    // true (the default): ask each broker, once per connection, whether it
    // carries request tags (the MMI query "mmi.tag", docs/request-tags.md),
    // and where it answers "200", send every request to it on that one
    // connection. false: never ask; one connection (lane) per request in
    // flight, as with a broker that answers otherwise.
    bool request_tags = true;
    // Used by the submit calls that take no call_options_t.
    call_options_t call;
    // false (the default): the client runs its own thread, started by the
    // constructor. true: no thread; the application calls run_once from the
    // thread of its own loop.
    bool driven = false;
    // How the DNS names among the brokers are resolved (see broker_set_t).
    broker_set_options_t broker_set;
};

// Asynchronous client:
//
//   zmq::context_t ctx;
//   quorvex::async_client_t client(ctx, ZMQ_DEALER, "tcp://127.0.0.1:5555", log);
//   zmq::multipart_t body;
//   body.addstr("hello");
//   std::future<quorvex::call_result_t> f = client.submit("echo", std::move(body));
//   quorvex::call_result_t r = f.get(); // r.status, r.reply
//
// Matching. A broker that carries request tags (it answers the MMI query
// "mmi.tag" with "200", asked once on the connection that the first request
// for it opens) gets every request on that one connection, each under a tag
// of its own, never used again there: a reply is matched by its tag, and a
// late reply to a request that timed out finds none and is dropped; a retry
// goes out under a new tag without any reconnect. Requests wait for the
// answer, which is awaited for the default call timeout at most.
//
// With any other broker (another answer, none in time, or request_tags
// false) a reply is matched by its connection, as MDP/0.1 carries no request
// id: every request in flight has a socket of its own (a lane), on which it
// is the only request. A lane whose request timed out, was retried or was
// abandoned is closed and replaced by a new socket, which the broker knows
// under a new routing id: a late reply to the old one is dropped by the
// broker and can never be taken for another request. This needs nothing of
// the broker beyond MDP/0.1. Lanes are made when first needed, up to the
// window, and kept for later requests.
//
// With several brokers, requests are spread over them in turn, and the retry
// of a request goes out to the next broker of the list.
//
// Threads. Every submit call, stop and the destructor may be called from any
// thread. All socket work runs on one thread: the client's own (default), or
// in driven mode the thread that calls run_once. Callbacks run on that
// thread too, one at a time, except for a request that fails at once (busy,
// stopped, interrupted before it was sent), whose callback runs on the
// submitting thread before submit returns. A callback may submit again, and
// may call stop(), which ends what is still in flight as stopped (on the
// client's own thread, once the current pass is done). An exception thrown
// by a callback is logged and dropped. The logger is used from the client's
// thread and the submitting threads: it must be safe for that (console_log
// is).
//
// Each request's result is delivered exactly once: its reply, or the
// status that says why there is none. A socket call that fails for one
// request (its lane cannot be made, or its send fails) ends that request
// with call_status_t::failed and the client carries on with the others;
// one that fails the wait or a receive ends the client's own thread and
// every request as stopped (in driven mode, run_once throws it).
class async_client_t {
  public:
    // Receives a request's result; see the class comment for its thread.
    using callback_t = std::function<void(call_result_t result)>;

    // Lanes are sockets of `socktype` (ZMQ_DEALER for a ROUTER broker,
    // ZMQ_CLIENT for a SERVER broker) in `ctx`, which must outlive the client;
    // each sets ZMQ_LINGER 0 and connects to `broker_address`. Throws
    // std::runtime_error for another socket type, std::invalid_argument for
    // a window below 1, negative retries, a non-positive timeout, or an
    // endpoint that libzmq refuses to connect to ("client cannot connect to
    // <endpoint>: <reason>").
    async_client_t(zmq::context_t &ctx, int socktype, std::string broker_address,
                   logbase_t &log, async_options_t options = {});
    // As above over several brokers (lanes spread over them in turn; a
    // retry goes to the next one). Throws std::invalid_argument for an
    // empty list. Brokers named by DNS ("dns://NAME:PORT",
    // "dns+srv://NAME"; see broker_set_t) are followed: an address the name
    // gains gets lanes from the next request on; one that it loses gets no
    // new request, and its lanes are closed once their request is done
    // (answered, timed out or retried elsewhere). While the set has no
    // broker at all, a request fails (call_status_t::failed). A timeout
    // makes the set resolve its names again soon.
    async_client_t(zmq::context_t &ctx, int socktype,
                   std::vector<std::string> brokers, logbase_t &log,
                   async_options_t options = {});
    // stop(), then closes every lane.
    ~async_client_t();

    async_client_t(const async_client_t &) = delete;
    async_client_t &operator=(const async_client_t &) = delete;

    // Sends `request` (the body frames) to `service`; never blocks. The
    // result goes to the future, or to `callback`. With the window full, or
    // after stop(), or once interrupted(), it fails at once (busy, stopped,
    // interrupted). Throws std::invalid_argument for bad `options`.
    std::future<call_result_t> submit(std::string service, zmq::multipart_t request);
    // As above, with `options` for this request instead of the default ones.
    std::future<call_result_t> submit(std::string service, zmq::multipart_t request,
                                      call_options_t options);
    // As above, the result going to `callback` instead of a future.
    void submit(std::string service, zmq::multipart_t request, callback_t callback);
    // As above, with `options` for this request and the result to `callback`.
    void submit(std::string service, zmq::multipart_t request,
                call_options_t options, callback_t callback);

    // Driven mode only: sends what was submitted, waits up to `timeout` for
    // replies (less when a request's deadline comes first), handles them,
    // the timeouts and retries, and runs the callbacks. Returns at once when
    // something was submitted meanwhile. Always from the same thread, or
    // at least never from two threads at once. Throws std::logic_error in
    // the default mode, zmq::error_t or std::system_error when waiting or
    // receiving fails; the requests in flight then stay in flight, and end
    // by a later run_once or by stop().
    void run_once(time_unit_t timeout);

    // Fails every request still in flight or waiting to be sent with
    // call_status_t::stopped, closes the lanes and ends the client's
    // thread; later submits fail with stopped. Returns once that is done,
    // also when another thread's stop() is doing it; from a callback of the
    // client's own thread it returns at once, and the thread ends after the
    // pass. Idempotent. In driven mode, call it from the driving thread (or
    // while no run_once runs).
    void stop();

    // Requests submitted and not yet delivered.
    std::size_t in_flight() const;

  private:
    // The lanes, the waits, the queue and the thread, out of sight.
    class impl_t;
    std::unique_ptr<impl_t> m_impl;
};

} // namespace quorvex
