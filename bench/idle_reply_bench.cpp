// SPDX-License-Identifier: MIT
// The broker's cost per message from one idle worker that sends REPLYs it was
// never asked for, and then HEARTBEATs: N REPLYs, then HEARTBEAT_COUNT
// HEARTBEATs, for N = 2,000, 4,000, 8,000 and 16,000, on both socket
// families. The broker must spend the same time per message whatever the
// worker sent before: both columns stay flat as N grows.
//
// One thread: the broker is driven by hand through proc_one on an inproc
// socket, and only the time spent inside proc_one is counted. The worker's
// REPLYs name a connected client, which is drained between batches.
//
//   quorvex_bench_idle_reply [--short]    --short: N = 2,000 and 4,000 only
#include <quorvex/broker.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

const std::size_t HEARTBEAT_COUNT = 2000;
const std::size_t BATCH = 500; // below the inproc pipes' high-water mark

struct family_t {
    const char *name;
    int broker_type;
    int peer_type;
};

const std::string MDPC = quorvex::mdp::client::ident;
const std::string MDPW = quorvex::mdp::worker::ident;

// Sends one logical message with the peer's own framing.
void send_logical(zmq::socket_t &sock, std::initializer_list<std::string> frames)
{
    zmq::multipart_t mmsg;
    for (const auto &frame : frames)
        mmsg.addstr(frame);
    quorvex::send_clientish(sock, mmsg);
}

zmq::socket_t connect_peer(zmq::context_t &ctx, const family_t &fam,
                           const std::string &endpoint)
{
    zmq::socket_t sock(ctx, fam.peer_type);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(endpoint);
    return sock;
}

void drain(zmq::socket_t &sock)
{
    zmq::message_t msg;
    while (sock.recv(msg, zmq::recv_flags::dontwait)) {
    }
}

// Hands the broker `count` messages that `peer` has sent or is sending, and
// returns the time spent in proc_one.
steady::duration process(quorvex::Broker &broker, zmq::socket_t &broker_sock,
                         std::size_t count)
{
    steady::duration spent{0};
    for (std::size_t i = 0; i < count; ++i) {
        zmq::pollitem_t item{broker_sock.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, std::chrono::milliseconds(5000));
        const auto start = steady::now();
        broker.proc_one();
        spent += steady::now() - start;
    }
    return spent;
}

// The identity under which the broker knows `client`: a helper worker reads
// it from the REQUEST that the client's request becomes.
std::string client_identity(quorvex::Broker &broker, zmq::socket_t &broker_sock,
                            zmq::context_t &ctx, const std::string &endpoint,
                            const family_t &fam, zmq::socket_t &client)
{
    zmq::socket_t helper = connect_peer(ctx, fam, endpoint);
    send_logical(helper, {MDPW, quorvex::mdp::worker::ready, "bench.whoami"});
    process(broker, broker_sock, 1);
    send_logical(client, {MDPC, "bench.whoami", "x"});
    process(broker, broker_sock, 1);
    zmq::multipart_t got;
    quorvex::recv_clientish(helper, got);
    const std::string id = got.size() >= 3 ? got[2].to_string() : std::string();
    send_logical(helper, {MDPW, quorvex::mdp::worker::disconnect});
    process(broker, broker_sock, 1);
    return id;
}

void run(const family_t &fam, std::size_t nreplies)
{
    zmq::context_t ctx;
    zmq::socket_t broker_sock(ctx, fam.broker_type);
    broker_sock.set(zmq::sockopt::linger, 0);
    const std::string endpoint = std::string("inproc://idle-reply-") + fam.name;
    broker_sock.bind(endpoint);
    quorvex::logbase_t quiet;
    quorvex::Broker broker(broker_sock, quiet);

    zmq::socket_t client = connect_peer(ctx, fam, endpoint);
    const std::string cid =
        client_identity(broker, broker_sock, ctx, endpoint, fam, client);
    zmq::socket_t worker = connect_peer(ctx, fam, endpoint);
    send_logical(worker, {MDPW, quorvex::mdp::worker::ready, "bench.idle"});
    process(broker, broker_sock, 1);

    steady::duration reply_time{0};
    for (std::size_t done = 0; done < nreplies;) {
        const std::size_t n = std::min(BATCH, nreplies - done);
        for (std::size_t i = 0; i < n; ++i) {
            send_logical(worker,
                         {MDPW, quorvex::mdp::worker::reply, cid, "", "unasked"});
        }
        reply_time += process(broker, broker_sock, n);
        drain(client);
        drain(worker);
        done += n;
    }

    steady::duration heartbeat_time{0};
    for (std::size_t done = 0; done < HEARTBEAT_COUNT;) {
        const std::size_t n = std::min(BATCH, HEARTBEAT_COUNT - done);
        for (std::size_t i = 0; i < n; ++i) {
            send_logical(worker, {MDPW, quorvex::mdp::worker::heartbeat});
        }
        heartbeat_time += process(broker, broker_sock, n);
        drain(worker);
        done += n;
    }

    using us = std::chrono::duration<double, std::micro>;
    std::printf("%-7s %6zu %14.2f %14.2f %10.3f\n", fam.name, nreplies,
                us(reply_time).count() / static_cast<double>(nreplies),
                us(heartbeat_time).count() / static_cast<double>(HEARTBEAT_COUNT),
                std::chrono::duration<double>(reply_time + heartbeat_time).count());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    bool short_run = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            short_run = true;
        } else {
            std::fprintf(stderr, "usage: %s [--short]\n", argv[0]);
            return 2;
        }
    }
    const family_t families[] = {{"router", ZMQ_ROUTER, ZMQ_DEALER},
                                 {"server", ZMQ_SERVER, ZMQ_CLIENT}};
    std::vector<std::size_t> sizes{2000, 4000, 8000, 16000};
    if (short_run)
        sizes.resize(2);
    std::printf("one idle worker: N REPLYs, then %zu HEARTBEATs; broker time per "
                "message\n",
                HEARTBEAT_COUNT);
    std::printf("%-7s %6s %14s %14s %10s\n", "family", "N", "us/REPLY",
                "us/HEARTBEAT", "total s");
    for (const auto &fam : families)
        for (const std::size_t n : sizes)
            run(fam, n);
    return 0;
}
