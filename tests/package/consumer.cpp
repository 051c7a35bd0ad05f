// SPDX-License-Identifier: MIT
// An application built against an installed quorvex: it must compile and
// link with nothing but what find_package(quorvex) or `pkg-config quorvex`
// hands it, SERVER/CLIENT sockets and the draft poller included.
#include <cstdio>
#include <cstring>
#include <string>

#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>
#include <quorvex/version.hpp>

int main()
{
    // The headers and the library loaded are of one version.
    if (std::strcmp(quorvex::version(), QUORVEX_VERSION_STRING) != 0) {
        std::fprintf(stderr, "consumer: library %s, headers %s\n",
                     quorvex::version(), QUORVEX_VERSION_STRING);
        return 1;
    }
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::server);
    zmq::socket_t client(ctx, zmq::socket_type::client);
    server.bind("inproc://consumer");
    client.connect("inproc://consumer");

    zmq::multipart_t out;
    out.addstr(quorvex::mdp::client::ident);
    out.addstr("echo");
    out.addstr(std::string(300, 'x'));
    quorvex::send_clientish(client, out);

    void *poller = zmq_poller_new();
    zmq_poller_add(poller, server.handle(), nullptr, ZMQ_POLLIN);
    zmq_poller_event_t event;
    const int ready = zmq_poller_wait(poller, &event, 5000);
    zmq_poller_destroy(&poller);
    if (ready != 0) {
        std::fprintf(stderr, "consumer: nothing arrived\n");
        return 1;
    }

    zmq::multipart_t in;
    const quorvex::remote_identity_t from = quorvex::recv_serverish(server, in);
    const bool ok = from.size() == 4 && in.size() == 3 &&
                    in[0].to_string() == quorvex::mdp::client::ident &&
                    in[2].size() == 300;
    std::printf("consumer: %zu frames from a %zu-byte identity: %s\n", in.size(),
                from.size(), ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
