// SPDX-License-Identifier: MIT
// The async client's public face and what the submitting threads do: submit,
// delivery of a result, stop.
#include "async_client_impl.hpp"
#include "broker_set/ipv6.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorvex {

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
    : m_impl(
          std::make_unique<impl_t>(ctx, socktype, std::move(brokers), log, options))
{}

async_client_t::~async_client_t() = default;

std::future<call_result_t> async_client_t::submit(std::string service,
                                                  zmq::multipart_t request)
{
    return m_impl->submit(std::move(service), std::move(request),
                          m_impl->options().call);
}

std::future<call_result_t> async_client_t::submit(std::string service,
                                                  zmq::multipart_t request,
                                                  call_options_t options)
{
    return m_impl->submit(std::move(service), std::move(request), options);
}

void async_client_t::submit(std::string service, zmq::multipart_t request,
                            callback_t callback)
{
    m_impl->submit(std::move(service), std::move(request), m_impl->options().call,
                   std::move(callback));
}

void async_client_t::submit(std::string service, zmq::multipart_t request,
                            call_options_t options, callback_t callback)
{
    m_impl->submit(std::move(service), std::move(request), options,
                   std::move(callback));
}

void async_client_t::run_once(time_unit_t timeout)
{
    m_impl->run_once(timeout);
}

void async_client_t::stop()
{
    m_impl->stop();
}

std::size_t async_client_t::in_flight() const
{
    return m_impl->in_flight();
}

async_client_t::impl_t::impl_t(zmq::context_t &ctx, int socktype,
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
    if (std::any_of(m_brokers.begin(), m_brokers.end(), is_dns_endpoint)) {
        m_set =
            std::make_unique<broker_set_t>(m_brokers, m_log, m_options.broker_set);
        m_brokers = m_set->endpoints(m_set_seen);
    }
    m_broker_gone.assign(m_brokers.size(), false);
    check_endpoints();
    open_waits();
    if (m_set) {
        m_set->on_change([this] { wake(); }); // the loop takes it in
    }
    if (!m_options.driven) {
        try {
            m_thread = std::thread([this] { loop(); });
        } catch (...) {
            release_waits();
            throw;
        }
    }
}

async_client_t::impl_t::~impl_t()
{
    stop();
    m_set.reset(); // before the wake descriptor its listener writes to
    close_lanes();
    release_waits();
}

void async_client_t::impl_t::check_options(const call_options_t &options) const
{
    if (options.timeout <= time_unit_t::zero()) {
        throw std::invalid_argument("client timeout must be positive");
    }
    if (options.retries < 0) {
        throw std::invalid_argument("client request retries must not be negative");
    }
}

void async_client_t::impl_t::check_endpoints()
{
    // Lanes connect later, on the client's thread, where a refused endpoint
    // could only fail requests: one socket tries every endpoint here, so
    // that the caller hears of it.
    zmq::socket_t probe(m_ctx, m_socktype);
    probe.set(zmq::sockopt::linger, 0);
    for (const auto &address : m_brokers) {
        try {
            connect_endpoint(probe, address);
        } catch (const zmq::error_t &e) {
            throw std::invalid_argument("client cannot connect to " + address +
                                        ": " + e.what());
        }
    }
}

std::future<call_result_t> async_client_t::impl_t::submit(std::string service,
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

void async_client_t::impl_t::submit(std::string service, zmq::multipart_t request,
                                    call_options_t options, callback_t callback)
{
    check_options(options);
    auto p =
        std::make_unique<pending_t>(std::move(service), std::move(request), options);
    p->callback = std::move(callback);
    enqueue(std::move(p));
}

bool async_client_t::impl_t::on_loop_thread() const
{
    return m_loop_id == std::this_thread::get_id();
}

bool async_client_t::impl_t::stopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void async_client_t::impl_t::enqueue(std::unique_ptr<pending_t> p)
{
    call_status_t refused = call_status_t::ok;
    bool must_wake = false;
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
                must_wake = true;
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
    if (must_wake) {
        wake();
    }
}

std::size_t async_client_t::impl_t::in_flight() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_in_flight;
}

void async_client_t::impl_t::complete(std::unique_ptr<pending_t> p,
                                      call_status_t status, zmq::multipart_t reply)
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

void async_client_t::impl_t::deliver(pending_t &p, call_result_t result)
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

void async_client_t::impl_t::stop()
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
        wake();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop_done = true;
    m_stop_finished.notify_all();
}

} // namespace quorvex
