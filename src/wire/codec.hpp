// SPDX-License-Identifier: MIT
// The packed frame of the SERVER/CLIENT family, entry by entry: each frame
// behind a one-byte length (0 to 254) or the byte 0xFF and a 4-byte
// big-endian length; and the four bytes, most significant first, that a
// SERVER routing id is as a remote_identity_t. The one place that knows
// these layouts: pack_frames and unpack_frames (<quorvex/util.hpp>), the
// broker's reader and sends, and the benchmark's raw peers build on it.
// Private to the library; everything here is inline, as the broker's
// per-message paths want it.
#pragma once

#include <quorvex/util.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

// Hidden: what the compiler keeps out of line here is no exported symbol of
// the library, and is called directly rather than through the PLT.
#pragma GCC visibility push(hidden)

namespace quorvex::wire {

// Length prefixes of the packed frame.
constexpr unsigned char LONG_MARKER = 0xFF;
constexpr std::size_t SHORT_MAX = 254;

// Routing ids and long frame lengths travel as four bytes, most significant
// first.
inline std::uint32_t get_be32(const unsigned char *in)
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

inline unsigned char *put_be32(unsigned char *out, std::uint32_t value)
{
    *out++ = static_cast<unsigned char>(value >> 24);
    *out++ = static_cast<unsigned char>(value >> 16);
    *out++ = static_cast<unsigned char>(value >> 8);
    *out++ = static_cast<unsigned char>(value);
    return out;
}

// The identity a SERVER socket's routing id is known by.
inline remote_identity_t identity_of(std::uint32_t routing_id)
{
    unsigned char bytes[4];
    put_be32(bytes, routing_id);
    return remote_identity_t(reinterpret_cast<const char *>(bytes), 4);
}

// The routing id named by the first four bytes of `rid`. Throws
// std::invalid_argument when it is shorter.
inline std::uint32_t routing_id_of(const remote_identity_t &rid)
{
    if (rid.size() < 4) {
        throw std::invalid_argument(
            "send_server: identity must hold at least 4 bytes (routing id)");
    }
    return get_be32(reinterpret_cast<const unsigned char *>(rid.data()));
}

// Reads the frame at `p` (before `end`) of a packed frame and moves `p` past
// it; false when its length runs past `end`.
inline bool take_entry(const unsigned char *&p, const unsigned char *end,
                       const unsigned char *&data, std::size_t &n)
{
    n = *p++;
    if (n == LONG_MARKER) {
        if (end - p < 4) {
            return false;
        }
        n = get_be32(p);
        p += 4;
    }
    if (static_cast<std::size_t>(end - p) < n) {
        return false;
    }
    data = p;
    p += n;
    return true;
}

// The number of frames in a packed frame, or SIZE_MAX when it is malformed.
// Reads the length prefixes only.
inline std::size_t packed_count(const unsigned char *p, const unsigned char *end)
{
    std::size_t count = 0;
    const unsigned char *data = nullptr;
    std::size_t n = 0;
    for (; p < end; ++count) {
        if (!take_entry(p, end, data, n)) {
            return SIZE_MAX;
        }
    }
    return count;
}

// The packed size of one frame of `n` bytes, its length prefix included.
// Throws std::length_error for a frame of 2^32 bytes or more.
inline std::size_t entry_size(std::size_t n)
{
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("pack_frames: frame of 2^32 bytes or more");
    }
    return n + (n <= SHORT_MAX ? 1 : 5);
}

// Writes one frame, its length prefix first; returns the end of what it wrote.
inline unsigned char *put_entry(unsigned char *out, const void *data, std::size_t n)
{
    if (n <= SHORT_MAX) {
        *out++ = static_cast<unsigned char>(n);
    } else {
        *out++ = LONG_MARKER;
        out = put_be32(out, static_cast<std::uint32_t>(n));
    }
    if (n != 0) {
        std::memcpy(out, data, n);
        out += n;
    }
    return out;
}

} // namespace quorvex::wire

#pragma GCC visibility pop
