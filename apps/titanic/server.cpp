// SPDX-License-Identifier: MIT
// The service: three worker groups answer titanic.request, titanic.reply
// and titanic.close from the store; the dispatcher forwards each stored
// request to its service with an async_client_t and stores the reply.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <quorvex/async_client.hpp>
#include <quorvex/worker_group.hpp>

#include "store.hpp"
#include "titanic.hpp"

namespace quorvex {
namespace titanic {

namespace {

zmq::multipart_t status(const std::string &code, const std::string &text = {})
{
    zmq::multipart_t out;
    out.addstr(code);
    if (!text.empty())
        out.addstr(text);
    return out;
}

// Waits for a store operation's answer on the calling thread.
template <typename Call> detail::answer_t await(Call call)
{
    auto promise = std::make_shared<std::promise<detail::answer_t>>();
    auto future = promise->get_future();
    call([promise](detail::answer_t a) { promise->set_value(std::move(a)); });
    return future.get();
}

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

struct server_t::impl_t {
    // Where a service stands for the dispatcher.
    enum class presence_t { unknown, checking, present, absent };
    struct service_t {
        std::deque<std::string> queue; // ids waiting to be sent, oldest first
        presence_t presence = presence_t::unknown;
        time_unit_t next_check{0}; // steady_ms()
        time_unit_t backoff{0};
    };

    options_t options;
    logbase_t &log;
    std::set<std::string> allowed;
    std::unique_ptr<detail::store_t> store;
    zmq::context_t ctx;
    std::unique_ptr<async_client_t> client;
    std::vector<std::unique_ptr<worker_group_t>> groups;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, service_t> services;
    int in_flight = 0; // mmi checks, loads and requests out
    bool stopping = false;
    std::atomic<std::uint64_t> dispatched{0}, retries{0}, refused{0};
    std::thread dispatcher;

    impl_t(options_t o, logbase_t &l) : options(std::move(o)), log(l)
    {
        if (options.brokers.empty())
            throw std::invalid_argument("titanic: no broker given");
        if (options.posters < 1 || options.readers < 1 || options.window < 1 ||
            options.dispatch_timeout.count() <= 0 ||
            options.retry_min.count() <= 0 || options.retry_max < options.retry_min)
            throw std::invalid_argument("titanic: bad options");
        allowed.insert(options.services.begin(), options.services.end());
        store =
            std::make_unique<detail::store_t>(options.db_path, options.limits, log);
        store->on_stored([this](const detail::pending_t &p) {
            std::lock_guard<std::mutex> lock(mutex);
            services[p.service].queue.push_back(p.id);
            wake.notify_all();
        });
        std::size_t skipped = 0;
        for (auto &p : store->pending()) {
            if (forwarded(p.service))
                services[p.service].queue.push_back(p.id);
            else
                ++skipped;
        }
        if (!store->pending().empty())
            log.info("titanic: " + std::to_string(store->pending().size()) +
                     " stored requests have no reply yet; sending them");
        if (skipped > 0)
            log.error("titanic: " + std::to_string(skipped) +
                      " stored requests are for services not in --services; they "
                      "stay stored and are not sent");
        async_options_t ao;
        ao.window = options.window;
        ao.call.timeout = options.dispatch_timeout;
        client = std::make_unique<async_client_t>(ctx, options.socktype,
                                                  options.brokers, log, ao);
        try {
            groups.push_back(std::make_unique<worker_group_t>(
                options.brokers, "titanic.request", options.socktype,
                [this](zmq::multipart_t &m) { return on_post(m); }, log,
                options.posters));
            groups.push_back(std::make_unique<worker_group_t>(
                options.brokers, "titanic.reply", options.socktype,
                [this](zmq::multipart_t &m) { return on_reply(m); }, log,
                options.readers));
            groups.push_back(std::make_unique<worker_group_t>(
                options.brokers, "titanic.close", options.socktype,
                [this](zmq::multipart_t &m) { return on_close(m); }, log,
                options.readers));
            dispatcher = std::thread([this] { dispatch(); });
        } catch (...) {
            shut_down();
            throw;
        }
    }

