// SPDX-License-Identifier: MIT
// quorvex_broker with CURVE, an allowlist and an access policy, as an
// operator runs it: a client the policy refuses gets no service and the
// refusal shows in /metrics; a SIGHUP after the policy grants the right
// makes the same connection work, and one after a bad edit keeps the policy
// in use; a key the handshake refused is admitted after a SIGHUP that adds it
// to the allowlist, and open connections stay served; /stats.json and the
// status page show a worker by its public key and address; a policy file or
// key file with a mistake stops the start, naming the line; a SIGHUP while
// the files are read at start is a reload, not the end of the broker.
#include "broker_fixture.hpp"
#include "process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <httplib.h>

#include "zap_allowlist.hpp"

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

#ifdef QV_BROKER_PATH
const std::string BROKER = QV_BROKER_PATH;
#define QV_NEED_BROKER()
#else
const std::string BROKER;
#define QV_NEED_BROKER()                                                            \
    GTEST_SKIP() << "examples are not built (QUORVEX_BUILD_EXAMPLES=OFF)"
#endif

// A directory of its own for the keys and files of one test.
class files_t {
  public:
    files_t()
    {
        char name[] = "/tmp/quorvex-access-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp failed");
        m_dir = name;
        for (const char *who : {"broker", "worker", "client"})
            keys[who] = new_key_pair();
        write("broker.key", "# secret\n" + keys["broker"].secret + "\n", 0600);
        allow({"worker", "client"});
    }
    ~files_t()
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    files_t(const files_t &) = delete;
    files_t &operator=(const files_t &) = delete;

    // Writes `name` whole (a new inode, as an editor saving it) with `mode`.
    std::string write(const std::string &name, const std::string &text,
                      mode_t mode = 0644)
    {
        const std::string path = (*this)(name);
        const std::string next = path + ".new";
        std::ofstream(next) << text;
        chmod(next.c_str(), mode);
        fs::rename(next, path);
        return path;
    }
    // Writes the allowlist with the public keys of `who`.
    void allow(const std::vector<std::string> &who)
    {
        std::string text;
        for (const auto &w : who)
            text += keys[w].pub + "\n";
        write("allowed.keys", text);
    }
    std::string operator()(const std::string &name) const
    {
        return (m_dir / name).string();
    }

    // A policy that lets the worker serve "echo" and ask MMI, and the client
    // do what `client_rights` says.
    std::string policy(const std::string &client_rights)
    {
        return "# who may do what\n"
               "[peers.echo-worker]\n"
               "key = \"" +
               keys["worker"].pub +
               "\"\n"
               "serve = [\"echo\"]\n"
               "mmi = true\n"
               "\n"
               "[peers.shop]\n"
               "key = \"" +
               keys["client"].pub + "\"\n" + client_rights;
    }

    std::map<std::string, key_pair_t> keys;

  private:
    fs::path m_dir;
};

class broker_curve_test : public ::testing::TestWithParam<family_t> {
  protected:
    peer_t curve_peer(zmq::context_t &ctx, const std::string &who,
                      const std::string &endpoint)
    {
        const key_pair_t keys = m_files.keys[who];
        const std::string server_pub = m_files.keys["broker"].pub;
        return peer_t(ctx, GetParam(), endpoint, "",
                      [keys, server_pub](zmq::socket_t &s) {
                          example::make_curve_client(s, keys.secret, server_pub);
                      });
    }

