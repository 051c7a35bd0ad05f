// SPDX-License-Identifier: MIT
// Request tags (docs/request-tags.md): a client message for the reserved
// name "mmi.tag" is the query when it has no body, and a tagged request
// when its body starts with the tag and the real service name:
//   "MDPC01", "mmi.tag"                             the query
//   "MDPC01", "mmi.tag", tag, service, body...      request and reply
// The tag is 1 to TAG_MAX opaque bytes. This file is the one place that
// knows that layout: the broker's intake and the async client read it here.
// Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#pragma GCC visibility push(hidden)

namespace quorvex::wire {

// The reserved service name of the query and of every tagged message.
constexpr std::string_view TAG_SERVICE = "mmi.tag";
// The longest tag a broker carries.
constexpr std::size_t TAG_MAX = 16;
// Where the frames of a tagged message are: header, TAG_SERVICE, then these.
constexpr std::size_t TAG_AT = 2;
constexpr std::size_t TAGGED_SERVICE_AT = 3;
constexpr std::size_t TAGGED_BODY_AT = 4;
// Where the body of a client message starts, tagged or plain.
constexpr std::size_t body_at(bool tagged) noexcept
{
    return tagged ? TAGGED_BODY_AT : 2;
}

// What a client message for TAG_SERVICE is, from its frame count and the
// size of its third frame (the tag; ignored below three frames).
enum class tagged_t { query, request, malformed, too_long };

inline tagged_t classify_tagged(std::size_t frames, std::size_t tag_size) noexcept
{
    if (frames <= TAG_AT) {
        return tagged_t::query;
    }
    if (tag_size > TAG_MAX) {
        return tagged_t::too_long;
    }
    if (frames < TAGGED_BODY_AT || tag_size == 0) {
        return tagged_t::malformed;
    }
    return tagged_t::request;
}

// A tag of the library's async client: the request's number on its
// connection (never reused there) and the slot it is kept in, eight and
// four bytes, most significant first.
constexpr std::size_t CLIENT_TAG_SIZE = 12;

inline void put_client_tag(unsigned char *out, std::uint64_t number,
                           std::uint32_t slot) noexcept
{
    for (int shift = 56; shift >= 0; shift -= 8) {
        *out++ = static_cast<unsigned char>(number >> shift);
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        *out++ = static_cast<unsigned char>(slot >> shift);
    }
}

// False for bytes that are no tag of put_client_tag's.
inline bool get_client_tag(const void *data, std::size_t size, std::uint64_t &number,
                           std::uint32_t &slot) noexcept
{
    if (size != CLIENT_TAG_SIZE) {
        return false;
    }
    const auto *in = static_cast<const unsigned char *>(data);
    number = 0;
    for (int i = 0; i < 8; ++i) {
        number = (number << 8) | in[i];
    }
    slot = 0;
    for (int i = 8; i < 12; ++i) {
        slot = (slot << 8) | in[i];
    }
    return true;
}

} // namespace quorvex::wire

#pragma GCC visibility pop
