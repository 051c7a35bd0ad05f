// SPDX-License-Identifier: MIT
// CURVE on the broker's socket. The quorvex_secure example's broker admits
// only listed client keys through its ZAP handler: listed peers are served,
// peers with another key or without CURVE neither register nor get a reply,
// and no secret key shows in any output. Also the CURVE helpers themselves.
#include "scripted_broker.hpp" // FAMILIES

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <regex>

#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

#include "zap_allowlist.hpp"

extern char **environ;

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

#ifdef QV_SECURE_PATH
const std::string SECURE = QV_SECURE_PATH;
#define QV_NEED_SECURE()
#else
const std::string SECURE;
#define QV_NEED_SECURE()                                                            \
    GTEST_SKIP() << "examples are not built (QUORVEX_BUILD_EXAMPLES=OFF)"
#endif

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The quorvex_secure program, its standard output and error going to the file
// `log`. Killed and reaped if it still runs when this is destroyed.
class program_t {
  public:
    program_t(std::vector<std::string> args, std::string log) : m_log(std::move(log))
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        args.insert(args.begin(), SECURE);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, SECURE.c_str(), &actions, nullptr,
                                   argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + SECURE);
        }
    }
    ~program_t()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    program_t(const program_t &) = delete;
    program_t &operator=(const program_t &) = delete;

    // The exit status, or -1 if the program has not ended within `timeout`.
    int wait_exit(milliseconds timeout = WAIT)
    {
        const auto deadline = steady::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status);
            }
            if (steady::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool running() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

    std::string output() const { return read_file(m_log); }

    // The first group of `pattern` once the output matches it; "" if it does
    // not within `timeout`.
    std::string wait_output(const std::regex &pattern, milliseconds timeout = WAIT)
    {
        const auto deadline = steady::now() + timeout;
        for (;;) {
            const std::string out = output();
            std::smatch m;
            if (std::regex_search(out, m, pattern))
                return m[1];
            if (steady::now() >= deadline)
                return "";
            std::this_thread::sleep_for(20ms);
        }
    }

  private:
    std::string m_log;
    pid_t m_pid = -1;
};

// Runs quorvex_secure to its end: the exit status (-1 if it hung) and, in
// `out`, what it wrote.
int run(const std::vector<std::string> &args, const std::string &log,
        std::string &out, milliseconds timeout = WAIT)
{
    program_t p(args, log);
    const int status = p.wait_exit(timeout);
    out = p.output();
    return status;
}

// Watches the handshakes of a peer socket; set up before the socket connects.
class handshake_watch : public zmq::monitor_t {
  public:
    handshake_watch(zmq::socket_t &sock, const std::string &name)
    {
        init(sock, inproc_name(".monitor." + name),
             ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                 ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                 ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    }

    // True once a handshake has been refused, if none succeeded first.
    bool refused_within(milliseconds timeout) { return outcome(timeout) == 'r'; }

    // How the first handshake ended: 'a' admitted, 'r' refused, 0 not yet.
    char outcome(milliseconds timeout)
    {
        const auto deadline = steady::now() + timeout;
        while (!m_outcome && steady::now() < deadline)
            check_event(50);
        return m_outcome;
    }

  private:
    void refused() { m_outcome = m_outcome ? m_outcome : 'r'; }

    void on_event_handshake_failed_no_detail(const zmq_event_t &,
                                             const char *) override
    {
        refused();
    }
    void on_event_handshake_failed_protocol(const zmq_event_t &,
                                            const char *) override
    {
        refused();
    }
    void on_event_handshake_failed_auth(const zmq_event_t &, const char *) override
    {
        refused();
    }
    void on_event_handshake_succeeded(const zmq_event_t &, const char *) override
    {
        m_outcome = m_outcome ? m_outcome : 'a';
    }

    char m_outcome = 0;
};

const char *broker_socket(const family_t &f)
{
    return f.broker_type == ZMQ_SERVER ? "server" : "router";
}

const char *peer_socket(const family_t &f)
{
    return f.peer_type == ZMQ_CLIENT ? "client" : "dealer";
}

// A Client and a Worker that are not on the broker's list: `keys` names a
// pair that is not listed, or none for a peer without CURVE.
struct outsider_t {
    outsider_t(zmq::context_t &ctx, const family_t &family, const std::string &name,
               const key_pair_t *keys, const std::string &server_pub,
               const std::string &endpoint, bool as_worker)
        : name(name), sock(make_socket(ctx, family.peer_type)), watch(sock, name)
    {
        if (keys)
            example::make_curve_client(sock, keys->secret, server_pub);
        if (as_worker) {
            worker =
                std::make_unique<quorvex::Worker>(sock, endpoint, "intruder", log);
        } else {
            client = std::make_unique<quorvex::Client>(sock, endpoint, log);
            zmq::multipart_t request;
            request.addstr("let me in");
            client->send("echo", request);
        }
    }

