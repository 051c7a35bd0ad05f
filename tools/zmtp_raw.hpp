// SPDX-License-Identifier: MIT
// ZMTP written by hand, for the programs that play a peer libzmq would never
// be (the flood tool, the tests): loopback addresses, the NULL greeting,
// command frames and their metadata, as RFC 23/ZMTP lays them out.
#pragma once

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zmtp_raw {

// 127.0.0.1 and the port of `endpoint` (tcp://HOST:PORT, ws://HOST:PORT/).
inline sockaddr_in loopback_address(const std::string &endpoint)
{
    const auto colon = endpoint.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// `n` in `size` bytes, most significant first, as ZMTP writes its sizes.
inline std::string big_endian(std::uint64_t n, int size)
{
    std::string out;
    for (int i = size - 1; i >= 0; --i)
        out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// One metadata property of a ZMTP 3 handshake command.
inline std::string zmtp_property(const std::string &name, const std::string &value)
{
    return static_cast<char>(name.size()) + name + big_endian(value.size(), 4) +
           value;
}

// The greeting of ZMTP 3.0 with the NULL mechanism, as a peer sends it.
inline std::string null_greeting()
{
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;
    greeting.replace(12, 4, "NULL");
    return greeting;
}

// `body` as a command frame, short or long as its size asks.
inline std::string command(const std::string &body)
{
    return body.size() > 255 ? '\x06' + big_endian(body.size(), 8) + body
                             : '\x04' + big_endian(body.size(), 1) + body;
}

} // namespace zmtp_raw
