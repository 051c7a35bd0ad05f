// SPDX-License-Identifier: MIT
#include "store.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include <sqlite3.h>

namespace quorvex {
namespace titanic {

std::string new_id()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char HEX[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (const unsigned char b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 15];
    }
    return id;
}

bool is_id(const std::string &text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
              (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string stats_line(const stats_t &s)
{
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f", s.posts_per_fsync());
    return "stored " + std::to_string(s.stored) + ", pending " +
           std::to_string(s.pending) + ", bytes " + std::to_string(s.bytes) +
           ", posts " + std::to_string(s.posts) + ", refused " +
           std::to_string(s.refused) + ", dispatched " +
           std::to_string(s.dispatched) + ", replied " + std::to_string(s.replied) +
           ", closed " + std::to_string(s.closed) + ", retries " +
           std::to_string(s.retries) + ", fsyncs " + std::to_string(s.fsyncs) +
           ", posts per fsync " + ratio;
}

namespace detail {

namespace {

constexpr int PENDING = 0, REPLIED = 1, CLOSED = 2;
constexpr std::int64_t PURGE_EVERY_S = 60;

// A failing SQLite call inside a batch: its transaction is rolled back.
struct sqlite_failure {
    std::string what;
};

std::int64_t now_s()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

std::string pack(const zmq::multipart_t &frames)
{
    std::string blob;
    for (const auto &f : frames) {
        const auto n = static_cast<std::uint32_t>(f.size());
        const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
        blob.append(len, 4);
        blob.append(static_cast<const char *>(f.data()), f.size());
    }
    return blob;
}

bool unpack(const std::string &blob, zmq::multipart_t &frames)
{
    // Checked whole before a frame is made.
    std::size_t at = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    while (at < blob.size()) {
        if (blob.size() - at < 4)
            return false;
        const auto *p = reinterpret_cast<const unsigned char *>(blob.data() + at);
        const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                              (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        at += 4;
        if (blob.size() - at < n)
            return false;
        spans.emplace_back(at, n);
        at += n;
    }
    for (const auto &s : spans)
        frames.addmem(blob.data() + s.first, s.second);
    return true;
}

store_t::store_t(const std::string &path, const limits_t &limits, logbase_t &log)
    : m_limits(limits), m_log(log), m_path(path)
{
    try {
        open(path);
        load_state();
    } catch (...) {
        for (sqlite3_stmt *s : {m_insert, m_set_reply, m_close, m_select, m_body})
            sqlite3_finalize(s);
        sqlite3_close(m_db);
        throw;
    }
    m_next_purge = now_s();
    m_thread = std::thread([this] { run(); });
}

store_t::~store_t()
{
    stop();
    for (sqlite3_stmt *s : {m_insert, m_set_reply, m_close, m_select, m_body})
        sqlite3_finalize(s);
    sqlite3_close(m_db);
}

std::string store_t::error_text() const
{
    return sqlite3_errmsg(m_db);
}

void store_t::exec(const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        const std::string what = msg != nullptr ? msg : error_text();
        sqlite3_free(msg);
        throw sqlite_failure{what};
    }
}

sqlite3_stmt *store_t::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw sqlite_failure{error_text()};
    return stmt;
}

void store_t::open(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw store_error("database " + path + " is not a regular file");
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                            SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = m_db != nullptr ? error_text() : "out of memory";
        throw store_error("cannot open database " + path + ": " + why);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // SQLite falls back to reading only; every post would then fail.
    if (sqlite3_db_readonly(m_db, "main") == 1)
        throw store_error("database " + path +
                          " cannot be written (a read-only file or file system)");
    try {
        // One process at a time: a second titanic on the same file would
        // send every request twice. The lock is taken at the first read and
        // held; in WAL mode it also keeps the index in private memory.
        exec("PRAGMA locking_mode=EXCLUSIVE");
        sqlite3_busy_timeout(m_db, 200);
        check_schema(path);
        sqlite3_stmt *mode = prepare("PRAGMA journal_mode=WAL");
        const bool wal =
            sqlite3_step(mode) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)),
                        "wal") == 0;
        sqlite3_finalize(mode);
        if (!wal)
            throw sqlite_failure{"cannot switch to WAL mode: " + error_text()};
        // FULL: every commit's WAL frames are on disk (fsync) before the
        // commit returns, so an acknowledgement survives a power cut.
        exec("PRAGMA synchronous=FULL");
        if (m_limits.max_file_bytes > 0) {
            sqlite3_stmt *ps = prepare("PRAGMA page_size");
            const std::int64_t page =
                sqlite3_step(ps) == SQLITE_ROW ? sqlite3_column_int64(ps, 0) : 4096;
            sqlite3_finalize(ps);
            const std::uint64_t pages =
                std::max<std::uint64_t>(m_limits.max_file_bytes / page, 2);
            exec(("PRAGMA max_page_count=" + std::to_string(pages)).c_str());
        }
        m_insert = prepare("INSERT INTO request(id, service, body, state, created, "
                           "changed) VALUES(?1, ?2, ?3, 0, ?4, ?4)");
        m_set_reply = prepare("UPDATE request SET reply=?2, state=1, changed=?3 "
                              "WHERE id=?1 AND state=0");
        m_close = prepare("UPDATE request SET state=2, body=NULL, reply=NULL, "
                          "changed=?2 WHERE id=?1 AND state<2");
        // One for the writes' look-ups, one for the reads.
        static const char SELECT[] =
            "SELECT state, reply, body, length(service) + ifnull(length(body), 0) "
            "+ ifnull(length(reply), 0) FROM request WHERE id=?1";
        m_select = prepare(SELECT);
        m_body = prepare(SELECT);
    } catch (const sqlite_failure &f) {
        throw store_error("cannot use database " + path + ": " + f.what);
    }
}

void store_t::check_schema(const std::string &path)
{
    // Read-only until the file is known to be ours (or empty): switching to
    // WAL would already write to another program's file.
    std::int64_t app = 0, version = 0, objects = 0;
    const auto scalar = [this](const char *sql) {
        sqlite3_stmt *s = prepare(sql);
        const int rc = sqlite3_step(s);
        const std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        const std::string why = error_text();
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW)
            throw sqlite_failure{why};
        return v;
    };
    try {
        objects = scalar("SELECT count(*) FROM sqlite_master");
        app = scalar("PRAGMA application_id");
        version = scalar("PRAGMA user_version");
    } catch (const sqlite_failure &f) {
        if ((sqlite3_extended_errcode(m_db) & 0xff) == SQLITE_BUSY)
            throw store_error(
                "database " + path +
                " is in use by another process (one titanic per file)");
        throw store_error("cannot read database " + path + ": " + f.what);
    }
    if (objects == 0 && app == 0 && version == 0) {
        try {
            exec("BEGIN IMMEDIATE");
            exec("CREATE TABLE request ("
                 " id TEXT NOT NULL UNIQUE,"
                 " service TEXT NOT NULL,"
                 " body BLOB,"
                 " reply BLOB,"
                 " state INTEGER NOT NULL,"   // 0 pending, 1 replied, 2 closed
                 " created INTEGER NOT NULL," // Unix seconds
                 " changed INTEGER NOT NULL)");
            exec("CREATE INDEX request_state ON request(state, changed)");
            exec(
                ("PRAGMA application_id=" + std::to_string(APPLICATION_ID)).c_str());
            exec(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
            exec("COMMIT");
        } catch (const sqlite_failure &f) {
            throw store_error("cannot make database " + path + ": " + f.what);
        }
        return;
    }
    if (app != APPLICATION_ID)
        throw store_error("database " + path +
                          " belongs to another program (application id " +
                          std::to_string(app) + "); it is left as it is");
    if (version != SCHEMA_VERSION)
        throw store_error("database " + path + " has schema version " +
                          std::to_string(version) + ", this program reads " +
                          std::to_string(SCHEMA_VERSION) + "; it is left as it is");
    sqlite3_stmt *check = prepare("PRAGMA quick_check");
    std::string problems;
    int rc;
    while ((rc = sqlite3_step(check)) == SQLITE_ROW) {
        const auto *line =
            reinterpret_cast<const char *>(sqlite3_column_text(check, 0));
        if (line != nullptr && std::strcmp(line, "ok") != 0 && problems.size() < 400)
            problems += (problems.empty() ? "" : "; ") + std::string(line);
    }
    if (rc != SQLITE_DONE && problems.empty())
        problems = error_text();
    sqlite3_finalize(check);
    if (!problems.empty()) {
        for (char &c : problems)
            if (c == '\n')
                c = ' ';
        if (problems.size() > 200)
            problems = problems.substr(0, 200) + "...";
        throw store_error("database " + path + " is damaged (" + problems +
                          "); it is left as it is");
    }
}

void store_t::load_state()
{
    try {
        sqlite3_stmt *s =
            prepare("SELECT count(*), ifnull(sum(length(service) + "
                    "ifnull(length(body), 0) + "
                    "ifnull(length(reply), 0)), 0) FROM request WHERE state<2");
        if (sqlite3_step(s) == SQLITE_ROW) {
            m_stored = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
            m_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        }
        sqlite3_finalize(s);
        s = prepare("SELECT id, service FROM request WHERE state=0 ORDER BY rowid");
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            pending_t p;
            p.id.assign(reinterpret_cast<const char *>(sqlite3_column_blob(s, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
            p.service.assign(
                reinterpret_cast<const char *>(sqlite3_column_blob(s, 1)),
                static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
            m_loaded.push_back(std::move(p));
        }
        const std::string why = error_text();
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            throw sqlite_failure{why};
        m_pending = m_loaded.size();
    } catch (const sqlite_failure &f) {
        throw store_error("cannot read database " + m_path + ": " + f.what);
    }
}

void store_t::post(std::string service, std::string body, done_t done)
{
    enqueue({kind_t::post,
             std::move(service),
             std::move(body),
             std::move(done),
             {},
             {}});
}

void store_t::store_reply(std::string id, std::string reply, done_t done)
{
    enqueue(
        {kind_t::reply, std::move(id), std::move(reply), std::move(done), {}, {}});
}

void store_t::close(std::string id, done_t done)
{
    enqueue({kind_t::close, std::move(id), {}, std::move(done), {}, {}});
}

void store_t::fetch(std::string id, done_t done)
{
    enqueue({kind_t::fetch, std::move(id), {}, std::move(done), {}, {}});
}

void store_t::load_body(std::string id, done_t done)
{
    enqueue({kind_t::load, std::move(id), {}, std::move(done), {}, {}});
}

void store_t::enqueue(op_t op)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_queue.push_back(std::move(op));
            m_wake.notify_one();
            return;
        }
    }
    op.done({"500", "titanic: shutting down"});
}

void store_t::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void store_t::add_stats(stats_t &s) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    s.stored = m_stored;
    s.pending = m_pending;
    s.bytes = m_bytes;
    s.posts = m_posts;
    s.refused = m_refused;
    s.replied = m_replied;
    s.closed = m_closed;
    s.fsyncs = m_fsyncs;
    s.post_commits = m_post_commits;
}

