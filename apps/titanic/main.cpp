// SPDX-License-Identifier: MIT
// quorvex_titanic: a durable request service (9/TSP) in front of Majordomo
// brokers, keeping requests and replies in an SQLite file; and, with a
// subcommand, its client on the command line.
//
//   quorvex_titanic --db /var/lib/quorvex-titanic/titanic.db tcp://127.0.0.1:5555
//   quorvex_titanic post tcp://127.0.0.1:5555 echo hello     -> the id
//   quorvex_titanic fetch --wait 10000 --close tcp://127.0.0.1:5555 ID
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <zmq.hpp>

#include <quorvex/util.hpp>

#include "../broker_endpoints.hpp"
#include "../program.hpp"
#include "titanic.hpp"
#include "titanic_client.hpp"

namespace {

const char *const PROGRAM = "quorvex_titanic";

// The counters as a log event: a line, or a JSON object with each field.
void log_stats(const quorvex::titanic::server_t &server, example::program_log &log)
{
    const auto s = server.stats();
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f", s.posts_per_fsync());
    log.event(std::string(PROGRAM) + ": " + quorvex::titanic::stats_line(s),
              {{"event", "stats"},
               {"stored", std::to_string(s.stored)},
               {"pending", std::to_string(s.pending)},
               {"bytes", std::to_string(s.bytes)},
               {"posts", std::to_string(s.posts)},
               {"refused", std::to_string(s.refused)},
               {"dispatched", std::to_string(s.dispatched)},
               {"replied", std::to_string(s.replied)},
               {"closed", std::to_string(s.closed)},
               {"retries", std::to_string(s.retries)},
               {"fsyncs", std::to_string(s.fsyncs)},
               {"posts_per_fsync", ratio}},
              false, true);
}

// Logs the stats line every `interval` seconds until destroyed.
class stats_ticker {
  public:
    stats_ticker(const quorvex::titanic::server_t &server, example::program_log &log,
                 long interval)
        : m_server(server), m_log(log), m_interval(interval)
    {
        if (interval > 0)
            m_thread = std::thread([this] { run(); });
    }
    ~stats_ticker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    stats_ticker(const stats_ticker &) = delete;
    stats_ticker &operator=(const stats_ticker &) = delete;

  private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::seconds(m_interval),
                                [this] { return m_stop; }))
            log_stats(m_server, m_log);
    }

    const quorvex::titanic::server_t &m_server;
    example::program_log &m_log;
    long m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// The counters in Prometheus's text format, for /metrics.
std::string prometheus_text(const quorvex::titanic::stats_t &s)
{
    std::string out;
    const auto metric = [&out](const char *name, const char *type, const char *help,
                               const std::string &value) {
        out += std::string("# HELP quorvex_titanic_") + name + " " + help + "\n";
        out += std::string("# TYPE quorvex_titanic_") + name + " " + type + "\n";
        out += std::string("quorvex_titanic_") + name + " " + value + "\n";
    };
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    metric("stored_requests", "gauge", "Requests stored and not closed.",
           n(s.stored));
    metric("pending_requests", "gauge", "Stored requests without a reply yet.",
           n(s.pending));
    metric("stored_bytes", "gauge", "Bytes of the stored requests and replies.",
           n(s.bytes));
    metric("posts_total", "counter", "Posts acknowledged once stored.", n(s.posts));
    metric("refused_total", "counter", "Posts refused with 500.", n(s.refused));
    metric("dispatched_total", "counter", "Requests sent to their service.",
           n(s.dispatched));
    metric("replied_total", "counter", "Replies stored.", n(s.replied));
    metric("closed_total", "counter", "Requests closed.", n(s.closed));
    metric("retries_total", "counter", "Requests sent again after a timeout.",
           n(s.retries));
    metric("fsyncs_total", "counter", "Commits made durable.", n(s.fsyncs));
    metric("post_commits_total", "counter", "Commits that stored posts.",
           n(s.post_commits));
    return out;
}

// The client subcommands' log: stdout holds what they print, so the
// library's lines go to stderr, and only with --debug (each outcome is
// reported by the subcommand itself).
class client_log : public quorvex::logbase_t {
  public:
    bool show = false;
    void debug(const std::string &msg) override { write('D', msg); }
    void info(const std::string &msg) override { write('I', msg); }
    void error(const std::string &msg) override { write('E', msg); }
    bool debug_enabled() const override { return show; }

  private:
    void write(char lvl, const std::string &msg)
    {
        if (show)
            std::fprintf(stderr, "%c: %s\n", lvl, msg.c_str());
    }
};

