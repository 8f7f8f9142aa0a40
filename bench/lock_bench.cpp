// Cost of the tracked reader-writer lock against std::shared_mutex, measured
// in the same run: uncontended on one thread, and contended by several
// threads on one lock (exclusive, shared, and a mix of one write in eight).
// Prints the ratio for each mode and thread count.
#include "base/lock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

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

// Several threads on one lock. The lock and the value belong to the
// instantiation, so that every thread of one run shares them.
template <class Mutex>
struct Shared {
    static Mutex mutex;
    static long value;
};
template <class Mutex>
Mutex Shared<Mutex>::mutex;
template <class Mutex>
long Shared<Mutex>::value = 0;

template <class Mutex>
void contended_exclusive(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_lock lock(Shared<Mutex>::mutex);
        benchmark::DoNotOptimize(++Shared<Mutex>::value);
    }
}

template <class Mutex>
void contended_shared(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_lock lock(Shared<Mutex>::mutex);
        benchmark::DoNotOptimize(Shared<Mutex>::value);
    }
}

template <class Mutex>
void contended_mixed(benchmark::State& state) {
    unsigned n = 0;
    for (auto _ : state) {
        if (++n % 8 == 0) {
            std::unique_lock lock(Shared<Mutex>::mutex);
            benchmark::DoNotOptimize(++Shared<Mutex>::value);
        } else {
            std::shared_lock lock(Shared<Mutex>::mutex);
            benchmark::DoNotOptimize(Shared<Mutex>::value);
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Contended runs are timed by the wall clock: CPU time would count a
        // thread that sleeps in the kernel as free.
        for (const auto& run : runs) {
            times_[run.benchmark_name()] = run.threads > 1 ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        }
    }
    void print_ratios(const std::vector<std::string>& modes) const {
        for (const auto& mode : modes) {
            const auto ours = find(mode, "RwLock");
            const auto reference = find(mode, "std::shared_mutex");
            if (ours == times_.end() || reference == times_.end() || reference->second <= 0) continue;
            std::printf("%s: RwLock / std::shared_mutex = %.2f\n", mode.c_str(), ours->second / reference->second);
        }
    }

private:
    // "mode/lock" or, for a contended mode "name/threads:N", "name/lock/.../threads:N".
    std::map<std::string, double>::const_iterator find(const std::string& mode, const std::string& lock) const {
        const auto slash = mode.find('/');
        if (slash == std::string::npos) return times_.find(mode + "/" + lock);
        const std::string suffix = mode.substr(slash + 1);
        const std::string prefix = mode.substr(0, slash) + "/" + lock + "/";
        for (auto it = times_.begin(); it != times_.end(); ++it) {
            if (it->first.starts_with(prefix) && it->first.ends_with(suffix)) return it;
        }
        return times_.end();
    }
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
    std::vector<std::string> modes = {"exclusive", "shared", "nested"};
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int threads : {4, cores}) {
        using Fn = void (*)(benchmark::State&);
        struct Mode {
            const char* name;
            Fn ours;
            Fn reference;
        };
        const Mode contended[] = {
            {"contended_exclusive", contended_exclusive<kalvero_server::RwLock>, contended_exclusive<std::shared_mutex>},
            {"contended_shared", contended_shared<kalvero_server::RwLock>, contended_shared<std::shared_mutex>},
            {"contended_mixed", contended_mixed<kalvero_server::RwLock>, contended_mixed<std::shared_mutex>},
        };
        for (const auto& mode : contended) {
            const std::string name = mode.name;
            benchmark::RegisterBenchmark((name + "/std::shared_mutex").c_str(), mode.reference)
                ->Threads(threads)
                ->UseRealTime();
            benchmark::RegisterBenchmark((name + "/RwLock").c_str(), mode.ours)->Threads(threads)->UseRealTime();
            modes.push_back(name + "/threads:" + std::to_string(threads));
        }
        if (threads == cores) break;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(modes);
    benchmark::Shutdown();
    return 0;
}
