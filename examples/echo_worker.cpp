// SPDX-License-Identifier: MIT
// quorvex_echo_worker: a Majordomo worker that answers every request with its
// own body, on one broker or several, until Ctrl-C or SIGTERM.
//
//   quorvex_echo_worker tcp://127.0.0.1:5555
//   quorvex_echo_worker tcp://10.0.0.1:5555 tcp://10.0.0.2:5555 tcp://10.0.0.3:5555
//   quorvex_echo_worker --socket client --service upper ipc:///tmp/quorvex.ipc
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>
#include <quorvex/worker_group.hpp>

#include "program.hpp"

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
    app.add_option("--concurrency", concurrency,
                   "requests served at once per broker, each by a worker "
                   "connection and thread of its own (default 1)")
        ->type_name("N")
        ->check(example::whole_number(1, 1000));
    bool debug = false;
    app.add_flag("--debug", debug, "log connects, heartbeats and reconnects");
    std::vector<std::string> endpoints;
    example::add_endpoints(app, endpoints,
                           "the brokers to serve, each with a worker of its own");
    example::parse(app, argc, argv);
    const int socktype = socket.type();

    quorvex::console_log log;
    example::start_logging(debug, log);

    quorvex::catch_signals();
    try {
        // One Worker and thread per broker. Made with SIGINT and SIGTERM
        // blocked, so that those threads and ZeroMQ's leave the signals to
        // this one; wait() sees the flag they set and stops every worker.
        auto group = [&] {
            example::signals_to_main_thread guard;
            return std::make_unique<quorvex::worker_group_t>(
                endpoints, service, socktype,
                [](zmq::multipart_t &request) { return std::move(request); }, log,
                static_cast<int>(concurrency));
        }();
        group->wait();
    } catch (const zmq::error_t &e) {
        std::fprintf(stderr, "quorvex_echo_worker: cannot serve %s: %s\n",
                     example::joined(endpoints).c_str(), e.what());
        return 1;
    }
    return 0;
}
