// SPDX-License-Identifier: MIT
// The socket families every role runs on, one table for all tests: the
// broker's socket type and the type its peers use.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

namespace qvtest {

struct family_t {
    const char *name;
    int broker_type;
    int peer_type;
    // A ROUTER with ZMQ_ROUTER_MANDATORY, which reports a gone peer or a
    // full queue instead of dropping the message (broker fixture only).
    bool mandatory;

    static const family_t router_dealer;
    static const family_t server_client;
    static const family_t router_mandatory;
};

inline constexpr family_t family_t::router_dealer{"router_dealer", ZMQ_ROUTER,
                                                  ZMQ_DEALER, false};
inline constexpr family_t family_t::server_client{"server_client", ZMQ_SERVER,
                                                  ZMQ_CLIENT, false};
inline constexpr family_t family_t::router_mandatory{"router_mandatory", ZMQ_ROUTER,
                                                     ZMQ_DEALER, true};

inline bool operator==(const family_t &a, const family_t &b)
{
    return a.broker_type == b.broker_type && a.peer_type == b.peer_type &&
           a.mandatory == b.mandatory;
}
inline bool operator!=(const family_t &a, const family_t &b)
{
    return !(a == b);
}

inline std::ostream &operator<<(std::ostream &os, const family_t &f)
{
    return os << f.name;
}

// The two families: ROUTER/DEALER and SERVER/CLIENT.
const family_t FAMILIES[] = {family_t::router_dealer, family_t::server_client};

// Names parameterised cases after their family.
struct family_name_t {
    std::string operator()(const ::testing::TestParamInfo<family_t> &info) const
    {
        return info.param.name;
    }
};
inline std::string family_name(const ::testing::TestParamInfo<family_t> &info)
{
    return info.param.name;
}

} // namespace qvtest