    ~impl_t() { shut_down(); }

    bool forwarded(const std::string &service) const
    {
        // Never titanic's own services: a post through itself would loop.
        if (service.empty() || service.rfind("titanic.", 0) == 0)
            return false;
        return allowed.empty() || allowed.count(service) > 0;
    }

    zmq::multipart_t on_post(zmq::multipart_t &request)
    {
        if (request.empty()) {
            ++refused;
            return status("500",
                          "titanic: a post is the service name, then the body");
        }
        const std::string service = request.popstr();
        if (!forwarded(service)) {
            ++refused;
            return status("500", "titanic: service '" + printable(service) +
                                     "' is not one that requests are taken for");
        }
        std::string body = detail::pack(request);
        const auto a = await([&](detail::store_t::done_t done) {
            store->post(service, std::move(body), std::move(done));
        });
        return status(a.code, a.text);
    }

    zmq::multipart_t on_reply(zmq::multipart_t &request)
    {
        const std::string id = request.empty() ? std::string() : request.popstr();
        if (!is_id(id))
            return status("400");
        const auto a = await([&](detail::store_t::done_t done) {
            store->fetch(lower(id), std::move(done));
        });
        if (a.code != "200")
            return status(a.code, a.text);
        zmq::multipart_t out = status("200");
        zmq::multipart_t reply;
        if (!detail::unpack(a.text, reply))
            return status("500", "titanic: the stored reply is damaged");
        out.append(std::move(reply));
        return out;
    }

    zmq::multipart_t on_close(zmq::multipart_t &request)
    {
        const std::string id = request.empty() ? std::string() : request.popstr();
        if (!is_id(id))
            return status("200"); // nothing by that name is stored: closed
        const auto a = await([&](detail::store_t::done_t done) {
            store->close(lower(id), std::move(done));
        });
        return status(a.code, a.text);
    }

    // With `mutex` held: `id` goes back to its service's queue, to be sent
    // after the service's back-off.
    void again(const std::string &id, const std::string &service, bool check)
    {
        service_t &s = services[service];
        s.queue.push_front(id);
        if (check) {
            s.presence = presence_t::unknown;
            back_off(s);
        }
        wake.notify_all();
    }

    void back_off(service_t &s)
    {
        s.backoff = s.backoff.count() == 0
                        ? options.retry_min
                        : std::min(s.backoff * 2, options.retry_max);
        s.next_check = steady_ms() + s.backoff;
    }

    void finished()
    {
        --in_flight;
        wake.notify_all();
    }

    void dispatch()
    {
        std::vector<std::pair<std::string, std::string>> to_send; // id, service
        std::vector<std::string> to_check;
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(100));
            if (stopping)
                break;
            const time_unit_t now = steady_ms();
            for (auto it = services.begin(); it != services.end();) {
                // A service with nothing to send is forgotten, so that the
                // map holds no more names than there are stored requests.
                if (it->second.queue.empty() &&
                    it->second.presence != presence_t::checking)
                    it = services.erase(it);
                else
                    ++it;
            }
            for (auto &entry : services) {
                service_t &s = entry.second;
                if (s.queue.empty() || in_flight >= options.window)
                    continue;
                if ((s.presence == presence_t::unknown ||
                     s.presence == presence_t::absent) &&
                    now >= s.next_check) {
                    s.presence = presence_t::checking;
                    ++in_flight;
                    to_check.push_back(entry.first);
                }
                while (s.presence == presence_t::present && !s.queue.empty() &&
                       in_flight < options.window) {
                    ++in_flight;
                    to_send.emplace_back(s.queue.front(), entry.first);
                    s.queue.pop_front();
                }
            }
            if (to_check.empty() && to_send.empty())
                continue;
            lock.unlock();
            for (auto &name : to_check)
                check(name);
            for (auto &p : to_send)
                send(p.first, p.second);
            to_check.clear();
            to_send.clear();
            lock.lock();
        }
    }

