// End-to-end benchmark of the broker over tcp loopback, on both socket
// families, against a null broker: a raw libzmq broker of one thread and one
// socket that does the least a Majordomo broker can (register workers, forward
// each request to an idle worker and each reply back; no heartbeats, no expiry,
// no MMI). Both brokers get exactly the same load, run after run, interleaved.
//
// Threads of one run: the broker (quorvex::Broker::start, or the null broker)
// on a context of its own with one I/O thread; the workers (quorvex::Worker,
// echoing each request), one thread each; the clients, one thread each, raw
// sockets that keep several requests in flight (case a uses quorvex::Client);
// for case d, a child process that holds the extra idle workers.
//
// Figures per run: replies per second, round-trip latency percentiles, the
// broker thread's CPU time per request (CLOCK_THREAD_CPUTIME_ID of that thread,
// read the same way for both brokers) and its libzmq I/O thread's CPU time per
// request. The busiest load-side thread's CPU share shows whether the load side
// could have been the limit.
#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/worker.hpp>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

const char SERVICE[] = "echo";
const int BROKER_PREFIX = 1; // libzmq thread name prefixes, to tell threads apart
const int CLIENT_PREFIX = 2;
const int WORKER_PREFIX = 3;
const int IDLE_PER_HELPER = 4000; // idle workers per helper process (descriptors)
const int IDLE_SERVICES = 10;
const int LOAD_IO_THREADS = 4; // per context of the clients and of the workers

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               steady::now().time_since_epoch())
        .count();
}