    std::string name;
    quorvex::logbase_t log;
    zmq::socket_t sock;
    handshake_watch watch;
    std::unique_ptr<quorvex::Worker> worker;
    std::unique_ptr<quorvex::Client> client;
};

// The body of the reply to `body`; empty after the client's timeout.
frames_t call(quorvex::Client &client, const std::string &service,
              const frames_t &body)
{
    auto request = to_multipart(body);
    client.send(service, request);
    zmq::multipart_t reply;
    client.recv(reply);
    return to_frames(reply);
}

// The quorvex_secure broker, its keys made by quorvex_secure keygen, with the
// worker's and the client's public keys listed.
class curve_test : public ::testing::TestWithParam<family_t> {
  protected:
    void SetUp() override
    {
        QV_NEED_SECURE();
        for (const char *name : {"broker", "worker", "client", "stranger"}) {
            std::string out;
            ASSERT_EQ(run({"keygen", m_dir / name}, m_dir / "keygen.log", out), 0)
                << out;
            m_keys[name] = {
                example::read_key_file(m_dir / (name + std::string(".pub"))),
                example::read_key_file(m_dir / (name + std::string(".key")))};
        }
        std::ofstream(m_dir / "allowed.keys")
            << read_file(m_dir / "worker.pub") << read_file(m_dir / "client.pub");
        m_broker = std::make_unique<program_t>(
            std::vector<std::string>{"broker", "--socket", broker_socket(GetParam()),
                                     "--key", m_dir / "broker.key", "--allow",
                                     m_dir / "allowed.keys", "tcp://127.0.0.1:*"},
            m_dir / "broker.log");
        m_endpoint =
            m_broker->wait_output(std::regex("listening on (tcp://[0-9.:]+)"));
        ASSERT_FALSE(m_endpoint.empty()) << m_broker->output();
    }

    // A peer socket with the keys of `name`, for the broker at m_endpoint.
    zmq::socket_t curve_socket(zmq::context_t &ctx, const std::string &name)
    {
        auto sock = make_socket(ctx, GetParam().peer_type);
        example::make_curve_client(sock, m_keys[name].secret, m_keys["broker"].pub);
        return sock;
    }

    std::vector<std::string> peer_args(const std::string &mode,
                                       const std::string &key)
    {
        return {mode,        "--socket",     peer_socket(GetParam()), "--key",
                m_dir / key, "--server-key", m_dir / "broker.pub"};
    }

