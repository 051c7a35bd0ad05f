// SPDX-License-Identifier: MIT
// pack_frames and unpack_frames: whole logical messages to and from one
// packed frame, for the adapters and for callers of <quorvex/util.hpp>.
#include <quorvex/util.hpp>

#include "wire/codec.hpp"

#include <cstdint>

namespace quorvex {

zmq::message_t pack_frames(const zmq::multipart_t &mmsg)
{
    std::size_t total = 0;
    for (const auto &frame : mmsg) {
        total += wire::entry_size(frame.size());
    }
    zmq::message_t packed(total);
    auto *out = static_cast<unsigned char *>(packed.data());
    for (const auto &frame : mmsg) {
        out = wire::put_entry(out, frame.data(), frame.size());
    }
    return packed;
}

bool unpack_frames(const void *data, std::size_t size, zmq::multipart_t &mmsg)
{
    const auto *pos = static_cast<const unsigned char *>(data);
    // Validate the whole frame first: a malformed one appends nothing, and a
    // bogus long length never turns into an allocation.
    std::size_t count = wire::packed_count(pos, pos + size);
    if (count == SIZE_MAX) {
        return false;
    }
    const unsigned char *end = pos + size;
    for (; count > 0; --count) {
        const unsigned char *frame = nullptr;
        std::size_t n = 0;
        wire::take_entry(pos, end, frame, n); // validated above
        mmsg.addmem(frame, n);
    }
    return true;
}

} // namespace quorvex
