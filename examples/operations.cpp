// SPDX-License-Identifier: MIT
#include "operations.hpp"

#include <httplib.h>

namespace example {

namespace {

// Answers with a rendering of the latest snapshot, or 503 before the first.
template <typename Render>
httplib::Server::Handler snapshot_handler(const quorvex::broker_stats_feed_t &feed,
                                          Render render, const char *content_type)
{
    return [&feed, render, content_type](const httplib::Request &,
                                         httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        const auto stats = feed.latest();
        if (!stats) {
            res.status = 503;
            res.set_content("no statistics yet\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(render(*stats), content_type);
    };
}

} // namespace

metrics_server::metrics_server(const quorvex::broker_stats_feed_t &feed,
                               render_context_t context)
    : m_feed(feed), m_context(context), m_server(std::make_unique<httplib::Server>())
{
    // A scraper or two and a browser: two threads are plenty, and nobody
    // can post anything large.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    m_server->set_payload_max_length(64 * 1024);
    m_server->set_read_timeout(std::chrono::seconds(5));
    m_server->set_write_timeout(std::chrono::seconds(5));
    m_server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});

    const render_context_t c = m_context;
    m_server->Get("/metrics", snapshot_handler(
                                  m_feed,
                                  [c](const quorvex::broker_stats_t &s) {
                                      return prometheus_text(s, c);
                                  },
                                  "text/plain; version=0.0.4; charset=utf-8"));
    m_server->Get("/stats.json", snapshot_handler(
                                     m_feed,
                                     [c](const quorvex::broker_stats_t &s) {
                                         return stats_json(s, c);
                                     },
                                     "application/json"));
    auto page = snapshot_handler(
        m_feed, [c](const quorvex::broker_stats_t &s) { return status_html(s, c); },
        "text/html; charset=utf-8");
    m_server->Get("/", [page](const httplib::Request &req, httplib::Response &res) {
        // Nothing on the page runs or loads: say so to the browser as well.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'");
        page(req, res);
    });
}

metrics_server::~metrics_server()
{
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

int metrics_server::bind(const std::string &host, int port)
{
    if (port == 0)
        return m_server->bind_to_any_port(host);
    return m_server->bind_to_port(host, port) ? port : -1;
}

void metrics_server::start()
{
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

stats_reporter::stats_reporter(const quorvex::broker_stats_feed_t &feed,
                               quorvex::logbase_t &log,
                               std::chrono::seconds interval)
    : m_feed(feed), m_log(log), m_interval(interval), m_thread([this] { run(); })
{}

stats_reporter::~stats_reporter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void stats_reporter::run()
{
    auto next = std::chrono::steady_clock::now() + m_interval;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_until(lock, next, [this] { return m_stop; })) {
        next += m_interval;
        const auto stats = m_feed.latest();
        if (stats)
            m_log.info("quorvex_broker: stats: " + stats_summary(*stats));
    }
}

} // namespace example
