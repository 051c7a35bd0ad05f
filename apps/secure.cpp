// SPDX-License-Identifier: MIT
// quorvex_secure: a broker whose socket is a CURVE server that admits only
// listed client keys, and an echo worker and a client that connect to it with
// keys of their own. Keys live in files; none is built into the program.
//
//   quorvex_secure keygen broker        # broker.key (secret) and broker.pub
//   quorvex_secure keygen worker1
//   quorvex_secure keygen client1
//   cat worker1.pub client1.pub > allowed.keys
//   quorvex_secure broker --key broker.key --allow allowed.keys tcp://127.0.0.1:5555
//     (the same as quorvex_broker --curve-key broker.key --allow allowed.keys ...)
//   quorvex_secure worker --key worker1.key --server-key broker.pub
//   tcp://127.0.0.1:5555 quorvex_secure client --key client1.key --server-key
//   broker.pub tcp://127.0.0.1:5555
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>
#include <quorvex/worker.hpp>

#include "program.hpp"
#include "zap_allowlist.hpp"

static const char PROGRAM[] = "quorvex_secure";

// Creates `path` with `mode` and writes `text`; never replaces a file.
static bool write_new_file(const std::string &path, mode_t mode,
                           const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    const bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// What the command line of each mode gave.
struct options_t {
    std::string name;       // keygen
    std::string endpoint;   // broker, worker, client
    std::string key;        // the own secret key file
    std::string allow;      // broker: the allowed client keys
    std::string server_key; // worker, client: the broker's public key file
    std::string service = "echo";
    long count = 1;
    std::string body = "hello";
    bool debug = false;
};

static int keygen(const options_t &opt)
{
    const std::string &name = opt.name;
    char pub[example::Z85_KEY_SIZE + 1], secret[example::Z85_KEY_SIZE + 1];
    if (zmq_curve_keypair(pub, secret) != 0) {
        std::fprintf(stderr, "%s: this libzmq cannot make CURVE keys: %s\n", PROGRAM,
                     zmq_strerror(zmq_errno()));
        return 1;
    }
    const bool ok =
        write_new_file(name + ".key", 0600,
                       "# CURVE secret key for quorvex: keep it private\n" +
                           std::string(secret) + "\n");
    std::memset(secret, 0, sizeof secret);
    if (!ok)
        return 1;
    if (!write_new_file(name + ".pub", 0644,
                        "# CURVE public key for quorvex\n" + std::string(pub) +
                            "\n")) {
        unlink((name + ".key").c_str());
        return 1;
    }
    std::printf("%s: wrote %s.key (secret) and %s.pub (public key %s)\n", PROGRAM,
                name.c_str(), name.c_str(), pub);
    return 0;
}

// The broker mode is quorvex_broker with CURVE, which this program's
// directory holds too: the same key files and messages, and the limits,
// metrics and access policy of that program (see quorvex_broker --help).
static int broker(const options_t &opt, const char *socket_name)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (n > 0) {
        self[n] = '\0';
        dir = self;
        dir = dir.substr(0, dir.rfind('/'));
    }
    const std::string path = dir + "/quorvex_broker";
    std::vector<std::string> args = {"quorvex_broker", "--socket", socket_name,
                                     "--curve-key",    opt.key,    "--allow",
                                     opt.allow};
    if (opt.debug)
        args.push_back("--debug");
    args.push_back(opt.endpoint);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // quorvex_broker takes SIGHUP as a reload once it runs; blocked across
    // the exec (the new program inherits the mask), one sent meanwhile waits
    // for it instead of ending it.
    example::block_sighup();
    std::fflush(stdout);
    execv(path.c_str(), argv.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", PROGRAM, path.c_str(),
                 std::strerror(errno));
    return 1;
}

