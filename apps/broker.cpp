// SPDX-License-Identifier: MIT
// quorvex_broker: a Majordomo broker on one bound endpoint, until Ctrl-C or
// SIGTERM. SIGHUP re-reads the allowlist and the policy (below) and leaves it
// running.
//
//   quorvex_broker tcp://127.0.0.1:5555
//   quorvex_broker --socket server --debug ipc:///tmp/quorvex.ipc
//   quorvex_broker --config /etc/quorvex/broker.conf
//   quorvex_broker --curve-key broker.key --allow allowed.keys
//                  --policy policy.toml tcp://0.0.0.0:5555
//
// With --curve-key the socket is a CURVE server that admits only the keys
// listed in --allow, and --policy says which of them may serve and ask which
// services (see access_policy.hpp). SIGHUP re-reads both files; a file with
// a mistake leaves the one in use as it was.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <zmq.hpp>

#include <quorvex/broker.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/stats.hpp>
#include <quorvex/util.hpp>

#include "access_policy.hpp"
#include "operations.hpp"
#include "program.hpp"
#include "zap_allowlist.hpp"

// Below this many descriptors a busy broker runs out of them: past the
// limit no new peer is accepted until others leave.
static constexpr rlim_t LOW_OPEN_FILE_LIMIT = 4096;

static void warn_if_open_file_limit_low(quorvex::logbase_t &log)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= LOW_OPEN_FILE_LIMIT)
        return;
    log.error("quorvex_broker: open-file limit is " + std::to_string(lim.rlim_cur) +
              ": past about that many peers no new one is accepted; raise the "
              "hard limit (ulimit -Hn, LimitNOFILE=) to serve more");
}

// Many peers mean many descriptors; at the soft limit libzmq fails every
// accept with EMFILE, so the broker takes all that the hard limit allows.
static void raise_open_file_limit(quorvex::logbase_t &log)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) {
        warn_if_open_file_limit_low(log);
        return;
    }
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log.debug("quorvex_broker: cannot raise the open-file limit from " +
                  std::to_string(before) + ": " + std::strerror(errno));
        warn_if_open_file_limit_low(log);
        return;
    }
    log.debug("quorvex_broker: open-file limit raised from " +
              std::to_string(before) + " to " + std::to_string(lim.rlim_max));
    warn_if_open_file_limit_low(log);
}

// SIGHUP, which service managers send to ask for a reload, is taken by a
// thread of its own (sigwait) instead of ending the broker. The socket, its
// endpoint and the limits are fixed once it runs; what `reload` re-reads
// (the CURVE allowlist and the policy, when given) changes, or, with nothing
// to re-read, the reload only logs that nothing changed. A SIGHUP that came
// before the thread started is taken at once, as a reload of files that may
// have changed since start read them. stop() (or the destructor) wakes the
// thread with a SIGHUP of its own and joins it, so that nothing it uses (the
// log, what `reload` points to) goes before it has ended.
//
// SIGHUPs are taken at most once per RELOAD_INTERVAL: those that come
// sooner are counted and answered together by one re-read at the end of
// the interval, whose line says how many it answers. A flood of them thus
// costs a re-read and a line a second, and the files in use are never
// older than the last SIGHUP by more than the interval.
class sighup_thread_t {
  public:
    static constexpr std::chrono::milliseconds RELOAD_INTERVAL{1000};

