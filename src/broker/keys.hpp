// SPDX-License-Identifier: MIT
// The hasher of the broker's tables, keyed by identities and service names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvex {

// With the standard hasher, libstdc++ searches a table of up to 20 entries by
// comparing every key. Identities and service names are mostly short (libzmq
// makes a ROUTER peer's identity of 9 bytes): those are hashed inline, byte
// by byte (FNV-1a), which costs a fraction of the library's hash of them.
struct key_hash_t {
    std::size_t operator()(const std::string &key) const noexcept
    {
        if (key.size() > 16) {
            return std::hash<std::string_view>{}(key);
        }
        std::uint64_t h = 14695981039346656037ull;
        for (const char c : key) {
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

} // namespace quorvex