// A DEALER or CLIENT socket that is a CURVE client with the keys named by
// --key and --server-key.
static zmq::socket_t curve_peer(const options_t &opt, int socktype,
                                zmq::context_t &ctx)
{
    std::string secret = example::read_secret_key_file(opt.key);
    const std::string server_key = example::read_public_key_file(opt.server_key);
    // Its own NAME.pub for the broker's: every handshake would fail unseen.
    if (server_key == example::public_key_of(secret)) {
        std::fill(secret.begin(), secret.end(), '\0');
        throw std::runtime_error(opt.server_key + " holds the public key of " +
                                 opt.key + ", not the broker's");
    }
    zmq::socket_t sock = [&] {
        example::signals_to_main_thread guard;
        return zmq::socket_t(ctx, socktype);
    }();
    example::make_curve_client(sock, secret, server_key);
    std::fill(secret.begin(), secret.end(), '\0');
    return sock;
}

static int worker(const options_t &opt, int socktype)
{
    const std::string &endpoint = opt.endpoint;
    const std::string &service = opt.service;
    quorvex::console_log log;
    example::start_logging(opt.debug, log);

    zmq::context_t ctx;
    zmq::socket_t sock = curve_peer(opt, socktype, ctx);
    quorvex::catch_signals();
    try {
        quorvex::Worker worker(sock, endpoint, service, log);
        zmq::multipart_t reply;
        for (;;) {
            zmq::multipart_t request = worker.work(reply);
            if (request.empty())
                break; // SIGINT or SIGTERM
            reply = std::move(request);
        }
    } catch (const zmq::error_t &e) {
        if (e.num() == EINTR)
            return 0;
        std::fprintf(stderr, "%s: cannot serve %s: %s\n", PROGRAM, endpoint.c_str(),
                     e.what());
        return 1;
    }
    return 0;
}

static int client(const options_t &opt, int socktype)
{
    const std::string &endpoint = opt.endpoint;
    const std::string &service = opt.service;
    const long count = opt.count;
    const std::string &text = opt.body;
    quorvex::console_log log;
    example::start_logging(opt.debug, log);

    zmq::context_t ctx;
    zmq::socket_t sock = curve_peer(opt, socktype, ctx);
    try {
        quorvex::Client client(sock, endpoint, log);
        long ok = 0;
        for (long k = 1; k <= count; ++k) {
            const std::string body = text + "#" + std::to_string(k);
            zmq::multipart_t request;
            request.addstr(body);
            client.send(service, request);
            zmq::multipart_t reply;
            client.recv(reply);
            const bool good = reply.size() == 1 && reply.front().to_string() == body;
            ok += good ? 1 : 0;
            std::printf("reply %ld: %s\n", k,
                        good            ? "ok"
                        : reply.empty() ? "timeout"
                                        : "WRONG");
        }
        std::printf("sent %ld, ok %ld\n", count, ok);
        return ok == count ? 0 : ok == 0 ? 1 : 3;
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "%s: cannot reach %s: %s\n", PROGRAM, endpoint.c_str(),
                     e.what());
        return 1;
    }
}

// CLI11 says only "A subcommand is required", for a mistyped mode too: the
// first argument that is not an option must name a mode.
static void check_mode(CLI::App &app, int argc, char **argv)
{
    std::string modes;
    const auto all = app.get_subcommands([](CLI::App *) { return true; });
    for (std::size_t i = 0; i < all.size(); ++i)
        modes += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") +
                 all[i]->get_name();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help" || arg == "--version")
            return;
        if (!arg.empty() && arg[0] == '-')
            continue;
        for (const CLI::App *mode : all)
            if (mode->get_name() == arg)
                return;
        example::fail(PROGRAM,
                      "unknown mode '" + quorvex::printable(arg) + "': " + modes);
    }
    example::fail(PROGRAM, "a mode is required: " + modes);
}

