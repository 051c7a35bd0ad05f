// SPDX-License-Identifier: MIT
// The titanic service's database: one SQLite connection, used by one writer
// thread only. Every operation is queued; the writer takes all that are
// queued at once, applies the writes in one transaction, commits (one fsync
// for the lot, the group commit), and only then answers them, then answers
// the reads against the committed state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq_addon.hpp>

#include "titanic.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvex {
namespace titanic {
namespace detail {

// A 9/TSP status ("200", "300", "400", "500") and what goes with it: the
// id of a post, the reason of a "500", the packed reply of a "200" fetch,
// or a packed request body for the dispatcher.
struct answer_t {
    std::string code;
    std::string text;
};

// A request stored without a reply, as the dispatcher needs it.
struct pending_t {
    std::string id;
    std::string service;
};

// Frames as one blob: per frame a 4-byte big-endian length, then the bytes.
std::string pack(const zmq::multipart_t &frames);
// The frames of a blob from pack(); false (and `frames` unchanged) for one
// that is not well formed.
bool unpack(const std::string &blob, zmq::multipart_t &frames);

class store_t {
  public:
    using done_t = std::function<void(answer_t)>;
    // Tells of a post once its commit is done, on the writer's thread.
    using stored_t = std::function<void(const pending_t &)>;

    // Opens `path` (made when missing), checks that it is a titanic
    // database of this schema, or makes one in an empty file, and starts
    // the writer. Throws store_error, having written nothing to a file it
    // refuses.
    store_t(const std::string &path, const limits_t &limits, logbase_t &log);
    ~store_t(); // finishes what is queued, stops the writer, closes

    store_t(const store_t &) = delete;
    store_t &operator=(const store_t &) = delete;

    // The requests without a reply, oldest first; call before any post.
    std::vector<pending_t> pending() const { return m_loaded; }
    void on_stored(stored_t callback) { m_on_stored = std::move(callback); }

    // Each calls `done` on the writer's thread once it is durable (writes)
    // or read (reads).
    void post(std::string service, std::string body, done_t done);
    void store_reply(std::string id, std::string reply, done_t done);
    void close(std::string id, done_t done);
    void fetch(std::string id, done_t done);
    void load_body(std::string id, done_t done);

    // Finishes what is queued and stops the writer; later operations are
    // answered "500".
    void stop();

    // stored, pending, bytes, posts, refused, replied, closed, fsyncs.
    void add_stats(stats_t &stats) const;

  private:
    enum class kind_t { post, reply, close, fetch, load, purge };
    struct op_t {
        kind_t kind;
        std::string key; // the service of a post, else the id
        std::string data;
        done_t done;
        answer_t answer;
        pending_t stored; // a post's record, once applied
    };

    void open(const std::string &path);
    void check_schema(const std::string &path);
    void exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);
    void load_state();
    void enqueue(op_t op);
    void run();
    void write_batch(std::vector<op_t> &ops);
    void apply(op_t &op, std::int64_t now);
    void read(op_t &op);
    void purge(std::int64_t now);
    std::string error_text() const;

    limits_t m_limits;
    logbase_t &m_log;
    std::string m_path;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_set_reply = nullptr;
    sqlite3_stmt *m_close = nullptr;
    sqlite3_stmt *m_select = nullptr;
    sqlite3_stmt *m_body = nullptr;
    std::vector<pending_t> m_loaded;
    stored_t m_on_stored;

    // The writer's view of the committed state; read by add_stats.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<op_t> m_queue;
    bool m_stopping = false;
    std::uint64_t m_stored = 0, m_pending = 0, m_bytes = 0;
    std::uint64_t m_posts = 0, m_refused = 0, m_replied = 0, m_closed = 0;
    std::uint64_t m_fsyncs = 0, m_post_commits = 0;
    std::int64_t m_next_purge = 0;
    std::thread m_thread;
};

} // namespace detail
} // namespace titanic
} // namespace quorvex
