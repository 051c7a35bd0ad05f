// SPDX-License-Identifier: MIT
// The lean null broker: the null broker's job (register workers, forward each
// request to an idle worker and each reply back; no heartbeats, no expiry, no
// MMI) written as leanly as libzmq's C API allows. One thread; a message is
// received into a fixed array of zmq_msg_t and its frames are sent on as they
// came; the protocol's own frames go out as constant messages; each service
// has a FIFO of idle workers and one of waiting requests, rings of fixed slots
// that grow only while the load does. Nothing is allocated per message but
// what libzmq allocates itself (and, on SERVER, the packed frame that goes
// out). Used by the pipelined cases, whose load the ordinary null broker's
// containers would blur.
#include "broker_bench.hpp"

#include <zmq.h>

#include <memory>
#include <unordered_map>

namespace bench {

namespace {

// The most frames of one message a ROUTER keeps: identity, delimiter,
// header, service or command, and the rest. A longer message is dropped.
constexpr int MAX_FRAMES = 8;

[[noreturn]] void fail()
{
    throw zmq::error_t();
}

bool same(const zmq_msg_t &m, const char *s, std::size_t n)
{
    auto &msg = const_cast<zmq_msg_t &>(m);
    return zmq_msg_size(&msg) == n && std::memcmp(zmq_msg_data(&msg), s, n) == 0;
}

// A FIFO of slots. A slot keeps its storage when taken, so in steady state
// pushing and popping touch no allocator; it doubles when full.
template <typename T> class ring_t {
  public:
    bool empty() const { return m_head == m_tail; }
    T &front() { return m_slots[m_head & (m_slots.size() - 1)]; }
    void pop() { ++m_head; }
    // The slot at the back, to be filled by the caller.
    T &push()
    {
        if (m_tail - m_head == m_slots.size()) {
            grow();
        }
        return m_slots[m_tail++ & (m_slots.size() - 1)];
    }

  private:
    void grow()
    {
        std::vector<T> bigger(m_slots.empty() ? 64 : 2 * m_slots.size());
        std::size_t to = 0;
        for (std::size_t i = m_head; i != m_tail; ++i) {
            T::move(bigger[to++], m_slots[i & (m_slots.size() - 1)]);
        }
        m_slots.swap(bigger);
        m_head = 0;
        m_tail = to;
    }

    std::vector<T> m_slots; // a power of two of them
    std::size_t m_head = 0; // counts taken slots, m_tail filled ones
    std::size_t m_tail = 0;
};

// Moves a received zmq_msg_t into a slot's (whatever the slot held before
// was sent or closed, so it owns nothing).
void take_msg(zmq_msg_t &to, zmq_msg_t &from)
{
    zmq_msg_init(&to);
    zmq_msg_move(&to, &from);
}

// ---------------------------------------------------------------------------
// ROUTER

struct router_id_t {
    zmq_msg_t id; // the identity frame as received
    static void move(router_id_t &to, router_id_t &from)
    {
        take_msg(to.id, from.id);
    }
};

struct router_request_t {
    zmq_msg_t frames[MAX_FRAMES - 3]; // the client's identity, then the body
    int n;
    static void move(router_request_t &to, router_request_t &from)
    {
        for (int i = 0; i < from.n; ++i) {
            take_msg(to.frames[i], from.frames[i]);
        }
        to.n = from.n;
    }
};

struct router_service_t {
    std::string name;
    ring_t<router_id_t> idle;
    ring_t<router_request_t> queue;
    ~router_service_t()
    {
        for (; !idle.empty(); idle.pop()) {
            zmq_msg_close(&idle.front().id);
        }
        for (; !queue.empty(); queue.pop()) {
            for (int i = 0; i < queue.front().n; ++i) {
                zmq_msg_close(&queue.front().frames[i]);
            }
        }
    }
};

class lean_router_t {
  public:
    lean_router_t(void *sock, std::atomic<int> &registered)
        : m_sock(sock), m_registered(registered)
    {
        for (zmq_msg_t &m : m_in) {
            zmq_msg_init(&m);
        }
        zmq_msg_init(&m_rest);
    }
    ~lean_router_t()
    {
        for (zmq_msg_t &m : m_in) {
            zmq_msg_close(&m);
        }
        zmq_msg_close(&m_rest);
    }
    lean_router_t(const lean_router_t &) = delete;
    lean_router_t &operator=(const lean_router_t &) = delete;

    void run()
    {
        for (;;) {
            int n = 0;
            bool kept = true;
            for (;;) {
                zmq_msg_t &m = n < MAX_FRAMES ? m_in[n] : m_rest;
                if (zmq_msg_recv(&m, m_sock, 0) < 0) {
                    if (zmq_errno() == ETERM) {
                        return;
                    }
                    fail();
                }
                if (n < MAX_FRAMES) {
                    ++n;
                } else {
                    kept = false;
                }
                if (!zmq_msg_more(&m)) {
                    break;
                }
            }
            if (!kept || n < 4) {
                continue;
            }
            if (same(m_in[2], "MDPC01", 6)) {
                client(n);
            } else if (same(m_in[2], "MDPW01", 6)) {
                worker(n);
            }
        }
    }

