// In-process cost of the region cycles through our layer, against the same
// cycles written directly on the POSIX calls with none of its guarantees
// (no per-user namespace, no liveness, no race checks, no reservation).
// Prints each benchmark, then the ratio of each layer cycle to its raw twin.
#include "kernel32.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace {

const std::string layer_name = "/bench-layer-" + std::to_string(getpid());
const std::string raw_name = "/bench-raw-" + std::to_string(getpid());
constexpr DWORD size = 256;

void LayerCreateCycle(benchmark::State& state) {
    for (auto _ : state) {
        HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, layer_name.c_str());
        void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) state.SkipWithError("layer create failed");
        UnmapViewOfFile(view);
        CloseHandle(h);
    }
}

// The same beside another region this process holds throughout, which the
// create and the close each look at on their walk through the place.
void LayerCreateBesideCycle(benchmark::State& state) {
    const std::string other = layer_name + "-beside";
    HANDLE held = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, other.c_str());
    if (held == nullptr) state.SkipWithError("layer setup failed");
    LayerCreateCycle(state);
    CloseHandle(held);
}

void RawCreateCycle(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = shm_open(raw_name.c_str(), O_CREAT | O_RDWR, 0600);
        if (fd < 0 || ftruncate(fd, size) != 0) state.SkipWithError("raw create failed");
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        munmap(view, size);
        close(fd);
        shm_unlink(raw_name.c_str());
    }
}

void LayerOpenCycle(benchmark::State& state) {
    HANDLE held = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, layer_name.c_str());
    for (auto _ : state) {
        HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, layer_name.c_str());
        auto* view = static_cast<const volatile char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (view == nullptr) state.SkipWithError("layer open failed");
        benchmark::DoNotOptimize(view[0]);
        UnmapViewOfFile(const_cast<const char*>(view));
        CloseHandle(h);
    }
    CloseHandle(held);
}

void RawOpenCycle(benchmark::State& state) {
    const int held = shm_open(raw_name.c_str(), O_CREAT | O_RDWR, 0600);
    if (held < 0 || ftruncate(held, size) != 0) state.SkipWithError("raw setup failed");
    for (auto _ : state) {
        const int fd = shm_open(raw_name.c_str(), O_RDWR, 0);
        auto* view = static_cast<const volatile char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED) state.SkipWithError("raw open failed");
        benchmark::DoNotOptimize(view[0]);
        munmap(const_cast<char*>(view), size);
        close(fd);
    }
    close(held);
    shm_unlink(raw_name.c_str());
}

// A second handle to a region the process already holds, and its close:
// against the raw open and close of a name whose object is held open too.
void LayerReopenCycle(benchmark::State& state) {
    HANDLE held = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, layer_name.c_str());
    for (auto _ : state) {
        HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, layer_name.c_str());
        if (h == nullptr) state.SkipWithError("layer reopen failed");
        CloseHandle(h);
    }
    CloseHandle(held);
}

void RawReopenCycle(benchmark::State& state) {
    const int held = shm_open(raw_name.c_str(), O_CREAT | O_RDWR, 0600);
    if (held < 0 || ftruncate(held, size) != 0) state.SkipWithError("raw setup failed");
    for (auto _ : state) {
        const int fd = shm_open(raw_name.c_str(), O_RDWR, 0);
        if (fd < 0) state.SkipWithError("raw reopen failed");
        close(fd);
    }
    close(held);
    shm_unlink(raw_name.c_str());
}

BENCHMARK(LayerCreateCycle);
BENCHMARK(LayerCreateBesideCycle);
BENCHMARK(RawCreateCycle);
BENCHMARK(LayerOpenCycle);
BENCHMARK(RawOpenCycle);
BENCHMARK(LayerReopenCycle);
BENCHMARK(RawReopenCycle);

// Keeps each run's time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions, the median of them; else the one run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                nanoseconds[name] = run.GetAdjustedRealTime();
                medians[name] = true;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
                means[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "stddev") {
                deviations[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration && !medians[name]) {
                nanoseconds[name] = run.GetAdjustedRealTime();
            }
        }
    }
    // The relative spread of a benchmark's repetitions (0 without them).
    double spread(const std::string& name) { return means[name] > 0 ? deviations[name] / means[name] : 0; }
    std::map<std::string, double> nanoseconds;
    std::map<std::string, bool> medians;
    std::map<std::string, double> means;
    std::map<std::string, double> deviations;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Target {
        const char* layer;
        const char* raw;
        double target;
    };
    const Target targets[] = {
        {"Create", "Create", 3.5}, {"CreateBeside", "Create", 3.5}, {"Open", "Open", 1.5}, {"Reopen", "Reopen", 0.5}};
    // Each ratio with its spread: the two benchmarks' relative standard
    // deviations over the repetitions, combined.
    for (const auto& [cycle, raw_cycle, target] : targets) {
        const std::string layer_run = "Layer" + std::string(cycle) + "Cycle";
        const std::string raw_run = "Raw" + std::string(raw_cycle) + "Cycle";
        const double ours = reporter.nanoseconds[layer_run];
        const double raw = reporter.nanoseconds[raw_run];
        if (ours > 0 && raw > 0) {
            const double spread = std::hypot(reporter.spread(layer_run), reporter.spread(raw_run)) * ours / raw;
            std::printf("ratio %-12s layer/raw = %.2f +- %.2f  (target <= %.2f: %s)\n", cycle, ours / raw, spread,
                        target, ours / raw <= target ? "met" : "not met");
        }
    }
    benchmark::Shutdown();
    return 0;
}
