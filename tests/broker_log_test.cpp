// SPDX-License-Identifier: MIT
// What peers send reaches the broker's log lines escaped, whatever logger
// takes them: a service name, a command or an identity can neither start a
// line of its own nor send a terminal escape.
#include "broker_fixture.hpp"

#include <quorvex/logging.hpp>

using namespace qvtest;

namespace {

const std::string FORGED =
    "svc\n26-12-23 00:00:00 I: quorvex broker with ROUTER starting\x1b[2J";
const std::string FORGED_SHOWN =
    "svc\\x0a26-12-23 00:00:00 I: quorvex broker with ROUTER starting\\x1b[2J";

class broker_log_test : public broker_fixture {};

bool all_printable(const std::string &line)
{
    for (const unsigned char c : line)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

TEST_P(broker_log_test, peer_bytes_in_log_lines_are_escaped)
{
    // A client asks for a service whose name forges a line, a worker sends a
    // command that is a terminal escape, and (ROUTER) a peer whose identity
    // forges a line sends an unknown header.
    peer_t client = peer();
    client.send({MDPC, FORGED, "body"});
    peer_t w = peer();
    w.send({MDPW, "\x1b[31m"});
    w.ping();
    const std::string hostile_id = "\nE: \x1b[8m";
    if (!server()) {
        peer_t stranger = peer(hostile_id);
        stranger.send({"MDPX01"});
        stranger.ping();
    }
    client.ping();

    EXPECT_TRUE(
        m_log.has('D', "quorvex broker registering new service: " + FORGED_SHOWN));
    EXPECT_TRUE(m_log.has('E', "quorvex broker invalid input message \\x1b[31m"));
    if (!server()) {
        EXPECT_TRUE(m_log.has('E', "quorvex broker invalid message from "
                                   "\\x0aE: \\x1b[8m"));
    }
    for (const auto &line : m_log.lines())
        EXPECT_TRUE(all_printable(line.text)) << quorvex::printable(line.text);
}

INSTANTIATE_TEST_SUITE_P(families, broker_log_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
