// SPDX-License-Identifier: MIT
// What quorvex_broker offers its operators beside the protocol: an HTTP
// server for its statistics (/metrics, /stats.json and a status page at /),
// and a summary line in the log at a set interval. Both run on threads of
// their own and only read the snapshots the broker publishes to its feed,
// so neither ever holds up the broker's loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <quorvex/broker.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/stats.hpp>

#include "program.hpp"
#include "stats_render.hpp"

namespace example {

// GET and HEAD of /metrics, /stats.json, /, /healthz and /readyz, one
// request per connection,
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
    history_t m_history; // sampled and read on the server's thread only
    // The services the metrics and the page show, kept from scrape to
    // scrape so that no exported counter goes down; the server's thread's.
    service_rollup_t m_rollup;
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

// Logs every worker that registers, expires or is disconnected, and why,
// at info level: "quorvex_broker: worker registered: service echo, address
// 127.0.0.1". Under a flood at most MAX_LINES lines a second; the events
// past them are counted, and a line once a second says how many of each
// kind were not shown. The broker calls it on its own thread; the counts
// are written by a thread of its own, so the broker never waits for them.
class worker_event_log : public quorvex::broker_observer_t {
  public:
    static constexpr unsigned MAX_LINES = 20;

    explicit worker_event_log(program_log &log);
    ~worker_event_log() override; // writes what is held, joins the thread
    worker_event_log(const worker_event_log &) = delete;
    worker_event_log &operator=(const worker_event_log &) = delete;

    void worker_event(const quorvex::broker_worker_event_t &event) override;

  private:
    void run();
    void flush(); // with m_mutex held

    program_log &m_log;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_window{};
    unsigned m_lines = 0;         // written in this window
    std::uint64_t m_held[4] = {}; // not written, by kind
    std::thread m_thread;
};

} // namespace example
