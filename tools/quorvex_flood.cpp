// SPDX-License-Identifier: MIT
// Flood: how much memory the example broker holds while one peer floods it
// with what the protocol lets a peer send, and whether a genuine client and
// worker are served all the while.
//
//   quorvex_flood [--broker PATH] [--family router|server|both] [--rows LIST]
//                 [--requests N] [--services N] [--identities N] [--unknown N]
//                 [--packed-mib M] [--frames-mi N] [--long-names N]
//                 [--long-kib K] [--many-names N] [--many-kib K] [--burst N]
//                 [--long-ids N] [--partial-conns N] [--partial-frames N]
//                 [--partial-kib K] [--unread-clients N] [--unread-replies N]
//                 [--unread-kib K] [--idle-workers N] [--idle-kib K]
//                 [--quick] [--max-rss-mib M] [--settle-ms T]
//                 [--broker-arg ARG]...
//
// Rows (--rows, comma-separated; all by default):
//   queued     --requests N requests (1000000) to one service without workers
//   services   one request each for --services N distinct service names
//              (1000000)
//   heartbeat  --identities N new identities (100000), each sending HEARTBEAT
//   ready      --identities N new identities, each sending READY for one
//              service; then a new worker of another service must register
//   packed     one packed message of --packed-mib M MiB (8) of empty frames
//              to a service without workers (SERVER only)
//   frames     one message of --frames-mi N Mi (8) empty frames to a service
//              without workers; libzmq holds it whole before the broker can
//              read its first frame (on SERVER, whose messages are one
//              frame, sent over a hand-made connection: a CLIENT never
//              sends it)
//   partial    --partial-conns N connections (4), each sending
//              --partial-frames N frames (60) of --partial-kib K KiB (4096)
//              and never the last frame of the message, over hand-made
//              connections; kept open until the row ends
//   unread     --unread-clients N clients (3) that never read, each sent
//              --unread-replies N replies (400) of --unread-kib K KiB (2048)
//              by a worker of the flood's own; the clients' sockets keep
//              one message and a small socket buffer, so that what waits
//              stays in the broker
//   idle       --idle-workers N workers (300) of one service that never
//              read, then one request of --idle-kib K KiB (3072) for each,
//              handed at once to an idle worker
//   unknown    --unknown N new identities (1000000), each sending a worker
//              command that does not exist
//   longname   --long-names N requests (1500), each naming a service of its
//              own whose name is --long-kib K KiB long (1024)
//   manynames  --many-names N requests (1000), each naming a service of its
//              own whose name is --many-kib K KiB long (256)
//   burst      --burst N clients (10000) at once, each a connection of its
//              own sending one request to the genuine echo worker and
//              waiting 2500 ms for the reply, as quorvex::Client does; the
//              row fails unless 99 % are answered; its peak is not held to
//              --max-rss-mib, being libzmq's memory for every connection.
//              They run in child processes of this program,
//              BURST_PER_CHILD clients each, so that no process runs out of
//              descriptors.
//   longids    --long-ids N connections (300) at once, each a hand-made
//              ZMTP 3.0 handshake (NULL) announcing a 3 MiB identity, then
//              a ping; ZMTP allows 255 bytes
// --quick takes a hundredth of every count.
//
// For each row and family the broker (--broker, by default
// quorvex_broker beside this program or in ../apps/) starts as a child
// process on tcp://127.0.0.1 with an OS-chosen port and the given
// --broker-arg arguments, so that it runs with its own defaults. A genuine
// echo worker and client (threads of this program) are served before the
// flood; the client goes on sending a request every 50 ms during the flood
// and the --settle-ms (10000) after it, which covers a 7.5 s expiry. Every
// new identity of a flood is a connection of its own; it also sends
// "mmi.ping" and waits for the answer, which tells that the broker has read
// its message. The broker's RSS (VmRSS of /proc/<pid>/status) is read before
// the flood and after the settling time; the peak is VmHWM, the broker being
// a new process for every row.
//
// Exit status 1 when a row's peak exceeds --max-rss-mib (64; 0 checks
// nothing) or a genuine request was not answered right, 2 on a usage error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/client.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

#include "tool_support.hpp"
#include "zmtp_raw.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using frames_t = std::vector<std::string>;

const char *const PROGRAM = "quorvex_flood";
const char *const GENUINE = "flood.echo";
const char *const NOBODY = "flood.none"; // a service no worker offers

struct options_t {
    std::string broker;
    std::vector<std::string> broker_args;
    std::vector<std::string> families{"router", "server"};
    std::vector<std::string> rows{"queued",    "services", "heartbeat", "ready",
                                  "packed",    "frames",   "unknown",   "longname",
                                  "manynames", "burst",    "longids",   "partial",
                                  "unread",    "idle"};
    std::uint64_t requests = 1000000;
    std::uint64_t services = 1000000;
    std::uint64_t identities = 100000;
    std::uint64_t unknown = 1000000;
    std::uint64_t packed_mib = 8;
    std::uint64_t frames_mi = 8;
    std::uint64_t long_names = 1500;
    std::uint64_t long_kib = 1024;
    std::uint64_t many_names = 1000;
    std::uint64_t many_kib = 256;
    std::uint64_t burst = 10000;
    std::uint64_t long_ids = 300;
    std::uint64_t partial_conns = 4;
    std::uint64_t partial_frames = 60;
    std::uint64_t partial_kib = 4096;
    std::uint64_t unread_clients = 3;
    std::uint64_t unread_replies = 400;
    std::uint64_t unread_kib = 2048;
    std::uint64_t idle_workers = 300;
    std::uint64_t idle_kib = 3072;
    std::uint64_t max_rss_mib = 64;
    std::uint64_t settle_ms = 10000;
};

