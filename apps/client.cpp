// SPDX-License-Identifier: MIT
// quorvex_client: sends requests to a service through a Majordomo broker and
// checks every reply, or asks the broker whether a service exists.
//
//   quorvex_client --count 10 --frames 2 tcp://127.0.0.1:5555
//   quorvex_client --retries 2 --timeout 1000 tcp://127.0.0.1:5555
//   quorvex_client --mmi echo tcp://127.0.0.1:5555
//   quorvex_client --count 100 --retries 2 dns://brokers.example:5555
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/async_client.hpp>
#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>

#include "broker_endpoints.hpp"
#include "program.hpp"

using clock_type = std::chrono::steady_clock;
using example::frames_of;
using example::frames_t;

// Frames as quoted strings, bytes outside printable ASCII as \xNN.
static std::string show(const frames_t &frames)
{
    if (frames.empty())
        return "(no frames)";
    std::string out;
    for (const auto &f : frames) {
        if (!out.empty())
            out += ' ';
        out += '"';
        for (unsigned char c : f) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                out += static_cast<char>(c);
            } else {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                out += esc;
            }
        }
        out += '"';
    }
    return out;
}

// Nearest-rank percentile of sorted samples, of which there is at least one.
static double percentile(const std::vector<double> &sorted, double p)
{
    auto rank =
        static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// Prints the summary line (latencies only when some reply was timed) and
// returns the exit status.
static int summarise(long count, long ok, long timeouts, long wrong,
                     std::vector<double> rtts, const std::string &endpoint)
{
    std::printf("sent %ld, ok %ld, timeout %ld, wrong %ld", count, ok, timeouts,
                wrong);
    if (rtts.empty()) {
        std::printf(", no latency (no reply ok)\n");
    } else {
        std::sort(rtts.begin(), rtts.end());
        std::printf(", p50 %.1f ms, p99 %.1f ms\n", percentile(rtts, 0.50),
                    percentile(rtts, 0.99));
    }
    if (wrong > 0)
        return 4;
    if (ok == count)
        return 0;
    if (ok == 0) {
        std::fprintf(stderr, "quorvex_client: no reply from %s\n", endpoint.c_str());
        return 1;
    }
    return 3;
}

// One broker: the plain constructor. Several, or a DNS name: the socket
// connects to all of them (following the name) and sends only to those
// whose connection is up. An endpoint that libzmq refuses is a bad argument.
static std::unique_ptr<quorvex::Client>
make_client(zmq::socket_t &sock, const std::vector<std::string> &endpoints,
            const quorvex::broker_set_options_t &set_options,
            quorvex::logbase_t &log)
{
    try {
        if (endpoints.size() == 1 && !example::has_dns_endpoint(endpoints))
            return std::make_unique<quorvex::Client>(sock, endpoints.front(), log);
        return std::make_unique<quorvex::Client>(sock, endpoints, log, set_options);
    } catch (const zmq::error_t &e) {
        example::fail("quorvex_client", "client cannot connect to " +
                                            example::joined(endpoints) + ": " +
                                            e.what());
    }
}

static int ask_mmi(quorvex::Client &client, const std::string &name,
                   const std::string &endpoint, int retries)
{
    zmq::multipart_t query;
    query.addstr(name);
    zmq::multipart_t answer =
        client.request("mmi.service", std::move(query), retries);
    if (answer.empty()) {
        std::fprintf(stderr, "quorvex_client: no reply from %s\n", endpoint.c_str());
        return 1;
    }
    std::printf("mmi.service %s: %s\n", name.c_str(),
                answer.front().to_string().c_str());
    return 0;
}

struct concurrent_options_t {
    std::string service;
    long count;
    std::string text;
    long nframes;
    long retries;
    long timeout_ms;
    long interval_ms;
    bool summary;
    long concurrency;
    quorvex::broker_set_options_t set_options;
    bool lanes;
};

// --concurrency N: the same requests and checks, up to N in flight on an
// async_client_t (over one connection to a broker that carries request
// tags, else one per request; --debug says which); the reply lines are
// printed in request order at the end.
static int run_concurrent(zmq::context_t &ctx, int socktype,
                          const std::vector<std::string> &endpoints,
                          const concurrent_options_t &o, quorvex::logbase_t &log)
{
    const std::string endpoint = example::joined(endpoints);
    quorvex::async_options_t options;
    options.window = static_cast<int>(o.concurrency);
    options.call.timeout = std::chrono::milliseconds(o.timeout_ms);
    options.call.retries = static_cast<int>(o.retries);
    options.broker_set = o.set_options;
    options.request_tags = !o.lanes;
    std::unique_ptr<quorvex::async_client_t> client;
    try {
        client = std::make_unique<quorvex::async_client_t>(ctx, socktype, endpoints,
                                                           log, options);
    } catch (const std::invalid_argument &e) {
        // An endpoint that libzmq refuses ("client cannot connect to ...").
        example::fail("quorvex_client", e.what());
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "quorvex_client: cannot reach %s: %s\n",
                     endpoint.c_str(), e.what());
        return 1;
    }
    struct slot_t {
        frames_t body;
        clock_type::time_point start;
        std::future<quorvex::call_result_t> result;
    };
    std::vector<slot_t> slots(static_cast<size_t>(o.count));
    std::vector<std::string> outcomes(slots.size());
    std::vector<double> rtts;
    long ok = 0, timeouts = 0, wrong = 0;
    size_t next = 0, done = 0;
    auto collect = [&](size_t k) {
        slot_t &slot = slots[k];
        quorvex::call_result_t r = slot.result.get();
        const frames_t got = frames_of(r.reply);
        if (r.status != quorvex::call_status_t::ok) {
            ++timeouts;
            outcomes[k] = quorvex::to_string(r.status);
        } else if (got == slot.body) {
            const std::chrono::duration<double, std::milli> rtt =
                clock_type::now() - slot.start;
            rtts.push_back(rtt.count());
            ++ok;
            char line[64];
            std::snprintf(line, sizeof line, "ok (%.1f ms)", rtt.count());
            outcomes[k] = line;
        } else {
            ++wrong;
            outcomes[k] = "WRONG " + show(got);
        }
    };
    // Keeps `concurrency` requests in flight; collects in request order.
    while (done < slots.size()) {
        while (next < slots.size() &&
               next - done < static_cast<size_t>(o.concurrency)) {
            if (next > 0 && o.interval_ms > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(o.interval_ms));
            slot_t &slot = slots[next];
            zmq::multipart_t request;
            for (long j = 1; j <= o.nframes; ++j) {
                slot.body.push_back(o.text + "#" + std::to_string(next + 1) + "." +
                                    std::to_string(j));
                request.addstr(slot.body.back());
            }
            slot.start = clock_type::now();
            slot.result = client->submit(o.service, std::move(request));
            ++next;
        }
        collect(done++);
    }
    client->stop();
    if (!o.summary) {
        for (size_t k = 0; k < outcomes.size(); ++k)
            std::printf("reply %zu: %s\n", k + 1, outcomes[k].c_str());
    }
    return summarise(o.count, ok, timeouts, wrong, std::move(rtts), endpoint);
}

