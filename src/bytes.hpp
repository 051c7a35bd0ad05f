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

// Asks the processor to bring every cache line of the `size` bytes at `at`
// into its cache (a range that begins part-way into a line ends in the
// next). A hint: it changes nothing, and does nothing where the compiler
// offers no prefetch.
inline void prefetch_range(const void *at, std::size_t size) noexcept
{
#if defined(__GNUC__)
    const auto *bytes = static_cast<const char *>(at);
    for (std::size_t i = 0; i < size; i += 64) {
        __builtin_prefetch(bytes + i);
    }
    if (size != 0) {
        __builtin_prefetch(bytes + size - 1);
    }
#else
    (void)at;
    (void)size;
#endif
}

} // namespace quorvex
