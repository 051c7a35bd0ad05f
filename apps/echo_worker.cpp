// SPDX-License-Identifier: MIT
// quorvex_echo_worker: a Majordomo worker that answers every request with its
// own body, on one broker or several, until Ctrl-C or SIGTERM.
//
//   quorvex_echo_worker tcp://127.0.0.1:5555
//   quorvex_echo_worker tcp://10.0.0.1:5555 tcp://10.0.0.2:5555 tcp://10.0.0.3:5555
//   quorvex_echo_worker --socket client --service upper ipc:///tmp/quorvex.ipc
//   quorvex_echo_worker --dns-server 10.0.0.53 dns://brokers.example:5555
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>
#include <quorvex/worker_group.hpp>

#include "broker_endpoints.hpp"
#include "program.hpp"

namespace {

// The echo worker's log: program_log's, and the operator's lines about its
// brokers. The library tells of a reconnect only in its debug lines ("worker
// disconnect from broker - retrying...", then "worker disconnect from
// ENDPOINT" and "worker connect to ENDPOINT" on the same thread); this log
// asks for them always, turns those into info lines, and shows the rest only
// with --debug. After a DISCONNECT from the broker the library writes an info
// line of its own; the connect after its pause is "connecting again".
class worker_log : public example::program_log {
  public:
    bool show_debug = false;

    bool debug_enabled() const override { return true; }

    void debug(const std::string &msg) override
    {
        static thread_local bool retrying = false;
        static thread_local bool saw_disconnect = false;
        if (msg.rfind("worker disconnect from broker - retrying", 0) == 0) {
            retrying = true;
        } else if (msg == "worker recv DISCONNECT") {
            // Its own info line says so; the connect that follows is again.
            retrying = true;
            saw_disconnect = true;
        } else if (saw_disconnect && msg.rfind(DISCONNECT, 0) == 0) {
            saw_disconnect = false;
        } else if (retrying && msg.rfind(DISCONNECT, 0) == 0) {
            const std::string endpoint = msg.substr(DISCONNECT.size());
            event("quorvex_echo_worker: no broker answers at " + endpoint +
                      "; connecting again",
                  {{"event", "no_broker"}, {"endpoint", endpoint}}, false, true);
        } else if (msg.rfind(CONNECT, 0) == 0) {
            const std::string endpoint = msg.substr(CONNECT.size());
            event(std::string("quorvex_echo_worker: ") +
                      (retrying ? "connecting again to " : "connecting to ") +
                      endpoint,
                  {{"event", "connect"}, {"endpoint", endpoint}}, false, true);
            retrying = false;
        }
        if (show_debug)
            program_log::debug(msg);
    }

  private:
    static const std::string DISCONNECT, CONNECT;
};

const std::string worker_log::DISCONNECT = "worker disconnect from ";
const std::string worker_log::CONNECT = "worker connect to ";

} // namespace

int main(int argc, char **argv)
{
    CLI::App app(
        "Connects to every broker given, registers the service NAME with each and\n"
        "sends every request back unchanged, until SIGINT or SIGTERM.",
        "quorvex_echo_worker");
    example::set_up(app);
    example::socket_choice socket(app,
                                  {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
                                  "dealer: ROUTER broker, client: SERVER broker");
    std::string service = "echo";
    app.add_option("--service", service, "service to offer (default echo)")
        ->type_name("NAME");
    long concurrency = 1;
    example::add_whole_number(app, "--concurrency", concurrency,
                              "requests served at once per broker, each by a worker "
                              "connection and thread of its own (default 1)",
                              "N", 1, 1000);
    long delay_ms = 0;
    example::add_whole_number(
        app, "--delay", delay_ms,
        "wait MS before each reply, as a slow service would (default 0)", "MS", 0,
        3600000);
    bool debug = false;
    app.add_flag("--debug", debug, "log every message, heartbeats included");
    worker_log log;
    example::add_log_format(app, log);
    std::vector<std::string> endpoints;
    example::broker_set_flags_t set_flags;
    example::add_broker_endpoints(app, endpoints, set_flags,
                                  "the brokers to serve, each with a worker of its "
                                  "own");
    example::parse(app, argc, argv);
    const int socktype = socket.type();

    example::start_logging(debug, log);
    log.show_debug = debug;

    quorvex::catch_signals();
    try {
        // One Worker and thread per broker. Made with SIGINT and SIGTERM
        // blocked, so that those threads and ZeroMQ's leave the signals to
        // this one; wait() sees the flag they set and stops every worker.
        auto group = [&] {
            example::signals_to_main_thread guard;
            return std::make_unique<quorvex::worker_group_t>(
                endpoints, service, socktype,
                [delay_ms](zmq::multipart_t &request) {
                    if (delay_ms > 0)
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(delay_ms));
                    return std::move(request);
                },
                log, static_cast<int>(concurrency), set_flags.options());
        }();
        group->wait();
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "quorvex_echo_worker: cannot serve %s: %s\n",
                     example::joined(endpoints).c_str(), e.what());
        return 1;
    }
    return 0;
}
