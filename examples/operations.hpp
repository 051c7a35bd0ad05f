// SPDX-License-Identifier: MIT
// What the example broker offers its operators beside the protocol: an HTTP
// server for its statistics (/metrics, /stats.json and a status page at /),
// and a summary line in the log at a set interval. Both run on threads of
// their own and only read the snapshots the broker publishes to its feed,
// so neither ever holds up the broker's loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <quorvex/logging.hpp>
#include <quorvex/stats.hpp>

#include "stats_render.hpp"

namespace example {

// GET and HEAD of /metrics, /stats.json and /, one request per connection,
// on one thread that polls every socket without blocking on any. Whatever
// its clients do, a scrape is answered at once and destruction never waits
// for one: a request head must arrive whole within REQUEST_TIME and within
// MAX_HEAD_BYTES and MAX_HEADER_LINES (else 408 or 431), a connection lives
// at most CONNECTION_TIME, and beyond MAX_CONNECTIONS the oldest one is
// closed to make room, so idle connections never keep a scraper out.
class metrics_server {
  public:
    static constexpr std::size_t MAX_CONNECTIONS = 128;
    static constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
    static constexpr std::size_t MAX_HEADER_LINES = 100;
    static constexpr std::chrono::milliseconds REQUEST_TIME{5000};
    static constexpr std::chrono::milliseconds CONNECTION_TIME{10000};

    metrics_server(const quorvex::broker_stats_feed_t &feed,
                   render_context_t context);
    ~metrics_server(); // stops serving and joins the thread, at once
    metrics_server(const metrics_server &) = delete;
    metrics_server &operator=(const metrics_server &) = delete;

    // Binds HOST:PORT (port 0: one the system picks) and returns the port,
    // or -1 with the system's reason in `reason` when it cannot.
    int bind(const std::string &host, int port, std::string &reason);
    // Serves on a thread of its own until destruction.
    void start();

  private:
    struct connection_t;
    void run();

    const quorvex::broker_stats_feed_t &m_feed;
    render_context_t m_context;
    int m_listener = -1;
    int m_wake[2] = {-1, -1}; // a byte on this pipe stops the thread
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
