// Trace lines per second, on one thread and on several at once, beside the yardstick of one bare
// pwrite of a line of the same length. The trace goes to a fresh folder under $TMPDIR (or /tmp),
// removed at the end.
#include "support/TraceStuff.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string folder;

// A line as the engine writes them: a host's request excerpt of about 80 characters.
void BM_TraceWrite(benchmark::State& state) {
    const std::string msg = "Host 127.0.0.1:40210 <- ENCODE T=000123456789 A=12.50 D=2026-12-16 S=1 [" +
                            std::to_string(state.thread_index()) + "]";
    for (auto _ : state)
        TraceWrite(msg);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceWrite)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same line (stamp, ": ", message, CR LF) written by one pwrite at offsets that wrap like the
// trace's, into a file of its own beside the trace.
void BM_BarePwrite(benchmark::State& state) {
    const std::string line = "01-01 00:00:00.000: Host 127.0.0.1:40210 <- ENCODE T=000123456789 A=12.50 "
                             "D=2026-12-16 S=1 [0]\r\n";
    const int fd = ::open((folder + "/bare.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        state.SkipWithError("cannot open bare.txt");
        return;
    }
    off_t at = 0;
    for (auto _ : state) {
        if (::pwrite(fd, line.data(), line.size(), at) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("pwrite failed");
            break;
        }
        at += static_cast<off_t>(line.size());
        if (at > TraceLimit)
            at = 0;
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePwrite)->Threads(1)->UseRealTime();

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
    folder = pattern;
    StartTrace(pattern + "/bench.txt", "");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(pattern);
    return 0;
}
