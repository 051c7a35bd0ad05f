// SPDX-License-Identifier: MIT
// The example broker's operations features against the real tools: its
// /metrics read over HTTP and checked by promtool, a Prometheus server that
// scrapes it, and its status page in headless Chromium. Each case runs as a
// CTest test of its own and exits 77 (skipped) when a tool is not installed.
#include "process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <httplib.h>

#include <quorvex/version.hpp>

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

const std::string BROKER = QV_BROKER_PATH;
const std::string WORKER = QV_WORKER_PATH;
const std::string CLIENT = QV_CLIENT_PATH;
const fs::path ARTEFACTS = QV_ARTEFACT_DIR;

// The broker publishes its figures at its heartbeat rounds (2500 ms) and at
// its stats interval: a change shows within a few seconds.
constexpr auto FIGURES_WAIT = std::chrono::seconds(20);

// Ends the test as skipped (exit 77) when `tool` is not on the PATH.
void need(const std::string &tool, const std::string &package)
{
    // getenv returns null when PATH is not set; the empty string then yields no directories and
    // the test is skipped.
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((fs::path(dir) / tool).c_str(), X_OK) == 0)
            return;
    }
    std::printf("SKIPPED: %s is not installed (Debian package %s)\n", tool.c_str(),
                package.c_str());
    // _Exit neither flushes stdio nor runs destructors, so without this flush the reason for the
    // skip could be lost.
    std::fflush(stdout);
    std::_Exit(77);
}

// A file that cannot be opened reads as an empty string, so callers can put the result into a
// failure message without checking first.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fresh directory for one test's files, under the build directory so
// that what a failing run leaves is there to read.
fs::path scratch(const std::string &name)
{
    const fs::path dir = ARTEFACTS / name;
    // Whatever an earlier run left under this name is deleted, so two tests must not share a name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct http_reply_t {
    int status = -1; // -1: no answer
    std::string body;
    std::string content_type;
    httplib::Headers headers;
};

http_reply_t http_get(int port, const std::string &path,
                      std::chrono::seconds timeout = std::chrono::seconds(5))
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(std::chrono::seconds(2));
    cli.set_read_timeout(timeout);
    http_reply_t reply;
    // The result is false when no HTTP answer came. The reply then keeps its status of -1, which
    // tells a silent broker from one that answers with an error.
    if (auto res = cli.Get(path.c_str())) {
        reply.status = res->status;
        reply.body = res->body;
        reply.content_type = res->get_header_value("Content-Type");
        reply.headers = res->headers;
    }
    return reply;
}

