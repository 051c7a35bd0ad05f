// SPDX-License-Identifier: MIT
// A durable request service in front of a Majordomo broker: it speaks the
// Titanic Service Protocol (9/TSP) as the three services titanic.request,
// titanic.reply and titanic.close, keeps every request and reply in an
// SQLite database, and forwards each stored request to its service through
// the broker until a reply is stored. quorvex_titanic is this class with a
// command line around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zmq.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>

namespace quorvex {
namespace titanic {

// The version of the database layout this build reads and writes, kept in
// the file's PRAGMA user_version; a file of another version is refused.
constexpr int SCHEMA_VERSION = 1;
// The file's PRAGMA application_id: tells a titanic database from another
// program's SQLite file ("QVTI").
constexpr std::int32_t APPLICATION_ID = 0x51565449;

// A database the service cannot use: not SQLite, damaged, another
// program's, of another schema version, or in use by another process. The
// file is left as it was.
class store_error : public std::runtime_error {
  public:
    // `what` says what is wrong, naming the file.
    explicit store_error(const std::string &what) : std::runtime_error(what) {}
};

// What the store holds at most; past a bound a post is refused with "500"
// and a reason, and nothing stored is touched. 0 turns a bound off.
struct limits_t {
    // Requests stored and not closed (pending or replied).
    std::uint64_t max_requests = 100000;
    // Bytes of request and reply bodies stored and not closed. A reply is
    // stored even past it (refusing it would only send its request again);
    // new posts are refused until closes bring the total down.
    std::uint64_t max_bytes = 1ull << 30;
    // Seconds a reply that nobody closes is kept after it was stored.
    std::uint64_t reply_age_s = 7 * 24 * 3600;
    // Seconds a closed request's record is kept (its bodies go at once).
    std::uint64_t closed_age_s = 3600;
    // Largest size of the database file in bytes, through SQLite's
    // max_page_count, as a disk that fills up at that size; 0: no limit.
    std::uint64_t max_file_bytes = 0;
};

// The service's counters. The first three are the store's state; the
// others count since the start of this process.
struct stats_t {
    std::uint64_t stored = 0;       // requests stored and not closed
    std::uint64_t pending = 0;      // of those, without a reply yet
    std::uint64_t bytes = 0;        // bytes of their bodies and replies
    std::uint64_t posts = 0;        // posts acknowledged with "200"
    std::uint64_t refused = 0;      // posts answered "500"
    std::uint64_t dispatched = 0;   // requests sent to their service
    std::uint64_t replied = 0;      // replies stored
    std::uint64_t closed = 0;       // requests closed
    std::uint64_t retries = 0;      // sends after a timeout or a failure
    std::uint64_t fsyncs = 0;       // commits, each a write made durable
    std::uint64_t post_commits = 0; // commits that held at least one post
    // Acknowledged posts per commit that held posts: the group commit's gain.
    double posts_per_fsync() const
    {
        return post_commits == 0
                   ? 0.0
                   : static_cast<double>(posts) / static_cast<double>(post_commits);
    }
};

// "stored N, pending N, ..." : the counters on one line, for the log.
std::string stats_line(const stats_t &stats);

// How a server_t runs.
struct options_t {
    // The brokers to register with and forward through (one at least).
    std::vector<std::string> brokers;
    // ZMQ_DEALER for ROUTER brokers, ZMQ_CLIENT for SERVER brokers.
    int socktype = ZMQ_DEALER;
    // The SQLite database file; made when it does not exist.
    std::string db_path;
    // The only services requests may be posted for; empty: any service
    // but titanic's own.
    std::vector<std::string> services;
    // The store's bounds.
    limits_t limits;
    // Posts served at once per broker: each is a worker connection, and
    // the posts that arrive together share one commit.
    int posters = 64;
    // titanic.reply and titanic.close requests served at once per broker.
    int readers = 4;
    // Requests in flight to their services at most.
    int window = 64;
    // How long a forwarded request waits for its reply before it is sent
    // again (after a back-off).
    time_unit_t dispatch_timeout{30000};
    // The back-off while a service has no worker: from the first to the
    // last value, doubling.
    time_unit_t retry_min{500};
    // The longest back-off, see retry_min.
    time_unit_t retry_max{30000};
};

// The durable request service. The constructor opens the database and
// registers the three services with every broker; requests are served and
// forwarded on threads of its own until stop() or a SIGINT or SIGTERM
// (after catch_signals()). A request acknowledged with "200" is in the
// database's committed state (WAL, synchronous=FULL) and is forwarded
// until a reply is stored, also after a crash and a restart: a request
// may reach its service more than once, never zero times. Every call may
// come from any thread. The logger must outlive the server and be safe
// for use from several threads (console_log is).
class server_t {
  public:
    // Opens (or makes) the database and starts serving. Throws
    // store_error for a database it cannot use (nothing written to it),
    // std::invalid_argument for bad options, zmq::error_t for a bad
    // endpoint.
    server_t(options_t options, logbase_t &log);
    // stop(), then waits for the threads; never throws.
    ~server_t();

    server_t(const server_t &) = delete;
    server_t &operator=(const server_t &) = delete;

    // Asks every thread to end; returns at once. Requests in flight to a
    // service stay stored and are sent again at the next start.
    void stop();
    // Blocks until stop() or an interrupt ended the service, then closes
    // the database. Rethrows a failure of a serving thread.
    void wait();
    // The counters now.
    stats_t stats() const;

  private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};

// A fresh request id: 128 bits from the system's random source
// (getrandom), as 32 lower-case hexadecimal characters. Throws
// std::system_error when the system has none to give.
std::string new_id();

// Whether `text` has the form of an id: 32 hexadecimal characters.
bool is_id(const std::string &text);

} // namespace titanic
} // namespace quorvex
