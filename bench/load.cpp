// SPDX-License-Identifier: MIT
// Load side: raw clients that keep several requests in flight, a client on
// quorvex::Client for the latency case, quorvex::Worker echo workers, and the
// helper process that holds the idle workers of case d.
#include "broker_bench.hpp"

#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/worker.hpp>

#include <zmq_addon.hpp>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn further down, so the helper starts with the same environment as this
// process.
extern char **environ;

namespace bench {

// Switches latency sampling on and off for both kinds of client. Replies and bad replies are
// counted whatever its value. It is read with relaxed order, so a reply that arrives around the
// switch may fall on either side.
std::atomic<bool> g_recording{false};

namespace {

// Drops every line, and asks for no debug lines.
class quiet_log_t : public quorvex::logbase_t {
  public:
    bool debug_enabled() const override { return false; }
};

} // namespace

// Linux allows 16 bytes for a thread name, terminator included, and rejects longer ones outright,
// hence the cut to 15 characters.
void name_thread(const std::string &name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Raw client: keeps `inflight` requests outstanding, each body starting with
// its send time.
void raw_client(zmq::context_t &ctx, bool server, const std::string &endpoint,
                int inflight, std::size_t body_size, client_stats_t &stats)
{
    zmq::socket_t sock(ctx,
                       server ? zmq::socket_type::client : zmq::socket_type::dealer);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(endpoint);
    std::vector<unsigned char> body(body_size, 'x');

    auto send_one = [&] {
        const int64_t t = now_ns();
        std::memcpy(body.data(), &t, sizeof t);
        send_request(sock, server, body.data(), body_size);
    };
    // The send time of a well-formed reply, or -1.
    std::vector<zmq::message_t> frames(8);
    auto recv_one = [&]() -> int64_t {
        const unsigned char *data = nullptr;
        std::size_t n = 0;
        if (server) {
            (void)sock.recv(frames[0], zmq::recv_flags::none);
            const auto *p = static_cast<const unsigned char *>(frames[0].data());
            const unsigned char *end = p + frames[0].size();
            const unsigned char *d = nullptr;
            std::size_t dn = 0;
            if (!get_entry(p, end, d, dn) || !equals(d, dn, "MDPC01") ||
                !get_entry(p, end, d, dn) || !equals(d, dn, SERVICE) ||
                !get_entry(p, end, data, n) || p != end) {
                return -1;
            }
        } else {
            std::size_t k = 0;
            do {
                (void)sock.recv(frames[std::min<std::size_t>(k, 7)],
                                zmq::recv_flags::none);
                ++k;
            } while (frames[std::min<std::size_t>(k - 1, 7)].more());
            if (k != 4 || !equals(frames[1], "MDPC01") ||
                !equals(frames[2], SERVICE)) {
                return -1;
            }
            data = static_cast<const unsigned char *>(frames[3].data());
            n = frames[3].size();
        }
        if (n != body_size) {
            return -1;
        }
        int64_t t;
        std::memcpy(&t, data, sizeof t);
        return t;
    };

    try {
        for (int i = 0; i < inflight; ++i) {
            send_one();
        }
        for (;;) {
            const int64_t sent = recv_one();
            if (sent < 0) {
                stats.bad.fetch_add(1, std::memory_order_relaxed);
            } else if (g_recording.load(std::memory_order_relaxed)) {
                stats.latency_ns.push_back(now_ns() - sent);
            }
            stats.replies.fetch_add(1, std::memory_order_relaxed);
            send_one();
        }
    } catch (const zmq::error_t &e) {
        if (!is_eterm(e)) {
            std::fprintf(stderr, "client: %s\n", e.what());
            stats.bad.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// quorvex::Client, one request at a time.
void library_client(zmq::context_t &ctx, bool server, const std::string &endpoint,
                    std::size_t body_size, client_stats_t &stats)
{
    zmq::socket_t sock(ctx,
                       server ? zmq::socket_type::client : zmq::socket_type::dealer);
    quiet_log_t quiet;
    std::string body(body_size, 'x');
    try {
        // The socket is not connected here; the endpoint goes to the Client. Constructing it
        // inside the try block lets a zmq error at this point be reported like a later one.
        quorvex::Client client(sock, endpoint, quiet);
        for (;;) {
            const int64_t t = now_ns();
            std::memcpy(&body[0], &t, sizeof t);
            zmq::multipart_t request;
            request.addstr(body);
            client.send(SERVICE, request);
            zmq::multipart_t reply;
            client.recv(reply);
            // The echo must be a single frame of the original length. This also counts an empty
            // reply as bad before reply[0] is read.
            if (reply.size() != 1 || reply[0].size() != body_size) {
                stats.bad.fetch_add(1, std::memory_order_relaxed);
            } else if (g_recording.load(std::memory_order_relaxed)) {
                int64_t sent;
                std::memcpy(&sent, reply[0].data(), sizeof sent);
                stats.latency_ns.push_back(now_ns() - sent);
            }
            stats.replies.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const zmq::error_t &e) {
        if (!is_eterm(e)) {
            std::fprintf(stderr, "client: %s\n", e.what());
            stats.bad.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// quorvex::Worker echoing every request.
void echo_worker(zmq::context_t &ctx, bool server, const std::string &endpoint)
{
    zmq::socket_t sock(ctx,
                       server ? zmq::socket_type::client : zmq::socket_type::dealer);
    quiet_log_t quiet;
    try {
        quorvex::Worker worker(sock, endpoint, SERVICE, quiet);
        zmq::multipart_t reply;
        for (;;) {
            zmq::multipart_t request = worker.work(reply);
            reply = std::move(request);
        }
    } catch (const zmq::error_t &e) {
        if (!is_eterm(e)) {
            std::fprintf(stderr, "worker: %s\n", e.what());
        }
    }
}

// ---------------------------------------------------------------------------
// The idle-worker helper process: `n` workers for other services, one socket
// and connection each, heartbeating every 2 s (unless `silent`), until its
// standard input closes. Prints the number of DISCONNECT commands they received.

int idle_helper(const std::string &endpoint, bool server, int n, bool silent)
{
    zmq::context_t ctx(1);
    // Needed before the first socket is created: libzmq fixes the limit at that point, and its
    // default is 1023 sockets.
    ctx.set(zmq::ctxopt::max_sockets, n + 64);
    std::vector<zmq::socket_t> socks;
    for (int w = 0; w < n; ++w) {
        socks.emplace_back(ctx, server ? zmq::socket_type::client
                                       : zmq::socket_type::dealer);
        socks.back().set(zmq::sockopt::linger, 0);
        socks.back().connect(endpoint);
    }
    // Sends the one command byte at `cmd`, followed by the service name if there is one. READY
    // names a service, while HEARTBEAT passes an empty string and ends at the command.
    auto send_cmd = [&](zmq::socket_t &s, const char *cmd,
                        const std::string &service) {
        if (server) {
            // For "idle-0" this is 7 + 2 + 7 = 16 bytes; without a service it is 9.
            zmq::message_t out(entry_size(6) + entry_size(1) +
                               (service.empty() ? 0 : entry_size(service.size())));
            auto *p = static_cast<unsigned char *>(out.data());
            put_entry(p, "MDPW01", 6);
            put_entry(p, cmd, 1);
            if (!service.empty()) {
                put_entry(p, service.data(), service.size());
            }
            (void)s.send(out, zmq::send_flags::none);
        } else {
            const auto more = zmq::send_flags::sndmore;
            (void)s.send(zmq::const_buffer(nullptr, 0), more);
            (void)s.send(zmq::buffer("MDPW01", 6), more);
            (void)s.send(zmq::buffer(cmd, 1),
                         service.empty() ? zmq::send_flags::none : more);
            if (!service.empty()) {
                (void)s.send(zmq::buffer(service), zmq::send_flags::none);
            }
        }
    };
    // Workers are dealt out over IDLE_SERVICES names in turn, so worker number IDLE_SERVICES lands
    // on "idle-0" again.
    for (int w = 0; w < n; ++w) {
        send_cmd(socks[static_cast<std::size_t>(w)], "\x01",
                 "idle-" + std::to_string(w % IDLE_SERVICES));
    }
    long disconnects = 0;
    // Takes whatever has arrived without waiting and counts the DISCONNECTs; other commands are
    // read and dropped.
    auto drain = [&](zmq::socket_t &s) {
        zmq::multipart_t m;
        while (m.recv(s, ZMQ_DONTWAIT)) {
            if (server) {
                const auto *p = static_cast<const unsigned char *>(m[0].data());
                // A packed command without arguments is 9 bytes: 7 for the header entry, a length
                // byte at offset 7 and the command itself at offset 8.
                if (m[0].size() == 9 && p[8] == 0x05) {
                    ++disconnects;
                }
            } else if (m.size() == 3 && equals(m[2], "\x05")) {
                ++disconnects;
            }
        }
    };
    const int64_t period = 2'000'000'000;
    std::vector<int64_t> due(socks.size());
    const int64_t start = now_ns();
    // Spreads the first turns evenly over one period so that heartbeats do not arrive in a burst.
    // With four sockets they fall 0.5, 1.0, 1.5 and 2.0 s after the start.
    for (std::size_t s = 0; s < socks.size(); ++s) {
        due[s] = start + period * static_cast<int64_t>(s + 1) /
                             static_cast<int64_t>(socks.size());
    }
    for (;;) {
        pollfd in{0, POLLIN, 0};
        // The zero timeout makes this a mere check. When the parent closes its end, poll reports
        // the hang-up and read returns 0, which ends the loop; bytes that do arrive are ignored.
        if (::poll(&in, 1, 0) > 0) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) {
                break;
            }
        }
        const int64_t now = now_ns();
        for (std::size_t s = 0; s < socks.size(); ++s) {
            if (now >= due[s]) {
                // Silent workers are drained too, so their incoming messages do not pile up and
                // their DISCONNECTs are counted.
                drain(socks[s]);
                if (!silent) {
                    send_cmd(socks[s], "\x04", "");
                }
                // Advancing from the due time and not from `now` keeps the rate steady: a late
                // turn does not push back those after it.
                due[s] += period;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Picks up DISCONNECTs that arrived since each socket's last turn.
    for (auto &s : socks) {
        drain(s);
    }
    std::printf("%ld\n", disconnects);
    return 0;
}

// Starts this same executable again as the idle-worker helper, with its standard input and output
// connected to two pipes. The input pipe serves as the stop signal and the output pipe brings back
// the count.
idle_process_t::idle_process_t(const std::string &endpoint, bool server, int n,
                               bool silent)
{
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps these descriptors out of other child processes. A stray copy of the
    // write end would stop the helper from seeing end of file.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made as descriptors 0 and 1 do not inherit close-on-exec, so they survive into
    // the helper.
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    const std::string count = std::to_string(n);
    std::string self = "/proc/self/exe";
    // The order follows the parameters of idle_helper. The pointers refer to local strings and the
    // caller's endpoint, which stay alive until posix_spawn has returned.
    std::vector<char *> argv = {&self[0],
                                const_cast<char *>("--idle-helper"),
                                const_cast<char *>(endpoint.c_str()),
                                const_cast<char *>(server ? "server" : "router"),
                                const_cast<char *>(count.c_str()),
                                const_cast<char *>(silent ? "silent" : "beating"),
                                nullptr};
    // posix_spawn returns the error number itself and does not report through errno, so rc is what
    // must be tested.
    const int rc =
        posix_spawn(&m_pid, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    m_in = to_child[1];
    m_out = from_child[0];
    if (rc != 0) {
        throw std::runtime_error("cannot start the idle-worker helper");
    }
}

// The order matters: closing m_in makes the helper finish, reading to end of file collects its
// output, and waitpid then reaps it. Reading before the close would wait forever, as the helper
// prints after its input ends. Returns the DISCONNECT count, or -1 if there was no output or the
// helper has already been stopped.
long idle_process_t::stop()
{
    if (m_pid <= 0) {
        return -1;
    }
    ::close(m_in);
    std::string out;
    char buf[64];
    ssize_t got;
    while ((got = ::read(m_out, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(m_out);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // Makes a second call return at once, so the descriptors are not closed twice.
    m_pid = -1;
    return out.empty() ? -1 : std::strtol(out.c_str(), nullptr, 10);
}

// Does nothing more after an explicit stop(); otherwise it blocks until the helper has exited, so
// no child is left behind.
idle_process_t::~idle_process_t()
{
    (void)stop();
}

} // namespace bench
