// Trace lines per second, on one thread and on several at once. The trace goes to a fresh folder
// under $TMPDIR (or /tmp), removed at the end.
#include "TraceStuff.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>

namespace {

// A line as the engine writes them: a host's request excerpt of about 80 characters.
void BM_TraceWrite(benchmark::State& state) {
    const std::string msg = "Host 127.0.0.1:40210 <- ENCODE T=000123456789 A=12.50 D=2026-12-16 S=1 [" +
                            std::to_string(state.thread_index()) + "]";
    for (auto _ : state)
        TraceWrite(msg);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceWrite)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiovatrace.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    StartTrace(pattern + "/bench.txt", "");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(pattern);
    return 0;
}