    // Asks the broker whether `service` has a worker, as 9/TSP's reference
    // does, so that a request is not left queued at a broker with no
    // worker for it until its timeout.
    void check(const std::string &service)
    {
        zmq::multipart_t body;
        body.addstr(service);
        call_options_t co;
        co.timeout = std::min(options.dispatch_timeout, time_unit_t{5000});
        client->submit("mmi.service", std::move(body), co,
                       [this, service](call_result_t r) {
                           std::lock_guard<std::mutex> lock(mutex);
                           service_t &s = services[service];
                           const std::string code =
                               r.status == call_status_t::ok && !r.reply.empty()
                                   ? r.reply.front().to_string()
                                   : std::string();
                           // 501: a broker without MMI; the request's own
                           // timeout tells then.
                           if (code == "200" || code == "501") {
                               s.presence = presence_t::present;
                               s.backoff = time_unit_t{0};
                           } else {
                               s.presence = presence_t::absent;
                               back_off(s);
                           }
                           finished();
                       });
    }

    void send(const std::string &id, const std::string &service)
    {
        store->load_body(id, [this, id, service](detail::answer_t a) {
            zmq::multipart_t body;
            if (a.code == "200" && !detail::unpack(a.text, body))
                a = {"500", "damaged body"};
            if (a.code != "200") {
                std::lock_guard<std::mutex> lock(mutex);
                // 400: closed meanwhile; nothing to send.
                if (a.code == "500") {
                    log.error("titanic: cannot read request " + id + ": " + a.text);
                    again(id, service, true);
                }
                finished();
                return;
            }
            ++dispatched;
            client->submit(service, std::move(body),
                           [this, id, service](call_result_t r) {
                               if (r.status == call_status_t::ok) {
                                   store->store_reply(
                                       id, detail::pack(r.reply),
                                       [this, id, service](detail::answer_t stored) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           if (stored.code == "500") {
                                               ++retries;
                                               again(id, service, true);
                                           }
                                           finished();
                                       });
                                   return;
                               }
                               std::lock_guard<std::mutex> lock(mutex);
                               if (r.status == call_status_t::timeout ||
                                   r.status == call_status_t::busy) {
                                   ++retries;
                                   again(id, service, true);
                               }
                               // stopped, interrupted: stays stored, sent at the
                               // next start.
                               finished();
                           });
        });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        for (auto &g : groups)
            g->stop();
    }

    void shut_down()
    {
        stop();
        for (auto &g : groups) {
            try {
                g->wait();
            } catch (...) {
            }
        }
        if (dispatcher.joinable())
            dispatcher.join();
        if (client)
            client->stop();
        if (store)
            store->stop();
    }
};

server_t::server_t(options_t options, logbase_t &log)
    : m_impl(std::make_unique<impl_t>(std::move(options), log))
{}

server_t::~server_t() = default;

void server_t::stop()
{
    m_impl->stop();
}

void server_t::wait()
{
    {
        std::unique_lock<std::mutex> lock(m_impl->mutex);
        while (!m_impl->stopping && !interrupted())
            m_impl->wake.wait_for(lock, std::chrono::milliseconds(100));
    }
    m_impl->stop();
    std::exception_ptr failure;
    for (auto &g : m_impl->groups) {
        try {
            g->wait();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    m_impl->shut_down();
    if (failure)
        std::rethrow_exception(failure);
}

stats_t server_t::stats() const
{
    stats_t s;
    m_impl->store->add_stats(s);
    s.dispatched = m_impl->dispatched;
    s.retries = m_impl->retries;
    s.refused += m_impl->refused;
    return s;
}

} // namespace titanic
} // namespace quorvex
