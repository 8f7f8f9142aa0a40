// Uncontended cost of the tracked reader-writer lock against std::shared_mutex,
// measured in the same run; prints the ratio for each mode.
#include "base/lock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

template <class Mutex>
void exclusive(benchmark::State& state) {
    Mutex mutex;
    long value = 0;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        benchmark::DoNotOptimize(++value);
    }
}

template <class Mutex>
void shared(benchmark::State& state) {
    Mutex mutex;
    long value = 0;
    for (auto _ : state) {
        std::shared_lock lock(mutex);
        benchmark::DoNotOptimize(value);
    }
}

// The registry's pattern: a shared registry lock, then an entry's lock.
template <class Mutex>
void nested(benchmark::State& state) {
    Mutex outer, inner;
    long value = 0;
    for (auto _ : state) {
        std::shared_lock a(outer);
        std::unique_lock b(inner);
        benchmark::DoNotOptimize(++value);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void print_ratios() const {
        for (const char* mode : {"exclusive", "shared", "nested"}) {
            const auto ours = times_.find(std::string(mode) + "/RwLock");
            const auto reference = times_.find(std::string(mode) + "/std::shared_mutex");
            if (ours == times_.end() || reference == times_.end() || reference->second <= 0) continue;
            std::printf("%s: RwLock / std::shared_mutex = %.2f\n", mode, ours->second / reference->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("exclusive/std::shared_mutex", exclusive<std::shared_mutex>);
    benchmark::RegisterBenchmark("exclusive/RwLock", exclusive<kalvero_server::RwLock>);
    benchmark::RegisterBenchmark("shared/std::shared_mutex", shared<std::shared_mutex>);
    benchmark::RegisterBenchmark("shared/RwLock", shared<kalvero_server::RwLock>);
    benchmark::RegisterBenchmark("nested/std::shared_mutex", nested<std::shared_mutex>);
    benchmark::RegisterBenchmark("nested/RwLock", nested<kalvero_server::RwLock>);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