void store_t::run()
{
    std::vector<op_t> ops, writes, reads;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::seconds(PURGE_EVERY_S), [this] {
                return !m_queue.empty() || m_stopping || now_s() >= m_next_purge;
            });
            if (m_queue.empty() && m_stopping)
                return;
            ops.swap(m_queue);
        }
        const std::int64_t now = now_s();
        if (now >= m_next_purge) {
            m_next_purge = now + PURGE_EVERY_S;
            ops.push_back({kind_t::purge, {}, {}, nullptr, {}, {}});
        }
        for (auto &op : ops)
            (op.kind == kind_t::fetch || op.kind == kind_t::load ? reads : writes)
                .push_back(std::move(op));
        ops.clear();
        if (!writes.empty())
            write_batch(writes);
        for (auto &op : writes) {
            if (op.kind == kind_t::post && op.answer.code == "200" && m_on_stored)
                m_on_stored(op.stored);
        }
        for (auto &op : writes)
            if (op.done)
                op.done(std::move(op.answer));
        writes.clear();
        for (auto &op : reads) {
            read(op);
            op.done(std::move(op.answer));
        }
        reads.clear();
    }
}

void store_t::write_batch(std::vector<op_t> &ops)
{
    std::uint64_t stored, pending, bytes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stored = m_stored;
        pending = m_pending;
        bytes = m_bytes;
    }
    const std::int64_t now = now_s();
    std::string failure;
    try {
        exec("BEGIN IMMEDIATE");
    } catch (const sqlite_failure &f) {
        failure = f.what;
    }
    // Each operation in a savepoint of its own, so that one that does not
    // fit (SQLITE_FULL) fails alone and the others still commit.
    std::uint64_t replied = 0, closed = 0;
    for (auto &op : ops) {
        if (!failure.empty())
            break;
        const std::uint64_t s0 = stored, p0 = pending, b0 = bytes;
        try {
            exec("SAVEPOINT op");
            try {
                if (op.kind == kind_t::post) {
                    const std::uint64_t size = op.key.size() + op.data.size();
                    if (m_limits.max_requests > 0 &&
                        stored >= m_limits.max_requests) {
                        op.answer = {
                            "500", "titanic: store full: " + std::to_string(stored) +
                                       " requests stored, the most allowed"};
                    } else if (m_limits.max_bytes > 0 &&
                               bytes + size > m_limits.max_bytes) {
                        op.answer = {
                            "500", "titanic: store full: " + std::to_string(bytes) +
                                       " bytes stored, the most allowed is " +
                                       std::to_string(m_limits.max_bytes)};
                    } else {
                        const std::string id = new_id();
                        sqlite3_reset(m_insert);
                        sqlite3_bind_text(m_insert, 1, id.data(),
                                          static_cast<int>(id.size()),
                                          SQLITE_STATIC);
                        sqlite3_bind_text(m_insert, 2, op.key.data(),
                                          static_cast<int>(op.key.size()),
                                          SQLITE_STATIC);
                        sqlite3_bind_blob64(m_insert, 3, op.data.data(),
                                            op.data.size(), SQLITE_STATIC);
                        sqlite3_bind_int64(m_insert, 4, now);
                        if (sqlite3_step(m_insert) != SQLITE_DONE)
                            throw sqlite_failure{error_text()};
                        ++stored;
                        ++pending;
                        bytes += size;
                        op.answer = {"200", id};
                        op.stored = {id, op.key};
                    }
                } else if (op.kind == kind_t::reply) {
                    sqlite3_reset(m_set_reply);
                    sqlite3_bind_text(m_set_reply, 1, op.key.data(),
                                      static_cast<int>(op.key.size()),
                                      SQLITE_STATIC);
                    sqlite3_bind_blob64(m_set_reply, 2, op.data.data(),
                                        op.data.size(), SQLITE_STATIC);
                    sqlite3_bind_int64(m_set_reply, 3, now);
                    if (sqlite3_step(m_set_reply) != SQLITE_DONE)
                        throw sqlite_failure{error_text()};
                    if (sqlite3_changes(m_db) == 1) {
                        --pending;
                        bytes += op.data.size();
                        ++replied;
                        op.answer = {"200", {}};
                    } else {
                        op.answer = {"400", {}}; // closed or purged meanwhile
                    }
                } else if (op.kind == kind_t::close) {
                    sqlite3_reset(m_select);
                    sqlite3_bind_text(m_select, 1, op.key.data(),
                                      static_cast<int>(op.key.size()),
                                      SQLITE_STATIC);
                    int state = CLOSED;
                    std::uint64_t size = 0;
                    const int rc = sqlite3_step(m_select);
                    if (rc == SQLITE_ROW) {
                        state = sqlite3_column_int(m_select, 0);
                        size = static_cast<std::uint64_t>(
                            sqlite3_column_int64(m_select, 3));
                    } else if (rc != SQLITE_DONE) {
                        throw sqlite_failure{error_text()};
                    }
                    sqlite3_reset(m_select);
                    if (state != CLOSED) {
                        sqlite3_reset(m_close);
                        sqlite3_bind_text(m_close, 1, op.key.data(),
                                          static_cast<int>(op.key.size()),
                                          SQLITE_STATIC);
                        sqlite3_bind_int64(m_close, 2, now);
                        if (sqlite3_step(m_close) != SQLITE_DONE)
                            throw sqlite_failure{error_text()};
                        --stored;
                        if (state == PENDING)
                            --pending;
                        bytes -= std::min(bytes, size);
                        ++closed;
                    }
                    op.answer = {"200", {}};
                } else if (op.kind == kind_t::purge) {
                    purge(now);
                    // The totals are counted afresh after a purge.
                    sqlite3_stmt *s = prepare(
                        "SELECT count(*), ifnull(sum(length(service) + "
                        "ifnull(length(body), 0) + ifnull(length(reply), 0)), 0), "
                        "ifnull(sum(state=0), 0) FROM request WHERE state<2");
                    if (sqlite3_step(s) == SQLITE_ROW) {
                        stored =
                            static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
                        bytes =
                            static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
                        pending =
                            static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
                    }
                    sqlite3_finalize(s);
                }
                exec("RELEASE op");
            } catch (const sqlite_failure &f) {
                stored = s0;
                pending = p0;
                bytes = b0;
                op.answer = {"500", "titanic: cannot store: " + f.what};
                op.stored = {};
                if (sqlite3_get_autocommit(m_db)) {
                    // SQLite ended the whole transaction itself.
                    failure = f.what;
                } else {
                    exec("ROLLBACK TO op");
                    exec("RELEASE op");
                }
            }
        } catch (const sqlite_failure &f) {
            failure = f.what;
        }
    }
    if (failure.empty()) {
        try {
            exec("COMMIT");
        } catch (const sqlite_failure &f) {
            failure = f.what;
        }
    }
    std::uint64_t posts = 0, refused = 0;
    if (!failure.empty()) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_log.error("titanic: a commit failed, its " + std::to_string(ops.size()) +
                    " writes are not stored: " + failure);
        for (auto &op : ops) {
            op.answer = {"500", "titanic: cannot store: " + failure};
            op.stored = {};
            if (op.kind == kind_t::post)
                ++refused;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused += refused;
        return;
    }
    for (const auto &op : ops) {
        if (op.kind == kind_t::post)
            ++(op.answer.code == "200" ? posts : refused);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stored = stored;
    m_pending = pending;
    m_bytes = bytes;
    m_posts += posts;
    m_refused += refused;
    m_replied += replied;
    m_closed += closed;
    ++m_fsyncs;
    if (posts > 0)
        ++m_post_commits;
}