    scratch_dir m_dir{"quorvex-curve"};
    std::map<std::string, key_pair_t> m_keys;
    std::unique_ptr<program_t> m_broker;
    std::string m_endpoint;
};

TEST_P(curve_test, listed_peers_are_served_and_strangers_are_kept_out)
{
    auto worker_args = peer_args("worker", "worker.key");
    worker_args.push_back(m_endpoint);
    program_t worker(worker_args, m_dir / "worker.log");

    zmq::context_t ctx;
    quorvex::logbase_t quiet;
    zmq::socket_t sock = curve_socket(ctx, "client");
    quorvex::Client client(sock, m_endpoint, quiet);
    const auto deadline = steady::now() + WAIT;
    while (call(client, "mmi.service", {"echo"}) != frames_t{"200"}) {
        ASSERT_LT(steady::now(), deadline) << "the listed worker never registered\n"
                                           << m_broker->output() << worker.output();
    }
    for (int i = 0; i < 5; ++i) {
        const frames_t body{"listed", std::to_string(i)};
        EXPECT_EQ(call(client, "echo", body), body);
    }

    // Peers with a key that is not listed, or without CURVE, as a worker that
    // registers "intruder" and as a client that asks "echo".
    std::vector<std::unique_ptr<outsider_t>> outsiders;
    for (bool as_worker : {true, false}) {
        const std::string role = as_worker ? "worker" : "client";
        outsiders.push_back(std::make_unique<outsider_t>(
            ctx, GetParam(), "stranger " + role, &m_keys["stranger"],
            m_keys["broker"].pub, m_endpoint, as_worker));
        outsiders.push_back(std::make_unique<outsider_t>(
            ctx, GetParam(), "plain " + role, nullptr, "", m_endpoint, as_worker));
    }
    for (auto &o : outsiders)
        EXPECT_TRUE(o->watch.refused_within(WAIT)) << o->name << " was not refused";

    EXPECT_EQ(call(client, "mmi.service", {"intruder"}), frames_t{"404"});
    for (int i = 0; i < 5; ++i) {
        const frames_t body{"still listed", std::to_string(i)};
        EXPECT_EQ(call(client, "echo", body), body);
    }
    for (auto &o : outsiders)
        EXPECT_FALSE(readable_within(o->sock, SILENCE))
            << o->name << " got an answer";

    const std::string log = m_broker->output();
    EXPECT_NE(log.find("zap refused CURVE key " + m_keys["stranger"].pub),
              std::string::npos)
        << log;
    for (const char *listed : {"worker", "client"})
        EXPECT_EQ(log.find("zap refused CURVE key " + m_keys[listed].pub),
                  std::string::npos);
    EXPECT_TRUE(m_broker->running());

    // The example's own client: a listed key is answered, another is not.
    std::string out;
    auto args = peer_args("client", "client.key");
    args.insert(args.end(), {"--count", "3", m_endpoint});
    EXPECT_EQ(run(args, m_dir / "client.log", out), 0) << out;
    EXPECT_NE(out.find("sent 3, ok 3\n"), std::string::npos) << out;
    args = peer_args("client", "stranger.key");
    args.push_back(m_endpoint);
    // It waits out its 2500 ms reply timeout first.
    EXPECT_EQ(
        run(args, m_dir / "stranger.log", out, quorvex::HEARTBEAT_INTERVAL + WAIT),
        1)
        << out;
    EXPECT_NE(out.find("reply 1: timeout\n"), std::string::npos) << out;

    for (const auto &k : m_keys) {
        const std::string all = log + worker.output() + out;
        EXPECT_EQ(all.find(k.second.secret), std::string::npos)
            << "the secret key of " << k.first << " was printed";
    }
}

INSTANTIATE_TEST_SUITE_P(families, curve_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

TEST(curve_example_test, keygen_keeps_the_secret_private_and_never_overwrites)
{
    QV_NEED_SECURE();
    scratch_dir dir("quorvex-curve");
    std::string out;
    ASSERT_EQ(run({"keygen", dir / "a"}, dir / "log", out), 0) << out;
    const std::string secret = example::read_key_file(dir / "a.key");
    const std::string pub = example::read_key_file(dir / "a.pub");
    EXPECT_EQ(example::public_key_of(secret), pub);
    struct stat st;
    ASSERT_EQ(stat((dir / "a.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(out.find(pub), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << "the secret key was printed";

    EXPECT_EQ(run({"keygen", dir / "a"}, dir / "log", out), 1) << out;
    EXPECT_EQ(example::read_key_file(dir / "a.key"), secret) << "overwritten";
}

TEST(curve_example_test, bad_key_settings_stop_the_broker_without_showing_keys)
{
    QV_NEED_SECURE();
    scratch_dir dir("quorvex-curve");
    std::string out;
    ASSERT_EQ(run({"keygen", dir / "broker"}, dir / "log", out), 0) << out;
    ASSERT_EQ(run({"keygen", dir / "client"}, dir / "log", out), 0) << out;
    const std::string secret = example::read_key_file(dir / "broker.key");
    const std::string listed = read_file(dir / "client.pub");

    fs::copy_file(dir / "broker.key", dir / "open.key");
    fs::permissions(dir / "open.key", fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    std::ofstream(dir / "two.key") << secret << "\n" << secret << "\n";
    fs::permissions(dir / "two.key", fs::perms::owner_read | fs::perms::owner_write);
    // A key cut short: the secret without its first character, or more if
    // they are '#', which would make the line a comment (a whole key never
    // begins with one, as 2^32 < 84 * 85^4).
    const std::string cut = secret.substr(secret.find_first_not_of('#', 1));
    std::ofstream(dir / "bad.keys") << listed << cut << "\n";
    std::ofstream(dir / "none.keys") << "# nobody yet\n\n";
    std::ofstream(dir / "good.keys") << listed;

    const struct {
        const char *name;
        std::string key, allow, message;
    } cases[] = {
        {"secret key open to others", dir / "open.key", dir / "good.keys",
         "is open to other users; chmod 600"},
        {"two keys in the key file", dir / "two.key", dir / "good.keys",
         "must hold exactly one key"},
        {"a bad key in the list", dir / "broker.key", dir / "bad.keys",
         "key 2 of " + dir / "bad.keys" + " is not a Z85 CURVE key"},
        {"an empty list", dir / "broker.key", dir / "none.keys", "lists no keys"},
        {"no list file", dir / "broker.key", dir / "missing.keys",
         "cannot read " + dir / "missing.keys"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            run({"broker", "--key", c.key, "--allow", c.allow, "tcp://127.0.0.1:*"},
                dir / "log", out),
            2);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find(secret.substr(1, 30)), std::string::npos) << out;
        EXPECT_EQ(out.find(cut.substr(0, 30)), std::string::npos) << out;
    }
    EXPECT_EQ(run({"broker", "--allow", dir / "good.keys", "tcp://127.0.0.1:*"},
                  dir / "log", out),
              2);
    EXPECT_NE(out.find("--key is required"), std::string::npos) << out;
}

class curve_setup_test : public ::testing::TestWithParam<family_t> {};

// The server's socket enforces its ZAP domain: with no handler in the context
// nobody is admitted, even with the right server key; once an allowlist
// handler lists the client's key, the same client gets through.
TEST_P(curve_setup_test, a_curve_server_admits_nobody_without_its_zap_handler)
{
    const key_pair_t server_keys = new_key_pair(), client_keys = new_key_pair();
    zmq::context_t ctx;
    auto server = make_socket(ctx, GetParam().broker_type);
    example::make_curve_server(server, server_keys.secret);
    const std::string endpoint = bind_loopback(server);

    // A CURVE client with the right keys says hello; the outcome of its
    // handshake: 'a' admitted, 'r' refused, 0 neither within WAIT.
    std::list<zmq::socket_t> peers;
    auto hello_from = [&](const std::string &name) {
        peers.push_back(make_socket(ctx, GetParam().peer_type));
        zmq::socket_t &peer = peers.back();
        example::make_curve_client(peer, client_keys.secret, server_keys.pub);
        handshake_watch watch(peer, name);
        peer.connect(endpoint);
        zmq::multipart_t hello;
        hello.addstr("hello");
        quorvex::send_clientish(peer, hello);
        return watch.outcome(WAIT);
    };
    EXPECT_EQ(hello_from("unguarded"), 'r');
    EXPECT_FALSE(readable_within(server, SILENCE)) << "a peer got in without ZAP";

    capture_log log;
    example::zap_allowlist zap(ctx, {client_keys.pub}, log);
    EXPECT_EQ(hello_from("guarded"), 'a');
    zmq::multipart_t got;
    ASSERT_TRUE(readable_within(server, WAIT));
    quorvex::recv_serverish(server, got);
    EXPECT_EQ(to_frames(got), frames_t{"hello"});
    EXPECT_GE(zap.admitted(), 1u);
    EXPECT_TRUE(
        log.has('D', "zap admitted key " + client_keys.pub + " from 127.0.0.1"));
}

// A stranger can be refused as often as it connects: the refusal lines come
// at most once a second, and together they count every refusal, the held
// ones a second after the line before them at the latest.
TEST_P(curve_setup_test, refusals_are_logged_once_a_second_with_exact_counts)
{
    const key_pair_t server_keys = new_key_pair(), stranger = new_key_pair();
    zmq::context_t ctx;
    auto server = make_socket(ctx, GetParam().broker_type);
    example::make_curve_server(server, server_keys.secret);
    const std::string endpoint = bind_loopback(server);
    capture_log log;
    example::zap_allowlist zap(ctx, {new_key_pair().pub}, log);

    const auto start = steady::now();
    const std::size_t strangers = 20;
    {
        std::list<zmq::socket_t> peers;
        for (std::size_t i = 0; i < strangers; ++i) {
            peers.push_back(make_socket(ctx, GetParam().peer_type));
            example::make_curve_client(peers.back(), stranger.secret,
                                       server_keys.pub);
            peers.back().connect(endpoint);
        }
        const auto deadline = steady::now() + WAIT;
        while (zap.refused() < strangers && steady::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_GE(zap.refused(), strangers);
    }
    // The peers are gone: soon every refusal is in a line.
    // Keys are Z85: compared as plain text, not as a pattern.
    const std::string head =
        "zap refused CURVE key " + stranger.pub + " from 127.0.0.1 (";
    const std::string tail = " refused since the last line)";
    std::size_t lines = 0, covered = 0, refused = 0;
    const auto deadline = steady::now() + WAIT;
    do {
        std::this_thread::sleep_for(milliseconds(5));
        refused = zap.refused();
        lines = covered = 0;
        for (const auto &line : log.lines()) {
            const std::string &t = line.text;
            if (line.level != 'I' || t.compare(0, 11, "zap refused") != 0)
                continue;
            ++lines;
            const bool ok =
                t.size() > head.size() + tail.size() &&
                t.compare(0, head.size(), head) == 0 &&
                t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
            EXPECT_TRUE(ok) << t;
            if (ok)
                covered += std::stoul(
                    t.substr(head.size(), t.size() - head.size() - tail.size()));
        }
    } while (covered != refused && steady::now() < deadline);
    EXPECT_EQ(covered, refused);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(steady::now() - start)
            .count();
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2)
        << refused << " refusals";
    EXPECT_LT(lines, refused);
}

INSTANTIATE_TEST_SUITE_P(families, curve_setup_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

TEST(curve_keys_test, key_files_are_checked_without_quoting_their_content)
{
    scratch_dir dir("quorvex-curve");
    const key_pair_t keys = new_key_pair();
    const struct {
        const char *name;
        std::string content;
        const char *error; // nullptr: read_key_file accepts it
    } cases[] = {
        {"key with comment and blanks", "# mine\n\n  " + keys.secret + " \r\n",
         nullptr},
        {"short key", keys.secret.substr(0, 39) + "\n", "is not a Z85 CURVE key"},
        {"bad character", "\"" + keys.secret.substr(1) + "\n",
         "is not a Z85 CURVE key"},
        {"no key", "# nothing\n", "must hold exactly one key"},
        {"two keys", keys.pub + "\n" + keys.pub + "\n", "must hold exactly one key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "k") << c.content;
        try {
            EXPECT_EQ(example::read_key_file(dir / "k"), keys.secret);
            EXPECT_EQ(c.error, nullptr) << "accepted";
        } catch (const std::runtime_error &e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << e.what();
            EXPECT_EQ(std::string(e.what()).find(keys.secret.substr(1, 30)),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_THROW(example::read_key_file(dir / "missing"), std::runtime_error);
}

} // namespace
