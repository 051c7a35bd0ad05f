// SPDX-License-Identifier: MIT
// Arbitrary bytes into the unpacker of the packed frame (the single-frame
// form of a logical message on SERVER/CLIENT sockets).
//
// A malformed input must leave the target multipart exactly as it was. A
// well-formed one must unpack to frames whose total size fits in the input
// (so a bogus long length can never turn into an allocation), and packing
// those frames again must give a frame that unpacks to the same frames. The
// writer always picks the short prefix below 255 bytes, so re-packing can only
// shrink the input, by 4 bytes per long prefix used for a short frame; an
// input of canonical form comes back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <quorvex/util.hpp>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    zmq::multipart_t target;
    target.addstr("kept");
    const bool ok = quorvex::unpack_frames(data, size, target);

    check(!target.empty() && target.front().to_string() == "kept");
    target.pop();
    if (!ok) {
        check(target.empty());
        return 0;
    }

    std::size_t payload = 0;
    for (const auto &frame : target)
        payload += frame.size();
    check(payload + target.size() <= size); // every frame has a prefix

    const zmq::message_t repacked = quorvex::pack_frames(target);
    check(repacked.size() <= size);
    check((size - repacked.size()) % 4 == 0);
    if (repacked.size() == size) {
        check(size == 0 || std::memcmp(repacked.data(), data, size) == 0);
    }

    zmq::multipart_t again;
    check(quorvex::unpack_frames(repacked.data(), repacked.size(), again));
    check(again.size() == target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        check(again[i].size() == target[i].size());
        check(again[i].size() == 0 ||
              std::memcmp(again[i].data(), target[i].data(), again[i].size()) == 0);
    }
    return 0;
}
