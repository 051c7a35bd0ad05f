// quorvex_secure: a broker whose socket is a CURVE server that admits only
// listed client keys, and an echo worker and a client that connect to it with
// keys of their own. Keys live in files; none is built into the program.
//
//   quorvex_secure keygen broker        # broker.key (secret) and broker.pub
//   quorvex_secure keygen worker1
//   quorvex_secure keygen client1
//   cat worker1.pub client1.pub > allowed.keys
//   quorvex_secure broker --key broker.key --allow allowed.keys tcp://127.0.0.1:5555
//   quorvex_secure worker --key worker1.key --server-key broker.pub
//   tcp://127.0.0.1:5555 quorvex_secure client --key client1.key --server-key
//   broker.pub tcp://127.0.0.1:5555
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>
#include <quorvex/worker.hpp>

#include "cli.hpp"
#include "zap_allowlist.hpp"

static const char USAGE[] =
    "usage: quorvex_secure keygen NAME\n"
    "       quorvex_secure broker [--socket router|server] --key FILE --allow FILE\n"
    "                             [--debug] ENDPOINT\n"
    "       quorvex_secure worker [--socket dealer|client] --key FILE\n"
    "                             --server-key FILE [--service NAME] [--debug]\n"
    "                             ENDPOINT\n"
    "       quorvex_secure client [--socket dealer|client] --key FILE\n"
    "                             --server-key FILE [--service NAME] [--count N]\n"
    "                             [--body TEXT] [--debug] ENDPOINT\n"
    "\n"
    "keygen  writes a new CURVE key pair: NAME.key (the secret key, mode 0600)\n"
    "        and NAME.pub (the public key); it never overwrites a file.\n"
    "broker  binds ENDPOINT as a CURVE server with the secret key in --key and\n"
    "        admits only the client public keys listed in --allow (one Z85 key\n"
    "        per line, '#' starts a comment); serves until SIGINT or SIGTERM.\n"
    "worker  connects with its secret key (--key) to the broker whose public\n"
    "        key is in --server-key, offers the service NAME (default echo) and\n"
    "        sends every request back unchanged, until SIGINT or SIGTERM.\n"
    "client  connects the same way and sends N requests (default 1) to the\n"
    "        service NAME (default echo), body TEXT#k (default hello#k); waits\n"
    "        up to 2500 ms for each reply.\n"
    "\n"
    "Secret key files must not be readable by other users. The broker, worker\n"
    "and client sockets are ROUTER, DEALER, DEALER by default; --socket server\n"
    "and --socket client use the SERVER/CLIENT family.\n"
    "\n"
    "Exit status: 0 success, 1 a failure at run time (client: no reply at\n"
    "all), 3 some requests timed out or came back wrong, 2 bad arguments or\n"
    "keys.\n";

// Turns the command line into one options_t, then runs the function of the chosen mode, whose
// return value becomes the exit status. The key generator deals only with files, while the broker,
// worker and client read their key files before they create a context. Each of these three then
// creates its socket with SIGINT and SIGTERM blocked and gives it its CURVE keys before the socket
// meets an endpoint, since libzmq applies such options only to later binds and connects. The
// worker and the client share that set-up in curve_peer; the broker does its own, because it also
// needs the allowlist handler running in the same context.
static const char PROGRAM[] = "quorvex_secure";

// The value of an option that must be given.
static std::string required(const example::command_line &cli,
                            const std::string &name)
{
    if (!cli.has(name))
        cli.fail(name + " FILE is required");
    return cli.value(name, "");
}

// The secret key in `path`, refused when other users may read or change it.
static std::string secret_key(const example::command_line &cli,
                              const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        cli.fail("cannot read " + path + ": " + std::strerror(errno));
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        cli.fail(path + " is open to other users; chmod 600 " + path);
    return example::read_key_file(path);
}

// Creates `path` with `mode` and writes `text`; never replaces a file.
static bool write_new_file(const std::string &path, mode_t mode,
                           const std::string &text)
{
    // O_EXCL makes open fail with EEXIST when the path exists, even as a dangling link. The umask
    // can only take bits away from `mode`: 0644 under a umask of 077 gives 0600.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // A short write counts as a failure just as -1 does. The size is cast to the signed type so
    // that -1 compares as a negative number.
    const bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that the descriptor is released even after a failed
    // write; an error that shows up only at close fails the call too.
    return close(fd) == 0 && ok;
}