  private:
    router_service_t &service(zmq_msg_t &name)
    {
        const auto *data = static_cast<const char *>(zmq_msg_data(&name));
        const std::size_t size = zmq_msg_size(&name);
        for (auto &s : m_services) {
            if (s->name.size() == size &&
                std::memcmp(s->name.data(), data, size) == 0) {
                return *s;
            }
        }
        m_services.push_back(std::make_unique<router_service_t>());
        m_services.back()->name.assign(data, size);
        return *m_services.back();
    }

    void send(zmq_msg_t &m, bool more)
    {
        if (zmq_msg_send(&m, m_sock, more ? ZMQ_SNDMORE : 0) < 0) {
            fail();
        }
    }
    void send_const(const void *data, std::size_t n, bool more)
    {
        if (zmq_send_const(m_sock, data, n, more ? ZMQ_SNDMORE : 0) < 0) {
            fail();
        }
    }

    // worker, "", "MDPW01", REQUEST, client, "", body...
    void request(zmq_msg_t &worker, zmq_msg_t &client, zmq_msg_t *body, int nbody)
    {
        send(worker, true);
        send_const("", 0, true);
        send_const("MDPW01", 6, true);
        send_const("\x02", 1, true);
        send(client, true);
        send_const("", 0, nbody > 0);
        for (int i = 0; i < nbody; ++i) {
            send(body[i], i + 1 < nbody);
        }
    }

    // client, "", "MDPC01", service, body...
    void client(int n)
    {
        router_service_t &srv = service(m_in[3]);
        if (srv.idle.empty()) {
            router_request_t &q = srv.queue.push();
            take_msg(q.frames[0], m_in[0]);
            for (int i = 4; i < n; ++i) {
                take_msg(q.frames[i - 3], m_in[i]);
            }
            q.n = n - 3;
            return;
        }
        request(srv.idle.front().id, m_in[0], m_in + 4, n - 4);
        srv.idle.pop();
    }

    // The worker of the message in hand is ready for a request.
    void ready(router_service_t &srv)
    {
        if (srv.queue.empty()) {
            take_msg(srv.idle.push().id, m_in[0]);
            return;
        }
        router_request_t &q = srv.queue.front();
        request(m_in[0], q.frames[0], q.frames + 1, q.n - 1);
        srv.queue.pop();
    }

    // worker, "", "MDPW01", command, arguments...
    void worker(int n)
    {
        m_key.assign(static_cast<const char *>(zmq_msg_data(&m_in[0])),
                     zmq_msg_size(&m_in[0]));
        if (same(m_in[3], "\x01", 1) && n >= 5) {
            router_service_t &srv = service(m_in[4]);
            m_workers[m_key] = &srv;
            m_registered.fetch_add(1, std::memory_order_relaxed);
            ready(srv);
        } else if (same(m_in[3], "\x03", 1) && n >= 6) {
            // worker, "", "MDPW01", REPLY, client, "", body...
            const auto it = m_workers.find(m_key);
            if (it == m_workers.end()) {
                return;
            }
            router_service_t &srv = *it->second;
            send(m_in[4], true);
            send(m_in[5], true);
            send_const("MDPC01", 6, true);
            send_const(srv.name.data(), srv.name.size(), n > 6);
            for (int i = 6; i < n; ++i) {
                send(m_in[i], i + 1 < n);
            }
            ready(srv);
        }
        // HEARTBEAT, DISCONNECT and the rest: dropped.
    }

    void *m_sock;
    std::atomic<int> &m_registered;
    zmq_msg_t m_in[MAX_FRAMES];
    zmq_msg_t m_rest; // frames past MAX_FRAMES
    std::string m_key;
    std::vector<std::unique_ptr<router_service_t>> m_services;
    std::unordered_map<std::string, router_service_t *> m_workers;
};

// ---------------------------------------------------------------------------
// SERVER

struct server_id_t {
    uint32_t id;
    static void move(server_id_t &to, server_id_t &from) { to.id = from.id; }
};

struct server_request_t {
    zmq_msg_t packed; // "MDPC01", service, body... as received
    uint32_t client;
    std::size_t tail; // where the body starts
    static void move(server_request_t &to, server_request_t &from)
    {
        take_msg(to.packed, from.packed);
        to.client = from.client;
        to.tail = from.tail;
    }
};

struct server_service_t {
    std::string name;
    ring_t<server_id_t> idle;
    ring_t<server_request_t> queue;
    ~server_service_t()
    {
        for (; !queue.empty(); queue.pop()) {
            zmq_msg_close(&queue.front().packed);
        }
    }
};

class lean_server_t {
  public:
    lean_server_t(void *sock, std::atomic<int> &registered)
        : m_sock(sock), m_registered(registered)
    {
        zmq_msg_init(&m_in);
    }
    ~lean_server_t() { zmq_msg_close(&m_in); }
    lean_server_t(const lean_server_t &) = delete;
    lean_server_t &operator=(const lean_server_t &) = delete;