// Polls /metrics until every line of `wanted` is in it; the last body read.
std::string metrics_with(int port, const std::vector<std::string> &wanted)
{
    // Running out of time is not reported here: the last body comes back either way, and a caller
    // that depends on the lines has to check them itself.
    const auto deadline = std::chrono::steady_clock::now() + FIGURES_WAIT;
    std::string body;
    for (;;) {
        const http_reply_t r = http_get(port, "/metrics");
        body = r.body;
        bool all = r.status == 200;
        // The newlines on both sides make this a match of whole lines, so "quorvex_requests_total
        // 50" is not found in "quorvex_requests_total 500". A wanted line cannot be the very first
        // of the body.
        for (const auto &line : wanted)
            all = all && body.find("\n" + line + "\n") != std::string::npos;
        // The deadline is checked after a fetch, so there is at least one request, and a slow last
        // one can stretch the wait beyond FIGURES_WAIT.
        if (all || std::chrono::steady_clock::now() >= deadline)
            return body;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// metrics_with, and a failure for each line of `wanted` still missing.
std::string metrics_having(int port, const std::vector<std::string> &wanted)
{
    const std::string body = metrics_with(port, wanted);
    for (const auto &line : wanted)
        EXPECT_NE(body.find("\n" + line + "\n"), std::string::npos)
            << line << " not in\n"
            << body;
    return body;
}

// The example broker with --metrics on an OS-picked loopback port, and
// `flags` before its endpoint.
std::vector<std::string> broker_args(const std::string &socket,
                                     std::vector<std::string> flags)
{
    std::vector<std::string> args = {"--socket", socket, "--metrics", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("tcp://127.0.0.1:*");
    return args;
}

class broker_t {
  public:
    explicit broker_t(const std::string &socket, std::vector<std::string> flags = {})
        : m_process(BROKER, broker_args(socket, std::move(flags)))
    {
        std::smatch m;
        const std::regex started("listening on (tcp://[0-9.:]+)\n"
                                 "quorvex_broker: metrics on http://127\\.0\\.0\\.1:"
                                 "(\\d+)/\n");
        if (m_process.wait_for_output(started, m)) {
            endpoint = m[1];
            metrics_port = std::stoi(m[2]);
        }
    }

    ~broker_t()
    {
        // A test that does not stop the broker itself still checks here that SIGTERM ends it with
        // status 0 within WAIT.
        if (!m_stopped) {
            EXPECT_EQ(stop(WAIT), 0) << m_process.err();
        }
    }

    // SIGTERM; the exit status, or -1 if the broker is still running after
    // `timeout`.
    int stop(std::chrono::milliseconds timeout)
    {
        // Set before the outcome is known, so the destructor does not signal and judge the broker
        // a second time when the wait runs out.
        m_stopped = true;
        m_process.signal(SIGTERM);
        return m_process.wait_exit(timeout);
    }

    std::string endpoint;
    int metrics_port = 0;

  private:
    process_t m_process;
    bool m_stopped = false;
};

// A worker process of `service`, and 50 requests through the example client.
void serve_fifty(const broker_t &broker, const std::string &peer_socket,
                 std::vector<std::unique_ptr<process_t>> &workers)
{
    // The worker goes into the caller's vector so that it outlives this call; the metrics checked
    // afterwards still have to count it. Callers declare the vector after the broker, so the
    // workers are destroyed before the broker is.
    workers.push_back(std::make_unique<process_t>(
        WORKER, std::vector<std::string>{"--socket", peer_socket, broker.endpoint}));
    std::string out, err;
    // `run` gives back the client's exit status, and a failure prints both of its output streams.
    EXPECT_EQ(
        run(CLIENT,
            {"--socket", peer_socket, "--summary", "--count", "50", broker.endpoint},
            out, err, 4 * WAIT),
        0)
        << out << err;
}

// `broker` and `peer` are the values of --socket for the two sides. `name` becomes part of the
// test's name and of its scratch directory, which keeps the two instances apart.
struct family_names_t {
    const char *name, *broker, *peer;
};

class operations_test : public ::testing::TestWithParam<family_names_t> {};

TEST_P(operations_test, metrics_count_real_traffic_exactly_and_promtool_accepts_them)
{
    need("promtool", "prometheus");
    broker_t broker(GetParam().broker);
    ASSERT_NE(broker.metrics_port, 0);
    std::vector<std::unique_ptr<process_t>> workers;
    serve_fifty(broker, GetParam().peer, workers);

    const std::vector<std::string> wanted = {
        "quorvex_requests_total 50",
        "quorvex_replies_total 50",
        "quorvex_dispatched_total 50",
        "quorvex_mmi_queries_total 0",
        "quorvex_invalid_messages_total 0",
        "quorvex_workers_expired_total 0",
        "quorvex_workers{service=\"echo\"} 1",
        "quorvex_queued_requests{service=\"echo\"} 0",
        "quorvex_service_requests_total{service=\"echo\"} 50",
        "quorvex_service_replies_total{service=\"echo\"} 50",
    };
    const std::string metrics = metrics_having(broker.metrics_port, wanted);
    EXPECT_TRUE(
        std::regex_search(metrics, std::regex("\nquorvex_process_start_time_seconds "
                                              "1[0-9]{9}\\.[0-9]{3}\n")))
        << metrics;

    const fs::path dir = scratch(std::string("promtool-") + GetParam().name);
    std::ofstream(dir / "metrics.txt") << metrics;
    tool_process_t promtool("promtool", {"check", "metrics"}, dir / "promtool.out",
                            dir / "promtool.err", dir / "metrics.txt");
    EXPECT_EQ(promtool.wait_exit(4 * WAIT), 0)
        << read_file(dir / "promtool.out") << read_file(dir / "promtool.err");

    const http_reply_t json = http_get(broker.metrics_port, "/stats.json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.content_type, "application/json");
    EXPECT_NE(json.body.find("\"requests\":50,"), std::string::npos) << json.body;
    EXPECT_EQ(http_get(broker.metrics_port, "/nosuch").status, 404);
}

// The last argument names each instance after its `name` field instead of its index. GoogleTest
// accepts letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    families, operations_test,
    ::testing::Values(family_names_t{"router_dealer", "router", "dealer"},
                      family_names_t{"server_client", "server", "client"}),
    [](const auto &info) { return std::string(info.param.name); });

// Beside the broker's own figures: the process's, the build's, the limits
// it was started with and each service's dispatched and dropped requests.
TEST(operations_metrics_test, metrics_carry_process_build_limits_and_service_counts)
{
    broker_t broker("router", {"--max-queued", "2", "--redeliver", "3"});
    ASSERT_NE(broker.metrics_port, 0);
    std::vector<std::unique_ptr<process_t>> workers;
    serve_fifty(broker, "dealer", workers);
    // Five clients at once (a connection each) ask for a service no worker
    // offers: its queue holds two, the other three are dropped.
    std::string out, err;
    EXPECT_EQ(run(CLIENT,
                  {"--service", "nobody", "--concurrency", "5", "--lanes", "--count",
                   "5", "--timeout", "2000", "--summary", broker.endpoint},
                  out, err, 4 * WAIT),
              1)
        << out << err;

    const std::vector<std::string> wanted = {
        "quorvex_service_dispatched_total{service=\"echo\"} 50",
        "quorvex_service_dropped_total{service=\"echo\"} 0",
        "quorvex_service_dispatched_total{service=\"nobody\"} 0",
        "quorvex_service_dropped_total{service=\"nobody\"} 3",
        "quorvex_queued_requests{service=\"nobody\"} 2",
        std::string("quorvex_build_info{version=\"") + quorvex::version() + "\"} 1",
        "quorvex_limit{limit=\"max_queued_per_service\"} 2",
        "quorvex_limit{limit=\"max_redeliveries\"} 3",
        "quorvex_limit{limit=\"max_frames\"} 64",
    };
    const std::string metrics = metrics_having(broker.metrics_port, wanted);

    // Each process family, with a plausible value.
    const auto value_of = [&metrics](const std::string &name,
                                     const std::string &pattern) {
        std::smatch m;
        const std::regex sample("\n" + name + " (" + pattern + ")\n");
        EXPECT_TRUE(std::regex_search(metrics, m, sample)) << name << " in\n"
                                                           << metrics;
        return m.empty() ? -1.0 : std::stod(m[1]);
    };
    const std::string whole = "[1-9][0-9]*", fraction = "[0-9]+\\.[0-9]+";
    EXPECT_GT(value_of("process_resident_memory_bytes", whole), 1 << 20);
    EXPECT_GE(value_of("process_cpu_seconds_total", fraction), 0);
    const double open = value_of("process_open_fds", whole);
    EXPECT_GE(open, 3);
    EXPECT_LE(open, value_of("process_max_fds", whole));
    const double start = value_of("process_start_time_seconds", fraction);
    EXPECT_EQ(start, value_of("quorvex_process_start_time_seconds", fraction));
    const double now = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_LE(start, now);
    EXPECT_GT(start, now - 120);
}

// A loopback port that was free a moment ago, for a program that cannot be
// told to pick one itself.
int free_port()
{
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it took. For
    // example, a port of 40001 comes back in network byte order and is converted by ntohs. The
    // result is 0 if either call fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // The socket was never listening or connected, so the port can be bound again as soon as it is
    // closed.
    close(fd);
    return port;
}

// The delay of the slow service's worker, and the bucket of the service
// time histogram it falls in.
constexpr int SLOW_MS = 300;
constexpr double SLOW_BUCKET_LOW = 0.25, SLOW_BUCKET_HIGH = 0.5;

TEST(operations_prometheus_test, a_prometheus_server_scrapes_the_broker)
{
    need("prometheus", "prometheus");
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    std::vector<std::unique_ptr<process_t>> workers;
    serve_fifty(broker, "dealer", workers);
    // And a slow service, whose p99 Prometheus computes from the histogram.
    workers.push_back(std::make_unique<process_t>(
        WORKER, std::vector<std::string>{"--service", "slow", "--delay",
                                         std::to_string(SLOW_MS), broker.endpoint}));
    std::string out, err;
    EXPECT_EQ(run(CLIENT,
                  {"--service", "slow", "--summary", "--count", "8", "--timeout",
                   "5000", broker.endpoint},
                  out, err, 4 * WAIT),
              0)
        << out << err;

    const fs::path dir = scratch("prometheus");
    std::ofstream(dir / "prometheus.yml") << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: quorvex\n"
                                             "    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << broker.metrics_port << "']\n";
    // The port is probed, so another program may take it first: then
    // Prometheus exits at once and the next port is tried.
    std::unique_ptr<tool_process_t> prometheus;
    int port = 0;
    for (int attempt = 0; attempt < 3 && !prometheus; ++attempt) {
        port = free_port();
        prometheus = std::make_unique<tool_process_t>(
            "prometheus",
            std::vector<std::string>{
                "--config.file=" + (dir / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (dir / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            dir / "prometheus.out", dir / "prometheus.err");
        if (prometheus->wait_exit(std::chrono::seconds(1)) >= 0)
            prometheus.reset();
    }
    ASSERT_TRUE(prometheus) << read_file(dir / "prometheus.err");

    // Start-up, a first scrape and the query: well within a minute.
    const std::regex fifty(
        R"("metric":\{[^}]*"job":"quorvex"[^}]*\},"value":\[[0-9.]+,"50"\])");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string answer;
    while (!std::regex_search(answer, fifty) &&
           std::chrono::steady_clock::now() < deadline && prometheus->running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        answer = http_get(port, "/api/v1/query?query=quorvex_service_requests_total"
                                "%7Bservice%3D%22echo%22%7D")
                     .body;
    }
    EXPECT_TRUE(std::regex_search(answer, fifty))
        << answer << "\n"
        << read_file(dir / "prometheus.err");

    // Every slow request took SLOW_MS and a little: Prometheus places the
    // p99 inside that bucket.
    const std::regex value(R"re("value":\[[0-9.]+,"([0-9.e+-]+)"\])re");
    std::smatch m;
    answer.clear();
    while (!std::regex_search(answer, m, value) &&
           std::chrono::steady_clock::now() < deadline && prometheus->running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        answer = http_get(port, "/api/v1/query?query=histogram_quantile(0.99,"
                                "quorvex_request_service_seconds_bucket%7B"
                                "service%3D%22slow%22%7D)")
                     .body;
    }
    ASSERT_TRUE(std::regex_search(answer, m, value)) << answer;
    const double p99 = std::stod(m[1]);
    EXPECT_GT(p99, SLOW_BUCKET_LOW) << answer;
    EXPECT_LE(p99, SLOW_BUCKET_HIGH) << answer;
    EXPECT_GE(p99, SLOW_MS / 1000.0) << answer;
    prometheus->stop();
}

TEST(operations_chromium_test, status_page_shows_services_and_escapes_hostile_names)
{
    need("chromium", "chromium");
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    const std::string hostile = "<img src=x onerror=alert(1)>";
    process_t echo(WORKER, {broker.endpoint});
    process_t evil(WORKER, {"--service", hostile, broker.endpoint});
    std::string out, err;
    EXPECT_EQ(run(CLIENT, {"--summary", "--count", "20", broker.endpoint}, out, err,
                  4 * WAIT),
              0)
        << out << err;
    const std::string body = metrics_with(
        broker.metrics_port,
        {"quorvex_requests_total 20", "quorvex_workers{service=\"echo\"} 1",
         "quorvex_workers{service=\"" + hostile + "\"} 1"});
    ASSERT_NE(body.find("quorvex_workers{service=\"" + hostile + "\"} 1"),
              std::string::npos)
        << body;
    // A request that waits for a service no worker offers: a problem.
    run(CLIENT,
        {"--service", "nobody", "--timeout", "200", "--retries", "0",
         broker.endpoint},
        out, err, 4 * WAIT);
    // The charts have a line once the page has sampled twice (every 10 s).
    // Found by hand up to the polyline: a pattern run over the whole page
    // recurses once per character in std::regex and can exhaust the stack.
    const auto has_line = [](const std::string &page) {
        const auto svg = page.find("<svg id=\"chart-rate\"");
        const auto poly = page.find("<polyline", svg);
        if (svg == std::string::npos || poly == std::string::npos ||
            poly > page.find("</svg>", svg))
            return false;
        static const std::regex two(
            R"re( points="[0-9.]+,[0-9.]+ [0-9.]+,[0-9.]+)re");
        return std::regex_search(page.substr(poly, page.find('>', poly) - poly),
                                 two);
    };
    const auto deadline = std::chrono::steady_clock::now() + 3 * FIGURES_WAIT;
    std::string page;
    while (!has_line(page) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(run(CLIENT, {"--summary", "--count", "20", broker.endpoint}, out,
                      err, 4 * WAIT),
                  0);
        page = http_get(broker.metrics_port, "/").body;
    }
    ASSERT_TRUE(has_line(page)) << page;

    const fs::path dir = scratch("chromium");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(broker.metrics_port) + "/";
    auto chromium = [&](const std::string &what, const std::string &profile) {
        std::vector<std::string> args = {"--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" +
                                             (dir / profile).string(),
                                         "--window-size=1000,1300",
                                         what,
                                         url};
        if (geteuid() == 0)
            args.insert(args.begin(), "--no-sandbox"); // its sandbox refuses root
        tool_process_t browser("chromium", args, dir / (profile + ".out"),
                               dir / (profile + ".err"));
        return browser.wait_exit(std::chrono::seconds(60));
    };

    ASSERT_EQ(chromium("--dump-dom", "dom"), 0) << read_file(dir / "dom.err");
    const std::string dom = read_file(dir / "dom.out");
    EXPECT_NE(dom.find("<td class=\"name\">echo</td><td>1</td>"), std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td class=\"name\">&lt;img src=x onerror=alert(1)&gt;</td>"
                       "<td>1</td>"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    // Both charts, drawn by the server, and the problem.
    for (const char *chart : {"<svg id=\"chart-rate\"", "<svg id=\"chart-p99\""})
        EXPECT_NE(dom.find(chart), std::string::npos) << chart;
    EXPECT_NE(dom.find("<code>nobody</code> has no worker; requests waiting: 1"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td>idle</td>"), std::string::npos) << dom;

    // The screenshot stays in the build directory as the run's artefact.
    const fs::path shot = dir / "status-page.png";
    EXPECT_EQ(chromium("--screenshot=" + shot.string(), "shot"), 0)
        << read_file(dir / "shot.err");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
    echo.signal(SIGTERM);
    evil.signal(SIGTERM);
}

// A TCP connection to 127.0.0.1:`port`, or -1.
int connect_loopback(int port)
{
    // With close-on-exec, processes started later do not inherit the socket. An inherited copy
    // would keep the connection open after this process has closed its own.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // When socket() itself failed, connect is passed over and the negative descriptor is returned
    // as it is.
    if (fd >= 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends what the peer takes; the peer may have closed already.
void send_text(int fd, const std::string &text)
{
    // send may take just part of the text, so the loop goes on from what was accepted.
    std::size_t sent = 0;
    while (sent < text.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the broker has closed could raise SIGPIPE
        // and end the whole test program; this way it is an error that ends the loop.
        const ssize_t n =
            send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Waits up to `timeout` for bytes and appends them to `into`; false once the
// peer has closed (or reset) the connection.
bool read_some(int fd, std::string &into, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    // Silence counts as "still open", and so does a failed poll. Callers that loop on the result
    // therefore need a deadline of their own. A timeout of 0 just looks at what is there already.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // recv gives 0 when the peer closed in order and a negative value after a reset; both mean
    // that nothing more will come.
    if (n <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Reads until a whole reply head is in, the peer closes or `timeout` passes.
std::string read_head(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    // Short waits of 50 ms keep the deadline in view. The result may hold just part of a head, or
    // nothing, and may already include the start of the body.
    while (got.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline &&
           read_some(fd, got, std::chrono::milliseconds(50))) {
    }
    return got;
}

// HTTP clients that hold connections open: `trickling` ones send a request
// line and then one header line every 200 ms, never the end of the head;
// `idle` ones send half a request line and then nothing.
class slow_clients_t {
  public:
    slow_clients_t(int port, int trickling, int idle)
    {
        // The trickling clients come first: with 32 and 32, connections 0 to 31 trickle and 32 to
        // 63 stay idle. Each list keeps the order of opening.
        for (int i = 0; i < trickling + idle; ++i) {
            const int fd = connect_loopback(port);
            EXPECT_GE(fd, 0) << std::strerror(errno);
            send_text(fd, i < trickling ? "GET /metrics HTTP/1.1\r\n" : "GET /met");
            (i < trickling ? m_trickling : m_idle).push_back(fd);
        }
        // The thread starts once both lists are complete, and they do not change while it runs, so
        // it can read them while `idle()` does the same.
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // wait_for gives false when 200 ms pass without a stop, which starts the next round of
            // header lines, and true once `m_stop` is set. The mutex is released just while
            // waiting.
            while (!m_wake.wait_for(lock, std::chrono::milliseconds(200),
                                    [this] { return m_stop; })) {
                for (int fd : m_trickling)
                    send_text(fd, "X-Trickle: 1\r\n");
            }
        });
    }

    ~slow_clients_t()
    {
        {
            // The flag is changed under the mutex so that the thread cannot miss the wake-up
            // between testing it and going to sleep.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        // Joining comes before closing: a thread still sending could otherwise write to a
        // descriptor number that is already closed or in use for something else.
        m_thread.join();
        for (int fd : m_trickling)
            close(fd);
        for (int fd : m_idle)
            close(fd);
    }

    // The thread holds `this`, so the object has to stay where it is; a copy would also close the
    // same descriptors twice.
    slow_clients_t(const slow_clients_t &) = delete;
    slow_clients_t &operator=(const slow_clients_t &) = delete;

    // Oldest connection first, which the test of the connection bound relies on.
    const std::vector<int> &idle() const { return m_idle; }

  private:
    std::vector<int> m_trickling, m_idle;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

TEST(operations_http_test,
     sigterm_ends_the_broker_at_once_while_http_clients_trickle)
{
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    slow_clients_t slow(broker.metrics_port, 4, 4);
    // Meanwhile the broker serves its peers...
    std::vector<std::unique_ptr<process_t>> workers;
    // The trickling connections stay open during these requests, so a broker that waited on its
    // HTTP clients would make the client's run fail.
    serve_fifty(broker, "dealer", workers);
    // ...and SIGTERM ends it, whatever its HTTP clients do.
    EXPECT_EQ(broker.stop(std::chrono::seconds(3)), 0);
}

TEST(operations_http_test, every_route_answers_while_64_connections_idle_or_trickle)
{
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    // A first snapshot, so that the snapshot routes answer 200.
    metrics_with(broker.metrics_port, {"quorvex_requests_total 0"});
    // 64 connections are well under the bound of 128, so none has to be closed to make room for
    // the requests below.
    slow_clients_t slow(broker.metrics_port, 32, 32);

    const std::string csp = "default-src 'none'; style-src 'unsafe-inline'";
    // An empty expected header means that it must be absent or empty. The 404 reply thus carries
    // no cache or content policy, while the nosniff header is required on every route.
    const struct {
        const char *path;
        int status;
        std::string content_type, cache_control, csp;
    } cases[] = {
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "no-store",
         ""},
        {"/stats.json", 200, "application/json", "no-store", ""},
        {"/", 200, "text/html; charset=utf-8", "no-store", csp},
        {"/nosuch", 404, "text/plain; charset=utf-8", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A route that waited for one of the unfinished heads would run into this 3 s timeout and
        // show up as status -1.
        const http_reply_t r =
            http_get(broker.metrics_port, c.path, std::chrono::seconds(3));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, c.content_type);
        const auto header = [&r](const char *name) {
            const auto it = r.headers.find(name);
            return it == r.headers.end() ? std::string() : it->second;
        };
        EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header("Cache-Control"), c.cache_control);
        EXPECT_EQ(header("Content-Security-Policy"), c.csp);
    }
}

TEST(operations_http_test, connections_past_the_bound_close_the_oldest)
{
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    // The broker keeps 128 connections.
    slow_clients_t slow(broker.metrics_port, 0, 200);
    // The 200 held connections and this one make 201 against 128, so the oldest 73 have to go. The
    // new request is answered only if the broker makes room instead of turning it away.
    EXPECT_NE(
        http_get(broker.metrics_port, "/metrics", std::chrono::seconds(3)).status,
        -1);
    // The first one was closed without a reply, the last one is still open.
    std::string first, last;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    // The loop ends early just when the peer has closed. Reaching the deadline means the
    // connection was kept, and the check after the loop tells the two apart.
    while (read_some(slow.idle().front(), first, std::chrono::milliseconds(50)) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "still open";
    EXPECT_EQ(first, "");
    // With a timeout of 0 this is a single look: true and no bytes mean the newest connection is
    // neither closed nor answered.
    EXPECT_TRUE(read_some(slow.idle().back(), last, std::chrono::milliseconds(0)));
    EXPECT_EQ(last, "");
}

TEST(operations_http_test, heads_past_the_bounds_are_refused)
{
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    // Two ways to be too large: 1000 lines of 13 bytes, where no single line is long, and one line
    // of 20,000 characters.
    std::string many_lines, long_line(20000, 'a');
    for (int i = 0; i < 1000; ++i)
        many_lines += "X-Filler: 1\r\n";
    // The last two cases differ on purpose. POST is refused as a method with 405, while HEAD is
    // accepted and gets as far as the lookup of the path, which gives 404.
    const struct {
        const char *what;
        std::string head;
        const char *status_line;
    } cases[] = {
        {"1000 header lines", "GET /metrics HTTP/1.1\r\n" + many_lines + "\r\n",
         "HTTP/1.1 431 "},
        {"a 20 kB header line",
         "GET /metrics HTTP/1.1\r\nX-Filler: " + long_line + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"no method", "/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"a POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 "},
        {"a HEAD", "HEAD /nosuch HTTP/1.0\r\n\r\n", "HTTP/1.1 404 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_loopback(broker.metrics_port);
        ASSERT_GE(fd, 0);
        // The broker may refuse before it has taken the whole head. send_text then stops quietly,
        // and the reply is read all the same.
        send_text(fd, c.head);
        const std::string reply = read_head(fd, WAIT);
        // Just the start of the status line is compared, up to the space after the code, so the
        // reason phrase may be anything. A reply that is too short or empty simply differs.
        EXPECT_EQ(reply.substr(0, std::strlen(c.status_line)), c.status_line)
            << reply.substr(0, 200);
        close(fd);
    }
}

TEST(operations_http_test, a_head_that_takes_too_long_is_answered_408)
{
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    const int fd = connect_loopback(broker.metrics_port);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /metrics HTTP/1.1\r\n");
    // A head may take the broker 5 s; every line sent meanwhile counts for
    // nothing.
    const auto deadline = std::chrono::steady_clock::now() + 5000ms + WAIT;
    std::string reply;
    // A header line goes out after each wait of at most 200 ms, so the connection is not idle for
    // long. A limit on silence would therefore not fire; the 408 has to come from a limit on the
    // head as a whole.
    while (reply.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline &&
           read_some(fd, reply, std::chrono::milliseconds(200)))
        send_text(fd, "X-Trickle: 1\r\n");
    // 13 characters cover "HTTP/1.1 408 " with its closing space.
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 408 ") << reply;
    close(fd);
}

} // namespace