static int keygen(int argc, char **argv)
{
    example::command_line cli(PROGRAM, USAGE);
    cli.parse(argc, argv, {}, {});
    if (argc != 2 || argv[1][0] == '-')
        cli.fail("keygen needs one NAME");
    const std::string name = argv[1];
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

static int broker(int argc, char **argv)
{
    example::command_line cli(PROGRAM, USAGE);
    cli.parse(argc, argv, {"--socket", "--key", "--allow"}, {"--debug"});
    const int socktype =
        cli.socket_type({{"router", ZMQ_ROUTER}, {"server", ZMQ_SERVER}});
    const std::string endpoint = cli.endpoint();
    std::string secret = secret_key(cli, required(cli, "--key"));
    const auto allowed = example::read_key_list(required(cli, "--allow"));
    if (allowed.empty())
        cli.fail(cli.value("--allow", "") + " lists no keys");

    quorvex::console_log log;
    example::start_logging(cli, log);

    zmq::context_t ctx;
    std::unique_ptr<example::zap_allowlist> zap;
    zmq::socket_t sock;
    {
        // The handler's thread, too, keeps SIGINT and SIGTERM away.
        example::signals_to_main_thread guard;
        zap = std::make_unique<example::zap_allowlist>(ctx, allowed, log);
        sock = zmq::socket_t(ctx, socktype);
    }
    example::make_curve_server(sock, secret);
    const std::string public_key = example::public_key_of(secret);
    std::fill(secret.begin(), secret.end(), '\0');
    try {
        sock.bind(endpoint);
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "%s: cannot bind %s: %s\n", PROGRAM, endpoint.c_str(),
                     e.what());
        return 1;
    }
    std::printf("%s: broker listening on %s, public key %s, %zu client keys "
                "allowed\n",
                PROGRAM, sock.get(zmq::sockopt::last_endpoint).c_str(),
                public_key.c_str(), allowed.size());

    quorvex::catch_signals();
    quorvex::Broker broker(sock, log);
    try {
        broker.start();
    } catch (const zmq::error_t &e) {
        // A signal that lands during the wait ends it with EINTR.
        if (e.num() != EINTR)
            throw;
    }
    return 0;
}

// A DEALER or CLIENT socket that is a CURVE client with the keys named by
// --key and --server-key.
static zmq::socket_t curve_peer(const example::command_line &cli,
                                zmq::context_t &ctx)
{
    const int socktype =
        cli.socket_type({{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}});
    std::string secret = secret_key(cli, required(cli, "--key"));
    const std::string server_key =
        example::read_key_file(required(cli, "--server-key"));
    zmq::socket_t sock = [&] {
        example::signals_to_main_thread guard;
        return zmq::socket_t(ctx, socktype);
    }();
    example::make_curve_client(sock, secret, server_key);
    std::fill(secret.begin(), secret.end(), '\0');
    return sock;
}

static int worker(int argc, char **argv)
{
    example::command_line cli(PROGRAM, USAGE);
    cli.parse(argc, argv, {"--socket", "--key", "--server-key", "--service"},
              {"--debug"});
    const std::string endpoint = cli.endpoint();
    const std::string service = cli.value("--service", "echo");
    quorvex::console_log log;
    example::start_logging(cli, log);

    zmq::context_t ctx;
    zmq::socket_t sock = curve_peer(cli, ctx);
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

static int client(int argc, char **argv)
{
    example::command_line cli(PROGRAM, USAGE);
    cli.parse(
        argc, argv,
        {"--socket", "--key", "--server-key", "--service", "--count", "--body"},
        {"--debug"});
    const std::string endpoint = cli.endpoint();
    const std::string service = cli.value("--service", "echo");
    const long count = cli.number("--count", 1, 1, 1000000);
    const std::string text = cli.value("--body", "hello");
    quorvex::console_log log;
    example::start_logging(cli, log);

    zmq::context_t ctx;
    zmq::socket_t sock = curve_peer(cli, ctx);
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

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--help" || mode == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    try {
        // Each mode reads the arguments after it, its own name standing in
        // for the program's.
        if (mode == "keygen")
            return keygen(argc - 1, argv + 1);
        if (mode == "broker")
            return broker(argc - 1, argv + 1);
        if (mode == "worker")
            return worker(argc - 1, argv + 1);
        if (mode == "client")
            return client(argc - 1, argv + 1);
    } catch (const std::runtime_error &e) {
        // Unreadable or malformed key files; the message never holds a key.
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 2;
    }
    example::command_line(PROGRAM, USAGE)
        .fail(mode.empty() ? "missing MODE (keygen, broker, worker or client)"
                           : "unknown MODE '" + mode + "'");
}