    // Starts quorvex_broker on the family under test with the broker's key,
    // the allowlist, a metrics server and `more`; sets m_endpoint and m_port.
    std::unique_ptr<process_t> start_broker(const std::vector<std::string> &more)
    {
        std::vector<std::string> args = {
            "--socket",
            GetParam().broker_type == ZMQ_SERVER ? "server" : "router",
            "--curve-key",
            m_files("broker.key"),
            "--allow",
            m_files("allowed.keys"),
            "--metrics",
            "127.0.0.1:0"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("tcp://127.0.0.1:*");
        auto broker = std::make_unique<process_t>(BROKER, args);
        std::smatch m;
        EXPECT_TRUE(
            broker->wait_for_output(std::regex("listening on (tcp://[0-9.:]+)"), m))
            << broker->out() << broker->err();
        m_endpoint = m.empty() ? "" : m[1].str();
        EXPECT_TRUE(broker->wait_for_output(
            std::regex("metrics on http://[0-9.]+:([0-9]+)/"), m))
            << broker->out();
        m_port = m.empty() ? 0 : std::stoi(m[1]);
        return broker;
    }

    // A worker of "echo" with the key of `who`, registered once this returns.
    peer_t curve_worker(zmq::context_t &ctx, const std::string &who)
    {
        peer_t worker = curve_peer(ctx, who, m_endpoint);
        worker.send({MDPW, READY, "echo"});
        EXPECT_EQ(worker.ping(), messages_t{});
        return worker;
    }

    files_t m_files;
    std::string m_endpoint;
    int m_port = 0;
};

// `body` from `client` through the broker to `worker` and back.
void round_trip(peer_t &client, peer_t &worker, const std::string &body)
{
    client.send({MDPC, "echo", body});
    const auto request = worker.recv_work();
    ASSERT_TRUE(request && request->size() == 5) << body;
    worker.send({MDPW, REPLY, (*request)[2], "", body});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "echo", body})) << body;
}