// What the client subcommands share.
struct client_args_t {
    explicit client_args_t(CLI::App &sub)
        : socket(sub, {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
                 "dealer: ROUTER broker, client: SERVER broker")
    {}
    example::socket_choice socket;
    std::string endpoint;
    long timeout_ms = 2500;
};

void add_client_args(CLI::App &sub, client_args_t &args)
{
    sub.add_flag("--debug", "show the library's log lines on stderr");
    example::add_whole_number(sub, "--timeout", args.timeout_ms,
                              "wait MS for titanic's answer (default 2500)", "MS", 1,
                              3600000);
    example::add_endpoint(sub, args.endpoint,
                          "the broker titanic is registered with",
                          example::endpoint_use::connect);
}

// Prints the outcome of a client call; returns the exit status.
int report(const quorvex::titanic::result_t &r, const std::string &what)
{
    if (r.code.empty()) {
        std::fprintf(stderr, "%s: no answer from titanic.%s\n", PROGRAM,
                     what.c_str());
        return 1;
    }
    if (r.code == "300") {
        std::fprintf(stderr, "%s: no reply yet (300)\n", PROGRAM);
        return 3;
    }
    if (r.code == "400") {
        std::fprintf(stderr, "%s: unknown id (400)\n", PROGRAM);
        return 4;
    }
    if (r.code != "200") {
        std::fprintf(stderr, "%s: refused (%s): %s\n", PROGRAM, r.code.c_str(),
                     quorvex::printable(r.text).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app("Registers with every broker given as the durable request service\n"
                 "(titanic.request, titanic.reply, titanic.close), keeps requests\n"
                 "and replies in the SQLite file of --db and forwards each request\n"
                 "to its service until a reply is stored, until SIGINT or SIGTERM.\n"
                 "With a subcommand, posts, fetches or closes as a client.",
                 PROGRAM);
    example::set_up(app);
    app.set_config(
           "--config", "",
           "read flags from FILE (NAME = VALUE lines); the command line wins")
        ->type_name("FILE");
    example::socket_choice socket(app,
                                  {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
                                  "dealer: ROUTER broker, client: SERVER broker");
    quorvex::titanic::options_t options;
    app.add_option("--db", options.db_path,
                   "the SQLite database file (made when missing)")
        ->type_name("FILE");
    app.add_option("--services", options.services,
                   "the only services requests are taken for, comma-separated "
                   "(default: any but titanic's own)")
        ->type_name("NAME,...")
        ->delimiter(',')
        ->allow_extra_args(false); // the next word is an ENDPOINT
    auto &lim = options.limits;
    example::add_whole_number(
        app, "--max-requests", lim.max_requests,
        "requests stored and not closed at most (default 100000; 0: no bound)", "N",
        0, LONG_MAX);
    example::add_whole_number(
        app, "--max-bytes", lim.max_bytes,
        "bytes of bodies stored and not closed at most (default 1 GiB; 0: "
        "no bound)",
        "BYTES", 0, LONG_MAX);
    example::add_whole_number(
        app, "--reply-age", lim.reply_age_s,
        "seconds a reply nobody closes is kept (default 604800; 0: always)", "S", 0,
        LONG_MAX);
    example::add_whole_number(
        app, "--closed-age", lim.closed_age_s,
        "seconds a closed request's record is kept (default 3600; 0: always)", "S",
        0, LONG_MAX);
    example::add_whole_number(
        app, "--max-db-size", lim.max_file_bytes,
        "largest size of the database file (default 0: no limit)", "BYTES", 0,
        LONG_MAX);
    long posters = options.posters, window = options.window, timeout = 30000,
         retry_max = 30000, stats_interval = 0;
    example::add_whole_number(
        app, "--posters", posters,
        "posts served at once per broker, sharing commits (default 64)", "N", 1,
        1000);
    example::add_whole_number(app, "--window", window,
                              "requests in flight to services at most "
                              "(default 64)",
                              "N", 1, 10000);
    example::add_whole_number(
        app, "--dispatch-timeout", timeout,
        "wait MS for a service's reply before sending again (default 30000)", "MS",
        1, 86400000);
    example::add_whole_number(
        app, "--retry-max", retry_max,
        "longest back-off while a service has no worker (default 30000)", "MS", 500,
        86400000);
    example::add_whole_number(
        app, "--stats-interval", stats_interval,
        "log the counters every S seconds (default 0: at exit only)", "S", 0, 86400);
    std::string metrics;
    app.add_option("--metrics", metrics,
                   "HTTP on HOST:PORT for /metrics (port 0: any; default off)")
        ->type_name("HOST:PORT")
        ->check(example::listen_address());
    bool debug = false;
    app.add_flag("--debug", debug, "log every message");
    example::program_log log;
    example::add_log_format(app, log);
    app.add_option("ENDPOINT", options.brokers,
                   "the brokers to serve; dns://NAME:PORT stands for every A/AAAA "
                   "record of NAME and dns+srv://NAME for its SRV records, followed "
                   "as they change (DNS server and interval as "
                   "?server=ADDR:PORT&interval=MS)")
        ->type_name("")
        ->check(example::broker_endpoint_check());

    std::string service, id;
    std::vector<std::string> body;
    long wait_ms = 0;
    bool close_after = false;
    CLI::App *post = app.add_subcommand(
        "post", "post BODY frames for SERVICE; prints the id once stored");
    client_args_t post_args(*post);
    add_client_args(*post, post_args);
    post->add_option("SERVICE", service, "the service")->required();
    post->add_option("BODY", body, "the request's frames");
    CLI::App *fetch = app.add_subcommand(
        "fetch", "print the reply of ID, a frame per line (exit 3: none yet, "
                 "4: unknown id)");
    client_args_t fetch_args(*fetch);
    add_client_args(*fetch, fetch_args);
    fetch->add_option("ID", id, "the id that post printed")->required();
    example::add_whole_number(*fetch, "--wait", wait_ms,
                              "ask again until MS have passed (default 0)", "MS", 0,
                              86400000);
    fetch->add_flag("--close", close_after, "close ID once its reply is printed");
    CLI::App *close =
        app.add_subcommand("close", "close ID: its request and reply go");
    client_args_t close_args(*close);
    add_client_args(*close, close_args);
    close->add_option("ID", id, "the id that post printed")->required();
    app.require_subcommand(0, 1);
    example::parse(app, argc, argv);
    const int socktype = socket.type();
    example::start_logging(debug, log);

    if (post->parsed() || fetch->parsed() || close->parsed()) {
        const client_args_t &args = post->parsed()    ? post_args
                                    : fetch->parsed() ? fetch_args
                                                      : close_args;
        quorvex::catch_signals();
        client_log quiet;
        const CLI::App &sub = post->parsed()    ? *post
                              : fetch->parsed() ? *fetch
                                                : *close;
        quiet.show = debug || sub.count("--debug") > 0;
        try {
            zmq::context_t ctx;
            quorvex::titanic::client_t client(ctx, args.socket.type(),
                                              {args.endpoint}, quiet,
                                              quorvex::time_unit_t{args.timeout_ms});
            if (post->parsed()) {
                zmq::multipart_t frames;
                for (const auto &b : body)
                    frames.addstr(b);
                const auto r = client.post(service, std::move(frames));
                const int rc = report(r, "request");
                if (rc == 0)
                    std::printf("%s\n", r.text.c_str());
                return rc;
            }
            if (close->parsed())
                return report(client.close(id), "close");
            auto r = wait_ms > 0 ? client.wait(id, quorvex::time_unit_t{wait_ms})
                                 : client.fetch(id);
            const int rc = report(r, "reply");
            if (rc != 0)
                return rc;
            for (const auto &frame : r.reply)
                std::printf("%s\n", quorvex::printable(frame.to_string()).c_str());
            if (close_after)
                return report(client.close(id), "close");
            return 0;
        } catch (const zmq::error_t &e) {
            std::fprintf(stderr, "%s: cannot reach %s: %s\n", PROGRAM,
                         args.endpoint.c_str(), e.what());
            return 1;
        }
    }

    if (options.db_path.empty())
        example::fail(PROGRAM, "--db FILE is required");
    if (options.brokers.empty())
        example::fail(PROGRAM, "ENDPOINT is required");
    options.socktype = socktype;
    options.posters = static_cast<int>(posters);
    options.window = static_cast<int>(window);
    options.dispatch_timeout = quorvex::time_unit_t{timeout};
    options.retry_max = quorvex::time_unit_t{retry_max};

    quorvex::catch_signals();
    std::unique_ptr<quorvex::titanic::server_t> server;
    try {
        example::signals_to_main_thread guard;
        server = std::make_unique<quorvex::titanic::server_t>(options, log);
    } catch (const quorvex::titanic::store_error &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 2;
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "%s: cannot serve %s: %s\n", PROGRAM,
                     example::joined(options.brokers).c_str(), e.what());
        return 1;
    }
    log.event(std::string(PROGRAM) + ": serving " +
                  example::joined(options.brokers) + " with " + options.db_path,
              {{"event", "start"}, {"db", options.db_path}}, false, true);
    // Scrapes read the counters only; httplib's own threads serve them.
    httplib::Server http;
    std::thread http_thread;
    if (!metrics.empty()) {
        example::listen_address_t where;
        example::parse_listen_address(metrics, where);
        http.Get("/metrics",
                 [&server](const httplib::Request &, httplib::Response &res) {
                     res.set_content(prometheus_text(server->stats()),
                                     "text/plain; version=0.0.4");
                 });
        const int port = where.port == 0 ? http.bind_to_any_port(where.host)
                         : http.bind_to_port(where.host, where.port) ? where.port
                                                                     : -1;
        if (port < 0) {
            std::fprintf(stderr, "%s: cannot listen on %s for --metrics\n", PROGRAM,
                         metrics.c_str());
            server->stop();
            server->wait();
            return 1;
        }
        http_thread = std::thread([&http] { http.listen_after_bind(); });
        const std::string host = where.host.find(':') != std::string::npos
                                     ? "[" + where.host + "]"
                                     : where.host;
        log.event(std::string(PROGRAM) + ": metrics on http://" + host + ":" +
                      std::to_string(port) + "/metrics",
                  {{"event", "metrics"}, {"port", std::to_string(port)}}, false,
                  true);
    }
    int rc = 0;
    {
        stats_ticker ticker(*server, log, stats_interval);
        try {
            server->wait();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
            rc = 1;
        }
    }
    if (http_thread.joinable()) {
        http.stop();
        http_thread.join();
    }
    log_stats(*server, log);
    return rc;
}
