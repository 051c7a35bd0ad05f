// SPDX-License-Identifier: MIT
// Arbitrary sequences of messages from a handful of peers into a real Broker,
// on an inproc ROUTER or SERVER socket, followed by one genuine round trip.
//
// Each input gets a fresh Broker on long-lived sockets. Input layout:
//
//   byte 0          bit 0: family, 0 = ROUTER/DEALER, 1 = SERVER/CLIENT;
//                   bit 1: a broker with small limits (LIMITS), which the
//                   genuine round trip at the end stays within
//   then records    op byte: bits 0-2 peer, bits 3-4 action, bits 5-7 frames
//     action 0      send the frames with the family's framing (DEALER: empty
//                   delimiter in front; CLIENT: packed into one frame)
//     action 1      send the frames raw (DEALER: as they are; CLIENT: their
//                   bytes concatenated into one frame, usually not a valid
//                   packed frame)
//     action 2      broker heartbeat pass (purge, HEARTBEAT to idle workers)
//     action 3      the peer vanishes and comes back as a new connection
//                   (the first 32 times in an input; later ones do nothing)
//     a frame       byte f = 0xFF: the reply address of the last REQUEST that
//                   the broker handed to any peer; f >= 0xF0: the protocol
//                   token TOKENS[f - 0xF0]; else f % 65 bytes follow (fewer
//                   at the end of the input)
//
// Every message a peer receives is checked: a reply ("MDPC01", a service that
// is not "mmi.", ...) must answer a request that this very peer made for that
// service and has not had answered yet, so no worker can forge a reply to
// another peer's request. The same holds for a tagged reply ("MDPC01",
// "mmi.tag", tag, service, ...; docs/request-tags.md), whose tag must be that
// of such a request of this peer's.
//
// Fuzzed frames hold at most 64 bytes, so they can never name the check's
// service or its client, whose names are longer. After the records, a
// genuine Worker registers the check service and, once the broker has taken
// its READY, a genuine Client sends it a request, and the reply must come
// back unchanged: whatever came before, the broker still serves. Any
// exception out of the Broker is a fault, since all of it is peer input.
//
// Fuzz it with -timeout=0: libFuzzer's per-input timeout is a recurring
// SIGALRM, and a signal makes a ZeroMQ call fail with EINTR, which the broker
// lets through as a zmq::error_t by design. The waits here have deadlines of
// their own.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t NPEERS = 8;
constexpr std::size_t MAX_FRAME = 64;
// A closed socket counts against the context's socket limit until ZeroMQ's
// reaper thread has finished it, which can fall behind a loop of reconnects.
constexpr std::size_t MAX_RENEWALS = 32; // per input

const std::string TOKENS[15] = {
    "",
    "MDPC01",
    "MDPW01",
    "\x01",
    "\x02",
    "\x03",
    "\x04",
    "\x05",
    "mmi.service",
    "mmi.foo",
    "echo",
    std::string(4, '\0'), // routing id 0
    "P0",
    "P1",
    std::string(300, 'L'), // long length prefix on SERVER/CLIENT
};

const std::string CHECK_SERVICE = "check." + std::string(MAX_FRAME, 's');

// Small enough for the fuzzer to reach every bound but time's; room for the
// genuine worker (every peer may have registered, each time it came back)
// and for the six frames of its REPLY.
quorvex::broker_limits_t limits()
{
    quorvex::broker_limits_t l;
    l.max_queued_per_service = 2;
    l.max_queued_bytes = 4096;
    l.max_frames = 6;
    l.max_unused_services = 1;
    l.max_workers = 64;
    l.max_unregistered = 2;
    return l;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broker_intake_fuzzer: %s\n", what);
        std::abort();
    }
}

// ZMQ_EVENTS answers without a poll system call: the harness asks it after
// every record, for nine sockets.
bool has_input(zmq::socket_t &sock)
{
    return (sock.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
}

bool readable(zmq::socket_t &sock, std::chrono::milliseconds timeout)
{
    zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, timeout) > 0;
}

