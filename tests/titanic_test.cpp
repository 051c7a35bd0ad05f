// SPDX-License-Identifier: MIT
// The durable request service end to end: broker, workers and
// quorvex_titanic in processes of their own, asked through the titanic
// client helper over tcp on 127.0.0.1.
#include "families.hpp"
#include "process.hpp"

#ifdef QV_TITANIC_PATH

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>
#include <sqlite3.h>

#include <quorvex/version.hpp>
#include <quorvex/worker_group.hpp>

#include "titanic.hpp"
#include "titanic_client.hpp"

using namespace qvtest;
namespace fs = std::filesystem;
using quorvex::titanic::client_t;
using quorvex::titanic::result_t;

namespace {

const std::string BROKER = QV_BROKER_PATH;
const std::string WORKER = QV_WORKER_PATH;
const std::string TITANIC = QV_TITANIC_PATH;

const char *broker_socket(const family_t &f)
{
    return f == family_t::server_client ? "server" : "router";
}
const char *peer_socket(const family_t &f)
{
    return f == family_t::server_client ? "client" : "dealer";
}

std::string file_bytes(const std::string &path)
{
    if (fs::is_directory(path))
        return "a directory";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks for the reply until there is one (or "400"/"500"), through the
// restarts of titanic and the broker that the tests cause.
result_t reply_within(client_t &client, const std::string &id,
                      std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    result_t r;
    for (;;) {
        r = client.fetch(id);
        if ((r.code != "300" && !r.code.empty()) ||
            std::chrono::steady_clock::now() >= deadline)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A broker process and the titanic processes of one test.
class titanic_fixture {
  public:
    explicit titanic_fixture(const family_t &family,
                             std::string bind = "tcp://127.0.0.1:*")
        : m_family(family)
    {
        start_broker(bind);
    }

    void start_broker(const std::string &bind)
    {
        m_broker = std::make_unique<process_t>(
            BROKER,
            std::vector<std::string>{"--socket", broker_socket(m_family), bind});
        std::smatch m;
        EXPECT_TRUE(m_broker->wait_for_output(
            std::regex("listening on (tcp://[0-9.:]+)\n"), m))
            << m_broker->out() << m_broker->err();
        if (!m.empty())
            endpoint = m[1];
    }

    void kill_broker()
    {
        m_broker->signal(SIGKILL);
        m_broker->wait_exit();
    }

    // Starts quorvex_titanic on `db` and waits until it serves.
    process_t &start_titanic(const std::string &db,
                             std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--socket", peer_socket(m_family), "--db",
                                      db,         "--retry-max",         "1000"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(endpoint);
        titanic = std::make_unique<process_t>(TITANIC, args);
        std::smatch m;
        EXPECT_TRUE(titanic->wait_for_output(std::regex("serving"), m))
            << titanic->out() << titanic->err();
        return *titanic;
    }

    std::unique_ptr<process_t> worker(const std::string &service)
    {
        return std::make_unique<process_t>(
            WORKER, std::vector<std::string>{"--socket", peer_socket(m_family),
                                             "--service", service, endpoint});
    }

    client_t client(zmq::context_t &ctx, std::chrono::milliseconds timeout = WAIT)
    {
        return client_t(ctx, m_family.peer_type, {endpoint}, m_log, timeout);
    }

    std::string endpoint;
    std::unique_ptr<process_t> titanic;

  private:
    family_t m_family;
    quorvex::logbase_t m_log;
    std::unique_ptr<process_t> m_broker;
};

class titanic_test : public ::testing::TestWithParam<family_t> {};

TEST_P(titanic_test, posts_are_answered_pending_then_replied_and_closed)
{
    scratch_dir dir("quorvex-titanic");
    titanic_fixture fx(GetParam());
    auto echo = fx.worker("echo");
    fx.start_titanic(dir / "t.db", {"--services", "echo,later"});
    zmq::context_t ctx;
    client_t client = fx.client(ctx);

    const result_t posted =
        client.post("echo", to_multipart({"hello", "", "world"}));
    ASSERT_EQ(posted.code, "200") << posted.text;
    EXPECT_TRUE(quorvex::titanic::is_id(posted.text)) << posted.text;
    const result_t later = client.post("later", to_multipart({"x"}));
    ASSERT_EQ(later.code, "200") << later.text;
    EXPECT_NE(later.text, posted.text);

    result_t r = reply_within(client, posted.text, 4 * WAIT);
    ASSERT_EQ(r.code, "200");
    EXPECT_EQ(to_frames(r.reply), (std::vector<std::string>{"hello", "", "world"}));
    // No worker offers "later" yet: pending until one comes.
    EXPECT_EQ(client.fetch(later.text).code, "300");
    auto later_worker = fx.worker("later");
    r = reply_within(client, later.text, 4 * WAIT);
    ASSERT_EQ(r.code, "200");
    EXPECT_EQ(to_frames(r.reply), std::vector<std::string>{"x"});

    EXPECT_EQ(client.close(posted.text).code, "200");
    EXPECT_EQ(client.fetch(posted.text).code, "400");
    EXPECT_EQ(client.fetch(quorvex::titanic::new_id()).code, "400");
    EXPECT_EQ(client.fetch("not an id").code, "400");
    // Titanic's own services are never forwarded to: that would loop.
    const result_t own = client.post("titanic.request", to_multipart({"echo", "x"}));
    EXPECT_EQ(own.code, "500");
    EXPECT_FALSE(own.text.empty());
    // Nor to one that --services leaves out.
    const result_t other = client.post("other", to_multipart({"x"}));
    EXPECT_EQ(other.code, "500");
    EXPECT_NE(other.text.find("'other'"), std::string::npos) << other.text;

    // The same from the command line.
    const std::string peer = peer_socket(GetParam());
    std::string out, err;
    ASSERT_EQ(run(TITANIC, {"post", "--socket", peer, fx.endpoint, "echo", "a", "b"},
                  out, err),
              0)
        << err;
    const std::string id = out.substr(0, out.find('\n'));
    EXPECT_TRUE(quorvex::titanic::is_id(id)) << out;
    EXPECT_EQ(run(TITANIC,
                  {"fetch", "--socket", peer, "--wait", "20000", "--close",
                   fx.endpoint, id},
                  out, err),
              0)
        << err;
    EXPECT_EQ(out, "a\nb\n");
    EXPECT_EQ(run(TITANIC, {"fetch", "--socket", peer, fx.endpoint, id}, out, err),
              4);

    fx.titanic->signal(SIGTERM);
    EXPECT_EQ(fx.titanic->wait_exit(), 0) << fx.titanic->err();
    EXPECT_TRUE(std::regex_search(
        fx.titanic->out(), std::regex("posts 3, refused 2, dispatched 3, replied 3, "
                                      "closed 2")))
        << fx.titanic->out();
}

INSTANTIATE_TEST_SUITE_P(families, titanic_test, ::testing::ValuesIn(FAMILIES),
                         family_name);

// The counters: a JSON log line at the stats interval, and /metrics.
TEST(titanic_operations_test, counters_are_logged_as_json_and_served_on_metrics)
{
    scratch_dir dir("quorvex-titanic");
    titanic_fixture fx(family_t::router_dealer);
    process_t &titanic =
        fx.start_titanic(dir / "t.db", {"--log-format", "json", "--stats-interval",
                                        "1", "--metrics", "127.0.0.1:0"});
    std::smatch m;
    ASSERT_TRUE(titanic.wait_for_output(std::regex("\"port\":\"(\\d+)\""), m))
        << titanic.out();
    const int port = std::stoi(m[1]);
    zmq::context_t ctx;
    client_t client = fx.client(ctx);
    ASSERT_EQ(client.post("held", to_multipart({"x"})).code, "200");
    EXPECT_TRUE(titanic.wait_for_output(
        std::regex(
            R"(\{"time":"[^"]+","level":"info","message":"[^"]*",)"
            R"("event":"stats","stored":"1","pending":"1","bytes":"9",)"
            R"("posts":"1","refused":"0","dispatched":"0","replied":"0",)"
            R"("closed":"0","retries":"0","fsyncs":"\d+","posts_per_fsync":"1.0"\})"),
        m))
        << titanic.out();
    httplib::Client http("127.0.0.1", port);
    const auto res = http.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("\nquorvex_titanic_posts_total 1\n"), std::string::npos)
        << res->body;
    EXPECT_NE(res->body.find("\nquorvex_titanic_pending_requests 1\n"),
              std::string::npos)
        << res->body;
}

TEST(titanic_operations_test, version_and_bad_arguments)
{
    std::string out, err;
    EXPECT_EQ(run(TITANIC, {"--version"}, out, err), 0);
    EXPECT_EQ(out, std::string("quorvex_titanic ") + quorvex::version() + "\n");
    const std::vector<std::vector<std::string>> bad = {
        {"tcp://127.0.0.1:5555"},               // no --db
        {"--db", "/tmp/never-made.db"},         // no broker
        {"--db", "/tmp/never-made.db", "5555"}, // not an endpoint
        {"--posters", "0", "--db", "x.db", "tcp://127.0.0.1:5555"},
        {"--log-format", "xml", "--db", "x.db", "tcp://127.0.0.1:5555"},
        {"--max-requests", "-1", "--db", "x.db", "tcp://127.0.0.1:5555"},
        {"--max-bytes", "1k", "--db", "x.db", "tcp://127.0.0.1:5555"},
        {"post", "tcp://127.0.0.1:5555"}, // no service
        {"fetch", "--wait", "-1", "tcp://127.0.0.1:5555", "x"},
    };
    for (const auto &args : bad) {
        EXPECT_EQ(run(TITANIC, args, out, err), 2)
            << args.front() << ": " << out << err;
        EXPECT_EQ(err.rfind("quorvex_titanic: ", 0), 0u) << err;
        EXPECT_FALSE(fs::exists("/tmp/never-made.db"));
    }
}

// The config file the package ships is read whole; the command line wins.
TEST(titanic_operations_test, the_shipped_config_file_is_read)
{
    scratch_dir dir("quorvex-titanic");
    titanic_fixture fx(family_t::router_dealer);
    process_t &titanic = fx.start_titanic(
        dir / "t.db", {"--config", QV_TITANIC_CONF, "--metrics", "127.0.0.1:0"});
    zmq::context_t ctx;
    client_t client = fx.client(ctx);
    EXPECT_EQ(client.post("held", to_multipart({"x"})).code, "200");
    titanic.signal(SIGTERM);
    EXPECT_EQ(titanic.wait_exit(), 0) << titanic.err();
    EXPECT_NE(titanic.out().find("metrics on http://127.0.0.1:"), std::string::npos)
        << titanic.out();
}

// SIGKILL at several points while posts stream in: every post that was
// acknowledged is answered after the restart. A request whose reply was not
// stored before the kill is sent again, so some are served twice.
TEST(titanic_crash_test, every_acknowledged_post_survives_sigkill_and_is_answered)
{
    scratch_dir dir("quorvex-titanic");
    const std::string db = dir / "t.db";
    titanic_fixture fx(family_t::router_dealer);
    quorvex::logbase_t quiet;
    std::mutex mutex;
    std::map<std::string, int> served; // body -> times
    quorvex::worker_group_t work(
        {fx.endpoint}, "work", ZMQ_DEALER,
        [&](zmq::multipart_t &request) {
            std::lock_guard<std::mutex> lock(mutex);
            ++served[request.peekstr(0)];
            return std::move(request);
        },
        quiet, 4);
    fx.start_titanic(db);

    std::vector<std::pair<std::string, std::string>> acked; // id, body
    std::atomic<bool> done{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t) {
        posters.emplace_back([&, t] {
            zmq::context_t ctx;
            client_t client = fx.client(ctx, std::chrono::milliseconds(1000));
            for (int n = 0; !done; ++n) {
                const std::string body = std::to_string(t) + ":" + std::to_string(n);
                const result_t r = client.post("work", to_multipart({body}));
                if (r.code == "200") {
                    std::lock_guard<std::mutex> lock(mutex);
                    acked.emplace_back(r.text, body);
                }
            }
        });
    }
    const auto acked_count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return acked.size();
    };
    for (std::size_t round = 1; round <= 3; ++round) {
        const auto deadline = std::chrono::steady_clock::now() + 6 * WAIT;
        while (acked_count() < round * 60 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(acked_count(), round * 60)
            << fx.titanic->out() << fx.titanic->err();
        fx.titanic->signal(SIGKILL);
        EXPECT_EQ(fx.titanic->wait_exit(), 128 + SIGKILL);
        fx.start_titanic(db);
    }
    done = true;
    for (auto &t : posters)
        t.join();

    zmq::context_t ctx;
    client_t client = fx.client(ctx, std::chrono::milliseconds(1000));
    std::size_t twice = 0;
    for (const auto &a : acked) {
        const result_t r = reply_within(client, a.first, 6 * WAIT);
        ASSERT_EQ(r.code, "200") << a.first << " " << a.second;
        EXPECT_EQ(to_frames(r.reply), std::vector<std::string>{a.second});
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &a : acked)
            twice += served[a.second] > 1 ? 1 : 0;
    }
    std::cout << acked.size() << " acknowledged posts, " << twice
              << " served more than once\n";
}

// The broker restarted while requests wait for a worker: titanic's workers
// and its dispatcher find the new broker, and the requests are served.
TEST(titanic_crash_test, stored_requests_are_served_after_the_broker_restarts)
{
    scratch_dir dir("quorvex-titanic");
    titanic_fixture fx(family_t::router_dealer);
    fx.start_titanic(dir / "t.db");
    zmq::context_t ctx;
    client_t client = fx.client(ctx);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const result_t r = client.post("later", to_multipart({std::to_string(i)}));
        ASSERT_EQ(r.code, "200");
        ids.push_back(r.text);
    }
    const std::string endpoint = fx.endpoint;
    fx.kill_broker();
    fx.start_broker(endpoint);
    ASSERT_EQ(fx.endpoint, endpoint);
    auto later = fx.worker("later");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Titanic's workers notice the silent broker at their liveness.
        const result_t r = reply_within(client, ids[i], 6 * WAIT);
        ASSERT_EQ(r.code, "200") << i;
        EXPECT_EQ(to_frames(r.reply), std::vector<std::string>{std::to_string(i)});
    }
}

