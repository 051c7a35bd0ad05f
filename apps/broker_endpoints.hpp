// SPDX-License-Identifier: MIT
// The brokers of the programs that connect to them: ZeroMQ endpoints, or a
// broker set named by DNS (dns://NAME:PORT, dns+srv://NAME), with the
// options of its resolution.
#pragma once

#include "program.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <quorvex/broker_set.hpp>

namespace example {

// An endpoint to connect to (see endpoint_check), or a DNS form.
inline CLI::Validator broker_endpoint_check()
{
    const CLI::Validator zmq_check = endpoint_check(endpoint_use::connect);
    return CLI::Validator(
        [zmq_check](std::string &ep) -> std::string {
            if (!quorvex::is_dns_endpoint(ep)) {
                std::string copy = ep;
                return zmq_check(copy);
            }
            try {
                quorvex::check_dns_endpoint(ep);
            } catch (const std::invalid_argument &e) {
                return e.what();
            }
            return std::string();
        },
        "", "endpoint");
}

// Where a broker_set_options_t's flags end up: `--dns-server` and
// `--dns-interval`.
struct broker_set_flags_t {
    std::string dns_server;
    long interval_ms = 3000;

    quorvex::broker_set_options_t options() const
    {
        quorvex::broker_set_options_t o;
        o.dns_server = dns_server;
        o.interval = std::chrono::milliseconds(interval_ms);
        return o;
    }
};

// The positional ENDPOINTs and the DNS flags.
inline void add_broker_endpoints(CLI::App &app, std::vector<std::string> &endpoints,
                                 broker_set_flags_t &flags,
                                 const std::string &description)
{
    app.add_option("ENDPOINT", endpoints,
                   description +
                       "; dns://NAME:PORT stands for every A/AAAA record of NAME "
                       "and dns+srv://NAME for its SRV records, followed as they "
                       "change")
        ->required()
        ->type_name("")
        ->check(broker_endpoint_check());
    app.add_option("--dns-server", flags.dns_server,
                   "the DNS server that resolves dns:// endpoints (default: the "
                   "system's resolver)")
        ->type_name("ADDR[:PORT]")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The broker set judges it as part of a form of its own.
                try {
                    quorvex::check_dns_endpoint("dns://x:1?server=" + text);
                } catch (const std::invalid_argument &) {
                    return "'" + text +
                           "': the DNS server must be an IPv4 ADDRESS[:PORT]";
                }
                return std::string();
            },
            "", "dns-server"));
    add_whole_number(app, "--dns-interval", flags.interval_ms,
                     "resolve dns:// endpoints again every MS (default 3000)", "MS",
                     1, 3600000);
}

// Whether a list of endpoints has a DNS form.
inline bool has_dns_endpoint(const std::vector<std::string> &endpoints)
{
    for (const auto &ep : endpoints)
        if (quorvex::is_dns_endpoint(ep))
            return true;
    return false;
}

} // namespace example
