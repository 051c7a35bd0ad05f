// SPDX-License-Identifier: MIT
// A broker on a libzmq without the project's patches, whatever the headers
// it was built with say: this program stands in for such a libzmq by
// answering EINVAL, as libzmq does for an option it does not know, to the
// options the patches add. The broker must say at start which protections
// are then off, and still serve.
#include "broker_fixture.hpp"

#include <dlfcn.h>
#include <zmq.h>

#include <cerrno>

#include <quorvex/broker.hpp>

using namespace qvtest;

namespace {

// ZMQ_MAXMSGFRAMES and ZMQ_ROUTER_GENERATED_IDS of the patched libzmq.
bool patched_option(int option)
{
    return option == 4001 || option == 4004;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// Calls of the library and of this program come here before libzmq.
extern "C" int zmq_setsockopt(void *s, int option, const void *value, size_t size)
{
    if (patched_option(option)) {
        errno = EINVAL;
        return -1;
    }
    static const auto next =
        real<int (*)(void *, int, const void *, size_t)>("zmq_setsockopt");
    return next(s, option, value, size);
}

extern "C" int zmq_getsockopt(void *s, int option, void *value, size_t *size)
{
    if (patched_option(option)) {
        errno = EINVAL;
        return -1;
    }
    static const auto next =
        real<int (*)(void *, int, void *, size_t *)>("zmq_getsockopt");
    return next(s, option, value, size);
}

namespace {

class broker_libzmq_test : public ::testing::TestWithParam<family_t> {};

TEST_P(broker_libzmq_test, a_libzmq_without_the_patches_is_named_in_one_line)
{
    const bool router = GetParam().broker_type == ZMQ_ROUTER;
    const std::string line =
        std::string("quorvex broker: the running libzmq lacks quorvex's patches "
                    "(docs/libzmq.md), so these protections are off:") +
        (router ? " a peer that announces the routing id of a gone worker or "
                  "client receives the requests or replies meant for it;"
                : "") +
        " identities of any length are taken at the handshake; libzmq holds a "
        "message of any number of frames whole.";
    zmq::context_t ctx;
    zmq::socket_t sock = make_socket(ctx, GetParam().broker_type);
    const std::string endpoint = bind_loopback(sock);
    capture_log log;
    quorvex::broker_limits_t limits;
    limits.max_frames = 64;
    quorvex::Broker broker(sock, log, limits);
    std::vector<std::string> errors;
    for (const auto &l : log.lines())
        if (l.level == 'E')
            errors.push_back(l.text);
    EXPECT_EQ(errors, std::vector<std::string>{line});
    peer_t client(ctx, GetParam(), endpoint);
    client.send({MDPC, "mmi.ping"});
    broker.proc_one();
    EXPECT_EQ(client.recv(), (frames_t{MDPC, "mmi.ping", "501"}));
}

INSTANTIATE_TEST_SUITE_P(families, broker_libzmq_test, ::testing::ValuesIn(FAMILIES),
                         family_name_t());

} // namespace
