// SPDX-License-Identifier: MIT
// The null broker: raw libzmq, one thread and one socket, the least a
// Majordomo broker can do (register workers, forward each request to an idle
// worker and each reply back; no heartbeats, no expiry, no MMI).
#include "broker_bench.hpp"

#include <deque>
#include <memory>
#include <unordered_map>

namespace bench {

namespace {

// Idle workers are a stack per service (the most recently idle goes first),
// queued requests a deque per service; a worker's record is only the service
// it registered for.

template <typename Id> struct null_service_t {
    // Sent to the client as the service frame of each reply, since a worker's REPLY does not name
    // its service.
    std::string name;
    // A worker is taken off the back when it is given a request and returns through ready() after
    // its REPLY.
    std::vector<Id> idle;
    struct queued_t {
        Id client;
        std::vector<zmq::message_t> frames; // ROUTER: the body frames
        zmq::message_t packed;              // SERVER: the whole request
        std::size_t tail = 0;               // SERVER: where its body starts
    };
    // Never holds anything while `idle` does: client requests are queued only when no worker is
    // idle, and a ready worker goes idle only when nothing is queued. Served from the front,
    // oldest first.
    std::deque<queued_t> queue;
};

// Broker for the ROUTER family. Each message is received as a list of frames, sorted by its
// header, and forwarded by moving or sending those same frames, so body data is not rebuilt.
class null_router_t {
  public:
    null_router_t(zmq::socket_t &sock, std::atomic<int> &registered)
        : m_sock(sock), m_registered(registered)
    {}

    // Loops until a socket call throws, for example when the context is terminated. One message is
    // handled completely before the next is received.
    void run()
    {
        for (;;) {
            std::size_t n = 0;
            do {
                // The vector grows to the longest message seen and is then reused. Slots from n
                // upward may hold leftovers of earlier messages, so n has to go along to the
                // handlers.
                if (n == m_frames.size()) {
                    m_frames.emplace_back();
                }
                (void)m_sock.recv(m_frames[n], zmq::recv_flags::none);
                ++n;
            } while (m_frames[n - 1].more());
            // The shortest usable message has four frames: sender identity, empty delimiter,
            // header, and a service or command. This check is what lets the handlers read
            // m_frames[3].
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

    // Finds a service or creates it on first mention, be it by a request or by a READY, so
    // requests can queue before a worker exists. The returned pointer stays valid for the broker's
    // lifetime: the record sits behind a unique_ptr and is not erased.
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

    // The body starts at frame 4. With n = 6 it is frames 4 and 5; with n = 4 it is empty.
    void client(std::size_t n)
    {
        service_t *srv = service(m_frames[3]);
        if (srv->idle.empty()) {
            service_t::queued_t q;
            // Identity and body have to leave m_frames here, because the next receive overwrites
            // those slots.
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

    // Sends the worker's identity, an empty delimiter, the header, the REQUEST command, the
    // client's identity, another empty frame and then the body. Sending empties `client` and the
    // body messages, so the caller cannot use them again.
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
        // The last frame must go out without sndmore, or the next message would be joined to this
        // one. With no body, the empty frame before this loop already closes the message.
        for (std::size_t i = 0; i < nbody; ++i) {
            (void)m_sock.send(body[i], i + 1 < nbody ? more : zmq::send_flags::none);
        }
    }

    // Gives a free worker the oldest queued request, or puts it on the idle stack if none waits.
    // Both READY and REPLY end here.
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

    // READY needs a fifth frame with the service. REPLY needs at least six: the client's identity
    // in frame 4, an empty frame 5, and the body from frame 6, which may be absent.
    void worker(std::size_t n)
    {
        const zmq::message_t &cmd = m_frames[3];
        // An owned copy, as it serves as map key and may stay on the idle stack long after the
        // frame has been reused.
        std::string id = m_frames[0].to_string();
        if (equals(cmd, "\x01") && n >= 5) {
            service_t *srv = service(m_frames[4]);
            m_workers[id] = srv;
            // Lets the thread that holds the counter see how many READYs have been accepted.
            m_registered.fetch_add(1, std::memory_order_relaxed);
            ready(srv, std::move(id));
        } else if (equals(cmd, "\x03") && n >= 6) {
            const auto it = m_workers.find(id);
            // A REPLY from a peer that has not registered is dropped, since there is no service
            // name to put in the answer.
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
            // Comes after the last reply frame because ready() may send a request on the same
            // socket, and multipart messages cannot be interleaved.
            ready(srv, std::move(id));
        }
        // HEARTBEAT, DISCONNECT and the rest: dropped.
    }

    zmq::socket_t &m_sock;
    std::atomic<int> &m_registered;
    std::vector<zmq::message_t> m_frames;
    // Scratch buffer for lookups, kept as a member so that its storage is reused from one message
    // to the next.
    std::string m_key;
    std::unordered_map<std::string, std::unique_ptr<service_t>> m_services;
    // Worker identity to the service it registered for. The pointers refer to records owned by
    // m_services.
    std::unordered_map<std::string, service_t *> m_workers;
};

class null_server_t {
  public:
    null_server_t(zmq::socket_t &sock, std::atomic<int> &registered)
        : m_sock(sock), m_registered(registered)
    {}

    // As in the router variant, this loops until a socket call throws. Messages whose first two
    // entries cannot be read are skipped.
    void run()
    {
        for (;;) {
            zmq::message_t in;
            (void)m_sock.recv(in, zmq::recv_flags::none);
            // Read before `in` can be moved into the queue.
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
                // Kept as an offset because p points into `in`: libzmq stores small messages
                // inside the message object, so moving it can change the address of the data.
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
            // The message is dropped and the broker carries on. Other errors, context termination
            // among them, pass through and end run().
            if (e.num() != EHOSTUNREACH) {
                throw;
            }
        }
    }

    void request(uint32_t w, uint32_t client, const unsigned char *body,
                 std::size_t n)
    {
        zmq::message_t out(packed_request_size(n));
        put_packed_request(static_cast<unsigned char *>(out.data()), client, body,
                           n);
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
        // The pointer is taken after the move into q, and q lives until request() has copied the
        // body.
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
            const uint32_t client = packed_routing_id(data);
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
            zmq::message_t out(packed_reply_size(srv->name, tail));
            put_packed_reply(static_cast<unsigned char *>(out.data()), srv->name, p,
                             tail);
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

} // namespace

// Blocks the calling thread for the whole run. The loops inside have no return, so it is left by
// exception, normally the zmq::error_t raised when the context is terminated, which the caller has
// to catch.
void run_null_broker(zmq::socket_t &sock, bool server, std::atomic<int> &registered)
{
    if (server) {
        null_server_t(sock, registered).run();
    } else {
        null_router_t(sock, registered).run();
    }
}

} // namespace bench
