// SPDX-License-Identifier: MIT
// The report: medians over the runs, the table per family with the ratios of
// quorvex to the null broker, and the CSV files (medians and every run).
#include "broker_bench.hpp"

#include <algorithm>
#include <cinttypes>
#include <random>
#include <utility>

namespace bench {

namespace {

// Takes `v` by value because it sorts: the caller's vector keeps its order. For {5, 1, 3} the
// sorted middle v[1] gives 3; for {4, 1, 3, 2} it is the mean of v[1] and v[2], (2 + 3) / 2 = 2.5.
double median(std::vector<double> v)
{
    // No runs give 0, which the ratio code further down treats as "no figure": each division there
    // first checks that the divisor is above 0.
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The range that holds the median of `v` with about 95 % confidence, by the
// bootstrap: the medians of many resamples of `v` (drawn with replacement,
// from a fixed seed so that the same runs print the same range), and the
// 2.5th and 97.5th percentiles of those. With few runs it is wide, and
// honestly so: only more rounds narrow it.
std::pair<double, double> median_interval(const std::vector<double> &v)
{
    // `v` must hold at least one value: with none, v.size() - 1 below would wrap around to a huge
    // index. The caller handles the empty case before it gets here. With a single value every
    // resample is the same, so both ends of the range equal that value.
    constexpr int RESAMPLES = 2000;
    // The generator is made anew in each call, so a range depends only on `v` and not on how many
    // ranges were computed before it. The C++ standard fixes the engine's sequence but not how the
    // distribution maps it, so another standard library may give slightly different ends.
    std::mt19937 gen(20261226);
    std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
    std::vector<double> medians;
    medians.reserve(RESAMPLES);
    std::vector<double> sample(v.size());
    for (int i = 0; i < RESAMPLES; ++i) {
        // One buffer serves every resample. It is overwritten in full each time, and median()
        // sorts a copy of it.
        for (double &x : sample) {
            x = v[pick(gen)];
        }
        medians.push_back(median(sample));
    }
    std::sort(medians.begin(), medians.end());
    // 2000 / 40 = 50, so the ends are medians[50] and medians[1949]: 50 resampled medians (2.5 %)
    // lie before the first and 50 after the second.
    return {medians[RESAMPLES / 40], medians[RESAMPLES - 1 - RESAMPLES / 40]};
}

// Both comparison tables look up results under exactly these two names, so they call this first
// and print nothing unless both brokers were benchmarked. The order in the list does not matter.
bool contains_both(const std::vector<std::string> &brokers)
{
    return std::find(brokers.begin(), brokers.end(), "quorvex") != brokers.end() &&
           std::find(brokers.begin(), brokers.end(), "null") != brokers.end();
}

struct summary_t {
    result_t med;
    std::vector<result_t> runs;
};

// Reduces the runs of one family, case and broker to a single result. Each figure gets its own
// median, so `med` may combine the p50 of one run with the CPU time of another and need not match
// any run that took place. An empty `runs` gives medians of 0.
summary_t summarize(const std::vector<result_t> &runs)
{
    summary_t s;
    s.runs = runs;
    // The pointer to member chooses the figure, so the same loop serves every field of type
    // double.
    auto pick = [&](double result_t::*f) {
        std::vector<double> v;
        for (const auto &r : runs) {
            v.push_back(r.*f);
        }
        return median(v);
    };
    s.med.rps = pick(&result_t::rps);
    s.med.p50 = pick(&result_t::p50);
    s.med.p99 = pick(&result_t::p99);
    s.med.p999 = pick(&result_t::p999);
    s.med.cpu = pick(&result_t::cpu);
    s.med.io = pick(&result_t::io);
    s.med.proc = pick(&result_t::proc);
    s.med.allocs = pick(&result_t::allocs);
    s.med.wakes = pick(&result_t::wakes);
    s.med.busy = pick(&result_t::busy);
    s.med.io_busy = pick(&result_t::io_busy);
    s.med.load = pick(&result_t::load);
    for (const auto &r : runs) {
        s.med.requests += r.requests;
        s.med.bad += r.bad;
        s.med.disconnects = std::max(s.med.disconnects, r.disconnects);
        if (r.load >= s.med.load && s.med.load_name.empty()) {
            s.med.load_name = r.load_name;
        }
    }
    return s;
}

std::string allocs_text(double allocs)
{
    // A dash keeps "not counted" apart from a measured 0.00. Only the printed tables go through
    // here; the CSV files write the number itself.
    if (!allocations_counted()) {
        return "-";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", allocs);
    return buf;
}

// One line per family and case: the two brokers' CPU per request side by
// side, as thread and as process, with the ratios, the allocations and the
// times the broker's threads were put on a CPU.
void summary_table(results_t &results, const std::vector<case_t> &cases,
                   const options_t &opt)
{
    if (!contains_both(opt.brokers)) {
        return;
    }
    std::printf("\nCPU per request, medians (quorvex / null = ratio)\n");
    std::printf("%-6s %-6s %-26s %-26s %-7s %-15s %-20s\n", "family", "case",
                "broker thread, us", "process, us", "req/s", "allocs/req",
                "wakes/req");
    for (const auto &fam : opt.families) {
        for (const auto &c : cases) {
            const result_t q = summarize(results[fam][c.name]["quorvex"]).med;
            const result_t n = summarize(results[fam][c.name]["null"]).med;
            auto pair = [](double a, double b) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "%6.2f / %6.2f = %5.2fx", a, b,
                              b > 0 ? a / b : 0.0);
                return std::string(buf);
            };
            char rps[16];
            std::snprintf(rps, sizeof rps, "%.2fx", n.rps > 0 ? q.rps / n.rps : 0.0);
            const std::string allocs =
                allocs_text(q.allocs) + " / " + allocs_text(n.allocs);
            char wakes[40];
            std::snprintf(wakes, sizeof wakes, "%.2f / %.2f = %.2fx", q.wakes,
                          n.wakes, n.wakes > 0 ? q.wakes / n.wakes : 0.0);
            std::printf("%-6s %-6s %-26s %-26s %-7s %-15s %-20s\n", fam.c_str(),
                        c.name.c_str(), pair(q.cpu, n.cpu).c_str(),
                        pair(q.proc, n.proc).c_str(), rps, allocs.c_str(), wakes);
        }
    }
}

// The same ratios taken round by round: each round runs both brokers back
// to back, so a ratio within a round is spared most of the machine's drift
// between rounds. The median of those, the range that holds it with 95 %
// confidence, and their lowest and highest, per family and case; and for
// the pipelined cases, the ratios of all of them pooled, per family.
void paired_table(results_t &results, const std::vector<case_t> &cases,
                  const options_t &opt)
{
    if (!contains_both(opt.brokers) || opt.runs < 2) {
        return;
    }
    std::printf(
        "\nRatios within each round (quorvex / null), median (95 %% interval of "
        "the median) [lowest-highest]\n");
    std::printf("%-6s %-6s %-32s %-32s %-32s\n", "family", "case", "broker thread",
                "process", "req/s");
    // The within-round ratios of field `f` in the cases of `names`.
    auto ratios = [&](const std::string &fam, const std::vector<std::string> &names,
                      double result_t::*f) {
        std::vector<double> v;
        for (const auto &name : names) {
            const auto &q = results[fam][name]["quorvex"];
            const auto &n = results[fam][name]["null"];
            for (std::size_t i = 0; i < q.size() && i < n.size(); ++i) {
                if (n[i].*f > 0) {
                    v.push_back(q[i].*f / (n[i].*f));
                }
            }
        }
        return v;
    };
    auto text = [](const std::vector<double> &v) {
        char buf[64];
        if (v.empty()) {
            std::snprintf(buf, sizeof buf, "-");
        } else {
            const auto [low, high] = median_interval(v);
            std::snprintf(buf, sizeof buf, "%.2fx (%.2f-%.2f) [%.2f-%.2f]",
                          median(v), low, high,
                          *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
        }
        return std::string(buf);
    };
    auto row = [&](const std::string &fam, const std::string &label,
                   const std::vector<std::string> &names) {
        std::printf("%-6s %-6s %-32s %-32s %-32s\n", fam.c_str(), label.c_str(),
                    text(ratios(fam, names, &result_t::cpu)).c_str(),
                    text(ratios(fam, names, &result_t::proc)).c_str(),
                    text(ratios(fam, names, &result_t::rps)).c_str());
    };
    std::vector<std::string> pipelined;
    for (const auto &c : cases) {
        if (c.pipelined) {
            pipelined.push_back(c.name);
        }
    }
    for (const auto &fam : opt.families) {
        for (const auto &c : cases) {
            row(fam, c.name, {c.name});
        }
        if (pipelined.size() > 1) {
            row(fam, "p, all", pipelined);
        }
    }
}

} // namespace

// Replaces an existing file of that name. Returns null when the file cannot be opened, which
// report_run() accepts. The caller owns the handle and has to close it. The heading's 20 columns
// must stay in step with the row that report_run() writes.
std::FILE *open_runs_csv(const std::string &prefix)
{
    std::FILE *raw = std::fopen((prefix + "-runs.csv").c_str(), "w");
    if (raw) {
        std::fprintf(raw,
                     "family,case,broker,run,requests,rps,p50_us,p99_us,p999_us,"
                     "cpu_us_per_req,io_us_per_req,broker_busy,io_busy,load_max,"
                     "load_max_thread,bad,idle_disconnects,proc_us_per_req,"
                     "allocs_per_req,wakes_per_req\n");
    }
    return raw;
}

void report_run(std::FILE *raw, const std::string &fam, const std::string &case_name,
                const std::string &broker, int run, const result_t &r)
{
    std::fprintf(stderr,
                 "  %-6s %-6s %-7s run %d: %9.0f req/s  p50 %7.1f us  "
                 "cpu %6.2f us/req  proc %6.2f us/req  %5.2f allocs/req  "
                 "load max %3.0f%% (%s)\n",
                 fam.c_str(), case_name.c_str(), broker.c_str(), run + 1, r.rps,
                 r.p50, r.cpu, r.proc, r.allocs, r.load * 100, r.load_name.c_str());
    if (raw) {
        std::fprintf(raw,
                     "%s,%s,%s,%d,%" PRIu64 ",%.0f,%.2f,%.2f,%.2f,%.3f,%.3f,"
                     "%.3f,%.3f,%.3f,%s,%" PRIu64 ",%ld,%.3f,%.3f,%.3f\n",
                     fam.c_str(), case_name.c_str(), broker.c_str(), run + 1,
                     r.requests, r.rps, r.p50, r.p99, r.p999, r.cpu, r.io, r.busy,
                     r.io_busy, r.load, r.load_name.c_str(), r.bad, r.disconnects,
                     r.proc, r.allocs, r.wakes);
        std::fflush(raw);
    }
}

void report_all(results_t &results, const std::vector<case_t> &cases,
                const options_t &opt)
{
    std::FILE *csv = std::fopen((opt.out + ".csv").c_str(), "w");
    if (csv) {
        std::fprintf(csv,
                     "family,case,broker,runs,rps,p50_us,p99_us,p999_us,"
                     "cpu_us_per_req,io_us_per_req,broker_busy,io_busy,load_max,"
                     "rps_ratio,p50_ratio,p99_ratio,p999_ratio,cpu_ratio,io_ratio,"
                     "cpu_vs_d10,proc_us_per_req,allocs_per_req,proc_ratio,"
                     "wakes_per_req,wakes_ratio\n");
    }
    for (const auto &fam : opt.families) {
        std::printf("\n%s, medians (ratio: quorvex / null)\n",
                    fam == "server" ? "SERVER/CLIENT" : "ROUTER/DEALER");
        std::printf("%-6s %-8s %9s %8s %8s %9s %7s %7s %7s %7s %5s %5s %5s %7s\n",
                    "case", "broker", "req/s", "p50 us", "p99 us", "p99.9 us",
                    "cpu us", "proc us", "allocs", "io us", "busy", "io", "load",
                    "vs d10");
        for (const auto &c : cases) {
            std::map<std::string, result_t> med;
            for (const auto &b : opt.brokers) {
                med[b] = summarize(results[fam][c.name][b]).med;
            }
            const result_t *null = med.count("null") ? &med["null"] : nullptr;
            for (const auto &b : opt.brokers) {
                const result_t &m = med[b];
                double vs_d10 = 0;
                if (c.idle > 0 && results[fam].count("d10")) {
                    const double base = summarize(results[fam]["d10"][b]).med.cpu;
                    vs_d10 = base > 0 ? m.cpu / base : 0;
                }
                char d10[16] = "";
                if (vs_d10 > 0) {
                    std::snprintf(d10, sizeof d10, "%.2fx", vs_d10);
                }
                std::printf(
                    "%-6s %-8s %9.0f %8.1f %8.1f %9.1f %7.2f %7.2f %7s %7.2f "
                    "%4.0f%% %4.0f%% %4.0f%% %7s\n",
                    b == opt.brokers.front() ? c.name.c_str() : "", b.c_str(), m.rps,
                    m.p50, m.p99, m.p999, m.cpu, m.proc,
                    allocs_text(m.allocs).c_str(), m.io, m.busy * 100,
                    m.io_busy * 100, m.load * 100, d10);
                if (csv) {
                    auto ratio = [&](double q, double result_t::*f) {
                        return null && null->*f > 0 ? q / (null->*f) : 0.0;
                    };
                    std::fprintf(
                        csv,
                        "%s,%s,%s,%zu,%.0f,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                        "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                        "%.3f\n",
                        fam.c_str(), c.name.c_str(), b.c_str(),
                        results[fam][c.name][b].size(), m.rps, m.p50, m.p99, m.p999,
                        m.cpu, m.io, m.busy, m.io_busy, m.load,
                        ratio(m.rps, &result_t::rps), ratio(m.p50, &result_t::p50),
                        ratio(m.p99, &result_t::p99), ratio(m.p999, &result_t::p999),
                        ratio(m.cpu, &result_t::cpu), ratio(m.io, &result_t::io),
                        vs_d10, m.proc, m.allocs, ratio(m.proc, &result_t::proc),
                        m.wakes, ratio(m.wakes, &result_t::wakes));
                }
            }
            if (med.count("quorvex") && null) {
                const result_t &q = med["quorvex"];
                auto ratio = [](double a, double b) {
                    char buf[16] = "-";
                    if (b > 0) {
                        std::snprintf(buf, sizeof buf, "%.2fx", a / b);
                    }
                    return std::string(buf);
                };
                std::printf("%-6s %-8s %9s %8s %8s %9s %7s %7s %7s %7s\n", "",
                            "ratio", ratio(q.rps, null->rps).c_str(),
                            ratio(q.p50, null->p50).c_str(),
                            ratio(q.p99, null->p99).c_str(),
                            ratio(q.p999, null->p999).c_str(),
                            ratio(q.cpu, null->cpu).c_str(),
                            ratio(q.proc, null->proc).c_str(), "",
                            ratio(q.io, null->io).c_str());
            }
        }
    }
    if (csv) {
        std::fclose(csv);
    }
    summary_table(results, cases, opt);
    paired_table(results, cases, opt);
    std::printf("\ncases:\n");
    for (const auto &c : cases) {
        std::printf("  %-6s %s\n", c.name.c_str(), c.what.c_str());
    }
    std::printf(
        "cpu, io: CPU time per request of the broker thread "
        "(CLOCK_THREAD_CPUTIME_ID) and of\n"
        "  its libzmq I/O threads; proc: the broker as a process of its own, "
        "its thread\n"
        "  and every thread of its context; allocs: the broker thread's heap "
        "allocations\n"
        "  per request; wakes: times the threads counted in proc were put on a "
        "CPU, per\n"
        "  request; busy, io: CPU share of the measured window;\n"
        "  load: the busiest client, worker or load-side I/O thread's share;\n"
        "  vs d10: cpu against case d10 of the same broker\n"
        "figures also in %s.csv (medians) and %s-runs.csv (every run)\n",
        opt.out.c_str(), opt.out.c_str());
}

} // namespace bench
