// SPDX-License-Identifier: MIT
// Shared by the broker benchmark's files: constants, the packed frame helpers
// of the raw peers and the null broker (on the library's codec), the load side's
// per-client figures, and the cases, options and results of a run.
//
//   null_broker.cpp   the null broker, ROUTER and SERVER
//   lean_broker.cpp   the lean null broker of the pipelined cases
//   load.cpp          clients, echo workers and the idle-worker helper process
//   cases.cpp         the cases and one run of one case: brokers, load, clocks
//   report.cpp        medians, the table and the CSV files
//   broker_bench.cpp  options and the interleaved rounds
#pragma once

#include <zmq.hpp>

// The library's private codec (src/wire), header-only.
#include "wire/codec.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bench {

using steady = std::chrono::steady_clock;

const char SERVICE[] = "echo";
const int BROKER_PREFIX = 1; // libzmq thread name prefixes, to tell threads apart
const int CLIENT_PREFIX = 2;
const int WORKER_PREFIX = 3;
const int IDLE_PER_HELPER = 4000; // idle workers per helper process (descriptors)
const int IDLE_SERVICES = 10;
const int LOAD_IO_THREADS = 4; // per context of the clients and of the workers

inline int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               steady::now().time_since_epoch())
        .count();
}

inline void sleep_s(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

inline bool is_eterm(const zmq::error_t &e)
{
    return e.num() == ETERM;
}

// ---------------------------------------------------------------------------
// Packed frames for the raw peers and the null broker, entry by entry with
// the library's own codec: the wire format is written down in one place.

inline void put_entry(unsigned char *&p, const void *data, std::size_t n)
{
    p = quorvex::wire::put_entry(p, data, n);
}

using quorvex::wire::entry_size;

// Reads the entry at p; false when the frame ends before it or inside it.
inline bool get_entry(const unsigned char *&p, const unsigned char *end,
                      const unsigned char *&data, std::size_t &n)
{
    return p < end && quorvex::wire::take_entry(p, end, data, n);
}

// A client request for SERVICE, as a raw client sends it: one packed frame
// on CLIENT, the frames on DEALER.
inline void send_request(zmq::socket_t &sock, bool server, const void *body,
                         std::size_t n)
{
    if (server) {
        zmq::message_t out(entry_size(6) + entry_size(4) + entry_size(n));
        auto *p = static_cast<unsigned char *>(out.data());
        put_entry(p, "MDPC01", 6);
        put_entry(p, SERVICE, 4);
        put_entry(p, body, n);
        (void)sock.send(out, zmq::send_flags::none);
    } else {
        const auto more = zmq::send_flags::sndmore;
        (void)sock.send(zmq::const_buffer(nullptr, 0), more);
        (void)sock.send(zmq::buffer("MDPC01", 6), more);
        (void)sock.send(zmq::buffer(SERVICE, 4), more);
        (void)sock.send(zmq::const_buffer(body, n), zmq::send_flags::none);
    }
}

// What a SERVER null broker sends: a REQUEST for the worker, the frames
// "MDPW01", REQUEST, client, "", body... with the client's 4-byte routing id;
// and the client's reply, "MDPC01", service, body... (the body entries as the
// worker packed them). Each written into a buffer of its *_size.
inline std::size_t packed_request_size(std::size_t body)
{
    return entry_size(6) + entry_size(1) + entry_size(4) + entry_size(0) + body;
}

inline void put_packed_request(unsigned char *p, uint32_t client,
                               const unsigned char *body, std::size_t n)
{
    unsigned char cid[4];
    quorvex::wire::put_be32(cid, client);
    put_entry(p, "MDPW01", 6);
    put_entry(p, "\x02", 1);
    put_entry(p, cid, 4);
    put_entry(p, nullptr, 0);
    std::memcpy(p, body, n);
}

inline std::size_t packed_reply_size(const std::string &service, std::size_t body)
{
    return entry_size(6) + entry_size(service.size()) + body;
}

inline void put_packed_reply(unsigned char *p, const std::string &service,
                             const unsigned char *body, std::size_t n)
{
    put_entry(p, "MDPC01", 6);
    put_entry(p, service.data(), service.size());
    std::memcpy(p, body, n);
}

// The routing id in a 4-byte client entry, as put_packed_request wrote it.
inline uint32_t packed_routing_id(const unsigned char *data)
{
    return quorvex::wire::get_be32(data);
}

inline bool equals(const void *data, std::size_t n, const char *s)
{
    const std::size_t len = std::strlen(s);
    return n == len && std::memcmp(data, s, len) == 0;
}

inline bool equals(const zmq::message_t &m, const char *s)
{
    return equals(m.data(), m.size(), s);
}

// ---------------------------------------------------------------------------
// The null broker (null_broker.cpp): serves `sock`, a bound ROUTER or SERVER,
// until its context ends; counts each worker's READY in `registered`.

void run_null_broker(zmq::socket_t &sock, bool server, std::atomic<int> &registered);
// The same written on libzmq's C API alone, with no container per message
// (lean_broker.cpp): the null broker of the pipelined cases.
void run_lean_broker(zmq::socket_t &sock, bool server, std::atomic<int> &registered);

// ---------------------------------------------------------------------------
// Heap allocations of chosen threads (alloc_count.cpp).

// False when the program runs under a sanitizer's allocator: nothing counted.
bool allocations_counted();
// Counts the calling thread's allocations from now on (or stops); one
// thread at a time.
void count_allocations(bool on);
// Allocations of all counted threads so far.
uint64_t allocations();

// ---------------------------------------------------------------------------
// Load side (load.cpp).

struct alignas(64) client_stats_t {
    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> bad{0};
    std::vector<int64_t> latency_ns;
};

// Set while the measured window runs: clients record latencies only then.
extern std::atomic<bool> g_recording;

void name_thread(const std::string &name);
void raw_client(zmq::context_t &ctx, bool server, const std::string &endpoint,
                int inflight, std::size_t body_size, client_stats_t &stats);
void library_client(zmq::context_t &ctx, bool server, const std::string &endpoint,
                    std::size_t body_size, client_stats_t &stats);
void echo_worker(zmq::context_t &ctx, bool server, const std::string &endpoint);
int idle_helper(const std::string &endpoint, bool server, int n, bool silent);

// The idle-worker helper as a child process (this program with --idle-helper).
class idle_process_t {
  public:
    idle_process_t(const std::string &endpoint, bool server, int n, bool silent);
    // Ends the helper; returns the DISCONNECTs its workers received, -1 if unknown.
    long stop();
    ~idle_process_t();

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// ---------------------------------------------------------------------------
// Cases, runs and results (cases.cpp).

struct case_t {
    std::string name;
    int clients;
    int inflight;
    int workers;
    std::size_t body;
    int idle;
    std::string what;
    // A pipelined case: its null broker is the lean one, and its ratios
    // are pooled with those of the other pipelined cases.
    bool pipelined = false;
};

struct result_t {
    double rps = 0;
    double p50 = 0, p99 = 0, p999 = 0; // microseconds
    double cpu = 0;                    // broker thread, microseconds per request
    double io = 0;      // broker's I/O thread, microseconds per request
    double io_busy = 0; // broker's I/O thread, share of the window
    // The broker as a process of its own: its thread and its context's
    // threads (I/O and reaper), microseconds per request.
    double proc = 0;
    double allocs = 0; // broker thread's heap allocations per request
    // Times the broker's threads (as for `proc`) were put on a CPU, per
    // request: a count, which the machine's load moves far less than a time.
    double wakes = 0;
    double busy = 0; // broker thread, share of the window
    double load = 0; // busiest load-side thread, share of the window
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
    // The quorvex broker consults an access policy that allows everything:
    // the cost of the identity and answers it keeps per peer.
    bool policy = false;
    double warmup = 0.5;
    double seconds = 2.0;
    std::string out = "broker-bench";
    std::vector<std::string> cases;
    std::vector<std::string> families = {"router", "server"};
    std::vector<std::string> brokers = {"quorvex", "null"};
};

std::vector<case_t> all_cases(bool short_mode);
result_t run_once(const case_t &c, bool server, bool quorvex, const options_t &opt);

// ---------------------------------------------------------------------------
// Report (report.cpp).

// results[family][case][broker]: every run.
using results_t =
    std::map<std::string,
             std::map<std::string, std::map<std::string, std::vector<result_t>>>>;

// PREFIX-runs.csv with its header line; null if it cannot be opened.
std::FILE *open_runs_csv(const std::string &prefix);
// One run: a line on standard error and, if `raw` is open, a CSV row.
void report_run(std::FILE *raw, const std::string &fam, const std::string &case_name,
                const std::string &broker, int run, const result_t &r);
// The median tables on standard output, PREFIX.csv and the legend.
void report_all(results_t &results, const std::vector<case_t> &cases,
                const options_t &opt);

} // namespace bench