int main(int argc, char **argv)
{
    CLI::App app(
        "keygen  writes a new CURVE key pair: NAME.key (the secret key, mode 0600)\n"
        "        and NAME.pub (the public key); it never overwrites a file.\n"
        "broker  binds ENDPOINT as a CURVE server with the secret key in --key and\n"
        "        admits only the client public keys listed in --allow (one Z85 key\n"
        "        per line, '#' starts a comment); serves until SIGINT or SIGTERM.\n"
        "        It runs quorvex_broker --curve-key KEY --allow FILE, which also\n"
        "        takes limits, metrics and an access policy (--policy).\n"
        "worker  connects with its secret key (--key) to the broker whose public\n"
        "        key is in --server-key, offers the service NAME (default echo) "
        "and\n"
        "        sends every request back unchanged, until SIGINT or SIGTERM.\n"
        "client  connects the same way and sends N requests (default 1) to the\n"
        "        service NAME (default echo), body TEXT#k (default hello); waits\n"
        "        up to 2500 ms for each reply.\n"
        "\n"
        "Secret key files must not be readable by other users. The broker, worker\n"
        "and client sockets are ROUTER, DEALER, DEALER by default; --socket server\n"
        "and --socket client use the SERVER/CLIENT family.",
        PROGRAM);
    app.footer("Exit status: 0 success, 1 a failure at run time (client: no reply "
               "at\nall), 3 some requests timed out or came back wrong, 2 bad "
               "arguments or\nkeys. MODE --help describes each mode.");
    example::set_up(app);
    app.require_subcommand(1);
    options_t opt;

    CLI::App *keygen_cmd = app.add_subcommand(
        "keygen", "write a key pair: NAME.key (secret) and NAME.pub");
    keygen_cmd->add_option("NAME", opt.name, "the files' name")
        ->required()
        ->type_name("");

    CLI::App *broker_cmd = app.add_subcommand(
        "broker", "serve on ENDPOINT as a CURVE server, admitting listed keys");
    example::socket_choice broker_socket(
        *broker_cmd, {{"router", ZMQ_ROUTER}, {"server", ZMQ_SERVER}},
        "the broker's socket");
    broker_cmd->add_option("--key", opt.key, "the broker's secret key")
        ->required()
        ->type_name("FILE");
    broker_cmd->add_option("--allow", opt.allow, "the client keys it admits")
        ->required()
        ->type_name("FILE");

    CLI::App *worker_cmd =
        app.add_subcommand("worker", "offer an echo service through a CURVE broker");
    CLI::App *client_cmd =
        app.add_subcommand("client", "send requests through a CURVE broker");
    example::socket_choice worker_socket(
        *worker_cmd, {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
        "the worker's socket");
    example::socket_choice client_socket(
        *client_cmd, {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
        "the client's socket");
    for (CLI::App *cmd : {worker_cmd, client_cmd}) {
        cmd->add_option("--key", opt.key, "its own secret key")
            ->required()
            ->type_name("FILE");
        cmd->add_option("--server-key", opt.server_key, "the broker's public key")
            ->required()
            ->type_name("FILE");
        cmd->add_option("--service", opt.service, "the service (default echo)")
            ->type_name("NAME");
    }
    example::add_whole_number(*client_cmd, "--count", opt.count,
                              "number of requests (default 1)", "N", 1, 1000000);
    client_cmd->add_option("--body", opt.body, "text of every body (default hello)")
        ->type_name("TEXT");
    for (CLI::App *cmd : {broker_cmd, worker_cmd, client_cmd}) {
        cmd->add_flag("--debug", opt.debug, "log every message");
        const bool binds = cmd == broker_cmd;
        example::add_endpoint(
            *cmd, opt.endpoint, binds ? "where to bind" : "where to connect",
            binds ? example::endpoint_use::bind : example::endpoint_use::connect);
    }
    check_mode(app, argc, argv);
    example::parse(app, argc, argv);

    try {
        if (*keygen_cmd)
            return keygen(opt);
        if (*broker_cmd)
            return broker(opt,
                          broker_socket.type() == ZMQ_SERVER ? "server" : "router");
        if (*worker_cmd)
            return worker(opt, worker_socket.type());
        return client(opt, client_socket.type());
    } catch (const std::runtime_error &e) {
        // Unreadable or malformed key files; the message never holds a key.
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 2;
    }
}
