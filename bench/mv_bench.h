// Quick mode for the benchmark programs. With MV_BENCH_QUICK set to a value
// other than 0 (the test command sets it when it runs every benchmark once),
// each benchmark makes one short pass: the run proves that the program still
// builds and works; its figures mean nothing.
#pragma once

#include <cstdint>
#include <cstdlib>

inline bool MVBenchQuick()
{
    static const bool quick = [] {
        const char *value = std::getenv("MV_BENCH_QUICK");
        return value != nullptr && value[0] != 0 && !(value[0] == '0' && value[1] == 0);
    }();
    return quick;
}

// The minimum measuring time of a benchmark, shortened in quick mode.
inline double MVBenchMinTime(double seconds) { return MVBenchQuick() ? 0.01 : seconds; }

// A fixed iteration count, one in quick mode.
inline int64_t MVBenchIterations(int64_t iterations) { return MVBenchQuick() ? 1 : iterations; }

// A run length in seconds (capture for N seconds), at most two in quick mode.
inline int MVBenchSeconds(int seconds) { return MVBenchQuick() && seconds > 2 ? 2 : seconds; }

// Prints each benchmark's figures as the console does and, at the end, every
// named pair side by side: ours, its anchor and the ratio. Throughput pairs
// (bytes_per_second) compare rates, ours / anchor; other pairs compare real
// time per iteration, also as ours / anchor. A name is the run name without
// its options ("SenderAESCTR/53248", not ".../min_time:0.500"); pairs missing
// from the run are skipped.
#ifdef BENCHMARK_BENCHMARK_H_
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class MVBenchRatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit MVBenchRatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : pairs_(std::move(pairs))
    {
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) runs_[plainName(run)] = run;
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &[ours, anchor] : pairs_) {
            auto a = runs_.find(ours), b = runs_.find(anchor);
            if (a == runs_.end() || b == runs_.end()) continue;
            auto rate = [](const Run &r) {
                auto c = r.counters.find("bytes_per_second");
                return c == r.counters.end() ? 0.0 : double(c->second);
            };
            auto perIteration = [](const Run &r) {
                return r.iterations ? r.real_accumulated_time / double(r.iterations) : 0.0;
            };
            if (rate(a->second) > 0 && rate(b->second) > 0)
                std::printf("ratio %s %.3f GB/s | %s %.3f GB/s | %.3fx\n", ours.c_str(), rate(a->second) / 1e9,
                            anchor.c_str(), rate(b->second) / 1e9, rate(a->second) / rate(b->second));
            else if (perIteration(b->second) > 0)
                std::printf("ratio %s %.3f ms | %s %.3f ms | %.3fx the time\n", ours.c_str(),
                            perIteration(a->second) * 1e3, anchor.c_str(), perIteration(b->second) * 1e3,
                            perIteration(a->second) / perIteration(b->second));
        }
        std::fflush(stdout);
    }

  private:
    static std::string plainName(const Run &run)
    {
        std::string full = run.benchmark_name(), out;
        for (size_t at = 0; at <= full.size();) {
            size_t end = full.find('/', at);
            if (end == std::string::npos) end = full.size();
            std::string part = full.substr(at, end - at);
            bool option = part.rfind("min_time:", 0) == 0 || part.rfind("iterations:", 0) == 0 ||
                          part.rfind("repeats:", 0) == 0 || part == "real_time" || part == "process_time";
            if (!option) out += (out.empty() ? "" : "/") + part;
            at = end + 1;
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, Run> runs_;
};

// Runs the registered benchmarks with the ratio reporter.
inline int MVBenchRunWithRatios(int argc, char **argv, std::vector<std::pair<std::string, std::string>> pairs)
{
    benchmark::Initialize(&argc, argv);
    MVBenchRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
#endif