// Past a bound, and on a full disk (the file's page limit), a post gets
// "500" with a reason; what was acknowledged is all there and served.
TEST(titanic_bounds_test, posts_past_a_bound_are_refused_and_nothing_stored_is_lost)
{
    struct case_t {
        const char *name;
        std::vector<std::string> args;
        std::size_t body_size;
        const char *reason;
    };
    const case_t cases[] = {
        {"max_requests", {"--max-requests", "3"}, 10, "store full"},
        {"max_bytes", {"--max-bytes", "1000"}, 300, "store full"},
        {"disk_full", {"--max-db-size", "131072"}, 16000, "full"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir("quorvex-titanic");
        const std::string db = dir / "t.db";
        titanic_fixture fx(family_t::router_dealer);
        fx.start_titanic(db, c.args);
        zmq::context_t ctx;
        client_t client = fx.client(ctx);
        std::vector<std::pair<std::string, std::string>> acked;
        result_t r;
        for (int n = 0; n < 200; ++n) {
            const std::string body =
                std::to_string(n) + std::string(c.body_size, 'b');
            r = client.post("held", to_multipart({body}));
            if (r.code != "200")
                break;
            acked.emplace_back(r.text, body);
        }
        ASSERT_EQ(r.code, "500") << acked.size();
        EXPECT_NE(r.text.find(c.reason), std::string::npos) << r.text;
        ASSERT_FALSE(acked.empty());
        EXPECT_EQ(
            client.post("held", to_multipart({std::string(c.body_size, 'c')})).code,
            "500");

        fx.titanic->signal(SIGTERM);
        ASSERT_EQ(fx.titanic->wait_exit(), 0) << fx.titanic->err();
        fx.start_titanic(db);
        auto held = fx.worker("held");
        for (const auto &a : acked) {
            const result_t got = reply_within(client, a.first, 4 * WAIT);
            ASSERT_EQ(got.code, "200");
            EXPECT_EQ(to_frames(got.reply), std::vector<std::string>{a.second});
        }
        EXPECT_EQ(client.post("held", to_multipart({"more"})).code, "200");
    }
}

// A file titanic cannot use is refused at start with exit 2 and a reason,
// and left byte for byte as it was.
TEST(titanic_database_test, a_file_it_cannot_use_exits_2_and_is_left_untouched)
{
    scratch_dir dir("quorvex-titanic");
    const auto sql = [](const std::string &path, const char *statements) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // A titanic database with a few requests, closed cleanly; while it
    // runs, a second titanic on the same file would send each twice.
    const std::string good = dir / "good.db";
    {
        titanic_fixture fx(family_t::router_dealer);
        fx.start_titanic(good);
        zmq::context_t ctx;
        client_t client = fx.client(ctx);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(
                client.post("held", to_multipart({std::string(3000, 'x')})).code,
                "200");
        std::string out, err;
        EXPECT_EQ(run(TITANIC, {"--db", good, fx.endpoint}, out, err), 2)
            << out << err;
        EXPECT_NE(err.find("in use by another process"), std::string::npos) << err;
        fx.titanic->signal(SIGTERM);
        ASSERT_EQ(fx.titanic->wait_exit(), 0);
    }

    const std::string garbage = dir / "garbage.db";
    std::ofstream(garbage) << std::string(8192, 'g');
    const std::string foreign = dir / "foreign.db";
    sql(foreign, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine');");
    const std::string newer = dir / "newer.db";
    fs::copy_file(good, newer);
    sql(newer, "PRAGMA user_version=99;");
    const std::string damaged = dir / "damaged.db";
    fs::copy_file(good, damaged);
    {
        // Garbage over the table's pages past the first (the header and
        // schema), as a disk that lost them.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        const std::string junk(4 * 4096, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const std::string directory = dir / "a-directory";
    fs::create_directory(directory);
    // Read-only even for root: immutable, where the file system has that.
    const std::string immutable = dir / "immutable.db";
    fs::copy_file(good, immutable);
    const bool made_immutable =
        std::system(("chattr +i " + immutable + " 2>/dev/null").c_str()) == 0;
    struct mutable_again_t {
        std::string path;
        ~mutable_again_t()
        {
            if (std::system(("chattr -i " + path + " 2>/dev/null").c_str()) != 0)
                std::cerr << "cannot chattr -i " << path << "\n";
        }
    } mutable_again{made_immutable ? immutable : std::string("/nonexistent")};

    struct case_t {
        const char *name;
        std::string path;
        const char *says;
    };
    const case_t cases[] = {
        {"not_sqlite", garbage, "not a database"},
        {"another_program", foreign, "another program"},
        {"newer_schema", newer, "schema version 99"},
        {"damaged", damaged, "is damaged"},
        {"directory", directory, "not a regular file"},
        {"read_only", immutable, "cannot be written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == immutable && !made_immutable)
            continue; // no chattr here
        const std::string before = file_bytes(c.path);
        std::string out, err;
        EXPECT_EQ(run(TITANIC, {"--db", c.path, "tcp://127.0.0.1:1"}, out, err), 2)
            << out << err;
        EXPECT_NE(err.find(c.path), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(file_bytes(c.path), before);
        EXPECT_FALSE(fs::exists(c.path + "-wal"));
    }
}

} // namespace

#else

TEST(titanic_test, needs_the_example_programs)
{
    GTEST_SKIP() << "examples are not built (QUORVEX_BUILD_EXAMPLES=OFF)";
}

#endif