// The value of `line` (a sample's name and labels) in the broker's /metrics,
// once it is `want`; what it was last otherwise.
std::string metric_becomes(int port, const std::string &line,
                           const std::string &want)
{
    httplib::Client http("127.0.0.1", port);
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto res = http.Get("/metrics");
        if (res && res->status == 200) {
            const auto at = res->body.find("\n" + line + " ");
            last = at == std::string::npos
                       ? "(none)"
                       : res->body.substr(at + line.size() + 2,
                                          res->body.find('\n', at + 1) - at -
                                              line.size() - 2);
            if (last == want)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

TEST_P(broker_curve_test, a_sighup_that_grants_the_right_serves_the_same_connection)
{
    QV_NEED_BROKER();
    const auto started = start_broker(
        {"--policy", m_files.write("policy.toml", m_files.policy("mmi = true\n"))});
    process_t &broker = *started;
    ASSERT_NE(m_port, 0);

    zmq::context_t ctx;
    peer_t worker = curve_worker(ctx, "worker");
    peer_t client = curve_peer(ctx, "client", m_endpoint);
    client.send({MDPC, "echo", "refused"});
    EXPECT_FALSE(readable_within(worker.socket(), SILENCE))
        << "a refused request arrived";
    std::smatch m;
    EXPECT_EQ(metric_becomes(
                  m_port, "quorvex_dropped_total{reason=\"refused_request\"}", "1"),
              "1");
    ASSERT_TRUE(
        broker.wait_for_output(std::regex("access refused, request dropped from: "
                                          "shop \\((.*)\\) for service echo"),
                               m))
        << broker.out();
    EXPECT_EQ(m[1], m_files.keys["client"].pub);

    // Granted, then an edit with a mistake that keeps the grant in use.
    m_files.write("policy.toml",
                  m_files.policy("mmi = true\nrequest = [\"echo\"]\n"));
    broker.signal(SIGHUP);
    ASSERT_TRUE(
        broker.wait_for_output(std::regex("SIGHUP: re-read .*policy.toml"), m))
        << broker.out();
    m_files.write("policy.toml", m_files.policy("request = [\"echo\"\n"));
    broker.signal(SIGHUP);
    ASSERT_TRUE(broker.wait_for_output(
        std::regex("SIGHUP: .*policy.toml:[0-9]+: .*; the policy in use stays"), m))
        << broker.out();
    for (const char *body : {"granted", "still granted"})
        round_trip(client, worker, body);
    for (const auto &k : m_files.keys)
        EXPECT_EQ((broker.out() + broker.err()).find(k.second.secret),
                  std::string::npos)
            << "the secret key of " << k.first << " was printed";
}

TEST_P(broker_curve_test, a_sighup_that_adds_a_key_to_the_allowlist_admits_it)
{
    QV_NEED_BROKER();
    m_files.keys["newcomer"] = new_key_pair();
    const auto broker = start_broker({});
    ASSERT_NE(m_port, 0);
    zmq::context_t ctx;
    peer_t worker = curve_worker(ctx, "worker");
    peer_t client = curve_peer(ctx, "client", m_endpoint);
    round_trip(client, worker, "before");

    // Not listed: the handshake refuses it, and its request goes nowhere.
    std::smatch m;
    {
        peer_t refused = curve_peer(ctx, "newcomer", m_endpoint);
        refused.send({MDPC, "echo", "refused"});
        ASSERT_TRUE(broker->wait_for_output(
            std::regex("zap refused CURVE key (\\S+) from 127\\.0\\.0\\.1"), m))
            << broker->out();
        EXPECT_EQ(m[1], m_files.keys["newcomer"].pub);
        EXPECT_FALSE(readable_within(refused.socket(), SILENCE))
            << "a peer the handshake refused got an answer";
        EXPECT_FALSE(readable_within(worker.socket(), 0ms))
            << "the request of a peer the handshake refused arrived";
    } // closed: its request, still queued, goes with it

    m_files.allow({"worker", "client", "newcomer"});
    broker->signal(SIGHUP);
    ASSERT_TRUE(broker->wait_for_output(
        std::regex("SIGHUP: re-read .*allowed\\.keys \\(3 keys\\); still running"),
        m))
        << broker->out();
    peer_t admitted = curve_peer(ctx, "newcomer", m_endpoint);
    round_trip(admitted, worker, "admitted");
    round_trip(client, worker, "still served");
}

// The body of `path` on the metrics server once it holds `text`; the last
// one otherwise.
std::string page_with(int port, const std::string &path, const std::string &text)
{
    httplib::Client http("127.0.0.1", port);
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto res = http.Get(path);
        if (res && res->status == 200) {
            last = res->body;
            if (last.find(text) != std::string::npos)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

TEST_P(broker_curve_test, stats_and_the_status_page_show_a_worker_by_its_public_key)
{
    QV_NEED_BROKER();
    // A key with a '<', which HTML escapes, to see the page escape it.
    while (m_files.keys["worker"].pub.find('<') == std::string::npos)
        m_files.keys["worker"] = new_key_pair();
    m_files.allow({"worker", "client"});
    // The policy names the key; the broker shows the key itself.
    const auto broker =
        start_broker({"--policy", m_files.write("policy.toml", m_files.policy(""))});
    ASSERT_NE(m_port, 0);
    zmq::context_t ctx;
    peer_t worker = curve_worker(ctx, "worker");

    const std::string key = m_files.keys["worker"].pub;
    const std::string json = "{\"service\":\"echo\",\"identity\":\"" + key +
                             "\",\"address\":\"127.0.0.1\",\"state\":\"idle\"";
    const std::string stats = page_with(m_port, "/stats.json", json);
    EXPECT_NE(stats.find(json), std::string::npos) << json << "\n" << stats;

    std::string escaped;
    for (const char c : key)
        escaped += c == '&'   ? "&amp;"
                   : c == '<' ? "&lt;"
                   : c == '>' ? "&gt;"
                              : std::string(1, c);
    const std::string row = "<tr><td class=\"name\">echo</td><td class=\"name\">" +
                            escaped +
                            "</td><td class=\"name\">127.0.0.1</td><td>idle</td>";
    const std::string page = page_with(m_port, "/", row);
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
    EXPECT_EQ(page.find(key), std::string::npos)
        << "the key is on the page unescaped";
}

INSTANTIATE_TEST_SUITE_P(families, broker_curve_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

TEST(broker_curve_files_test, a_file_with_a_mistake_stops_the_start_naming_its_line)
{
    QV_NEED_BROKER();
    files_t files;
    const std::string key = "key = \"" + files.keys["worker"].pub + "\"\n";
    struct case_t {
        const char *what;
        std::string policy;
        std::string error; // what stderr says after "quorvex_broker: "
    };
    const std::string p = files("policy.toml");
    const case_t cases[] = {
        {"syntax", "[peers.a]\n" + key + "serve = [\"echo\",,]\n", p + ":3: "},
        {"not a list", "[peers.a]\n" + key + "serve = \"echo\"\n",
         p + ":3: serve must be a list of service names"},
        {"not a name", "[peers.a]\n" + key + "\nrequest = [\"echo\", 5]\n",
         p + ":4: request must hold service names"},
        {"unknown setting", "[peers.a]\n" + key + "srve = [\"echo\"]\n",
         p + ":3: unknown setting 'srve' in [peers.a]"},
        {"bad key", "\n\n[peers.a]\nkey = \"not a key\"\n",
         p + ":4: the key of [peers.a] is not a Z85 CURVE public key"},
        {"a key twice", "[peers.a]\n" + key + "[peers.b]\n" + key,
         p + ":3: [peers.b] has the key of [peers.a]"},
        {"no key", "[peers.a]\nmmi = true\n", p + ":1: [peers.a] has no key"},
        {"unknown table", "[peer.a]\n" + key,
         p + ":1: unknown table or setting 'peer'"},
        {"mmi not a flag", "[default]\nmmi = \"yes\"\n",
         p + ":2: mmi must be true or false"},
    };
    for (const auto &c : cases) {
        files.write("policy.toml", c.policy);
        std::string out, err;
        EXPECT_EQ(run(BROKER,
                      {"--curve-key", files("broker.key"), "--allow",
                       files("allowed.keys"), "--policy", p, "tcp://127.0.0.1:*"},
                      out, err),
                  2)
            << c.what;
        EXPECT_NE(err.find("quorvex_broker: " + c.error), std::string::npos)
            << c.what << ": " << err;
    }
    // Key files as keygen writes them, and not otherwise.
    files.write("policy.toml", "[default]\nrequest = [\"*\"]\n");
    const struct {
        const char *file;
        mode_t mode;
        std::string error;
    } modes[] = {
        {"broker.key", 0644, files("broker.key") + " is open to other users"},
        {"broker.key", 0640, files("broker.key") + " is open to other users"},
        {"allowed.keys", 0666,
         files("allowed.keys") + " may be changed by any user"},
        {"policy.toml", 0646, p + " may be changed by any user"},
    };
    for (const auto &c : modes) {
        chmod(files(c.file).c_str(), c.mode);
        std::string out, err;
        EXPECT_EQ(run(BROKER,
                      {"--curve-key", files("broker.key"), "--allow",
                       files("allowed.keys"), "--policy", p, "tcp://127.0.0.1:*"},
                      out, err),
                  2)
            << c.file;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.file << ": " << err;
        EXPECT_EQ((out + err).find(files.keys["broker"].secret), std::string::npos);
        chmod(files(c.file).c_str(),
              std::string(c.file) == "broker.key" ? 0600 : 0644);
    }
}

// The write end of the FIFO `path`, opened once a reader has it open; -1 if
// none came within WAIT.
int fifo_writer(const std::string &path)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() > deadline)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A service manager may send SIGHUP the moment it has started the broker,
// while the broker still reads its files (here an allowlist that is a FIFO,
// read only as the test writes it): the broker starts all the same, and the
// SIGHUP re-reads the files once it runs.
TEST(broker_curve_files_test, a_sighup_while_the_files_are_read_at_start_reloads)
{
    QV_NEED_BROKER();
    files_t files;
    const std::string allow = files("allowed.keys");
    ASSERT_EQ(unlink(allow.c_str()), 0);
    ASSERT_EQ(mkfifo(allow.c_str(), 0644), 0);
    const std::string keys =
        files.keys["worker"].pub + "\n" + files.keys["client"].pub + "\n";
    process_t broker(BROKER, {"--curve-key", files("broker.key"), "--allow", allow,
                              "tcp://127.0.0.1:*"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "at start" : "the reload");
        const int fd = fifo_writer(allow);
        ASSERT_GE(fd, 0) << "the broker never read " << allow;
        if (round == 0)
            broker.signal(SIGHUP); // while it waits for the allowlist
        EXPECT_EQ(write(fd, keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
        close(fd);
        std::smatch m;
        EXPECT_TRUE(broker.wait_for_output(
            std::regex(round == 0 ? "listening on tcp://"
                                  : "SIGHUP: re-read .*allowed\\.keys \\(2 keys\\); "
                                    "still running"),
            m))
            << broker.out() << broker.err();
    }
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.err();
}

} // namespace