[[noreturn]] void usage(const std::string &why)
{
    std::fprintf(
        stderr,
        "%s: %s\n"
        "usage: quorvex_flood [--broker PATH] [--family router|server|both]\n"
        "                     [--rows "
        "queued,services,heartbeat,ready,packed,frames,\n"
        "                             unknown,longname,manynames,burst,longids,\n"
        "                             partial,unread,idle]\n"
        "                     [--requests N] [--services N] [--identities N]\n"
        "                     [--unknown N] [--packed-mib M] [--frames-mi N]\n"
        "                     [--long-names N] [--long-kib K] [--many-names N]\n"
        "                     [--many-kib K] [--burst N] [--long-ids N] [--quick]\n"
        "                     [--partial-conns N] [--partial-frames N]\n"
        "                     [--partial-kib K] [--unread-clients N]\n"
        "                     [--unread-replies N] [--unread-kib K]\n"
        "                     [--idle-workers N] [--idle-kib K]\n"
        "                     [--max-rss-mib M] [--settle-ms T] [--broker-arg "
        "ARG]...\n",
        PROGRAM, why.c_str());
    std::exit(2);
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

// quorvex_broker beside this program, or in ../apps/ of the build
// tree.
std::string find_broker()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    for (const std::string &candidate :
         {dir + "/quorvex_broker", dir + "/../apps/quorvex_broker"}) {
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

options_t parse_options(int argc, char **argv)
{
    options_t opt;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
            continue;
        }
        if (arg == "--help" || arg == "-h")
            usage("measures the example broker's memory under floods");
        if (i + 1 >= argc)
            usage("missing value after " + arg);
        const std::string value = argv[++i];
        auto count = [&](std::uint64_t &out) {
            if (!tools::parse_count(value.c_str(), out))
                usage("bad " + arg + " '" + value + "'");
        };
        if (arg == "--broker") {
            opt.broker = value;
        } else if (arg == "--broker-arg") {
            opt.broker_args.push_back(value);
        } else if (arg == "--family") {
            if (value == "both")
                opt.families = {"router", "server"};
            else if (value == "router" || value == "server")
                opt.families = {value};
            else
                usage("--family must be router, server or both");
        } else if (arg == "--rows") {
            opt.rows = split(value);
            for (const auto &row : opt.rows) {
                if (row != "queued" && row != "services" && row != "heartbeat" &&
                    row != "ready" && row != "packed" && row != "frames" &&
                    row != "unknown" && row != "longname" && row != "manynames" &&
                    row != "burst" && row != "longids" && row != "partial" &&
                    row != "unread" && row != "idle")
                    usage("unknown row '" + row + "'");
            }
        } else if (arg == "--requests") {
            count(opt.requests);
        } else if (arg == "--services") {
            count(opt.services);
        } else if (arg == "--identities") {
            count(opt.identities);
        } else if (arg == "--unknown") {
            count(opt.unknown);
        } else if (arg == "--packed-mib") {
            count(opt.packed_mib);
        } else if (arg == "--frames-mi") {
            count(opt.frames_mi);
        } else if (arg == "--long-names") {
            count(opt.long_names);
        } else if (arg == "--long-kib") {
            count(opt.long_kib);
        } else if (arg == "--many-names") {
            count(opt.many_names);
        } else if (arg == "--many-kib") {
            count(opt.many_kib);
        } else if (arg == "--burst") {
            count(opt.burst);
        } else if (arg == "--long-ids") {
            count(opt.long_ids);
        } else if (arg == "--partial-conns") {
            count(opt.partial_conns);
        } else if (arg == "--partial-frames") {
            count(opt.partial_frames);
        } else if (arg == "--partial-kib") {
            count(opt.partial_kib);
        } else if (arg == "--unread-clients") {
            count(opt.unread_clients);
        } else if (arg == "--unread-replies") {
            count(opt.unread_replies);
        } else if (arg == "--unread-kib") {
            count(opt.unread_kib);
        } else if (arg == "--idle-workers") {
            count(opt.idle_workers);
        } else if (arg == "--idle-kib") {
            count(opt.idle_kib);
        } else if (arg == "--max-rss-mib") {
            count(opt.max_rss_mib);
        } else if (arg == "--settle-ms") {
            count(opt.settle_ms);
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (quick) {
        for (std::uint64_t *n :
             {&opt.requests, &opt.services, &opt.identities, &opt.unknown,
              &opt.long_names, &opt.many_names, &opt.burst, &opt.long_ids,
              &opt.unread_replies, &opt.idle_workers})
            *n = std::max<std::uint64_t>(*n / 100, 1);
    }
    if (opt.packed_mib == 0 || opt.packed_mib > 1024)
        usage("--packed-mib must be 1 to 1024");
    if (opt.frames_mi == 0 || opt.frames_mi > 256)
        usage("--frames-mi must be 1 to 256");
    if (opt.long_kib == 0 || opt.long_kib > 4095 || opt.many_kib == 0 ||
        opt.many_kib > 4095)
        usage("--long-kib and --many-kib must be 1 to 4095");
    if (opt.partial_kib == 0 || opt.partial_kib > 1048576 || opt.unread_kib == 0 ||
        opt.unread_kib > 1048576 || opt.idle_kib == 0 || opt.idle_kib > 1048576)
        usage("--partial-kib, --unread-kib and --idle-kib must be 1 to 1048576");
    if (opt.partial_conns == 0 || opt.partial_conns > 1000 || opt.unread_clients == 0 ||
        opt.unread_clients > 1000 || opt.idle_workers > 3000)
        usage("--partial-conns and --unread-clients must be 1 to 1000, "
              "--idle-workers at most 3000");
    if (opt.broker.empty())
        opt.broker = find_broker();
    if (opt.broker.empty())
        usage("no quorvex_broker beside this program; name it with --broker");
    return opt;
}

// ---------------------------------------------------------------------------
// Logical messages on a DEALER (empty delimiter, then one frame each) or a
// CLIENT (one packed frame).

bool is_client(zmq::socket_t &sock)
{
    return sock.get(zmq::sockopt::type) == ZMQ_CLIENT;
}

// False when the socket would not take it within its send timeout.
bool send_logical(zmq::socket_t &sock, const frames_t &frames)
{
    zmq::multipart_t mmsg;
    for (const auto &f : frames)
        mmsg.addstr(f);
    if (is_client(sock)) {
        zmq::message_t packed = quorvex::pack_frames(mmsg);
        return sock.send(packed, zmq::send_flags::none).has_value();
    }
    // A message goes whole or not at all: only its first frame can wait.
    if (!sock.send(zmq::message_t{}, zmq::send_flags::sndmore))
        return false;
    for (size_t i = 0; i < frames.size(); ++i) {
        sock.send(zmq::buffer(frames[i]), i + 1 < frames.size()
                                              ? zmq::send_flags::sndmore
                                              : zmq::send_flags::none);
    }
    return true;
}

// The next logical message, or false once `deadline` has passed.
bool recv_logical(zmq::socket_t &sock, frames_t &frames, steady::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - steady::now());
    zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
    if (left.count() <= 0 || zmq::poll(&item, 1, left) <= 0)
        return false;
    zmq::multipart_t mmsg;
    if (is_client(sock)) {
        zmq::message_t msg;
        if (!sock.recv(msg, zmq::recv_flags::dontwait) ||
            !quorvex::unpack_frames(msg.data(), msg.size(), mmsg))
            return false;
    } else {
        if (!mmsg.recv(sock, ZMQ_DONTWAIT))
            return false;
        if (!mmsg.empty())
            mmsg.pop(); // the delimiter
    }
    frames.clear();
    for (const auto &part : mmsg)
        frames.push_back(part.to_string());
    return true;
}

// Waits for the broker's answer to "mmi.ping" (skipping what came before
// it, such as a DISCONNECT); false if none came by `deadline`.
bool ping_answered(zmq::socket_t &sock, steady::time_point deadline)
{
    frames_t frames;
    while (recv_logical(sock, frames, deadline)) {
        if (frames.size() >= 2 && frames[0] == quorvex::mdp::client::ident &&
            frames[1] == "mmi.ping")
            return true;
    }
    return false;
}

const frames_t PING{quorvex::mdp::client::ident, "mmi.ping"};

// ---------------------------------------------------------------------------
// The example broker as a child process

class broker_process {
  public:
    broker_process(const options_t &opt, const std::string &family)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args{opt.broker, "--socket", family};
        args.insert(args.end(), opt.broker_args.begin(), opt.broker_args.end());
        args.push_back("tcp://127.0.0.1:*");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const int rc = posix_spawn(&m_pid, opt.broker.c_str(), &actions, nullptr,
                                   argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + opt.broker + ": " +
                                     std::strerror(rc));
        }
        m_out = out[0];
        m_endpoint = read_endpoint();
        // Its log lines are read and dropped from here on, so that a full
        // pipe never stalls it; the last one is kept for reports.
        m_drain = std::thread([this] { drain(); });
    }

    ~broker_process()
    {
        stop();
        if (m_drain.joinable())
            m_drain.join();
        if (m_out >= 0)
            close(m_out);
    }

    broker_process(const broker_process &) = delete;
    broker_process &operator=(const broker_process &) = delete;

    pid_t pid() const { return m_pid; }
    const std::string &endpoint() const { return m_endpoint; }
    bool running() const { return m_pid > 0 && kill(m_pid, 0) == 0 && !m_exited; }

    // SIGTERM, then SIGKILL if it has not ended within 5 s. Returns how it
    // ended, for the report.
    std::string stop()
    {
        if (m_pid <= 0)
            return m_how;
        kill(m_pid, SIGTERM);
        const auto deadline = steady::now() + 5s;
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(m_pid, &status, WNOHANG)) == 0 &&
               steady::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (got == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_how = "did not end within 5 s of SIGTERM (killed)";
        } else if (WIFEXITED(status)) {
            m_how = "exit " + std::to_string(WEXITSTATUS(status));
        } else {
            m_how = "signal " + std::to_string(WTERMSIG(status));
        }
        m_pid = -1;
        return m_how;
    }

    std::string last_line()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }

  private:
    std::string read_endpoint()
    {
        const std::string marker = "listening on ";
        std::string text;
        const auto deadline = steady::now() + 10s;
        for (;;) {
            const auto at = text.find(marker);
            if (at != std::string::npos) {
                const auto eol = text.find('\n', at);
                if (eol != std::string::npos)
                    return text.substr(at + marker.size(), eol - at - marker.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - steady::now());
            pollfd fd{m_out, POLLIN, 0};
            char buf[4096];
            ssize_t got = 0;
            if (left.count() <= 0 ||
                poll(&fd, 1, static_cast<int>(left.count())) <= 0 ||
                (got = read(m_out, buf, sizeof buf)) <= 0) {
                stop();
                throw std::runtime_error(
                    "the broker did not say where it listens: " + text);
            }
            text.append(buf, static_cast<size_t>(got));
        }
    }

    void drain()
    {
        char buf[65536];
        std::string tail;
        ssize_t got;
        while ((got = read(m_out, buf, sizeof buf)) > 0) {
            tail.append(buf, static_cast<size_t>(got));
            const auto eol = tail.rfind('\n');
            if (eol == std::string::npos)
                continue;
            const auto start = tail.rfind('\n', eol == 0 ? 0 : eol - 1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_last =
                    tail.substr(start == std::string::npos ? 0 : start + 1,
                                eol - (start == std::string::npos ? 0 : start + 1));
            }
            tail.erase(0, eol + 1);
        }
        m_exited = true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_endpoint;
    std::string m_how = "not started";
    std::thread m_drain;
    std::mutex m_mutex;
    std::string m_last;
    std::atomic<bool> m_exited{false};
};

// ---------------------------------------------------------------------------
// The genuine pair: an echo worker and a client that sends one request every
// 50 ms, each answered within the client's 2500 ms or counted as failed.

class genuine_pair {
  public:
    enum phase_t { before, during, after, phases };

    genuine_pair(const std::string &endpoint, int peer_type)
        : m_endpoint(endpoint), m_peer_type(peer_type)
    {
        m_worker = std::thread([this] {
            tools::echo_until(m_ctx, m_peer_type, m_endpoint, GENUINE, m_stop,
                              m_failed, PROGRAM);
        });
        m_client = std::thread([this] { run_client(); });
    }

    ~genuine_pair()
    {
        m_stop = true;
        m_client.join();
        m_worker.join();
    }

    genuine_pair(const genuine_pair &) = delete;
    genuine_pair &operator=(const genuine_pair &) = delete;

    void enter(phase_t phase) { m_phase = phase; }

    // Waits until `n` requests of `phase` have been answered right, or one
    // has failed, or `timeout` has passed.
    bool wait_ok(phase_t phase, std::uint64_t n, std::chrono::milliseconds timeout)
    {
        const auto deadline = steady::now() + timeout;
        while (m_ok[phase] < n && m_bad[phase] == 0 && !m_failed &&
               steady::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return m_ok[phase] >= n;
    }

    std::uint64_t ok(phase_t phase) const { return m_ok[phase]; }
    std::uint64_t bad(phase_t phase) const { return m_bad[phase]; }
    bool failed() const { return m_failed; }

  private:
    void run_client()
    {
        quorvex::logbase_t log;
        std::uint64_t seq = 0;
        while (!m_stop && !m_failed) {
            try {
                // A fresh socket after every failure, so that a late reply
                // never answers a later request.
                zmq::socket_t sock(m_ctx, m_peer_type);
                quorvex::Client client(sock, m_endpoint, log);
                while (!m_stop) {
                    const phase_t phase = m_phase;
                    const std::string body = "genuine " + std::to_string(++seq);
                    zmq::multipart_t request;
                    request.addstr(body);
                    client.send(GENUINE, request);
                    zmq::multipart_t reply;
                    client.recv(reply); // empty after 2500 ms
                    if (reply.size() == 1 && reply.front().to_string() == body) {
                        ++m_ok[phase];
                    } else {
                        ++m_bad[phase];
                        break;
                    }
                    std::this_thread::sleep_for(50ms);
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: genuine client: %s\n", PROGRAM, e.what());
                m_failed = true;
            }
        }
    }

    std::string m_endpoint;
    int m_peer_type;
    zmq::context_t m_ctx;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<phase_t> m_phase{before};
    std::array<std::atomic<std::uint64_t>, phases> m_ok{};
    std::array<std::atomic<std::uint64_t>, phases> m_bad{};
    std::thread m_worker;
    std::thread m_client;
};

// ---------------------------------------------------------------------------
// Floods. Each returns a note for the report.

struct flood_t {
    std::string name;
    std::string what;
    bool server_only;
    std::function<std::string(zmq::context_t &, const std::string &, int)> run;
    bool router_only = false;
    // False for the burst, whose memory is libzmq's for every connection
    // (some 25 KiB each), not what peers make the broker keep.
    bool checks_rss = true;
};

// `count` requests from one peer, to the service that `service_of` names for
// each; then a ping, answered once the broker has read them all.
std::string
flood_requests(zmq::context_t &ctx, const std::string &endpoint, int peer_type,
               std::uint64_t count,
               const std::function<std::string(std::uint64_t)> &service_of)
{
    zmq::socket_t sock(ctx, peer_type);
    sock.set(zmq::sockopt::linger, 0);
    sock.set(zmq::sockopt::sndtimeo, 30000);
    sock.connect(endpoint);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!send_logical(sock,
                          {quorvex::mdp::client::ident, service_of(i), "flood"}))
            return "the broker stopped reading after " + std::to_string(i) +
                   " requests (30 s)";
    }
    if (!send_logical(sock, PING) || !ping_answered(sock, steady::now() + 60s))
        return "no answer to the ping after the requests";
    return "all read";
}

// `count` requests from one peer, each naming a service of its own of `kib`
// KiB: its number, then `fill` bytes.
std::string flood_own_names(zmq::context_t &ctx, const std::string &endpoint,
                            int peer_type, std::uint64_t count, std::size_t kib,
                            char fill)
{
    const std::string name(kib << 10, fill);
    return flood_requests(ctx, endpoint, peer_type, count, [&name](std::uint64_t i) {
        return std::to_string(i) + name.substr(std::to_string(i).size());
    });
}

// One packed message of `bytes` zero bytes after the header and service:
// every zero byte is one empty frame.
std::string flood_packed(zmq::context_t &ctx, const std::string &endpoint,
                         std::uint64_t bytes)
{
    zmq::socket_t sock(ctx, ZMQ_CLIENT);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(endpoint);
    zmq::multipart_t head;
    head.addstr(quorvex::mdp::client::ident);
    head.addstr(NOBODY);
    const zmq::message_t packed_head = quorvex::pack_frames(head);
    zmq::message_t msg(packed_head.size() + bytes);
    std::memcpy(msg.data(), packed_head.data(), packed_head.size());
    std::memset(static_cast<char *>(msg.data()) + packed_head.size(), 0, bytes);
    sock.send(msg, zmq::send_flags::none);
    // A broker that refuses so large a message drops the connection, and
    // the ping with it; a new socket asks again.
    if (send_logical(sock, PING) && ping_answered(sock, steady::now() + 30s))
        return "read, ping answered";
    zmq::socket_t again(ctx, ZMQ_CLIENT);
    again.set(zmq::sockopt::linger, 0);
    again.connect(endpoint);
    if (send_logical(again, PING) && ping_answered(again, steady::now() + 10s))
        return "connection dropped, broker answers a new one";
    return "no answer to a ping";
}

std::string with_commas(std::uint64_t n);

// A ZMTP 3.0 connection made by hand (NULL mechanism, a DEALER or CLIENT
// as its READY says), for what a libzmq peer never sends: frames with the
// MORE flag to a SERVER, a message that never ends.
class zmtp_sender_t {
  public:
    zmtp_sender_t(const std::string &endpoint, int peer_type)
    {
        const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<const sockaddr *>(&addr),
                                sizeof addr) != 0)
            throw std::runtime_error("cannot connect a hand-made connection");
        const std::string ready = zmtp_raw::command(
            "\x05READY" +
            zmtp_raw::zmtp_property("Socket-Type",
                                    peer_type == ZMQ_CLIENT ? "CLIENT" : "DEALER"));
        // The broker's greeting and READY first: frames sent before its
        // handshake is through may be taken for part of it.
        std::string peer;
        if (!write_all(zmtp_raw::null_greeting()) || !write_all(ready) ||
            !read_exact(64, peer) || !read_exact(2, peer) ||
            !read_exact(static_cast<unsigned char>(peer[1]), peer))
            throw std::runtime_error("no handshake on a hand-made connection");
    }
    ~zmtp_sender_t() { close(m_fd); }
    zmtp_sender_t(const zmtp_sender_t &) = delete;
    zmtp_sender_t &operator=(const zmtp_sender_t &) = delete;

    // One frame; false once the broker has closed the connection.
    bool frame(const std::string &body, bool more)
    {
        return write_all(static_cast<char>(more ? 3 : 2) +
                         zmtp_raw::big_endian(body.size(), 8)) &&
               write_all(body);
    }

    // Bytes as they are, frames the caller laid out.
    bool bytes(const std::string &wire) { return write_all(wire); }

  private:
    bool read_exact(std::size_t n, std::string &out)
    {
        out.clear();
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            char buf[256];
            if (poll(&p, 1, 10000) <= 0)
                return false;
            const ssize_t got =
                ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                return false;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    bool write_all(const std::string &data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
};

// `count` empty frames with the MORE flag after a header and service, and
// an empty last one, over a hand-made connection: in batches of short
// frames of two bytes each on the wire.
std::string flood_frames_by_hand(const std::string &endpoint, int peer_type,
                                 std::uint64_t count)
{
    zmtp_sender_t raw(endpoint, peer_type);
    bool open = (peer_type == ZMQ_CLIENT || raw.frame("", true)) &&
                raw.frame(quorvex::mdp::client::ident, true) &&
                raw.frame(NOBODY, true);
    constexpr std::uint64_t BATCH = 65536;
    std::string batch;
    for (std::uint64_t i = 0; i < BATCH; ++i)
        batch.append("\x01\x00", 2);
    std::uint64_t sent = 0;
    while (open && sent < count) {
        const std::uint64_t n = std::min(BATCH, count - sent);
        open = raw.bytes(n == BATCH ? batch : batch.substr(0, 2 * n));
        if (open)
            sent += n;
    }
    open = open && raw.frame("", false);
    return open ? "sent " + with_commas(sent + 1) + " frames"
                : "connection dropped by the broker after at most " +
                      with_commas(sent) + " frames";
}

// `conns` hand-made connections at once, each sending `frames` frames of
// `kib` KiB with the MORE flag, the message never ended; all stay open
// until every one has sent all or been dropped.
std::string flood_partial(const std::string &endpoint, int peer_type,
                          std::uint64_t conns, std::uint64_t frames,
                          std::uint64_t kib)
{
    const std::string body(kib << 10, 'p');
    std::vector<std::unique_ptr<zmtp_sender_t>> open;
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> dropped{0};
    for (std::uint64_t c = 0; c < conns; ++c)
        open.push_back(std::make_unique<zmtp_sender_t>(endpoint, peer_type));
    for (auto &raw : open) {
        threads.emplace_back([&, r = raw.get()] {
            bool ok = (peer_type == ZMQ_CLIENT || r->frame("", true)) &&
                      r->frame(quorvex::mdp::client::ident, true) &&
                      r->frame(NOBODY, true);
            for (std::uint64_t f = 0; ok && f < frames; ++f)
                ok = r->frame(body, true);
            if (!ok)
                ++dropped;
        });
    }
    for (auto &t : threads)
        t.join();
    return with_commas(dropped) + " of " + with_commas(conns) +
           " connections dropped by the broker";
}

// A socket of `peer_type` that keeps one message and a small socket buffer,
// as a peer that does not read leaves what is sent to it with the broker.
zmq::socket_t non_reader(zmq::context_t &ctx, int peer_type,
                         const std::string &endpoint)
{
    zmq::socket_t sock(ctx, peer_type);
    sock.set(zmq::sockopt::linger, 0);
    sock.set(zmq::sockopt::rcvhwm, 1);
    sock.set(zmq::sockopt::rcvbuf, 4096);
    sock.connect(endpoint);
    return sock;
}

// A worker of the flood's own answers every request of `clients` clients
// that never read with a reply of `kib` KiB, `replies` to each.
std::string flood_unread(zmq::context_t &ctx, const std::string &endpoint,
                         int peer_type, std::uint64_t clients,
                         std::uint64_t replies, std::uint64_t kib)
{
    const std::string service = "flood.big";
    zmq::socket_t worker(ctx, peer_type);
    worker.set(zmq::sockopt::linger, 0);
    worker.connect(endpoint);
    send_logical(worker, {quorvex::mdp::worker::ident, quorvex::mdp::worker::ready,
                          service});
    std::vector<zmq::socket_t> readers;
    for (std::uint64_t c = 0; c < clients; ++c) {
        readers.push_back(non_reader(ctx, peer_type, endpoint));
        for (std::uint64_t r = 0; r < replies; ++r)
            send_logical(readers.back(), {quorvex::mdp::client::ident, service, "r"});
    }
    const std::string body(kib << 10, 'r');
    std::uint64_t answered = 0;
    frames_t frames;
    while (answered < clients * replies &&
           recv_logical(worker, frames, steady::now() + 5s)) {
        if (frames.size() >= 5 && frames[1] == quorvex::mdp::worker::request) {
            send_logical(worker, {quorvex::mdp::worker::ident,
                                  quorvex::mdp::worker::reply, frames[2], "", body});
            ++answered;
        }
    }
    send_logical(worker, PING);
    ping_answered(worker, steady::now() + 30s);
    return with_commas(answered) + " replies sent";
}

// `count` workers of one service that never read, then one request of
// `kib` KiB for each from a client, each handed at once to an idle worker.
std::string flood_idle(zmq::context_t &ctx, const std::string &endpoint,
                       int peer_type, std::uint64_t count, std::uint64_t kib)
{
    const std::string service = "flood.idle";
    std::vector<zmq::socket_t> workers;
    for (std::uint64_t w = 0; w < count; ++w) {
        workers.push_back(non_reader(ctx, peer_type, endpoint));
        send_logical(workers.back(), {quorvex::mdp::worker::ident,
                                      quorvex::mdp::worker::ready, service});
    }
    zmq::socket_t client(ctx, peer_type);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::sndtimeo, 30000);
    client.connect(endpoint);
    // Every READY is in before the requests: the broker answers this once
    // it has read the workers' messages, each connection being read in turn.
    frames_t frames;
    for (int tries = 0; tries < 100; ++tries) {
        send_logical(client, {quorvex::mdp::client::ident, "mmi.service", service});
        if (recv_logical(client, frames, steady::now() + 5s) && frames.size() == 3 &&
            frames[2] == "200")
            break;
        std::this_thread::sleep_for(50ms);
    }
    const std::string body(kib << 10, 'i');
    for (std::uint64_t w = 0; w < count; ++w)
        send_logical(client, {quorvex::mdp::client::ident, service, body});
    if (!send_logical(client, PING) || !ping_answered(client, steady::now() + 60s))
        return "no answer to the ping after the requests";
    return with_commas(count) + " requests sent to " + with_commas(count) +
           " workers";
}