    // `reload` gets the number of SIGHUPs held for it, 0 when it answers
    // the one that just came.
    sighup_thread_t(
        quorvex::logbase_t &log,
        const std::atomic<const std::function<void(std::uint64_t)> *> &reload)
    {
        const sigset_t set = example::block_sighup();
        m_thread = std::thread([this, set, &log, &reload] {
            using clock = std::chrono::steady_clock;
            const auto answer = [&log, &reload](std::uint64_t n) {
                const std::function<void(std::uint64_t)> *what = reload.load();
                if (what != nullptr && *what) {
                    (*what)(n);
                } else {
                    log.info("quorvex_broker: SIGHUP: nothing to re-read, the "
                             "configuration applies at start; still running" +
                             sighups_answered(n));
                }
            };
            clock::time_point last{};
            bool answered = false;
            std::uint64_t held = 0;
            for (;;) {
                int sig = 0;
                if (held > 0) {
                    const auto left =
                        std::max(clock::duration::zero(),
                                 last + RELOAD_INTERVAL - clock::now());
                    const auto ns =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                            .count();
                    const timespec ts{static_cast<time_t>(ns / 1000000000),
                                      static_cast<long>(ns % 1000000000)};
                    sig = sigtimedwait(&set, nullptr, &ts);
                    if (sig < 0) {
                        if (errno == EAGAIN && !m_stop.load()) {
                            answer(held);
                            held = 0;
                            last = clock::now();
                        }
                        continue;
                    }
                } else if (sigwait(&set, &sig) != 0) {
                    continue;
                }
                if (m_stop.load())
                    return;
                if (sig != SIGHUP)
                    continue;
                if (answered && clock::now() - last < RELOAD_INTERVAL) {
                    ++held;
                    continue;
                }
                answer(0);
                answered = true;
                last = clock::now();
            }
        });
    }
    sighup_thread_t(const sighup_thread_t &) = delete;
    sighup_thread_t &operator=(const sighup_thread_t &) = delete;
    ~sighup_thread_t() { stop(); }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        pthread_kill(m_thread.native_handle(), SIGHUP);
        m_thread.join();
    }

    // What a line answering `n` held SIGHUPs adds: nothing for none.
    static std::string sighups_answered(std::uint64_t n)
    {
        return n == 0 ? std::string()
                      : " (" + std::to_string(n) + " SIGHUPs since the last line)";
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The CURVE allowlist and the access policy, read at start and again at
// each SIGHUP. A mistake at start ends the program (status 2); at a reload
// it is logged and the files in use stay.
struct curve_files_t {
    std::string key, allow, policy;

    std::set<std::string> read_allow() const
    {
        example::check_not_writable_by_others(allow);
        auto keys = example::read_key_list(allow);
        if (keys.empty())
            throw std::runtime_error(allow + " lists no keys");
        return keys;
    }
};

int main(int argc, char **argv)
{
    // A service manager may send SIGHUP as soon as it has started the
    // broker: one sent while the arguments are checked and the files read
    // waits, and every thread started later inherits the mask.
    example::block_sighup();
    CLI::App app(
        "Binds ENDPOINT (tcp://HOST:PORT or ipc://PATH) and serves Majordomo\n"
        "clients and workers on it until SIGINT or SIGTERM.",
        "quorvex_broker");
    example::set_up(app);
    // A file of NAME = VALUE lines for any flag below, ENDPOINT included;
    // what the command line gives wins.
    example::add_config(app, "read flags from FILE (NAME = VALUE lines); "
                             "the command line wins");
    example::socket_choice socket(app,
                                  {{"router", ZMQ_ROUTER}, {"server", ZMQ_SERVER}},
                                  "router: DEALER peers, server: CLIENT peers");
    bool debug = false;
    app.add_flag("--debug", debug, "log every message the broker handles");
    example::program_log log;
    example::add_log_format(app, log);
    std::string metrics;
    app.add_option("--metrics", metrics,
                   "HTTP on HOST:PORT for /metrics, /stats.json and a status page "
                   "(default off)")
        ->type_name("HOST:PORT")
        ->check(example::listen_address());
    long stats_interval = 0;
    example::add_whole_number(app, "--stats-interval", stats_interval,
                              "log a summary line every SECONDS (default 0, off)",
                              "SECONDS", 0, 86400);
    // Limits: what one peer can make the broker hold. The defaults keep the
    // broker small under floods and leave genuine traffic alone.
    // A burst of 10,000 clients with one request each fits the queue of one
    // service whole; one client may take a tenth of it.
    long max_queued = 10000, max_queued_mib = 16, max_frames = 64,
         max_unused_services = 1000, max_workers = 10000, max_unregistered = 1000,
         max_request_age_ms = 60000, max_busy_ms = 60000, max_msg_mib = 4,
         max_service_name = 256, max_workers_per_service = 1000,
         max_client_share = 10, backlog = 4096, max_peer_mib = 4,
         max_outgoing_mib = 64, max_message_total_mib = 8;
    const auto limit = [&app](const char *name, long &value, const std::string &what,
                              const char *unit, long max) {
        example::add_whole_number(app, name, value,
                                  what + " (default " + std::to_string(value) +
                                      ", 0: none)",
                                  unit, 0, max);
    };
    limit("--max-queued", max_queued, "requests queued per service", "N", 1L << 30);
    limit("--max-queued-mib", max_queued_mib,
          "memory of all queued requests (whole messages and client identities) "
          "and of the records of services without workers, in MiB",
          "MIB", 1L << 20);
    limit("--max-client-share", max_client_share,
          "per cent of --max-queued and of --max-queued-mib that the waiting "
          "requests of one client may take",
          "PERCENT", 100);
    limit("--max-service-name", max_service_name,
          "bytes of a service name; a request naming a longer one is dropped, a "
          "worker offering one gets DISCONNECT",
          "BYTES", 1L << 30);
    limit("--max-frames", max_frames, "frames of one message", "N", 1L << 30);
    limit("--max-unused-services", max_unused_services,
          "services with no worker and no request kept; the oldest are forgotten",
          "N", 1L << 30);
    limit("--max-workers", max_workers, "registered workers", "N", 1L << 30);
    limit("--max-workers-per-service", max_workers_per_service,
          "registered workers of one service", "N", 1L << 30);
    limit("--max-unregistered", max_unregistered,
          "worker records without an accepted READY", "N", 1L << 30);
    limit("--max-request-age", max_request_age_ms,
          "how long a request may wait for a worker, in ms, before it is dropped "
          "as one whose client has given up; keep it above the longest reply "
          "timeout of your clients (quorvex_client and quorvex::Client wait "
          "2500 by default, per attempt: a retry sends the request anew)",
          "MS", 86400000L);
    limit("--max-busy", max_busy_ms,
          "how long a worker may hold one request, in ms, before it is "
          "disconnected",
          "MS", 86400000L);
    limit("--max-message-mib", max_msg_mib,
          "largest frame a peer may send (ZMQ_MAXMSGSIZE), in MiB; a peer that "
          "sends a larger one is disconnected",
          "MIB", 4096);
    limit("--max-message-total-mib", max_message_total_mib,
          "largest message a peer may send, all its frames together, in MiB; "
          "a peer that sends a larger one is disconnected",
          "MIB", 2047);
    limit("--max-peer-mib", max_peer_mib,
          "memory of the messages waiting to go to one peer that does not "
          "read them, in MiB; past it messages to that peer are dropped",
          "MIB", 2047);
    limit("--max-outgoing-mib", max_outgoing_mib,
          "memory of the messages waiting to go to all peers together, in MiB",
          "MIB", 1L << 20);
    bool request_tags = true;
    app.add_flag("--request-tags,!--no-request-tags", request_tags,
                 "carry the tags of clients that ask mmi.tag, so that one "
                 "connection holds many requests in flight (default on; "
                 "off answers mmi.tag with 501, as a plain MDP/0.1 broker)");
    long redeliver = 0;
    example::add_whole_number(
        app, "--redeliver", redeliver,
        "how many times a request whose worker was deleted while "
        "holding it (crashed, gone, expired, disconnected) is handed to "
        "another worker of its service (default 0: never); workers must "
        "then tolerate a request served twice",
        "N", 0, 1000);
    example::add_whole_number(
        app, "--backlog", backlog,
        "TCP connections waiting to be accepted (ZMQ_BACKLOG; default "
        "4096, the system may cap it): a burst of new clients past it "
        "waits for the kernel to retry their connects",
        "N", 1, 1L << 20);
    curve_files_t curve;
    auto *curve_key =
        app.add_option(
               "--curve-key", curve.key,
               "make the socket a CURVE server with the secret key in FILE "
               "(quorvex_secure keygen writes one; mode 0600); needs --allow "
               "(default off)")
            ->type_name("FILE")
            ->option_text("FILE");
    auto *allow =
        app.add_option("--allow", curve.allow,
                       "with --curve-key: admit only the client public keys listed "
                       "in FILE, one Z85 key per line; SIGHUP re-reads it")
            ->type_name("FILE")
            ->option_text("FILE");
    app.add_option("--policy", curve.policy,
                   "with --curve-key: which keys may serve and ask which services "
                   "(a TOML file, see security.md in the docs, installed in "
                   "/usr/share/doc/quorvex-broker/; default: every admitted "
                   "key may do everything); SIGHUP re-reads it")
        ->type_name("FILE")
        ->option_text("FILE")
        ->needs(curve_key);
    curve_key->needs(allow);
    allow->needs(curve_key);
    std::string endpoint;
    example::add_endpoint(app, endpoint, "where to bind",
                          example::endpoint_use::bind);
    example::parse(app, argc, argv);
    // The files are checked before anything starts: a mistake ends the
    // program with status 2 and says what and where, never showing a key.
    std::string secret;
    std::set<std::string> allowed;
    std::unique_ptr<example::file_policy> policy;
    try {
        if (!curve.key.empty()) {
            secret = example::read_secret_key_file(curve.key);
            allowed = curve.read_allow();
        }
        if (!curve.policy.empty())
            policy = std::make_unique<example::file_policy>(
                example::read_access_rules(curve.policy));
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "quorvex_broker: %s\n", e.what());
        return 2;
    }
    quorvex::broker_limits_t limits;
    limits.max_queued_per_service = static_cast<std::size_t>(max_queued);
    limits.max_queued_bytes = static_cast<std::size_t>(max_queued_mib) << 20;
    limits.max_frames = static_cast<std::size_t>(max_frames);
    limits.max_unused_services = static_cast<std::size_t>(max_unused_services);
    limits.max_workers = static_cast<std::size_t>(max_workers);
    limits.max_unregistered = static_cast<std::size_t>(max_unregistered);
    limits.max_request_age = quorvex::time_unit_t{max_request_age_ms};
    limits.max_busy = quorvex::time_unit_t{max_busy_ms};
    limits.max_service_name = static_cast<std::size_t>(max_service_name);
    limits.max_workers_per_service =
        static_cast<std::size_t>(max_workers_per_service);
    limits.max_client_share = static_cast<unsigned>(max_client_share);
    limits.max_redeliveries = static_cast<unsigned>(redeliver);
    limits.request_tags = request_tags;
    limits.max_peer_bytes = static_cast<std::size_t>(max_peer_mib) << 20;
    limits.max_outgoing_bytes = static_cast<std::size_t>(max_outgoing_mib) << 20;
    limits.max_message_bytes = static_cast<std::size_t>(max_message_total_mib) << 20;
    const int socktype = socket.type();
    const double start_time =
        std::chrono::duration<double>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();

    example::start_logging(debug, log);
    // A log line to a pipe whose reader has gone must not end the broker:
    // the write fails with EPIPE instead, and the line is lost.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit(log);
    // SIGINT and SIGTERM set the flag that ends the broker's loop from here
    // on, before the endpoint is announced: a signal sent as soon as that
    // line is out ends the broker with status 0, not by the signal's default
    // action. The loop does not start at all once the flag is set.
    quorvex::catch_signals();

    zmq::context_t ctx;
    // The ZAP handler binds in the context before the socket accepts peers;
    // its thread, too, keeps SIGINT and SIGTERM away.
    std::unique_ptr<example::zap_allowlist> zap;
    zmq::socket_t sock = [&] {
        example::signals_to_main_thread guard;
        if (!secret.empty())
            zap = std::make_unique<example::zap_allowlist>(ctx, allowed, log);
        return zmq::socket_t(ctx, socktype);
    }();
    std::string public_key;
    if (!secret.empty()) {
        example::make_curve_server(sock, secret);
        public_key = example::public_key_of(secret);
        std::fill(secret.begin(), secret.end(), '\0');
    }
    // On SIGTERM what is still queued for peers is dropped: a client that
    // leaves its replies unread must not keep the broker from exiting.
    sock.set(zmq::sockopt::linger, 0);
    // A gone peer is then known on ROUTER as on SERVER (see Broker).
    if (socktype == ZMQ_ROUTER)
        sock.set(zmq::sockopt::router_mandatory, true);
    sock.set(zmq::sockopt::maxmsgsize,
             max_msg_mib == 0 ? int64_t{-1} : int64_t{max_msg_mib} << 20);
    sock.set(zmq::sockopt::backlog, static_cast<int>(backlog));
    try {
        sock.bind(endpoint);
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "quorvex_broker: cannot bind %s: %s\n",
                     endpoint.c_str(), e.what());
        return 1;
    }
    // With a wildcard port (tcp://127.0.0.1:*) this tells peers where to go.
    const std::string bound = sock.get(zmq::sockopt::last_endpoint);
    if (log.json)
        log.event("quorvex_broker: listening on " + bound, {{"endpoint", bound}},
                  false, true);
    else
        std::printf("quorvex_broker: listening on %s\n", bound.c_str());
    if (zap) {
        const std::string line =
            "quorvex_broker: CURVE public key " + public_key + ", " +
            std::to_string(allowed.size()) + " client keys allowed" +
            (policy ? ", policy of " + std::to_string(policy->size()) + " keys"
                    : "");
        if (log.json)
            log.event(line, {{"public_key", public_key}}, false, true);
        else
            std::printf("%s\n", line.c_str());
    }

    // The metrics server and the summary read what the broker publishes
    // here; their threads start with SIGINT and SIGTERM blocked.
    quorvex::broker_stats_feed_t feed;
    std::unique_ptr<example::metrics_server> server;
    std::unique_ptr<example::stats_reporter> reporter;
    if (!metrics.empty()) {
        example::listen_address_t where;
        example::parse_listen_address(metrics, where);
        example::render_context_t context{start_time, 5};
        context.version = quorvex::version();
        context.endpoint = bound;
        context.family = socktype == ZMQ_SERVER ? "SERVER" : "ROUTER";
        context.limits = limits;
        server = std::make_unique<example::metrics_server>(feed, context);
        std::string reason;
        const int port = server->bind(where.host, where.port, reason);
        if (port < 0) {
            std::fprintf(stderr, "quorvex_broker: cannot serve metrics on %s: %s\n",
                         metrics.c_str(), reason.c_str());
            return 1;
        }
        const bool v6 = where.host.find(':') != std::string::npos;
        const std::string url = std::string("http://") + (v6 ? "[" : "") +
                                where.host + (v6 ? "]" : "") + ":" +
                                std::to_string(port) + "/";
        if (log.json)
            log.event("quorvex_broker: metrics on " + url, {{"url", url}}, false,
                      true);
        else
            std::printf("quorvex_broker: metrics on %s\n", url.c_str());
        example::signals_to_main_thread guard;
        server->start();
    }
    if (stats_interval > 0) {
        example::signals_to_main_thread guard;
        reporter = std::make_unique<example::stats_reporter>(
            feed, log, std::chrono::seconds(stats_interval));
    }

    // Workers that come and go, in the log without --debug.
    std::unique_ptr<example::worker_event_log> worker_events;
    {
        example::signals_to_main_thread guard;
        worker_events = std::make_unique<example::worker_event_log>(log);
    }

    // SIGHUP from now on re-reads the files, each kept as it was when the new
    // one has a mistake.
    const std::function<void(std::uint64_t)> reread = [&curve, &zap, &policy,
                                                       &log](std::uint64_t n) {
        const std::string answered = sighup_thread_t::sighups_answered(n);
        std::string done;
        try {
            const auto keys = curve.read_allow();
            zap->replace(keys);
            done = "re-read " + curve.allow + " (" + std::to_string(keys.size()) +
                   " keys)";
        } catch (const std::runtime_error &e) {
            log.error("quorvex_broker: SIGHUP: " + std::string(e.what()) +
                      "; the allowlist in use stays" + answered);
        }
        if (policy) {
            try {
                policy->replace(example::read_access_rules(curve.policy));
                done += (done.empty() ? "re-read " : " and ") + curve.policy + " (" +
                        std::to_string(policy->size()) + " keys)";
            } catch (const std::runtime_error &e) {
                log.error("quorvex_broker: SIGHUP: " + std::string(e.what()) +
                          "; the policy in use stays" + answered);
            }
        }
        if (!done.empty())
            log.info("quorvex_broker: SIGHUP: " + done + "; still running" +
                     answered);
    };
    // Started only now, with what it re-reads, so that a SIGHUP held since
    // the start re-reads the files rather than saying there is nothing to.
    static std::atomic<const std::function<void(std::uint64_t)> *> reload{nullptr};
    if (zap)
        reload = &reread;
    sighup_thread_t sighup(log, reload);

    quorvex::Broker broker(sock, log, limits);
    broker.set_policy(policy.get());
    broker.set_observer(worker_events.get());
    if (server || reporter) {
        // A snapshot at most a second old for the metrics and the summary.
        broker.set_stats_feed(&feed, std::chrono::seconds(1));
    }
    try {
        broker.start();
    } catch (const zmq::error_t &e) {
        // A signal that lands during the wait ends it with EINTR.
        if (e.num() != EINTR)
            throw;
    }
    sighup.stop(); // before `reread` and the files it re-reads go
    return 0;
}
