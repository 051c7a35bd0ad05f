// SPDX-License-Identifier: MIT
// How long quorvex_broker takes to read an access policy of many keys, at
// start and at each SIGHUP: the time per key must not grow with the size of
// the file. Writes policies of 5,000, 20,000 and 50,000 keys (one
// [peers.NAME] table of three lines each) to a scratch directory and reads
// each with read_access_rules, the best of three runs, beside the TOML
// parse alone, which is most of it.
//
//   quorvex_bench_policy_load            # 5,000, 20,000 and 50,000 keys
//   quorvex_bench_policy_load --short    # 2,000 keys, once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "access_policy.hpp"

namespace {

using seconds_t = std::chrono::duration<double>;

// A policy of `keys` peers, each with a random public key.
void write_policy(const std::string &path, std::size_t keys)
{
    std::mt19937_64 random(keys);
    std::ofstream out(path);
    for (std::size_t i = 0; i < keys; ++i) {
        std::string raw(example::KEY_SIZE, '\0');
        for (char &c : raw)
            c = static_cast<char>(random());
        out << "[peers.peer-" << i << "]\nkey = \"" << example::encode_key(raw)
            << "\"\nrequest = [\"echo\"]\n\n";
    }
}

template <typename F> double best_of(int runs, F f)
{
    double best = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const double took = seconds_t(std::chrono::steady_clock::now() - start).count();
        if (r == 0 || took < best)
            best = took;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const bool short_run = argc > 1 && std::string(argv[1]) == "--short";
    const std::vector<std::size_t> sizes =
        short_run ? std::vector<std::size_t>{2000}
                  : std::vector<std::size_t>{5000, 20000, 50000};
    const int runs = short_run ? 1 : 3;
    char scratch[] = "/tmp/quorvex-policy-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(scratch) + "/policy.toml";
    std::printf("%10s %12s %12s %14s\n", "keys", "read (s)", "toml (s)",
                "per key (us)");
    int status = 0;
    for (const std::size_t keys : sizes) {
        write_policy(path, keys);
        std::size_t read = 0;
        const double all = best_of(runs, [&] {
            read = example::read_access_rules(path).keys.size();
        });
        const double toml = best_of(runs, [&] { toml::parse(path); });
        std::printf("%10zu %12.3f %12.3f %14.1f\n", keys, all, toml,
                    all / static_cast<double>(keys) * 1e6);
        if (read != keys) {
            std::fprintf(stderr, "read %zu keys of %zu\n", read, keys);
            status = 1;
        }
    }
    std::filesystem::remove_all(scratch);
    return status;
}