void sleep_s(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool is_eterm(const zmq::error_t &e)
{
    return e.num() == ETERM;
}

// ---------------------------------------------------------------------------
// Packed frames, written and read by hand for the raw peers and the null broker.

void put_entry(unsigned char *&p, const void *data, std::size_t n)
{
    if (n < 255) {
        *p++ = static_cast<unsigned char>(n);
    } else {
        *p++ = 0xFF;
        for (int shift = 24; shift >= 0; shift -= 8) {
            *p++ = static_cast<unsigned char>(n >> shift);
        }
    }
    if (n > 0) {
        std::memcpy(p, data, n);
    }
    p += n;
}

std::size_t entry_size(std::size_t n)
{
    return n + (n < 255 ? 1 : 5);
}

// Reads the entry at p; false when the frame ends inside it.
bool get_entry(const unsigned char *&p, const unsigned char *end,
               const unsigned char *&data, std::size_t &n)
{
    if (p >= end) {
        return false;
    }
    n = *p++;
    if (n == 0xFF) {
        if (end - p < 4) {
            return false;
        }
        n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
            (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        p += 4;
    }
    if (static_cast<std::size_t>(end - p) < n) {
        return false;
    }
    data = p;
    p += n;
    return true;
}

bool equals(const void *data, std::size_t n, const char *s)
{
    const std::size_t len = std::strlen(s);
    return n == len && std::memcmp(data, s, len) == 0;
}

bool equals(const zmq::message_t &m, const char *s)
{
    return equals(m.data(), m.size(), s);
}

// ---------------------------------------------------------------------------
// The null broker. Idle workers are a stack per service (the most recently
// idle goes first), queued requests a deque per service; a worker's record is
// only the service it registered for.

template <typename Id> struct null_service_t {
    std::string name;
    std::vector<Id> idle;
    struct queued_t {
        Id client;
        std::vector<zmq::message_t> frames; // ROUTER: the body frames
        zmq::message_t packed;              // SERVER: the whole request
        std::size_t tail = 0;               // SERVER: where its body starts
    };
    std::deque<queued_t> queue;
};

class null_router_t {
  public:
    null_router_t(zmq::socket_t &sock, std::atomic<int> &registered)
        : m_sock(sock), m_registered(registered)
    {}

    void run()
    {
        for (;;) {
            std::size_t n = 0;
            do {
                if (n == m_frames.size()) {
                    m_frames.emplace_back();
                }
                (void)m_sock.recv(m_frames[n], zmq::recv_flags::none);
                ++n;
            } while (m_frames[n - 1].more());
            if (n < 4) {
                continue;
            }
            if (equals(m_frames[2], "MDPC01")) {
                client(n);
            } else if (equals(m_frames[2], "MDPW01")) {
                worker(n);
            }
        }
    }

  private:
    using service_t = null_service_t<std::string>;

    service_t *service(const zmq::message_t &name)
    {
        m_key.assign(static_cast<const char *>(name.data()), name.size());
        auto &slot = m_services[m_key];
        if (!slot) {
            slot = std::make_unique<service_t>();
            slot->name = m_key;
        }
        return slot.get();
    }

    void client(std::size_t n)
    {
        service_t *srv = service(m_frames[3]);
        if (srv->idle.empty()) {
            service_t::queued_t q;
            q.client = m_frames[0].to_string();
            for (std::size_t i = 4; i < n; ++i) {
                q.frames.push_back(std::move(m_frames[i]));
            }
            srv->queue.push_back(std::move(q));
            return;
        }
        const std::string w = std::move(srv->idle.back());
        srv->idle.pop_back();
        request(w, m_frames[0], m_frames.data() + 4, n - 4);
    }

    void request(const std::string &w, zmq::message_t &client, zmq::message_t *body,
                 std::size_t nbody)
    {
        const auto more = zmq::send_flags::sndmore;
        (void)m_sock.send(zmq::buffer(w), more);
        (void)m_sock.send(zmq::const_buffer(nullptr, 0), more);
        (void)m_sock.send(zmq::buffer("MDPW01", 6), more);
        (void)m_sock.send(zmq::buffer("\x02", 1), more);
        (void)m_sock.send(client, more);
        (void)m_sock.send(zmq::const_buffer(nullptr, 0),
                          nbody ? more : zmq::send_flags::none);
        for (std::size_t i = 0; i < nbody; ++i) {
            (void)m_sock.send(body[i], i + 1 < nbody ? more : zmq::send_flags::none);
        }
    }

    void ready(service_t *srv, std::string w)
    {
        if (srv->queue.empty()) {
            srv->idle.push_back(std::move(w));
            return;
        }
        auto q = std::move(srv->queue.front());
        srv->queue.pop_front();
        zmq::message_t client(q.client.data(), q.client.size());
        request(w, client, q.frames.data(), q.frames.size());
    }

    void worker(std::size_t n)
    {
        const zmq::message_t &cmd = m_frames[3];
        std::string id = m_frames[0].to_string();
        if (equals(cmd, "\x01") && n >= 5) {
            service_t *srv = service(m_frames[4]);
            m_workers[id] = srv;
            m_registered.fetch_add(1, std::memory_order_relaxed);
            ready(srv, std::move(id));
        } else if (equals(cmd, "\x03") && n >= 6) {
            const auto it = m_workers.find(id);
            if (it == m_workers.end()) {
                return;
            }
            service_t *srv = it->second;
            const auto more = zmq::send_flags::sndmore;
            (void)m_sock.send(m_frames[4], more);
            (void)m_sock.send(zmq::const_buffer(nullptr, 0), more);
            (void)m_sock.send(zmq::buffer("MDPC01", 6), more);
            (void)m_sock.send(zmq::buffer(srv->name),
                              n > 6 ? more : zmq::send_flags::none);
            for (std::size_t i = 6; i < n; ++i) {
                (void)m_sock.send(m_frames[i],
                                  i + 1 < n ? more : zmq::send_flags::none);
            }
            ready(srv, std::move(id));
        }
        // HEARTBEAT, DISCONNECT and the rest: dropped.
    }

    zmq::socket_t &m_sock;
    std::atomic<int> &m_registered;
    std::vector<zmq::message_t> m_frames;
    std::string m_key;
    std::unordered_map<std::string, std::unique_ptr<service_t>> m_services;
    std::unordered_map<std::string, service_t *> m_workers;
};

class null_server_t {
  public:
    null_server_t(zmq::socket_t &sock, std::atomic<int> &registered)
        : m_sock(sock), m_registered(registered)
    {}

    void run()
    {
        for (;;) {
            zmq::message_t in;
            (void)m_sock.recv(in, zmq::recv_flags::none);
            const uint32_t rid = in.routing_id();
            const auto *begin = static_cast<const unsigned char *>(in.data());
            const unsigned char *p = begin;
            const unsigned char *end = begin + in.size();
            const unsigned char *hdr = nullptr;
            const unsigned char *second = nullptr;
            std::size_t nhdr = 0;
            std::size_t nsecond = 0;
            if (!get_entry(p, end, hdr, nhdr) ||
                !get_entry(p, end, second, nsecond)) {
                continue;
            }
            if (equals(hdr, nhdr, "MDPC01")) {
                service_t *srv = service(second, nsecond);
                const auto tail = static_cast<std::size_t>(p - begin);
                if (srv->idle.empty()) {
                    service_t::queued_t q;
                    q.client = rid;
                    q.packed = std::move(in);
                    q.tail = tail;
                    srv->queue.push_back(std::move(q));
                } else {
                    const uint32_t w = srv->idle.back();
                    srv->idle.pop_back();
                    request(w, rid, begin + tail, in.size() - tail);
                }
            } else if (equals(hdr, nhdr, "MDPW01")) {
                worker(rid, second, nsecond, p, end);
            }
        }
    }

  private:
    using service_t = null_service_t<uint32_t>;

    service_t *service(const unsigned char *name, std::size_t n)
    {
        m_key.assign(reinterpret_cast<const char *>(name), n);
        auto &slot = m_services[m_key];
        if (!slot) {
            slot = std::make_unique<service_t>();
            slot->name = m_key;
        }
        return slot.get();
    }

    // A peer that has gone away is not an error for a broker.
    void send(zmq::message_t &out, uint32_t to)
    {
        out.set_routing_id(to);
        try {
            (void)m_sock.send(out, zmq::send_flags::none);
        } catch (const zmq::error_t &e) {
            if (e.num() != EHOSTUNREACH) {
                throw;
            }
        }
    }

    void request(uint32_t w, uint32_t client, const unsigned char *body,
                 std::size_t n)
    {
        zmq::message_t out(7 + 2 + 5 + 1 + n);
        auto *p = static_cast<unsigned char *>(out.data());
        const unsigned char cid[4] = {static_cast<unsigned char>(client >> 24),
                                      static_cast<unsigned char>(client >> 16),
                                      static_cast<unsigned char>(client >> 8),
                                      static_cast<unsigned char>(client)};
        put_entry(p, "MDPW01", 6);
        put_entry(p, "\x02", 1);
        put_entry(p, cid, 4);
        put_entry(p, nullptr, 0);
        std::memcpy(p, body, n);
        send(out, w);
    }

    void ready(service_t *srv, uint32_t w)
    {
        if (srv->queue.empty()) {
            srv->idle.push_back(w);
            return;
        }
        auto q = std::move(srv->queue.front());
        srv->queue.pop_front();
        const auto *begin = static_cast<const unsigned char *>(q.packed.data());
        request(w, q.client, begin + q.tail, q.packed.size() - q.tail);
    }

    void worker(uint32_t rid, const unsigned char *cmd, std::size_t ncmd,
                const unsigned char *p, const unsigned char *end)
    {
        const unsigned char *data = nullptr;
        std::size_t n = 0;
        if (equals(cmd, ncmd, "\x01") && get_entry(p, end, data, n)) {
            service_t *srv = service(data, n);
            m_workers[rid] = srv;
            m_registered.fetch_add(1, std::memory_order_relaxed);
            ready(srv, rid);
        } else if (equals(cmd, ncmd, "\x03") && get_entry(p, end, data, n) &&
                   n == 4) {
            const uint32_t client = (uint32_t{data[0]} << 24) |
                                    (uint32_t{data[1]} << 16) |
                                    (uint32_t{data[2]} << 8) | uint32_t{data[3]};
            const unsigned char *empty = nullptr;
            if (!get_entry(p, end, empty, n)) {
                return;
            }
            const auto it = m_workers.find(rid);
            if (it == m_workers.end()) {
                return;
            }
            service_t *srv = it->second;
            const auto tail = static_cast<std::size_t>(end - p);
            zmq::message_t out(7 + entry_size(srv->name.size()) + tail);
            auto *q = static_cast<unsigned char *>(out.data());
            put_entry(q, "MDPC01", 6);
            put_entry(q, srv->name.data(), srv->name.size());
            std::memcpy(q, p, tail);
            send(out, client);
            ready(srv, rid);
        }
        // HEARTBEAT, DISCONNECT and the rest: dropped.
    }

    zmq::socket_t &m_sock;
    std::atomic<int> &m_registered;
    std::string m_key;
    std::unordered_map<std::string, std::unique_ptr<service_t>> m_services;
    std::unordered_map<uint32_t, service_t *> m_workers;
};

// Drops every line; counts new worker records while asked to, so that a run
// starts only once every worker is registered.
class counting_log_t : public quorvex::logbase_t {
  public:
    explicit counting_log_t(std::atomic<int> &registered) : m_registered(registered)
    {}
    void debug(const std::string &msg) override
    {
        if (counting.load(std::memory_order_relaxed) &&
            msg == "quorvex broker registering new worker") {
            m_registered.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Protocol errors seen by the broker: none are expected in a benchmark.
    void error(const std::string &msg) override
    {
        if (errors.fetch_add(1, std::memory_order_relaxed) < 5) {
            std::fprintf(stderr, "broker error: %s\n", msg.c_str());
        }
    }
    std::atomic<bool> counting{true};
    std::atomic<uint64_t> errors{0};

  private:
    std::atomic<int> &m_registered;
};

// ---------------------------------------------------------------------------
// Load side.

struct alignas(64) client_stats_t {
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> bad{0};
    std::vector<int64_t> latency_ns;
};

std::atomic<bool> g_recording{false};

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
    const auto more = zmq::send_flags::sndmore;

    auto send_one = [&] {
        const int64_t t = now_ns();
        std::memcpy(body.data(), &t, sizeof t);
        if (server) {
            zmq::message_t out(entry_size(6) + entry_size(4) +
                               entry_size(body_size));
            auto *p = static_cast<unsigned char *>(out.data());
            put_entry(p, "MDPC01", 6);
            put_entry(p, SERVICE, 4);
            put_entry(p, body.data(), body_size);
            (void)sock.send(out, zmq::send_flags::none);
        } else {
            (void)sock.send(zmq::const_buffer(nullptr, 0), more);
            (void)sock.send(zmq::buffer("MDPC01", 6), more);
            (void)sock.send(zmq::buffer(SERVICE, 4), more);
            (void)sock.send(zmq::buffer(body), zmq::send_flags::none);
        }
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
    quorvex::logbase_t quiet;
    std::string body(body_size, 'x');
    try {
        quorvex::Client client(sock, endpoint, quiet);
        for (;;) {
            const int64_t t = now_ns();
            std::memcpy(&body[0], &t, sizeof t);
            zmq::multipart_t request;
            request.addstr(body);
            client.send(SERVICE, request);
            zmq::multipart_t reply;
            client.recv(reply);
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
    quorvex::logbase_t quiet;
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
    ctx.set(zmq::ctxopt::max_sockets, n + 64);
    std::vector<zmq::socket_t> socks;
    for (int w = 0; w < n; ++w) {
        socks.emplace_back(ctx, server ? zmq::socket_type::client
                                       : zmq::socket_type::dealer);
        socks.back().set(zmq::sockopt::linger, 0);
        socks.back().connect(endpoint);
    }
    auto send_cmd = [&](zmq::socket_t &s, const char *cmd,
                        const std::string &service) {
        if (server) {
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
    for (int w = 0; w < n; ++w) {
        send_cmd(socks[static_cast<std::size_t>(w)], "\x01",
                 "idle-" + std::to_string(w % IDLE_SERVICES));
    }
    long disconnects = 0;
    auto drain = [&](zmq::socket_t &s) {
        zmq::multipart_t m;
        while (m.recv(s, ZMQ_DONTWAIT)) {
            if (server) {
                const auto *p = static_cast<const unsigned char *>(m[0].data());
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
    for (std::size_t s = 0; s < socks.size(); ++s) {
        due[s] = start + period * static_cast<int64_t>(s + 1) /
                             static_cast<int64_t>(socks.size());
    }
    for (;;) {
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 0) > 0) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) {
                break;
            }
        }
        const int64_t now = now_ns();
        for (std::size_t s = 0; s < socks.size(); ++s) {
            if (now >= due[s]) {
                drain(socks[s]);
                if (!silent) {
                    send_cmd(socks[s], "\x04", "");
                }
                due[s] += period;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto &s : socks) {
        drain(s);
    }
    std::printf("%ld\n", disconnects);
    return 0;
}

class idle_process_t {
  public:
    idle_process_t(const std::string &endpoint, bool server, int n, bool silent)
    {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 ||
            ::pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
        posix_spawn_file_actions_addclose(&fa, to_child[1]);
        posix_spawn_file_actions_addclose(&fa, from_child[0]);
        const std::string count = std::to_string(n);
        std::string self = "/proc/self/exe";
        std::vector<char *> argv = {
            &self[0],
            const_cast<char *>("--idle-helper"),
            const_cast<char *>(endpoint.c_str()),
            const_cast<char *>(server ? "server" : "router"),
            const_cast<char *>(count.c_str()),
            const_cast<char *>(silent ? "silent" : "beating"),
            nullptr};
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

    // Ends the helper; returns the DISCONNECTs its workers received, -1 if unknown.
    long stop()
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
        m_pid = -1;
        return out.empty() ? -1 : std::strtol(out.c_str(), nullptr, 10);
    }

    ~idle_process_t() { (void)stop(); }

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// ---------------------------------------------------------------------------
// CPU time of this process's threads, from /proc (nanoseconds on the CPU).

struct thread_cpu_t {
    std::string name;
    int64_t ns;
};

std::map<int, thread_cpu_t> thread_cpu()
{
    std::map<int, thread_cpu_t> out;
    DIR *dir = ::opendir("/proc/self/task");
    if (!dir) {
        return out;
    }
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::ifstream sched(base + "/schedstat");
        thread_cpu_t t;
        if (std::getline(comm, t.name) && (sched >> t.ns)) {
            out[std::atoi(e->d_name)] = t;
        }
    }
    ::closedir(dir);
    return out;
}

int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Cases, runs and results.

struct case_t {
    std::string name;
    int clients;
    int inflight;
    int workers;
    std::size_t body;
    int idle;
    std::string what;
};

struct result_t {
    double rps = 0;
    double p50 = 0, p99 = 0, p999 = 0; // microseconds
    double cpu = 0;                    // broker thread, microseconds per request
    double io = 0;      // broker's I/O thread, microseconds per request
    double io_busy = 0; // broker's I/O thread, share of the window
    double busy = 0;    // broker thread, share of the window
    double load = 0;    // busiest load-side thread, share of the window
    std::string load_name;
    uint64_t requests = 0;
    uint64_t bad = 0;
    long disconnects = 0;
};

struct options_t {
    bool short_mode = false;
    int runs = 5;
    int broker_io = 2; // I/O threads of the broker's context
    // Idle workers send no heartbeats; to tell the cost of their heartbeat
    // traffic from that of holding them. The broker drops them 7.5 s after
    // their READY, so warm-up and window must end well before that.
    bool idle_silent = false;
    double warmup = 0.5;
    double seconds = 2.0;
    std::string out = "broker-bench";
    std::vector<std::string> cases;
    std::vector<std::string> families = {"router", "server"};
    std::vector<std::string> brokers = {"quorvex", "null"};
};

double percentile(std::vector<int64_t> &v, double q)
{
    if (v.empty()) {
        return 0;
    }
    const auto k =
        static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

bool wait_for(const std::atomic<int> &count, int target, double seconds)
{
    const auto deadline = steady::now() + std::chrono::duration<double>(seconds);
    while (count.load() < target) {
        if (steady::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

result_t run_once(const case_t &c, bool server, bool quorvex, const options_t &opt)
{
    result_t r;
    std::atomic<int> registered{0};

    // Broker, on its own context with one I/O thread.
    zmq::context_t bctx(opt.broker_io);
    bctx.set(zmq::ctxopt::thread_name_prefix, BROKER_PREFIX);
    std::string endpoint;
    clockid_t broker_clock{};
    std::atomic<bool> broker_up{false};
    counting_log_t log(registered);
    std::thread broker([&] {
        name_thread("broker");
        pthread_getcpuclockid(pthread_self(), &broker_clock);
        zmq::socket_t sock(bctx, server ? zmq::socket_type::server
                                        : zmq::socket_type::router);
        sock.set(zmq::sockopt::linger, 0);
        sock.set(zmq::sockopt::backlog, 4096);
        sock.bind("tcp://127.0.0.1:*");
        endpoint = sock.get(zmq::sockopt::last_endpoint);
        try {
            if (quorvex) {
                quorvex::Broker b(sock, log);
                broker_up = true;
                b.start();
            } else {
                broker_up = true;
                if (server) {
                    null_server_t(sock, registered).run();
                } else {
                    null_router_t(sock, registered).run();
                }
            }
        } catch (const zmq::error_t &e) {
            if (!is_eterm(e)) {
                std::fprintf(stderr, "broker: %s\n", e.what());
            }
        }
    });
    while (!broker_up.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<std::unique_ptr<idle_process_t>> idle;
    for (int left = c.idle; left > 0; left -= IDLE_PER_HELPER) {
        idle.push_back(std::make_unique<idle_process_t>(
            endpoint, server, std::min(left, IDLE_PER_HELPER), opt.idle_silent));
    }

    zmq::context_t wctx(LOAD_IO_THREADS);
    wctx.set(zmq::ctxopt::thread_name_prefix, WORKER_PREFIX);
    std::vector<std::thread> workers;
    for (int i = 0; i < c.workers; ++i) {
        workers.emplace_back([&, i] {
            name_thread("worker" + std::to_string(i));
            echo_worker(wctx, server, endpoint);
        });
    }
    const bool all_registered = wait_for(registered, c.idle + c.workers, 60);
    log.counting = false;

    zmq::context_t cctx(LOAD_IO_THREADS);
    cctx.set(zmq::ctxopt::thread_name_prefix, CLIENT_PREFIX);
    std::vector<std::unique_ptr<client_stats_t>> stats;
    std::vector<std::thread> clients;
    const std::size_t expect = static_cast<std::size_t>(
        opt.seconds * 400000.0 / static_cast<double>(std::max(1, c.clients)));
    for (int i = 0; i < c.clients; ++i) {
        stats.push_back(std::make_unique<client_stats_t>());
        stats.back()->latency_ns.reserve(expect);
        clients.emplace_back([&, i, s = stats.back().get()] {
            name_thread("client" + std::to_string(i));
            if (c.inflight == 1) {
                library_client(cctx, server, endpoint, c.body, *s);
            } else {
                raw_client(cctx, server, endpoint, c.inflight, c.body, *s);
            }
        });
    }

    if (all_registered) {
        sleep_s(opt.warmup);
        auto replies = [&] {
            uint64_t n = 0;
            for (auto &s : stats) {
                n += s->replies.load(std::memory_order_relaxed);
            }
            return n;
        };
        const auto cpu0 = thread_cpu();
        const int64_t b0 = clock_ns(broker_clock);
        const uint64_t n0 = replies();
        const int64_t t0 = now_ns();
        g_recording = true;
        sleep_s(opt.seconds);
        g_recording = false;
        const int64_t t1 = now_ns();
        const uint64_t n1 = replies();
        const int64_t b1 = clock_ns(broker_clock);
        const auto cpu1 = thread_cpu();

        const double wall = static_cast<double>(t1 - t0);
        r.requests = n1 - n0;
        const double reqs = static_cast<double>(std::max<uint64_t>(r.requests, 1));
        r.rps = static_cast<double>(r.requests) / (wall / 1e9);
        r.cpu = static_cast<double>(b1 - b0) / 1000.0 / reqs;
        r.busy = static_cast<double>(b1 - b0) / wall;
        int64_t io_ns = 0;
        for (const auto &[tid, t] : cpu1) {
            const auto before = cpu0.find(tid);
            const int64_t d = t.ns - (before == cpu0.end() ? 0 : before->second.ns);
            if (t.name.rfind(std::to_string(BROKER_PREFIX) + "/ZMQbg/IO", 0) == 0) {
                io_ns += d;
            } else if (t.name != "broker" &&
                       t.name.find("Reaper") == std::string::npos) {
                const double share = static_cast<double>(d) / wall;
                if (share > r.load) {
                    r.load = share;
                    r.load_name = t.name;
                }
            }
        }
        r.io = static_cast<double>(io_ns) / 1000.0 / reqs;
        r.io_busy = static_cast<double>(io_ns) / wall / opt.broker_io;
    } else {
        std::fprintf(stderr, "only %d of %d workers registered\n", registered.load(),
                     c.idle + c.workers);
        r.bad = 1;
    }

    cctx.shutdown();
    for (auto &t : clients) {
        t.join();
    }
    wctx.shutdown();
    for (auto &t : workers) {
        t.join();
    }
    for (auto &helper : idle) {
        const long d = helper->stop();
        r.disconnects += d < 0 ? 1 : d;
    }
    bctx.shutdown();
    broker.join();
    r.bad += log.errors.load();

    std::vector<int64_t> lat;
    for (auto &s : stats) {
        r.bad += s->bad.load();
        lat.insert(lat.end(), s->latency_ns.begin(), s->latency_ns.end());
    }
    r.p50 = percentile(lat, 0.50);
    r.p99 = percentile(lat, 0.99);
    r.p999 = percentile(lat, 0.999);
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct summary_t {
    result_t med;
    std::vector<result_t> runs;
};

summary_t summarize(const std::vector<result_t> &runs)
{
    summary_t s;
    s.runs = runs;
    auto pick = [&](double result_t::*f) {
        std::vector<double> v;
        for (const auto &r : runs) {
            v.push_back(r.*f);
        }
        return median(v);
    };
    s.med.rps = pick(&result_t::rps);
    s.med.p50 = pick(&result_t::p50);
    s.med.p99 = pick(&result_t::p99);
    s.med.p999 = pick(&result_t::p999);
    s.med.cpu = pick(&result_t::cpu);
    s.med.io = pick(&result_t::io);
    s.med.busy = pick(&result_t::busy);
    s.med.io_busy = pick(&result_t::io_busy);
    s.med.load = pick(&result_t::load);
    for (const auto &r : runs) {
        s.med.requests += r.requests;
        s.med.bad += r.bad;
        s.med.disconnects = std::max(s.med.disconnects, r.disconnects);
        if (r.load >= s.med.load && s.med.load_name.empty()) {
            s.med.load_name = r.load_name;
        }
    }
    return s;
}

std::vector<case_t> all_cases(bool short_mode)
{
    (void)short_mode;
    std::vector<case_t> v = {
        {"a", 1, 1, 1, 64, 0, "1 client x 1 in flight, 1 worker, 64 B"},
        {"b", 8, 16, 4, 64, 0, "8 clients x 16 in flight, 4 workers, 64 B"},
        {"c", 8, 16, 4, 4096, 0, "as b, 4 KiB body"},
        {"d10", 8, 16, 4, 64, 10, "as b, 10 idle workers of other services"},
        {"d1k", 8, 16, 4, 64, 1000, "as b, 1,000 idle workers"},
        {"d10k", 8, 16, 4, 64, 10000, "as b, 10,000 idle workers"},
        {"e", 8, 16, 16, 64, 0, "as b, 16 workers"},
    };
    return v;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t comma = s.find(',', start);
        const std::size_t end = comma == std::string::npos ? s.size() : comma;
        if (end > start) {
            out.push_back(s.substr(start, end - start));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The extra sockets of 10,000 idle workers need more descriptors than the
// usual soft limit.
int raise_fd_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
        return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 30));
    }
    return 1024;
}

void usage()
{
    std::fprintf(
        stderr,
        "usage: quorvex_bench_broker [--short] [--runs N] [--seconds S]\n"
        "         [--warmup S] [--cases a,b,c,d10,d1k,d10k,e] [--broker-io N]\n"
        "         [--families router,server] [--brokers quorvex,null] "
        "[--idle-silent]\n"
        "         [--out PREFIX]   writes PREFIX.csv and PREFIX-runs.csv\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::string(argv[1]) == "--idle-helper") {
        raise_fd_limit();
        return idle_helper(argv[2], std::string(argv[3]) == "server",
                           std::atoi(argv[4]), std::string(argv[5]) == "silent");
    }
    options_t opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--short") {
            opt.short_mode = true;
            opt.runs = 1;
            opt.warmup = 0.1;
            opt.seconds = 0.25;
        } else if (a == "--runs" && has_value) {
            opt.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && has_value) {
            opt.seconds = std::atof(argv[++i]);
        } else if (a == "--idle-silent") {
            opt.idle_silent = true;
        } else if (a == "--broker-io" && has_value) {
            opt.broker_io = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--warmup" && has_value) {
            opt.warmup = std::atof(argv[++i]);
        } else if (a == "--cases" && has_value) {
            opt.cases = split(argv[++i]);
        } else if (a == "--families" && has_value) {
            opt.families = split(argv[++i]);
        } else if (a == "--brokers" && has_value) {
            opt.brokers = split(argv[++i]);
        } else if (a == "--out" && has_value) {
            opt.out = argv[++i];
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }

    const int fd_limit = raise_fd_limit();
    std::vector<case_t> cases;
    for (auto &c : all_cases(opt.short_mode)) {
        if (!opt.cases.empty() && !contains(opt.cases, c.name)) {
            continue;
        }
        // Each idle worker costs the broker one descriptor.
        if (c.idle + 1000 > fd_limit) {
            std::printf("case %s skipped: needs %d descriptors, the limit is %d\n",
                        c.name.c_str(), c.idle + 1000, fd_limit);
            continue;
        }
        cases.push_back(c);
    }

    std::printf(
        "quorvex broker benchmark: %u cores, %d run(s) of %.2f s (after %.2f s "
        "warm-up) per case, family and broker, in interleaved rounds\n",
        std::thread::hardware_concurrency(), opt.runs, opt.seconds, opt.warmup);
    std::fflush(stdout);

    // results[family][case][broker]
    std::map<std::string,
             std::map<std::string, std::map<std::string, std::vector<result_t>>>>
        results;
    std::FILE *raw = std::fopen((opt.out + "-runs.csv").c_str(), "w");
    if (raw) {
        std::fprintf(raw,
                     "family,case,broker,run,requests,rps,p50_us,p99_us,p999_us,"
                     "cpu_us_per_req,io_us_per_req,broker_busy,io_busy,load_max,"
                     "load_max_thread,bad,idle_disconnects\n");
    }
    uint64_t bad = 0;
    // Rounds outermost: every case, family and broker is sampled across the
    // whole run, so that a change in the machine's load over time spreads
    // over all of them instead of skewing one case against another.
    for (int run = 0; run < opt.runs; ++run) {
        for (const auto &c : cases) {
            for (const auto &fam : opt.families) {
                // Alternate which broker goes first.
                std::vector<std::string> order = opt.brokers;
                if (run % 2) {
                    std::reverse(order.begin(), order.end());
                }
                for (const auto &b : order) {
                    const result_t r =
                        run_once(c, fam == "server", b == "quorvex", opt);
                    results[fam][c.name][b].push_back(r);
                    bad +=
                        r.bad + static_cast<uint64_t>(std::max(0L, r.disconnects));
                    std::fprintf(
                        stderr,
                        "  %-6s %-5s %-7s run %d: %9.0f req/s  p50 %7.1f us  "
                        "cpu %6.2f us/req  load max %3.0f%% (%s)\n",
                        fam.c_str(), c.name.c_str(), b.c_str(), run + 1, r.rps,
                        r.p50, r.cpu, r.load * 100, r.load_name.c_str());
                    if (raw) {
                        std::fprintf(raw,
                                     "%s,%s,%s,%d,%" PRIu64
                                     ",%.0f,%.2f,%.2f,%.2f,%.3f,%.3f,"
                                     "%.3f,%.3f,%.3f,%s,%" PRIu64 ",%ld\n",
                                     fam.c_str(), c.name.c_str(), b.c_str(), run + 1,
                                     r.requests, r.rps, r.p50, r.p99, r.p999, r.cpu,
                                     r.io, r.busy, r.io_busy, r.load,
                                     r.load_name.c_str(), r.bad, r.disconnects);
                        std::fflush(raw);
                    }
                }
            }
        }
    }
    if (raw) {
        std::fclose(raw);
    }

    std::FILE *csv = std::fopen((opt.out + ".csv").c_str(), "w");
    if (csv) {
        std::fprintf(csv,
                     "family,case,broker,runs,rps,p50_us,p99_us,p999_us,"
                     "cpu_us_per_req,io_us_per_req,broker_busy,io_busy,load_max,"
                     "rps_ratio,p50_ratio,p99_ratio,p999_ratio,cpu_ratio,io_ratio,"
                     "cpu_vs_d10\n");
    }
    for (const auto &fam : opt.families) {
        std::printf("\n%s, medians (ratio: quorvex / null)\n",
                    fam == "server" ? "SERVER/CLIENT" : "ROUTER/DEALER");
        std::printf("%-5s %-8s %9s %8s %8s %9s %7s %7s %5s %5s %5s %7s\n", "case",
                    "broker", "req/s", "p50 us", "p99 us", "p99.9 us", "cpu us",
                    "io us", "busy", "io", "load", "vs d10");
        for (const auto &c : cases) {
            std::map<std::string, result_t> med;
            for (const auto &b : opt.brokers) {
                med[b] = summarize(results[fam][c.name][b]).med;
            }
            const result_t *null = med.count("null") ? &med["null"] : nullptr;
            for (const auto &b : opt.brokers) {
                const result_t &m = med[b];
                double vs_d10 = 0;
                if (c.idle > 0 && results[fam].count("d10")) {
                    const double base = summarize(results[fam]["d10"][b]).med.cpu;
                    vs_d10 = base > 0 ? m.cpu / base : 0;
                }
                char d10[16] = "";
                if (vs_d10 > 0) {
                    std::snprintf(d10, sizeof d10, "%.2fx", vs_d10);
                }
                std::printf(
                    "%-5s %-8s %9.0f %8.1f %8.1f %9.1f %7.2f %7.2f %4.0f%% %4.0f%% "
                    "%4.0f%% %7s\n",
                    b == opt.brokers.front() ? c.name.c_str() : "", b.c_str(), m.rps,
                    m.p50, m.p99, m.p999, m.cpu, m.io, m.busy * 100, m.io_busy * 100,
                    m.load * 100, d10);
                if (csv) {
                    auto ratio = [&](double q, double result_t::*f) {
                        return null && null->*f > 0 ? q / (null->*f) : 0.0;
                    };
                    std::fprintf(
                        csv,
                        "%s,%s,%s,%zu,%.0f,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                        "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n",
                        fam.c_str(), c.name.c_str(), b.c_str(),
                        results[fam][c.name][b].size(), m.rps, m.p50, m.p99, m.p999,
                        m.cpu, m.io, m.busy, m.io_busy, m.load,
                        ratio(m.rps, &result_t::rps), ratio(m.p50, &result_t::p50),
                        ratio(m.p99, &result_t::p99), ratio(m.p999, &result_t::p999),
                        ratio(m.cpu, &result_t::cpu), ratio(m.io, &result_t::io),
                        vs_d10);
                }
            }
            if (med.count("quorvex") && null) {
                const result_t &q = med["quorvex"];
                auto ratio = [](double a, double b) {
                    char buf[16] = "-";
                    if (b > 0) {
                        std::snprintf(buf, sizeof buf, "%.2fx", a / b);
                    }
                    return std::string(buf);
                };
                std::printf(
                    "%-5s %-8s %9s %8s %8s %9s %7s %7s\n", "", "ratio",
                    ratio(q.rps, null->rps).c_str(), ratio(q.p50, null->p50).c_str(),
                    ratio(q.p99, null->p99).c_str(),
                    ratio(q.p999, null->p999).c_str(),
                    ratio(q.cpu, null->cpu).c_str(), ratio(q.io, null->io).c_str());
            }
        }
    }
    if (csv) {
        std::fclose(csv);
    }
    std::printf("\ncases:\n");
    for (const auto &c : cases) {
        std::printf("  %-5s %s\n", c.name.c_str(), c.what.c_str());
    }
    std::printf(
        "cpu, io: CPU time per request of the broker thread "
        "(CLOCK_THREAD_CPUTIME_ID) and of\n"
        "  its libzmq I/O thread; busy, io: their CPU share of the measured "
        "window;\n"
        "  load: the busiest client, worker or load-side I/O thread's share;\n"
        "  vs d10: cpu against case d10 of the same broker\n"
        "figures also in %s.csv (medians) and %s-runs.csv (every run)\n",
        opt.out.c_str(), opt.out.c_str());
    if (bad > 0) {
        std::printf("FAILED: %" PRIu64
                    " malformed or missing replies, unregistered or "
                    "disconnected workers\n",
                    bad);
        return 1;
    }
    return 0;
}