    void run()
    {
        for (;;) {
            if (zmq_msg_recv(&m_in, m_sock, 0) < 0) {
                if (zmq_errno() == ETERM) {
                    return;
                }
                fail();
            }
            const uint32_t rid = zmq_msg_routing_id(&m_in);
            const auto *begin =
                static_cast<const unsigned char *>(zmq_msg_data(&m_in));
            const unsigned char *end = begin + zmq_msg_size(&m_in);
            const unsigned char *p = begin;
            const unsigned char *hdr = nullptr;
            const unsigned char *second = nullptr;
            std::size_t nhdr = 0;
            std::size_t nsecond = 0;
            if (!get_entry(p, end, hdr, nhdr) ||
                !get_entry(p, end, second, nsecond)) {
                continue;
            }
            if (equals(hdr, nhdr, "MDPC01")) {
                client(rid, service(second, nsecond),
                       static_cast<std::size_t>(p - begin));
            } else if (equals(hdr, nhdr, "MDPW01")) {
                worker(rid, second, nsecond, p, end);
            }
        }
    }

  private:
    server_service_t &service(const unsigned char *name, std::size_t size)
    {
        for (auto &s : m_services) {
            if (s->name.size() == size &&
                std::memcmp(s->name.data(), name, size) == 0) {
                return *s;
            }
        }
        m_services.push_back(std::make_unique<server_service_t>());
        m_services.back()->name.assign(reinterpret_cast<const char *>(name), size);
        return *m_services.back();
    }

    // A peer that has gone away is not an error for a broker.
    void send(zmq_msg_t &out, uint32_t to)
    {
        zmq_msg_set_routing_id(&out, to);
        if (zmq_msg_send(&out, m_sock, 0) < 0) {
            const int e = zmq_errno();
            zmq_msg_close(&out);
            if (e != EHOSTUNREACH) {
                errno = e;
                fail();
            }
        }
    }

    // "MDPW01", REQUEST, client, "", body...
    void request(uint32_t worker, uint32_t client, const unsigned char *body,
                 std::size_t n)
    {
        zmq_msg_t out;
        zmq_msg_init_size(&out, packed_request_size(n));
        put_packed_request(static_cast<unsigned char *>(zmq_msg_data(&out)), client,
                           body, n);
        send(out, worker);
    }

    void client(uint32_t rid, server_service_t &srv, std::size_t tail)
    {
        if (srv.idle.empty()) {
            server_request_t &q = srv.queue.push();
            take_msg(q.packed, m_in);
            q.client = rid;
            q.tail = tail;
            return;
        }
        const uint32_t w = srv.idle.front().id;
        srv.idle.pop();
        request(w, rid,
                static_cast<const unsigned char *>(zmq_msg_data(&m_in)) + tail,
                zmq_msg_size(&m_in) - tail);
    }

    void ready(server_service_t &srv, uint32_t w)
    {
        if (srv.queue.empty()) {
            srv.idle.push().id = w;
            return;
        }
        server_request_t &q = srv.queue.front();
        request(w, q.client,
                static_cast<const unsigned char *>(zmq_msg_data(&q.packed)) + q.tail,
                zmq_msg_size(&q.packed) - q.tail);
        zmq_msg_close(&q.packed);
        srv.queue.pop();
    }

    void worker(uint32_t rid, const unsigned char *cmd, std::size_t ncmd,
                const unsigned char *p, const unsigned char *end)
    {
        const unsigned char *data = nullptr;
        std::size_t n = 0;
        if (equals(cmd, ncmd, "\x01") && get_entry(p, end, data, n)) {
            server_service_t &srv = service(data, n);
            m_workers[rid] = &srv;
            m_registered.fetch_add(1, std::memory_order_relaxed);
            ready(srv, rid);
        } else if (equals(cmd, ncmd, "\x03") && get_entry(p, end, data, n) &&
                   n == 4) {
            // "MDPW01", REPLY, client, "", body... to "MDPC01", service, body...
            const uint32_t client = packed_routing_id(data);
            const unsigned char *empty = nullptr;
            if (!get_entry(p, end, empty, n)) {
                return;
            }
            const auto it = m_workers.find(rid);
            if (it == m_workers.end()) {
                return;
            }
            server_service_t &srv = *it->second;
            const auto tail = static_cast<std::size_t>(end - p);
            zmq_msg_t out;
            zmq_msg_init_size(&out, packed_reply_size(srv.name, tail));
            put_packed_reply(static_cast<unsigned char *>(zmq_msg_data(&out)),
                             srv.name, p, tail);
            send(out, client);
            ready(srv, rid);
        }
        // HEARTBEAT, DISCONNECT and the rest: dropped.
    }

    void *m_sock;
    std::atomic<int> &m_registered;
    zmq_msg_t m_in;
    std::vector<std::unique_ptr<server_service_t>> m_services;
    std::unordered_map<uint32_t, server_service_t *> m_workers;
};

} // namespace

void run_lean_broker(zmq::socket_t &sock, bool server, std::atomic<int> &registered)
{
    if (server) {
        lean_server_t(sock.handle(), registered).run();
    } else {
        lean_router_t(sock.handle(), registered).run();
    }
}

} // namespace bench
