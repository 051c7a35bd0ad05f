// SPDX-License-Identifier: MIT
// Counts the heap allocations of chosen threads: malloc, calloc, realloc and
// the aligned forms, defined here in the program, so that they take the place
// of the C library's for every library loaded with it (libstdc++'s operator
// new, libzmq, quorvex). Each forwards to the C library's own entry point.
// Under a sanitizer, which brings an allocator of its own, nothing is counted.
#include "broker_bench.hpp"

#include <cerrno>
#include <cstdlib>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEX_BENCH_NO_ALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||          \
    __has_feature(memory_sanitizer)
#define QUORVEX_BENCH_NO_ALLOC_COUNT 1
#endif
#endif

namespace bench {

namespace {

// Written only by the counted thread, the broker's thread alone in a run:
// a load and a store, without the locked add that several writers would need.
std::atomic<uint64_t> s_allocations{0};
thread_local bool t_counted = false;

} // namespace

bool allocations_counted()
{
#ifdef QUORVEX_BENCH_NO_ALLOC_COUNT
    return false;
#else
    return true;
#endif
}

void count_allocations(bool on)
{
    t_counted = on;
}

uint64_t allocations()
{
    return s_allocations.load(std::memory_order_relaxed);
}

namespace {

inline void counted()
{
    if (t_counted) {
        s_allocations.store(s_allocations.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
    }
}

} // namespace

} // namespace bench

#ifndef QUORVEX_BENCH_NO_ALLOC_COUNT

extern "C" {

void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);

void *malloc(std::size_t n) noexcept
{
    bench::counted();
    return __libc_malloc(n);
}

void *calloc(std::size_t k, std::size_t n) noexcept
{
    bench::counted();
    return __libc_calloc(k, n);
}

void *realloc(void *p, std::size_t n) noexcept
{
    bench::counted();
    return __libc_realloc(p, n);
}

void *memalign(std::size_t align, std::size_t n) noexcept
{
    bench::counted();
    return __libc_memalign(align, n);
}

void *aligned_alloc(std::size_t align, std::size_t n) noexcept
{
    bench::counted();
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, std::size_t align, std::size_t n) noexcept
{
    if (align < sizeof(void *) || (align & (align - 1)) != 0) {
        return EINVAL;
    }
    bench::counted();
    void *p = __libc_memalign(align, n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

} // extern "C"

#endif
