// Byte helpers shared by the library's sources; not installed.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace quorvex {

// Makes `to` hold exactly the `n` bytes at `data`. Cheaper than assign when
// `to` already has that length, as the identities and names that one loop
// reads into the same string mostly do.
inline void assign_bytes(std::string &to, const void *data, std::size_t n)
{
    if (to.size() != n) {
        to.resize(n);
    }
    if (n != 0) {
        std::memcpy(&to[0], data, n);
    }
}

} // namespace quorvex
