// SPDX-License-Identifier: MIT
// What the example broker offers its operators beside the protocol: an HTTP
// server for its statistics (/metrics, /stats.json and a status page at /),
// and a summary line in the log at a set interval. Both run on threads of
// their own and only read the snapshots the broker publishes to its feed,
// so neither ever holds up the broker's loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <quorvex/logging.hpp>
#include <quorvex/stats.hpp>

#include "stats_render.hpp"

namespace httplib {
class Server;
}

namespace example {

class metrics_server {
  public:
    metrics_server(const quorvex::broker_stats_feed_t &feed,
                   render_context_t context);
    ~metrics_server(); // stops serving and joins the thread
    metrics_server(const metrics_server &) = delete;
    metrics_server &operator=(const metrics_server &) = delete;

    // Binds HOST:PORT (port 0: one the system picks) and returns the port,
    // or -1 when it cannot.
    int bind(const std::string &host, int port);
    // Serves on a thread of its own until destruction.
    void start();

  private:
    const quorvex::broker_stats_feed_t &m_feed;
    render_context_t m_context;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
};

// Logs stats_summary of the latest snapshot every `interval`, at info level.
class stats_reporter {
  public:
    stats_reporter(const quorvex::broker_stats_feed_t &feed, quorvex::logbase_t &log,
                   std::chrono::seconds interval);
    ~stats_reporter(); // stops and joins the thread
    stats_reporter(const stats_reporter &) = delete;
    stats_reporter &operator=(const stats_reporter &) = delete;

  private:
    void run();

    const quorvex::broker_stats_feed_t &m_feed;
    quorvex::logbase_t &m_log;
    std::chrono::seconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace example