struct family_t {
    zmq::socket_t broker;
    std::string endpoint;
    int peer_type;
    std::vector<std::unique_ptr<zmq::socket_t>> peers;
    // Per peer: the services of its requests that may still be answered.
    std::vector<std::multiset<std::string>> asked;
    std::size_t generation = 0;
};

bool is_internal(const std::string &name)
{
    return name.compare(0, 4, "mmi.") == 0;
}

// What a request or reply answers, as `asked` keeps it: the service, or for
// the tagged form ("MDPC01", "mmi.tag", tag, service, ...) the tag and the
// service. Empty for anything else, or a name the broker answers itself.
std::string answered_key(const std::vector<std::string> &frames)
{
    if (frames.size() < 2 || frames[0] != quorvex::mdp::client::ident)
        return {};
    if (frames[1] != "mmi.tag")
        return is_internal(frames[1]) ? std::string() : frames[1];
    if (frames.size() < 4 || frames[2].empty() || frames[2].size() > 16 ||
        is_internal(frames[3]))
        return {};
    return "tag " + std::to_string(frames[2].size()) + ":" + frames[2] + frames[3];
}

class harness_t {
  public:
    harness_t()
    {
        m_ctx.set(zmq::ctxopt::max_sockets, 4096); // room for the reaper to lag
        setup(m_router, ZMQ_ROUTER, ZMQ_DEALER, "inproc://fuzz-router");
        setup(m_server, ZMQ_SERVER, ZMQ_CLIENT, "inproc://fuzz-server");
    }