int main(int argc, char **argv)
{
    CLI::App app(
        "Sends N requests to the service NAME through the broker at ENDPOINT (or\n"
        "spread over several), one after another, each with a body of K frames:\n"
        "frame j of request k is TEXT followed by \"#k.j\". Waits up to --timeout\n"
        "ms for each reply and checks it; after a timeout reconnects and sends the\n"
        "request again, up to --retries times.",
        "quorvex_client");
    app.footer("Exit status: 0 every reply correct, 1 no reply at all, 3 some "
               "requests\ntimed out, 4 a wrong reply arrived, 2 bad arguments.");
    example::set_up(app);
    example::socket_choice socket(app,
                                  {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
                                  "dealer: ROUTER broker, client: SERVER broker");
    std::string service = "echo";
    app.add_option("--service", service, "service to call (default echo)")
        ->type_name("NAME");
    long count = 1;
    example::add_whole_number(app, "--count", count,
                              "number of requests (default 1)", "N", 1, 1000000000);
    std::string text = "hello";
    app.add_option("--body", text, "text of every body frame (default hello)")
        ->type_name("TEXT");
    long nframes = 1;
    example::add_whole_number(app, "--frames", nframes,
                              "frames per body (default 1)", "K", 1, 1000);
    long retries = 0;
    example::add_whole_number(app, "--retries", retries,
                              "attempts after a timeout, per request (default 0)",
                              "N", 0, 1000);
    long timeout_ms = quorvex::HEARTBEAT_INTERVAL.count();
    example::add_whole_number(app, "--timeout", timeout_ms,
                              "reply timeout of each attempt in ms (default 2500)",
                              "MS", 1, 3600000);
    long interval_ms = 0;
    example::add_whole_number(app, "--interval", interval_ms,
                              "pause between requests in ms (default 0)", "MS", 0,
                              3600000);
    long concurrency = 1;
    example::add_whole_number(app, "--concurrency", concurrency,
                              "requests in flight at once (default 1): over one "
                              "connection to a broker that carries request tags, "
                              "else each on a connection of its own",
                              "N", 1, 1000);
    bool lanes = false;
    app.add_flag("--lanes", lanes,
                 "with --concurrency: never ask for request tags, each request "
                 "in flight on a connection of its own");
    bool summary = false;
    app.add_flag("--summary", summary, "print only the summary line");
    std::string mmi;
    CLI::Option *mmi_option =
        app.add_option("--mmi", mmi,
                       "instead ask mmi.service about NAME: 200 has workers, "
                       "404 not")
            ->type_name("NAME");
    bool debug = false;
    app.add_flag("--debug", debug, "log every send");
    std::vector<std::string> endpoints;
    example::broker_set_flags_t set_flags;
    example::add_broker_endpoints(app, endpoints, set_flags,
                                  "the brokers to connect to; requests are spread "
                                  "over those that are up");
    example::parse(app, argc, argv);
    const int socktype = socket.type();

    quorvex::console_log log;
    example::start_logging(debug, log);

    zmq::context_t ctx;
    if (concurrency > 1 && !*mmi_option) {
        concurrent_options_t o{
            service,    count,       text,    nframes,     retries,
            timeout_ms, interval_ms, summary, concurrency, set_flags.options(),
            lanes};
        return run_concurrent(ctx, socktype, endpoints, o, log);
    }
    zmq::socket_t sock(ctx, socktype);
    const std::string endpoint = example::joined(endpoints);
    try {
        auto client = make_client(sock, endpoints, set_flags.options(), log);
        client->set_timeout(std::chrono::milliseconds(timeout_ms));
        const int attempts_after = static_cast<int>(retries);
        if (*mmi_option)
            return ask_mmi(*client, mmi, endpoint, attempts_after);

        std::vector<double> rtts;
        long ok = 0, timeouts = 0, wrong = 0;
        for (long k = 1; k <= count; ++k) {
            if (k > 1 && interval_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
            frames_t body;
            for (long j = 1; j <= nframes; ++j) {
                body.push_back(text + "#" + std::to_string(k) + "." +
                               std::to_string(j));
            }
            zmq::multipart_t request;
            for (const auto &f : body)
                request.addstr(f);

            // A late reply to an earlier request never comes back here:
            // request() reconnects after every timeout.
            const auto start = clock_type::now();
            const frames_t got = frames_of(
                client->request(service, std::move(request), attempts_after));
            std::string outcome;
            if (got.empty()) {
                ++timeouts;
                outcome = "timeout";
            } else if (got == body) {
                const std::chrono::duration<double, std::milli> rtt =
                    clock_type::now() - start;
                rtts.push_back(rtt.count());
                ++ok;
                char line[64];
                std::snprintf(line, sizeof line, "ok (%.1f ms)", rtt.count());
                outcome = line;
            } else {
                ++wrong;
                outcome = "WRONG " + show(got);
            }
            if (!summary)
                std::printf("reply %ld: %s\n", k, outcome.c_str());
        }

        return summarise(count, ok, timeouts, wrong, std::move(rtts), endpoint);
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "quorvex_client: cannot reach %s: %s\n",
                     endpoint.c_str(), e.what());
        return 1;
    }
}
