// quorvex_echo_worker: a Majordomo worker that answers every request with its
// own body, until Ctrl-C or SIGTERM.
//
//   quorvex_echo_worker tcp://127.0.0.1:5555
//   quorvex_echo_worker --socket client --service upper ipc:///tmp/quorvex.ipc
#include <cerrno>
#include <cstdio>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>
#include <quorvex/worker.hpp>

#include "program.hpp"

int main(int argc, char **argv)
{
    CLI::App app(
        "Connects to the broker at ENDPOINT, registers the service NAME and "
        "sends\nevery request back unchanged, until SIGINT or SIGTERM.",
        "quorvex_echo_worker");
    example::set_up(app);
    example::socket_choice socket(app,
                                  {{"dealer", ZMQ_DEALER}, {"client", ZMQ_CLIENT}},
                                  "dealer: ROUTER broker, client: SERVER broker");
    std::string service = "echo";
    app.add_option("--service", service, "service to offer (default echo)")
        ->type_name("NAME");
    bool debug = false;
    app.add_flag("--debug", debug, "log connects, heartbeats and reconnects");
    std::string endpoint;
    example::add_endpoint(app, endpoint, "the broker to connect to");
    example::parse(app, argc, argv);
    const int socktype = socket.type();

    quorvex::console_log log;
    example::start_logging(debug, log);

    zmq::context_t ctx;
    zmq::socket_t sock = [&] {
        example::signals_to_main_thread guard;
        return zmq::socket_t(ctx, socktype);
    }();
    quorvex::catch_signals();
    try {
        quorvex::Worker worker(sock, endpoint, service, log);
        // work() sends the previous reply and returns the next request; it
        // returns an empty message once SIGINT or SIGTERM has been caught.
        zmq::multipart_t reply;
        for (;;) {
            zmq::multipart_t request = worker.work(reply);
            if (request.empty())
                break;
            reply = std::move(request);
        }
    } catch (const zmq::error_t &e) {
        // A signal that lands during the wait ends it with EINTR.
        if (e.num() == EINTR)
            return 0;
        std::fprintf(stderr, "quorvex_echo_worker: cannot serve %s: %s\n",
                     endpoint.c_str(), e.what());
        return 1;
    }
    return 0;
}