// One DEALER message of `count` empty frames after the header and service.
std::string flood_frames(zmq::context_t &ctx, const std::string &endpoint,
                         std::uint64_t count)
{
    zmq::socket_t sock(ctx, ZMQ_DEALER);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(endpoint);
    sock.send(zmq::message_t{}, zmq::send_flags::sndmore);
    sock.send(zmq::buffer(std::string(quorvex::mdp::client::ident)),
              zmq::send_flags::sndmore);
    sock.send(zmq::buffer(std::string(NOBODY)), zmq::send_flags::sndmore);
    for (std::uint64_t i = 1; i < count; ++i)
        sock.send(zmq::message_t{}, zmq::send_flags::sndmore);
    sock.send(zmq::message_t{}, zmq::send_flags::none);
    // A broker that bounds the frames drops the connection; the DEALER
    // reconnects and sends the ping then. Else a new socket asks again.
    if (send_logical(sock, PING) && ping_answered(sock, steady::now() + 60s))
        return "sent, ping answered";
    zmq::socket_t again(ctx, ZMQ_DEALER);
    again.set(zmq::sockopt::linger, 0);
    again.connect(endpoint);
    if (send_logical(again, PING) && ping_answered(again, steady::now() + 10s))
        return "connection dropped, broker answers a new one";
    return "no answer to a ping";
}

