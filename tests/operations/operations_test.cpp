// SPDX-License-Identifier: MIT
// The example broker's operations features against the real tools: its
// /metrics read over HTTP and checked by promtool, a Prometheus server that
// scrapes it, and its status page in headless Chromium. Each case runs as a
// CTest test of its own and exits 77 (skipped) when a tool is not installed.
#include "process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <httplib.h>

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
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((fs::path(dir) / tool).c_str(), X_OK) == 0)
            return;
    }
    std::printf("SKIPPED: %s is not installed (Debian package %s)\n", tool.c_str(),
                package.c_str());
    std::fflush(stdout);
    std::_Exit(77);
}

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
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct http_reply_t {
    int status = -1; // -1: no answer
    std::string body;
    std::string content_type;
};

http_reply_t http_get(int port, const std::string &path)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(std::chrono::seconds(2));
    cli.set_read_timeout(std::chrono::seconds(5));
    http_reply_t reply;
    if (auto res = cli.Get(path.c_str())) {
        reply.status = res->status;
        reply.body = res->body;
        reply.content_type = res->get_header_value("Content-Type");
    }
    return reply;
}

// Polls /metrics until every line of `wanted` is in it; the last body read.
std::string metrics_with(int port, const std::vector<std::string> &wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + FIGURES_WAIT;
    std::string body;
    for (;;) {
        const http_reply_t r = http_get(port, "/metrics");
        body = r.body;
        bool all = r.status == 200;
        for (const auto &line : wanted)
            all = all && body.find("\n" + line + "\n") != std::string::npos;
        if (all || std::chrono::steady_clock::now() >= deadline)
            return body;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The example broker with --metrics on an OS-picked loopback port.
class broker_t {
  public:
    explicit broker_t(const std::string &socket)
        : m_process(BROKER, {"--socket", socket, "--metrics", "127.0.0.1:0",
                             "tcp://127.0.0.1:*"})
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
        m_process.signal(SIGTERM);
        EXPECT_EQ(m_process.wait_exit(), 0) << m_process.err();
    }

    std::string endpoint;
    int metrics_port = 0;

  private:
    process_t m_process;
};

// A worker process of `service`, and 50 requests through the example client.
void serve_fifty(const broker_t &broker, const std::string &peer_socket,
                 std::vector<std::unique_ptr<process_t>> &workers)
{
    workers.push_back(std::make_unique<process_t>(
        WORKER, std::vector<std::string>{"--socket", peer_socket, broker.endpoint}));
    std::string out, err;
    EXPECT_EQ(
        run(CLIENT,
            {"--socket", peer_socket, "--summary", "--count", "50", broker.endpoint},
            out, err, 4 * WAIT),
        0)
        << out << err;
}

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
    const std::string metrics = metrics_with(broker.metrics_port, wanted);
    for (const auto &line : wanted)
        EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos)
            << line << " not in\n"
            << metrics;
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

INSTANTIATE_TEST_SUITE_P(
    families, operations_test,
    ::testing::Values(family_names_t{"router_dealer", "router", "dealer"},
                      family_names_t{"server_client", "server", "client"}),
    [](const auto &info) { return std::string(info.param.name); });

// A loopback port that was free a moment ago, for a program that cannot be
// told to pick one itself.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

TEST(operations_prometheus_test, a_prometheus_server_scrapes_the_broker)
{
    need("prometheus", "prometheus");
    broker_t broker("router");
    ASSERT_NE(broker.metrics_port, 0);
    std::vector<std::unique_ptr<process_t>> workers;
    serve_fifty(broker, "dealer", workers);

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
        answer = http_get(port, "/api/v1/query?query=quorvex_requests_total").body;
    }
    EXPECT_TRUE(std::regex_search(answer, fifty))
        << answer << "\n"
        << read_file(dir / "prometheus.err");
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
                                         "--window-size=1000,900",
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

    // The screenshot stays in the build directory as the run's artefact.
    const fs::path shot = dir / "status-page.png";
    EXPECT_EQ(chromium("--screenshot=" + shot.string(), "shot"), 0)
        << read_file(dir / "shot.err");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
    echo.signal(SIGTERM);
    evil.signal(SIGTERM);
}

} // namespace
