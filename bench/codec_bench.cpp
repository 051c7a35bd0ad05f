// SPDX-License-Identifier: MIT
// Cost of packing a logical message into one frame and unpacking it again
// (the SERVER/CLIENT family's codec), beside a plain memcpy of the same bytes.
// After Google Benchmark's own output, a summary gives each codec time as a
// multiple of the memcpy time for the same shape.
#include <benchmark/benchmark.h>

#include <quorvex/util.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct shape_t {
    const char *name;
    std::size_t frames;
    std::size_t frame_size;
};

const shape_t SHAPES[] = {
    {"1x64B", 1, 64},
    {"4x64B", 4, 64},
    {"1x4KiB", 1, 4096},
    {"1x1MiB", 1, 1 << 20},
};

zmq::multipart_t make_message(const shape_t &shape)
{
    zmq::multipart_t mmsg;
    std::string frame(shape.frame_size, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>(i * 31 + 7);
    }
    for (std::size_t i = 0; i < shape.frames; ++i) {
        mmsg.addstr(frame);
    }
    return mmsg;
}

void bm_pack(benchmark::State &state, shape_t shape)
{
    const zmq::multipart_t mmsg = make_message(shape);
    for (auto _ : state) {
        zmq::message_t packed = quorvex::pack_frames(mmsg);
        benchmark::DoNotOptimize(packed.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(shape.frames * shape.frame_size));
}

// Includes building and destroying the target multipart, as every receive does.
void bm_unpack(benchmark::State &state, shape_t shape)
{
    const zmq::message_t packed = quorvex::pack_frames(make_message(shape));
    for (auto _ : state) {
        zmq::multipart_t mmsg;
        const bool ok = quorvex::unpack_frames(packed.data(), packed.size(), mmsg);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(mmsg);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(shape.frames * shape.frame_size));
}

// The floor: the payload bytes copied once into a buffer that already exists.
// Source and destination sit half a page apart: on some CPUs memcpy runs
// several times slower when the two are only a few bytes apart modulo 4 KiB
// (as two vectors allocated one after the other can be), which would make
// the floor meaningless.
void bm_memcpy(benchmark::State &state, shape_t shape)
{
    const std::size_t n = shape.frames * shape.frame_size;
    const std::size_t gap = (n + 4095) / 4096 * 4096 + 2048;
    std::vector<char> buf(gap + n + 64, 'x');
    char *src =
        buf.data() + (64 - reinterpret_cast<std::uintptr_t>(buf.data()) % 64);
    char *dst = src + gap;
    for (auto _ : state) {
        std::memcpy(dst, src, n);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(n));
}

// Console output as usual, plus a summary of codec time / memcpy time.
class summary_reporter_t : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            const bool median =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                std::string name = run.run_name.function_name;
                // With repetitions, the median replaces the single runs.
                if (median || m_ns.count(name) == 0 || !m_has_median[name]) {
                    m_ns[name] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
                    m_has_median[name] = median;
                }
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-8s %12s %12s %12s %10s %10s\n", "shape", "memcpy ns",
                    "pack ns", "unpack ns", "pack x", "unpack x");
        for (const auto &shape : SHAPES) {
            const std::string s = shape.name;
            const double copy = m_ns["memcpy/" + s];
            const double pack = m_ns["pack/" + s];
            const double unpack = m_ns["unpack/" + s];
            if (copy <= 0) {
                continue;
            }
            std::printf("%-8s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", shape.name,
                        copy, pack, unpack, pack / copy, unpack / copy);
        }
        std::fflush(stdout);
    }

  private:
    static double to_ns(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }

    std::map<std::string, double> m_ns;
    std::map<std::string, bool> m_has_median;
};

} // namespace

int main(int argc, char **argv)
{
    for (const auto &shape : SHAPES) {
        const std::string s = shape.name;
        benchmark::RegisterBenchmark(("memcpy/" + s).c_str(), bm_memcpy, shape);
        benchmark::RegisterBenchmark(("pack/" + s).c_str(), bm_pack, shape);
        benchmark::RegisterBenchmark(("unpack/" + s).c_str(), bm_unpack, shape);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    summary_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