// `count` new identities, each a connection of its own that sends `message`
// and a ping and waits for the ping's answer; THREADS threads with BATCH
// connections open each.
std::string flood_identities(zmq::context_t &ctx, const std::string &endpoint,
                             int peer_type, std::uint64_t count,
                             const frames_t &message)
{
    constexpr unsigned THREADS = 4;
    constexpr std::uint64_t BATCH = 64;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> unanswered{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            try {
                std::vector<zmq::socket_t> batch;
                for (;;) {
                    const std::uint64_t first = next.fetch_add(BATCH);
                    if (first >= count || failed)
                        return;
                    const std::uint64_t n = std::min(BATCH, count - first);
                    batch.clear();
                    for (std::uint64_t i = 0; i < n; ++i) {
                        batch.emplace_back(ctx, peer_type);
                        zmq::socket_t &s = batch.back();
                        s.set(zmq::sockopt::linger, 0);
                        s.connect(endpoint);
                        send_logical(s, message);
                        send_logical(s, PING);
                    }
                    const auto deadline = steady::now() + 30s;
                    for (auto &s : batch) {
                        if (!ping_answered(s, deadline))
                            ++unanswered;
                    }
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: flood: %s\n", PROGRAM, e.what());
                failed = true;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    if (failed)
        return "a flood thread failed";
    return unanswered == 0 ? "every ping answered"
                           : std::to_string(unanswered.load()) + " pings unanswered";
}

std::string with_commas(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

// `count` connections at once, each of a plain TCP socket speaking ZMTP 3.0
// itself (NULL mechanism, a DEALER or a CLIENT as `peer_type` says) that
// announces an identity of `bytes` bytes and sends a ping; all are open
// until each has its answer, or has been closed by the broker.
std::string flood_long_ids(const std::string &endpoint, int peer_type,
                           std::uint64_t count, std::size_t bytes)
{
    using zmtp_raw::big_endian;
    using zmtp_raw::zmtp_property;
    const std::string ready =
        "\x05READY" +
        zmtp_property("Socket-Type", peer_type == ZMQ_CLIENT ? "CLIENT" : "DEALER") +
        zmtp_property("Identity", std::string(bytes, 'i'));
    std::string ping;
    if (peer_type == ZMQ_CLIENT) {
        zmq::multipart_t mmsg;
        for (const auto &f : PING)
            mmsg.addstr(f);
        const zmq::message_t packed = quorvex::pack_frames(mmsg);
        ping = std::string("\x00", 1) + big_endian(packed.size(), 1) +
               packed.to_string();
    } else {
        ping = std::string("\x01\x00", 2);
        for (std::size_t i = 0; i < PING.size(); ++i)
            ping += static_cast<char>(i + 1 < PING.size() ? 1 : 0) +
                    big_endian(PING[i].size(), 1) + PING[i];
    }
    const std::string wire =
        zmtp_raw::null_greeting() + zmtp_raw::command(ready) + ping;
    const sockaddr_in addr = zmtp_raw::loopback_address(endpoint);
    std::vector<int> fds;
    std::uint64_t refused = 0, answered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) !=
            0)
            continue;
        for (std::size_t done = 0; done < wire.size();) {
            const ssize_t n =
                ::send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    // Each connection either ends (the broker refused it) or reads the
    // broker's greeting, READY and the ping's answer, which ends in "501".
    const auto deadline = steady::now() + 30s;
    for (const int fd : fds) {
        std::string got;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - steady::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 ||
                ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ++refused;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
            if (got.find("501") != std::string::npos) {
                ++answered;
                break;
            }
        }
    }
    for (const int fd : fds)
        ::close(fd);
    return with_commas(refused) + " refused, " + with_commas(answered) + " answered";
}

// The READY flood, then a worker of another service, which must still find
// room: answered "200" by "mmi.service" once registered.
std::string flood_ready(zmq::context_t &ctx, const std::string &endpoint,
                        int peer_type, std::uint64_t count)
{
    std::string note = flood_identities(
        ctx, endpoint, peer_type, count,
        {quorvex::mdp::worker::ident, quorvex::mdp::worker::ready, "flood.ready"});
    zmq::socket_t sock(ctx, peer_type);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(endpoint);
    send_logical(sock, {quorvex::mdp::worker::ident, quorvex::mdp::worker::ready,
                        "flood.other"});
    send_logical(sock, {quorvex::mdp::client::ident, "mmi.service", "flood.other"});
    frames_t frames;
    const auto deadline = steady::now() + 10s;
    while (recv_logical(sock, frames, deadline)) {
        if (frames.size() == 3 && frames[1] == "mmi.service")
            return frames[2] == "200"
                       ? note + "; a worker of another service registered"
                       : "FAILED: a worker of another service was refused; " + note;
    }
    return "FAILED: no answer about a worker of another service; " + note;
}

// Clients of one burst per child process: two descriptors each (the
// connection and the socket's own), well within a limit of 20,000.
constexpr std::uint64_t BURST_PER_CHILD = 2500;
const std::string BURST_CHILD = "--burst-child";

// In a child: `count` clients of `peer_type`, each connected on its own and
// sending one request to the genuine service once its connection is up (as
// quorvex::Client with ZMQ_IMMEDIATE), then waiting 2500 ms for the reply.
// Prints "answered A of N".
int burst_child(const std::string &endpoint, int peer_type, std::uint64_t count,
                const std::string &tag)
{
    constexpr unsigned THREADS = 4;
    zmq::context_t ctx(2);
    ctx.set(zmq::ctxopt::max_sockets, static_cast<int>(count + 64));
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                std::vector<zmq::socket_t> socks;
                std::vector<std::string> bodies;
                for (std::uint64_t i = t; i < count; i += THREADS) {
                    socks.emplace_back(ctx, peer_type);
                    zmq::socket_t &s = socks.back();
                    s.set(zmq::sockopt::linger, 0);
                    s.set(zmq::sockopt::immediate, 1);
                    s.set(zmq::sockopt::sndtimeo, 0);
                    s.connect(endpoint);
                    bodies.push_back(tag + "." + std::to_string(i));
                }
                // A socket sends once its connection is up (a send that
                // would wait fails at once), within 2500 ms of the start;
                // replies are read all the while.
                const auto connect_by = steady::now() + 2500ms;
                std::vector<steady::time_point> deadline(socks.size());
                std::vector<std::size_t> unsent(socks.size());
                for (std::size_t i = 0; i < socks.size(); ++i)
                    unsent[i] = i;
                std::vector<std::size_t> pending;
                std::vector<zmq::pollitem_t> items;
                frames_t frames;
                while (!pending.empty() || !unsent.empty()) {
                    std::size_t left = 0;
                    for (std::size_t i : unsent) {
                        if (send_logical(socks[i], {quorvex::mdp::client::ident,
                                                    GENUINE, bodies[i]})) {
                            deadline[i] = steady::now() + 2500ms;
                            pending.push_back(i);
                            ++sent;
                        } else if (steady::now() < connect_by) {
                            unsent[left++] = i;
                        }
                    }
                    unsent.resize(left);
                    items.clear();
                    for (std::size_t i : pending)
                        items.push_back({socks[i].handle(), 0, ZMQ_POLLIN, 0});
                    if (items.empty()) {
                        std::this_thread::sleep_for(5ms);
                        continue;
                    }
                    zmq::poll(items.data(), items.size(), 10ms);
                    const auto now = steady::now();
                    std::size_t kept = 0;
                    for (std::size_t k = 0; k < pending.size(); ++k) {
                        const std::size_t i = pending[k];
                        if ((items[k].revents & ZMQ_POLLIN) != 0 &&
                            recv_logical(socks[i], frames, now + 100ms)) {
                            if (now <= deadline[i] && frames.size() == 3 &&
                                frames[1] == GENUINE && frames[2] == bodies[i])
                                ++answered;
                            continue;
                        }
                        if (now < deadline[i])
                            pending[kept++] = i;
                    }
                    pending.resize(kept);
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: burst: %s\n", PROGRAM, e.what());
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::printf("answered %llu of %llu, sent %llu\n",
                static_cast<unsigned long long>(answered.load()),
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(sent.load()));
    return 0;
}

// `count` clients at once in child processes of this program; fails the row
// unless 99 % of them are answered.
std::string flood_burst(const std::string &endpoint, int peer_type,
                        std::uint64_t count)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "FAILED: cannot find this program";
    self[n] = '\0';
    struct child_t {
        pid_t pid;
        int out;
    };
    std::vector<child_t> children;
    for (std::uint64_t first = 0; first < count; first += BURST_PER_CHILD) {
        const std::uint64_t here = std::min(BURST_PER_CHILD, count - first);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return "FAILED: pipe";
        std::vector<std::string> args{self,
                                      BURST_CHILD,
                                      endpoint,
                                      peer_type == ZMQ_CLIENT ? "client" : "dealer",
                                      std::to_string(here),
                                      "b" + std::to_string(first)};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        const int rc =
            posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            return "FAILED: cannot start a burst child";
        }
        children.push_back({pid, out[0]});
    }
    std::uint64_t answered = 0, sent = 0;
    for (const child_t &c : children) {
        std::string text;
        char buf[256];
        ssize_t got;
        while ((got = read(c.out, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(got));
        close(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
        unsigned long long a = 0, of = 0, went = 0;
        if (std::sscanf(text.c_str(), "answered %llu of %llu, sent %llu", &a, &of,
                        &went) == 3) {
            answered += a;
            sent += went;
        }
    }
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f %%",
                  100.0 * static_cast<double>(answered) /
                      static_cast<double>(count));
    const std::string note =
        with_commas(answered) + " of " + with_commas(count) + " answered (" + pct +
        "), " + with_commas(count - sent) + " not connected within 2500 ms";
    return answered * 100 >= count * 99 ? note : "FAILED: " + note;
}

std::vector<flood_t> floods(const options_t &opt)
{
    const std::string W = quorvex::mdp::worker::ident;
    return {
        {"queued",
         with_commas(opt.requests) + " requests to one service without workers",
         false,
         [n = opt.requests](zmq::context_t &ctx, const std::string &ep, int type) {
             return flood_requests(ctx, ep, type, n, [](std::uint64_t) {
                 return std::string(NOBODY);
             });
         }},
        {"services",
         "requests for " + with_commas(opt.services) + " distinct service names",
         false,
         [n = opt.services](zmq::context_t &ctx, const std::string &ep, int type) {
             return flood_requests(ctx, ep, type, n, [](std::uint64_t i) {
                 return "flood.s" + std::to_string(i);
             });
         }},
        {"heartbeat",
         with_commas(opt.identities) + " new identities sending HEARTBEAT", false,
         [n = opt.identities, W](zmq::context_t &ctx, const std::string &ep,
                                 int type) {
             return flood_identities(ctx, ep, type, n,
                                     {W, quorvex::mdp::worker::heartbeat});
         }},
        {"ready", with_commas(opt.identities) + " new identities sending READY",
         false,
         [n = opt.identities](zmq::context_t &ctx, const std::string &ep, int type) {
             return flood_ready(ctx, ep, type, n);
         }},
        {"packed",
         "one " + std::to_string(opt.packed_mib) +
             " MiB packed message of empty frames to a worker-less service",
         true,
         [n = opt.packed_mib](zmq::context_t &ctx, const std::string &ep, int) {
             return flood_packed(ctx, ep, n << 20);
         }},
        {"frames",
         "one message of " + with_commas(opt.frames_mi << 20) +
             " empty frames to a worker-less service",
         false,
         [n = opt.frames_mi](zmq::context_t &ctx, const std::string &ep, int type) {
             return type == ZMQ_CLIENT ? flood_frames_by_hand(ep, type, n << 20)
                                       : flood_frames(ctx, ep, n << 20);
         }},
        {"partial",
         with_commas(opt.partial_conns) + " connections, each " +
             with_commas(opt.partial_frames) + " frames of " +
             with_commas(opt.partial_kib) + " KiB without the last",
         false,
         [c = opt.partial_conns, f = opt.partial_frames,
          k = opt.partial_kib](zmq::context_t &, const std::string &ep, int type) {
             return flood_partial(ep, type, c, f, k);
         }},
        {"unread",
         with_commas(opt.unread_clients) + " clients that never read, " +
             with_commas(opt.unread_replies) + " replies of " +
             with_commas(opt.unread_kib) + " KiB each",
         false,
         [c = opt.unread_clients, r = opt.unread_replies,
          k = opt.unread_kib](zmq::context_t &ctx, const std::string &ep, int type) {
             return flood_unread(ctx, ep, type, c, r, k);
         }},
        {"idle",
         with_commas(opt.idle_workers) + " workers that never read, each handed " +
             with_commas(opt.idle_kib) + " KiB",
         false,
         [n = opt.idle_workers, k = opt.idle_kib](zmq::context_t &ctx,
                                                  const std::string &ep, int type) {
             return flood_idle(ctx, ep, type, n, k);
         }},
        {"unknown",
         with_commas(opt.unknown) +
             " new identities sending an unknown worker command",
         false,
         [n = opt.unknown, W](zmq::context_t &ctx, const std::string &ep, int type) {
             return flood_identities(ctx, ep, type, n, {W, "\x0f"});
         }},
        {"longname",
         with_commas(opt.long_names) + " requests, each naming its own " +
             std::to_string(opt.long_kib) + " KiB service",
         false,
         [n = opt.long_names, kib = opt.long_kib](zmq::context_t &ctx,
                                                  const std::string &ep, int type) {
             return flood_own_names(ctx, ep, type, n, kib, 'n');
         }},
        {"manynames",
         with_commas(opt.many_names) + " requests, each naming its own " +
             std::to_string(opt.many_kib) + " KiB service",
         false,
         [n = opt.many_names, kib = opt.many_kib](zmq::context_t &ctx,
                                                  const std::string &ep, int type) {
             return flood_own_names(ctx, ep, type, n, kib, 'm');
         }},
        {"burst",
         with_commas(opt.burst) +
             " clients at once, one request each to the echo worker",
         false,
         [n = opt.burst](zmq::context_t &, const std::string &ep, int type) {
             return flood_burst(ep, type, n);
         },
         false, false},
        {"longids",
         with_commas(opt.long_ids) + " connections announcing a 3 MiB identity",
         false,
         [n = opt.long_ids](zmq::context_t &, const std::string &ep, int type) {
             return flood_long_ids(ep, type, n, std::size_t{3} << 20);
         }},
    };
}

struct result_t {
    std::string family;
    const flood_t *flood;
    long before_kib = -1, peak_kib = -1, after_kib = -1;
    bool ok = false;
    std::string verdict = "did not run";
};

// One row on one family: a fresh broker, the genuine pair, the flood, the
// settling time, the figures.
result_t run_row(const options_t &opt, const std::string &family,
                 const flood_t &flood)
{
    result_t r{family, &flood};
    const bool server = family == "server";
    const int peer_type = server ? ZMQ_CLIENT : ZMQ_DEALER;
    const char *label = server ? "SERVER" : "ROUTER";
    broker_process broker(opt, family);
    std::string note;
    double seconds = 0;
    bool genuine_ok = false;
    std::string genuine;
    {
        genuine_pair pair(broker.endpoint(), peer_type);
        if (!pair.wait_ok(genuine_pair::before, 3, 10s)) {
            std::printf(
                "flood %s %s: FAILED: the genuine pair was not served before "
                "the flood\n",
                label, flood.name.c_str());
            return r;
        }
        r.before_kib = tools::rss_kib(broker.pid());

        pair.enter(genuine_pair::during);
        const auto started = steady::now();
        {
            zmq::context_t ctx;
            ctx.set(zmq::ctxopt::max_sockets, 4096);
            note = flood.run(ctx, broker.endpoint(), peer_type);
            seconds = std::chrono::duration<double>(steady::now() - started).count();
        }
        // At least one genuine request answered while the flood was on.
        pair.wait_ok(genuine_pair::during, 1, 5s);
        pair.enter(genuine_pair::after);
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.settle_ms));
        pair.wait_ok(genuine_pair::after, 3, 10s);
        r.after_kib = tools::rss_kib(broker.pid());
        r.peak_kib = tools::status_kib(broker.pid(), "VmHWM");
        genuine_ok = !pair.failed() && pair.ok(genuine_pair::during) >= 1 &&
                     pair.bad(genuine_pair::during) == 0 &&
                     pair.ok(genuine_pair::after) >= 3 &&
                     pair.bad(genuine_pair::after) == 0;
        genuine = "genuine pair during " +
                  std::to_string(pair.ok(genuine_pair::during)) + " ok " +
                  std::to_string(pair.bad(genuine_pair::during)) +
                  " failed, after " + std::to_string(pair.ok(genuine_pair::after)) +
                  " ok " + std::to_string(pair.bad(genuine_pair::after)) + " failed";
    }
    const bool alive = broker.running();
    const std::string last = broker.last_line();
    const std::string ended = broker.stop();
    const bool within =
        opt.max_rss_mib == 0 || !flood.checks_rss ||
        (r.peak_kib >= 0 &&
         tools::mib(r.peak_kib) <= static_cast<double>(opt.max_rss_mib));
    const bool row_ok = note.rfind("FAILED", 0) != 0;
    r.ok = genuine_ok && within && alive && row_ok;
    r.verdict = r.ok      ? "ok"
                : !alive  ? "broker gone"
                : !within ? "over the limit"
                          : "";
    if (!row_ok)
        r.verdict += std::string(r.verdict.empty() ? "" : ", ") + "row failed";
    if (!genuine_ok)
        r.verdict +=
            std::string(r.verdict.empty() ? "" : ", ") + "genuine pair not served";
    std::printf("flood %s %s: %s: %.1f s, %s; broker RSS before %.1f MiB, peak %.1f "
                "MiB, after %.1f MiB; %s; broker %s: %s\n",
                label, flood.name.c_str(), flood.what.c_str(), seconds, note.c_str(),
                tools::mib(r.before_kib), tools::mib(r.peak_kib),
                tools::mib(r.after_kib), genuine.c_str(), alive ? "stopped" : "GONE",
                ended.c_str());
    if (!alive)
        std::printf("  the broker's last line: %s\n", last.c_str());
    if (!within)
        std::printf("  FAILED: peak above %llu MiB\n",
                    static_cast<unsigned long long>(opt.max_rss_mib));
    if (!genuine_ok)
        std::printf("  FAILED: the genuine pair was not served throughout\n");
    std::fflush(stdout);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    tools::version_if_asked(argc, argv, "quorvex_flood");
    if (argc == 6 && argv[1] == BURST_CHILD) {
        std::uint64_t count = 0;
        if (!tools::parse_count(argv[4], count))
            return 2;
        return burst_child(
            argv[2], std::string(argv[3]) == "client" ? ZMQ_CLIENT : ZMQ_DEALER,
            count, argv[5]);
    }
    const options_t opt = parse_options(argc, argv);
    // A peer that has gone must not kill this program on a write.
    signal(SIGPIPE, SIG_IGN);
    std::string args;
    for (const auto &a : opt.broker_args)
        args += " " + a;
    std::printf("flood: broker %s%s, peak limit %llu MiB, settling %llu ms\n",
                opt.broker.c_str(), args.c_str(),
                static_cast<unsigned long long>(opt.max_rss_mib),
                static_cast<unsigned long long>(opt.settle_ms));
    std::fflush(stdout);
    std::vector<result_t> results;
    bool ok = true;
    const std::vector<flood_t> all = floods(opt);
    for (const auto &flood : all) {
        if (std::find(opt.rows.begin(), opt.rows.end(), flood.name) ==
            opt.rows.end())
            continue;
        for (const auto &family : opt.families) {
            if ((flood.server_only && family != "server") ||
                (flood.router_only && family != "router"))
                continue;
            try {
                results.push_back(run_row(opt, family, flood));
            } catch (const std::exception &e) {
                std::printf("flood %s %s: FAILED: %s\n", family.c_str(),
                            flood.name.c_str(), e.what());
                results.push_back(result_t{family, &flood});
            }
            ok = ok && results.back().ok;
        }
    }

    std::printf("\n| input from one peer | family | RSS before | peak | after | |\n"
                "|---|---|---|---|---|---|\n");
    for (const auto &r : results) {
        std::printf("| %s | %s | %.1f MiB | %.1f MiB | %.1f MiB | %s |\n",
                    r.flood->what.c_str(),
                    r.family == "server" ? "SERVER" : "ROUTER",
                    tools::mib(r.before_kib), tools::mib(r.peak_kib),
                    tools::mib(r.after_kib), r.verdict.c_str());
    }
    std::printf("\nflood: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