    void run(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0)
            return;
        family_t &fam = (data[0] & 1) ? m_server : m_router;
        quorvex::Broker broker(fam.broker, m_log,
                               (data[0] & 2) ? limits()
                                             : quorvex::broker_limits_t{});
        m_reply_to.clear();
        std::size_t renewals = 0;
        std::size_t pos = 1;
        while (pos < size) {
            const std::uint8_t op = data[pos++];
            const std::size_t peer = op & 7;
            const int action = (op >> 3) & 3;
            const std::size_t nframes = op >> 5;
            switch (action) {
            case 0:
            case 1: {
                std::vector<std::string> frames;
                for (std::size_t i = 0; i < nframes && pos < size; ++i) {
                    frames.push_back(next_frame(data, size, pos));
                }
                send(fam, peer, frames, action == 1);
                break;
            }
            case 2:
                broker.proc_heartbeat(quorvex::now_ms());
                break;
            default:
                if (++renewals <= MAX_RENEWALS)
                    renew_peer(fam, peer);
                break;
            }
            settle(fam, broker);
        }
        round_trip(fam, broker);
    }

  private:
    void setup(family_t &fam, int broker_type, int peer_type,
               const std::string &endpoint)
    {
        fam.broker = zmq::socket_t(m_ctx, broker_type);
        fam.broker.set(zmq::sockopt::linger, 0);
        fam.broker.bind(endpoint);
        fam.endpoint = endpoint;
        fam.peer_type = peer_type;
        for (std::size_t i = 0; i < NPEERS; ++i) {
            fam.peers.push_back(nullptr);
            fam.asked.emplace_back();
            renew_peer(fam, i);
        }
    }

    void renew_peer(family_t &fam, std::size_t i)
    {
        fam.peers[i] = std::make_unique<zmq::socket_t>(m_ctx, fam.peer_type);
        fam.asked[i].clear();
        zmq::socket_t &peer = *fam.peers[i];
        peer.set(zmq::sockopt::linger, 0);
        if (fam.peer_type == ZMQ_DEALER) {
            // Short fixed identities the fuzzer can name in a REPLY; a
            // reconnected DEALER takes a fresh one, as the old one may still
            // be held by the ROUTER.
            std::string id = "P" + std::to_string(i);
            if (fam.generation > 0)
                id += "." + std::to_string(fam.generation);
            peer.set(zmq::sockopt::routing_id, id);
        }
        ++fam.generation;
        peer.connect(fam.endpoint);
    }

    std::string next_frame(const std::uint8_t *data, std::size_t size,
                           std::size_t &pos)
    {
        const std::uint8_t f = data[pos++];
        if (f == 0xFF)
            return m_reply_to;
        if (f >= 0xF0)
            return TOKENS[f - 0xF0];
        std::size_t n = f % (MAX_FRAME + 1);
        if (n > size - pos)
            n = size - pos;
        std::string frame(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        return frame;
    }

    // Sends the frames and notes the request that the broker will see in
    // them, if any.
    static void send(family_t &fam, std::size_t index,
                     const std::vector<std::string> &frames, bool raw)
    {
        zmq::socket_t &peer = *fam.peers[index];
        note_request(fam, index, frames, raw);
        if (fam.peer_type == ZMQ_DEALER) {
            zmq::multipart_t mmsg;
            for (const auto &f : frames)
                mmsg.addstr(f);
            if (!raw)
                mmsg.pushmem(nullptr, 0);
            if (mmsg.empty())
                mmsg.addmem(nullptr, 0);
            mmsg.send(peer, ZMQ_DONTWAIT);
        } else if (raw) {
            std::string bytes;
            for (const auto &f : frames)
                bytes += f;
            (void)peer.send(zmq::buffer(bytes), zmq::send_flags::dontwait);
        } else {
            zmq::multipart_t mmsg;
            for (const auto &f : frames)
                mmsg.addstr(f);
            zmq::message_t packed = quorvex::pack_frames(mmsg);
            (void)peer.send(packed, zmq::send_flags::dontwait);
        }
    }

    // The logical frames the broker takes from what send() puts on the
    // wire: a ROUTER takes the first frame for the delimiter whatever it
    // holds; a SERVER unpacks the one frame, if it can.
    static void note_request(family_t &fam, std::size_t index,
                             const std::vector<std::string> &frames, bool raw)
    {
        std::vector<std::string> logical;
        if (fam.peer_type == ZMQ_DEALER) {
            logical = frames;
            if (raw && !logical.empty())
                logical.erase(logical.begin());
        } else if (raw) {
            std::string bytes;
            for (const auto &f : frames)
                bytes += f;
            zmq::multipart_t mmsg;
            quorvex::unpack_frames(bytes.data(), bytes.size(), mmsg);
            while (!mmsg.empty())
                logical.push_back(mmsg.popstr());
        } else {
            logical = frames;
        }
        const std::string key = answered_key(logical);
        if (!key.empty())
            fam.asked[index].insert(key);
    }

    // Hands the broker everything pending, and drops what it sent the peers.
    void settle(family_t &fam, quorvex::Broker &broker)
    {
        while (has_input(fam.broker))
            broker.proc_one();
        for (std::size_t i = 0; i < fam.peers.size(); ++i)
            drain(fam, i);
    }

    // Reads and drops what the broker sent a peer, remembering the reply
    // address of a REQUEST so that the fuzzer can answer it, and checking
    // that every reply answers a request of this peer.
    void drain(family_t &fam, std::size_t index)
    {
        zmq::socket_t &peer = *fam.peers[index];
        for (;;) {
            zmq::multipart_t mmsg;
            if (fam.peer_type == ZMQ_DEALER) {
                if (!mmsg.recv(peer, ZMQ_DONTWAIT))
                    return;
                if (!mmsg.empty())
                    mmsg.pop();
            } else {
                zmq::message_t packed;
                if (!peer.recv(packed, zmq::recv_flags::dontwait))
                    return;
                check(quorvex::unpack_frames(packed.data(), packed.size(), mmsg),
                      "broker sent a malformed packed frame");
            }
            if (mmsg.size() >= 4 &&
                mmsg[0].to_string() == quorvex::mdp::worker::ident &&
                mmsg[1].to_string() == quorvex::mdp::worker::request) {
                m_reply_to = mmsg[2].to_string();
            }
            std::vector<std::string> frames;
            for (std::size_t i = 0; i < mmsg.size() && i < 4; ++i)
                frames.push_back(mmsg[i].to_string());
            const std::string key = answered_key(frames);
            if (!key.empty()) {
                auto &asked = fam.asked[index];
                const auto it = asked.find(key);
                check(it != asked.end(),
                      "a reply reached a peer that had no such request");
                asked.erase(it);
            }
        }
    }

    // Lets the broker work until `target` has something to read.
    static bool pump_until(family_t &fam, quorvex::Broker &broker,
                           zmq::socket_t &target)
    {
        return pump_while(fam, broker, [&] { return !has_input(target); });
    }

    // Lets the broker work while `busy()` holds, for at most 2 s.
    template <typename Pred>
    static bool pump_while(family_t &fam, quorvex::Broker &broker, Pred busy)
    {
        const auto deadline = quorvex::steady_ms() + 2000ms;
        while (quorvex::steady_ms() < deadline) {
            if (!busy())
                return true;
            if (readable(fam.broker, 1ms))
                broker.proc_one();
        }
        return false;
    }

    static bool worker_idle(const quorvex::Broker &broker)
    {
        const auto stats = broker.stats();
        const auto it = stats.services.find(CHECK_SERVICE);
        return it != stats.services.end() && it->second.workers_idle == 1;
    }

    static std::uint64_t dropped(const quorvex::Broker &broker, const char *reason)
    {
        const auto stats = broker.stats();
        const auto it = stats.dropped.find(reason);
        return it == stats.dropped.end() ? 0 : it->second;
    }

    void round_trip(family_t &fam, quorvex::Broker &broker)
    {
        const int type = fam.peer_type;
        zmq::socket_t wsock(m_ctx, type);
        zmq::socket_t csock(m_ctx, type);
        if (type == ZMQ_DEALER) {
            // A new identity each time: the ROUTER may not have let go of the
            // previous connection yet.
            csock.set(zmq::sockopt::routing_id, "client." +
                                                    std::string(MAX_FRAME, 'c') +
                                                    std::to_string(++m_rounds));
        }
        quorvex::Worker worker(wsock, fam.endpoint, CHECK_SERVICE, m_log);
        // The READY first: a request that comes before it waits in the
        // queue, where the fuzzed requests may have used up the bytes that
        // the small limits allow, and is rightly dropped.
        check(pump_while(fam, broker, [&] { return !worker_idle(broker); }),
              "the worker did not register");
        quorvex::Client client(csock, fam.endpoint, m_log);
        zmq::multipart_t request;
        request.addstr("genuine");
        request.addmem(nullptr, 0);
        const auto refused = dropped(broker, "bytes_full");
        client.send(CHECK_SERVICE, request);

        // A request handed to a worker counts against the byte bound until
        // its reply, as one queued does: where the fuzzed requests (queued,
        // or handed to fuzzed workers that never answer) fill the small
        // bound, the genuine one is rightly refused, and counted so.
        check(pump_while(fam, broker,
                         [&] {
                             return !has_input(wsock) &&
                                    dropped(broker, "bytes_full") == refused;
                         }),
              "request did not reach the worker");
        if (!has_input(wsock)) {
            check(worker_idle(broker), "a refused request took the worker");
            settle(fam, broker);
            return;
        }
        zmq::multipart_t body;
        worker.recv(body);
        check(body.size() == 2 && body[0].to_string() == "genuine" &&
                  body[1].size() == 0,
              "worker got a wrong request");
        worker.send(body);

        check(pump_until(fam, broker, csock), "reply did not reach the client");
        zmq::multipart_t reply;
        client.recv(reply);
        check(reply.size() == 2 && reply[0].to_string() == "genuine" &&
                  reply[1].size() == 0,
              "client got a wrong reply");
        settle(fam, broker);
    }

    zmq::context_t m_ctx;
    quorvex::logbase_t m_log; // drops every line
    std::size_t m_rounds = 0;
    std::string m_reply_to;
    family_t m_router;
    family_t m_server;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static harness_t *harness = new harness_t; // lives until the process ends
    harness->run(data, size);
    return 0;
}
