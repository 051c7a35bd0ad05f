// SPDX-License-Identifier: MIT
// Faults from outside the library, on both socket families: a worker process
// killed while it holds a request, a broker process killed and started again
// on the same endpoint, a peer that vanishes while the broker is sending to it,
// and a storm of garbage from many peers around a genuine client and worker.
#include "broker_fixture.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>

#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace qvtest {
// Names the family in gtest's messages instead of dumping its bytes.
inline void PrintTo(family_t f, std::ostream *os)
{
    *os << (f == family_t::server_client ? "server_client" : "router_dealer");
}
} // namespace qvtest

namespace {

using steady = std::chrono::steady_clock;
using quorvex::HEARTBEAT_EXPIRY;
using quorvex::HEARTBEAT_INTERVAL;
using std::chrono::milliseconds;

int broker_type(family_t f)
{
    return f == family_t::server_client ? ZMQ_SERVER : ZMQ_ROUTER;
}

int peer_type(family_t f)
{
    return f == family_t::server_client ? ZMQ_CLIENT : ZMQ_DEALER;
}

milliseconds since(steady::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady::now() - start);
}

// Calls `done` about every 100 ms until it returns true; false if it still
// does not after `timeout`.
bool poll_until(const std::function<bool()> &done, milliseconds timeout)
{
    const auto deadline = steady::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

// A process forked by the constructor. Tests build every child before they
// create a ZeroMQ context or a thread, so the child is a clean single-threaded
// copy that may build contexts of its own. The child waits for one line from
// the parent (an endpoint), runs its body with it and exits; it is killed if
// the parent dies, so a failed test leaves nothing running.
class child_t {
  public:
    using body_t = std::function<void(const std::string &line, child_t &self)>;

    explicit child_t(const body_t &body)
    {
        if (pipe(m_down) != 0 || pipe(m_up) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            int status = 0;
            try {
                const std::string line = read_line(m_down[0]);
                if (!line.empty())
                    body(line, *this);
            } catch (const std::exception &e) {
                report(std::string("error: ") + e.what());
                status = 1;
            }
            _exit(status);
        }
        close(m_down[0]);
        close(m_up[1]);
    }

    ~child_t()
    {
        kill();
        close(m_down[1]);
        close(m_up[0]);
    }

    child_t(const child_t &) = delete;
    child_t &operator=(const child_t &) = delete;

    // Parent: hands the child its line and lets it run.
    void start(const std::string &line) { write_line(m_down[1], line); }

    // Child: one line to the parent.
    void report(const std::string &line) { write_line(m_up[1], line); }

    // Parent: the next line the child reported, or "" after `timeout` or
    // when the child has ended.
    std::string next_report(milliseconds timeout = WAIT)
    {
        const auto deadline = steady::now() + timeout;
        for (;;) {
            const auto eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - steady::now());
            pollfd fd{m_up[0], POLLIN, 0};
            if (left.count() <= 0 ||
                ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buf[256];
            const ssize_t got = read(m_up[0], buf, sizeof buf);
            if (got <= 0)
                return "";
            m_buffer.append(buf, static_cast<size_t>(got));
        }
    }

    // Parent: SIGKILL, and reap the child.
    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // Parent: true while the child has neither exited nor been killed.
    bool running()
    {
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) != 0)
            m_pid = -1;
        return m_pid > 0;
    }

  private:
    static void write_line(int fd, const std::string &line)
    {
        const std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    static std::string read_line(int fd)
    {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    pid_t m_pid = -1;
    int m_down[2] = {-1, -1}; // parent to child
    int m_up[2] = {-1, -1};   // child to parent
    std::string m_buffer;
};

// Child body: a broker bound to the endpoint it is given (a wildcard port is
// fine), with `limits`; reports "bound <endpoint>" and serves until killed.
child_t::body_t broker_body(family_t family, quorvex::broker_limits_t limits = {})
{
    return [family, limits](const std::string &endpoint, child_t &self) {
        zmq::context_t ctx;
        zmq::socket_t sock(ctx, broker_type(family));
        sock.bind(endpoint);
        quorvex::logbase_t quiet;
        quorvex::Broker broker(sock, quiet, limits);
        self.report("bound " + sock.get(zmq::sockopt::last_endpoint));
        broker.start();
    };
}

// A worker of `service` in `ctx` that answers every request with its own
// body, after `seen` has looked at it; returns only by an exception.
void echo_worker_loop(zmq::context_t &ctx, family_t family,
                      const std::string &endpoint, const std::string &service,
                      const std::function<void(const zmq::multipart_t &)> &seen)
{
    zmq::socket_t sock(ctx, peer_type(family));
    quorvex::logbase_t quiet;
    quorvex::Worker worker(sock, endpoint, service, quiet);
    zmq::multipart_t reply;
    for (;;) {
        zmq::multipart_t request = worker.work(reply);
        seen(request);
        reply = std::move(request);
    }
}

// Child body: a worker of `service` that echoes every request or, with
// `hold`, keeps the first one: reports "holding <first body frame>" and waits
// to be killed.
child_t::body_t worker_body(family_t family, const std::string &service, bool hold)
{
    return [=](const std::string &endpoint, child_t &self) {
        zmq::context_t ctx;
        echo_worker_loop(ctx, family, endpoint, service,
                         [&](const zmq::multipart_t &request) {
                             if (!hold)
                                 return;
                             self.report("holding " + request.peekstr(0));
                             for (;;)
                                 pause();
                         });
    };
}

std::string bound_endpoint(child_t &broker)
{
    const std::string line = broker.next_report();
    EXPECT_EQ(line.compare(0, 6, "bound "), 0) << "broker child: " << line;
    return line.size() > 6 ? line.substr(6) : "";
}

// A quorvex::Client on a socket of its own.
class client_t {
  public:
    client_t(zmq::context_t &ctx, family_t family, const std::string &endpoint)
        : m_sock(make_socket(ctx, peer_type(family))),
          m_client(m_sock, endpoint, m_log)
    {}

    void send(const std::string &service, const frames_t &body)
    {
        auto request = to_multipart(body);
        m_client.send(service, request);
    }
    // The body of the next reply; empty after the client's 2500 ms timeout.
    frames_t recv()
    {
        zmq::multipart_t reply;
        m_client.recv(reply);
        return to_frames(reply);
    }
    frames_t call(const std::string &service, const frames_t &body)
    {
        send(service, body);
        return recv();
    }
    // What "mmi.service" says about `name`: "200", "404", or "" on a timeout.
    std::string mmi(const std::string &name)
    {
        const frames_t answer = call("mmi.service", {name});
        return answer.size() == 1 ? answer.front() : "";
    }

  private:
    quorvex::logbase_t m_log;
    zmq::socket_t m_sock;
    quorvex::Client m_client;
};

// An echo worker in a thread of the test, on a context of its own; counts the
// requests it took. Ends when its context is shut down.
class echo_thread {
  public:
    echo_thread(family_t family, const std::string &endpoint,
                const std::string &service)
        : m_thread([this, family, endpoint, service] {
              try {
                  echo_worker_loop(m_ctx, family, endpoint, service,
                                   [this](const zmq::multipart_t &) { ++m_taken; });
              } catch (const zmq::error_t &) {
                  // ETERM: the context was shut down.
              }
          })
    {}
    ~echo_thread()
    {
        m_ctx.shutdown();
        m_thread.join();
    }

    echo_thread(const echo_thread &) = delete;
    echo_thread &operator=(const echo_thread &) = delete;

    size_t taken() const { return m_taken; }

  private:
    zmq::context_t m_ctx;
    std::atomic<size_t> m_taken{0};
    std::thread m_thread;
};

class process_fault_test : public ::testing::TestWithParam<family_t> {};

TEST_P(process_fault_test, worker_killed_while_holding_a_request)
{
    const family_t family = GetParam();
    child_t broker(broker_body(family));
    child_t holder(worker_body(family, "fault.hold", true));
    child_t idler(worker_body(family, "fault.idle", false));
    child_t echoer(worker_body(family, "echo", false));

    broker.start("tcp://127.0.0.1:*");
    const std::string endpoint = bound_endpoint(broker);
    ASSERT_FALSE(endpoint.empty());
    for (child_t *w : {&holder, &idler, &echoer})
        w->start(endpoint);

    zmq::context_t ctx;
    client_t held(ctx, family, endpoint);
    client_t other(ctx, family, endpoint);
    ASSERT_TRUE(poll_until(
        [&] {
            return other.mmi("fault.hold") == "200" &&
                   other.mmi("fault.idle") == "200" && other.mmi("echo") == "200";
        },
        WAIT))
        << "the workers never registered";

    held.send("fault.hold", {"job"});
    ASSERT_EQ(holder.next_report(), "holding job");
    holder.kill();
    idler.kill();
    const auto killed = steady::now();

    // The request died with its worker; its client times out, and the broker
    // goes on serving everybody else.
    EXPECT_EQ(held.recv(), frames_t{});
    const auto timed_out = since(killed);
    EXPECT_EQ(other.call("echo", {"still", "served"}),
              (frames_t{"still", "served"}));

    // The idle worker's record goes when the broker finds it gone: on SERVER
    // the next heartbeat to it fails, on ROUTER it expires 7500 ms after it
    // was last heard. The echo calls run a dispatch, which purges.
    const bool dropped = poll_until(
        [&] {
            other.call("echo", {"tick"});
            return other.mmi("fault.idle") == "404";
        },
        HEARTBEAT_EXPIRY + 2 * HEARTBEAT_INTERVAL);
    const auto gone = since(killed);
    EXPECT_TRUE(dropped) << "the dead idle worker is still registered";
    if (family == family_t::router_dealer) {
        EXPECT_GE(gone, HEARTBEAT_EXPIRY - HEARTBEAT_INTERVAL)
            << "dropped before expiry";
    }

    // A busy worker is never expired for silence: it does not heartbeat
    // while it serves. A heartbeat round's send finds it gone where a send
    // to a gone peer fails (SERVER); a ROUTER without ZMQ_ROUTER_MANDATORY
    // keeps it registered.
    EXPECT_EQ(other.mmi("fault.hold"),
              family == family_t::server_client ? "404" : "200");
    EXPECT_TRUE(broker.running());
    std::printf("[ timing   ] held client timed out after %lld ms; dead idle worker "
                "dropped after %lld ms\n",
                static_cast<long long>(timed_out.count()),
                static_cast<long long>(gone.count()));
}

// With redelivery the request of a killed worker goes to the other worker
// of its service once the next heartbeat round finds the killed one gone:
// its client, which waits two heartbeat intervals and never sends again,
// gets one reply.
TEST_P(process_fault_test,
       killed_workers_request_is_answered_by_another_with_redelivery)
{
    const family_t family = GetParam();
    quorvex::broker_limits_t limits;
    limits.max_redeliveries = 1;
    child_t broker(broker_body(family, limits));
    child_t holder(worker_body(family, "work", true));
    child_t echoer(worker_body(family, "work", false));

    broker.start("tcp://127.0.0.1:*");
    const std::string endpoint = bound_endpoint(broker);
    ASSERT_FALSE(endpoint.empty());
    holder.start(endpoint);
    zmq::context_t ctx;
    client_t probe(ctx, family, endpoint);
    ASSERT_TRUE(poll_until([&] { return probe.mmi("work") == "200"; }, WAIT))
        << "the holder never registered";

    peer_t client(ctx, family, endpoint);
    client.send({MDPC, "work", "job", std::string(100000, 'j')});
    ASSERT_EQ(holder.next_report(), "holding job");
    echoer.start(endpoint);
    holder.kill();
    const auto killed = steady::now();

    const auto reply = client.recv(2 * HEARTBEAT_INTERVAL);
    const auto answered = since(killed);
    EXPECT_EQ(reply, (frames_t{MDPC, "work", "job", std::string(100000, 'j')}));
    EXPECT_LE(answered, HEARTBEAT_INTERVAL + 1000ms);
    EXPECT_EQ(client.ping(), messages_t{}) << "the client was answered twice";
    EXPECT_TRUE(broker.running());
    std::printf("[ timing   ] the killed worker's request answered after %lld ms\n",
                static_cast<long long>(answered.count()));
}

TEST_P(process_fault_test, worker_registers_again_with_a_restarted_broker)
{
    const family_t family = GetParam();
    child_t first(broker_body(family));
    child_t second(broker_body(family));
    child_t worker(worker_body(family, "echo", false));

    first.start("tcp://127.0.0.1:*");
    const std::string endpoint = bound_endpoint(first);
    ASSERT_FALSE(endpoint.empty());
    worker.start(endpoint);

    zmq::context_t ctx;
    client_t client(ctx, family, endpoint);
    ASSERT_TRUE(poll_until([&] { return client.mmi("echo") == "200"; }, WAIT));
    EXPECT_EQ(client.call("echo", {"before"}), frames_t{"before"});

    first.kill();
    second.start(endpoint);
    ASSERT_EQ(bound_endpoint(second), endpoint);
    const auto restarted = steady::now();

    // The worker finds out by itself: its next heartbeat reaches a broker
    // that does not know it and answers DISCONNECT, or its liveness runs out
    // after about 10 s; either way it reconnects and sends READY.
    const bool registered = poll_until([&] { return client.mmi("echo") == "200"; },
                                       4 * HEARTBEAT_INTERVAL + WAIT);
    const auto took = since(restarted);
    ASSERT_TRUE(registered) << "the worker never registered with the new broker";
    EXPECT_LE(took, 4 * HEARTBEAT_INTERVAL + 2000ms);
    EXPECT_EQ(client.call("echo", {"after"}), frames_t{"after"});
    std::printf("[ timing   ] worker registered again %lld ms after the restart\n",
                static_cast<long long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(families, process_fault_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

// Sends the wire frames of one message without waiting; false if the peer's
// queue is full.
bool send_nowait(zmq::socket_t &sock, const frames_t &wire)
{
    for (size_t i = 0; i < wire.size(); ++i) {
        const auto flags = i + 1 < wire.size()
                               ? zmq::send_flags::sndmore | zmq::send_flags::dontwait
                               : zmq::send_flags::dontwait;
        if (!sock.send(zmq::buffer(wire[i]), flags))
            return false;
    }
    return true;
}

// What a peer of `family` puts on the wire for a logical message.
frames_t wire_of(family_t family, const frames_t &logical)
{
    if (family == family_t::server_client)
        return {quorvex::pack_frames(to_multipart(logical)).to_string()};
    frames_t wire{""};
    wire.insert(wire.end(), logical.begin(), logical.end());
    return wire;
}

class peer_fault_test : public broker_fixture {
  protected:
    // These tests read no statistics. A storm leaves a thousand services of
    // long garbage names queued, and a snapshot of them all every 20 ms
    // would be most of the broker's work under ThreadSanitizer, whose large
    // allocations are slow.
    std::chrono::milliseconds stats_interval() const override { return 1s; }
};

// The broker forwards large replies to a client that never reads them and
// then disappears with requests still unread in the broker's socket. On
// SERVER that client's pipe fills up, and stays open after the client has
// gone until the broker reads those requests: a send that waited for room in
// it would never return.
TEST_P(peer_fault_test, broker_goes_on_serving_when_a_peer_vanishes_mid_send)
{
    echo_thread worker(GetParam(), m_endpoint, "echo");
    peer_t probe = peer();
    ASSERT_TRUE(poll_until([&] { return mmi(probe, "echo") == "200"; }, WAIT));

    constexpr size_t FLOOD = 2000;
    {
        auto flood = make_socket(m_ctx, peer_type(GetParam()));
        flood.set(zmq::sockopt::rcvhwm, 1);
        flood.connect(m_endpoint);
        const frames_t wire =
            wire_of(GetParam(), {MDPC, "echo", std::string(32 * 1024, 'v')});
        // Every wait below lasts as long as the broker makes progress, so a
        // slow machine only takes longer.
        size_t queued = 0;
        auto moved = steady::now();
        while (queued < FLOOD && steady::now() < moved + WAIT) {
            if (send_nowait(flood, wire)) {
                ++queued;
                moved = steady::now();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        // More replies than the pipe to the flood holds (high-water mark 1000
        // plus the kernel's buffers): a blocking broker stalls short of this.
        for (size_t seen = 0; worker.taken() < 1200; seen = worker.taken()) {
            if (!poll_until([&] { return worker.taken() > seen; }, WAIT))
                break;
        }
        ASSERT_GE(worker.taken(), 1000u)
            << "the broker never got busy with the flood";
    } // the flooding client vanishes here, linger 0

    // The first request waits behind what is left of the flood's.
    client_t client(m_ctx, GetParam(), m_endpoint);
    client.send("echo", {"after", "flood"});
    frames_t first;
    poll_until(
        [&] {
            first = client.recv();
            return !first.empty();
        },
        4 * WAIT);
    ASSERT_EQ(first, (frames_t{"after", "flood"})) << "the broker stopped serving";
    for (int i = 0; i < 20; ++i) {
        const frames_t body{"after", std::to_string(i)};
        ASSERT_EQ(client.call("echo", body), body) << "request " << i;
    }
    EXPECT_EQ(mmi(probe, "echo"), "200");
}

// Random garbage as a DEALER or CLIENT peer could send it: any number of
// frames of any size, real and bogus headers and commands, and on CLIENT
// packed frames that are well formed, truncated or claim a huge length.
class garbage_t {
  public:
    explicit garbage_t(unsigned seed) : m_rng(seed) {}

    frames_t wire(family_t family)
    {
        const frames_t msg = logical();
        if (family == family_t::router_dealer) {
            if (below(5) == 0 && !msg.empty())
                return msg; // no delimiter
            return wire_of(family, msg);
        }
        std::string packed = wire_of(family, msg).front();
        switch (below(10)) {
        case 0:
        case 1:
            return {bytes(size())};
        case 2:
            if (!packed.empty())
                packed.resize(below(packed.size()));
            return {packed};
        case 3:
            return {std::string("\xff\xff\xff\xff\xff", 5) + bytes(below(16))};
        default:
            return {packed};
        }
    }

    unsigned below(size_t n) { return static_cast<unsigned>(m_rng() % n); }

  private:
    frames_t logical()
    {
        static const std::string COMMANDS[] = {
            READY, REQUEST, REPLY, HEARTBEAT, DISCONNECT, "", "\x06", "\x01\x01"};
        static const std::string SERVICES[] = {"g.svc", "mmi.service", "mmi.nope",
                                               "", "g.other"};
        frames_t msg;
        switch (below(8)) {
        case 0:
        case 1:
            msg = {MDPC, below(4) ? SERVICES[below(5)] : bytes(size())};
            break;
        case 2:
        case 3:
        case 4:
            msg = {MDPW, below(6) ? COMMANDS[below(8)] : bytes(size())};
            if (msg[1] == READY && below(2))
                msg.push_back(SERVICES[below(5)]);
            if (msg[1] == REPLY && below(2))
                msg.insert(msg.end(), {bytes(4 + below(2)), ""});
            break;
        case 5:
            msg = {bytes(1 + below(8))};
            break;
        case 6:
            msg = {below(2) ? MDPC : MDPW};
            break;
        default:
            break;
        }
        for (unsigned n = below(5); n > 0; --n)
            msg.push_back(bytes(size()));
        if (msg.empty())
            msg.push_back(bytes(size()));
        return msg;
    }

    // Mostly small, across the 254/255 boundary of the packed frame's
    // length prefix, now and then large.
    size_t size()
    {
        const unsigned r = below(100);
        if (r < 10)
            return 0;
        if (r < 60)
            return 1 + below(16);
        if (r < 80)
            return 240 + below(30);
        if (r < 98)
            return below(4096);
        return 65536 + below(40000);
    }

    std::string bytes(size_t n)
    {
        std::string s(n, '\0');
        for (auto &c : s)
            c = static_cast<char>(m_rng());
        return s;
    }

    std::mt19937 m_rng;
};

// `count` garbage peers in one thread, until `stop`: each sends garbage,
// drains whatever the broker sends it, and now and then is replaced by a new
// peer (new identity) while the old one vanishes. All threads together send
// no more than `budget()` allows, so the mix of garbage and genuine traffic
// is the same on a fast machine and under a sanitizer.
void garbage_peers(zmq::context_t &ctx, family_t family, const std::string &endpoint,
                   int count, unsigned seed, const std::atomic<bool> &stop,
                   std::atomic<size_t> &sent, const std::function<size_t()> &budget)
{
    garbage_t garbage(seed);
    int made = 0;
    auto make_peer = [&] {
        auto s = make_socket(ctx, peer_type(family));
        if (family == family_t::router_dealer && ++made % 8 == 0)
            s.set(zmq::sockopt::routing_id,
                  "mmi." + std::to_string(seed) + "." + std::to_string(made));
        s.connect(endpoint);
        return s;
    };
    std::vector<zmq::socket_t> peers;
    for (int i = 0; i < count; ++i)
        peers.push_back(make_peer());
    while (!stop) {
        for (auto &p : peers) {
            if (sent < budget() && send_nowait(p, garbage.wire(family)))
                ++sent;
            zmq::message_t m;
            while (p.recv(m, zmq::recv_flags::dontwait)) {
            }
            if (garbage.below(50) == 0) {
                p.close();
                p = make_peer();
            }
        }
        std::this_thread::sleep_for(2ms);
    }
}

TEST_P(peer_fault_test, genuine_pair_is_served_through_a_storm_of_garbage)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Garbage never names this service, so no garbage worker takes its
    // requests and no body-less garbage request holds its worker.
    const std::string service = "genuine." + std::to_string(rng());
    echo_thread worker(GetParam(), m_endpoint, service);
    peer_t probe = peer();
    ASSERT_TRUE(poll_until([&] { return mmi(probe, service) == "200"; }, WAIT));
    client_t client(m_ctx, GetParam(), m_endpoint);

    constexpr int THREADS = 4, PEERS_EACH = 16, GENUINE = 1000;
    constexpr size_t GARBAGE = THREADS * PEERS_EACH * 200;
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::atomic<int> answered{0};
    // About 13 garbage messages per genuine request, plus a burst from every
    // peer at the start: the storm keeps pace with the genuine requests
    // instead of with the machine.
    const std::function<size_t()> budget = [&] {
        return GARBAGE * static_cast<size_t>(answered + 1) / GENUINE +
               THREADS * PEERS_EACH;
    };
    std::vector<std::thread> storm;
    for (int t = 0; t < THREADS; ++t) {
        storm.emplace_back(garbage_peers, std::ref(m_ctx), GetParam(),
                           std::cref(m_endpoint), PEERS_EACH,
                           seed + static_cast<unsigned>(t) + 1, std::cref(stop),
                           std::ref(sent), std::cref(budget));
    }

    // Every call is bounded by the client's timeout; the storm reaches its
    // total once the last genuine request is answered.
    while (answered < GENUINE) {
        frames_t body{"genuine " + std::to_string(answered.load())};
        for (unsigned n = rng() % 3; n > 0; --n)
            body.push_back(std::string(rng() % 2000, static_cast<char>(rng())));
        const frames_t reply = client.call(service, body);
        if (reply != body) {
            ADD_FAILURE() << "request " << answered.load()
                          << " answered wrongly or not at all";
            break;
        }
        ++answered;
    }
    // Making garbage costs the storm more than answering costs the genuine
    // pair, most of all under a sanitizer on a loaded machine, so the storm
    // may be well behind its total here: wait as long as it moves on.
    for (size_t before = sent; sent < GARBAGE; before = sent) {
        if (!poll_until([&] { return sent >= GARBAGE || sent > before; }, WAIT))
            break;
    }
    stop = true;
    for (auto &t : storm)
        t.join();

    EXPECT_GE(answered, GENUINE);
    EXPECT_GE(sent.load(), GARBAGE);
    EXPECT_TRUE(log_has_prefix('E', "quorvex broker invalid message from "))
        << "the garbage never reached the broker";
    EXPECT_EQ(client.call(service, {"after the storm"}),
              frames_t{"after the storm"});
    std::printf("[ storm    ] %d genuine requests answered among %zu garbage "
                "messages\n",
                answered.load(), sent.load());
}

INSTANTIATE_TEST_SUITE_P(families, peer_fault_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