void store_t::purge(std::int64_t now)
{
    const auto run_delete = [this](const char *sql, std::int64_t before) {
        sqlite3_stmt *s = prepare(sql);
        sqlite3_bind_int64(s, 1, before);
        const int rc = sqlite3_step(s);
        const std::string why = error_text();
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            throw sqlite_failure{why};
        return sqlite3_changes(m_db);
    };
    if (m_limits.closed_age_s > 0)
        run_delete("DELETE FROM request WHERE state=2 AND changed<?1",
                   now - static_cast<std::int64_t>(m_limits.closed_age_s));
    if (m_limits.reply_age_s > 0) {
        const int n =
            run_delete("DELETE FROM request WHERE state=1 AND changed<?1",
                       now - static_cast<std::int64_t>(m_limits.reply_age_s));
        if (n > 0)
            m_log.info("titanic: " + std::to_string(n) +
                       " replies nobody closed were dropped past their age");
    }
}

void store_t::read(op_t &op)
{
    sqlite3_stmt *s = m_body;
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, op.key.data(), static_cast<int>(op.key.size()),
                      SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        const int state = sqlite3_column_int(s, 0);
        const int column = op.kind == kind_t::fetch ? 1 : 2;
        const auto *data = static_cast<const char *>(sqlite3_column_blob(s, column));
        const std::string blob(
            data != nullptr ? data : "",
            static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
        if (op.kind == kind_t::fetch)
            op.answer = state == REPLIED   ? answer_t{"200", blob}
                        : state == PENDING ? answer_t{"300", {}}
                                           : answer_t{"400", {}};
        else
            op.answer =
                state == PENDING ? answer_t{"200", blob} : answer_t{"400", {}};
    } else if (rc == SQLITE_DONE) {
        op.answer = {"400", {}};
    } else {
        op.answer = {"500", "titanic: cannot read: " + error_text()};
    }
    sqlite3_reset(s);
}

} // namespace detail
} // namespace titanic
} // namespace quorvex
