#pragma once
// A busy machine made by the test itself: threads that spin for as long as the object lives, twice as
// many as the machine has cores, so that every program the test starts waits its turn for the
// processor. Nothing depends on what else runs on the machine.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

class BusyLoops {
public:
    BusyLoops() {
        const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back([this] {
                unsigned long spins = 0;
                while (!stop.load(std::memory_order_relaxed))
                    ++spins;
                sink.fetch_add(spins, std::memory_order_relaxed);
            });
    }
    ~BusyLoops() {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> sink{0};
    std::vector<std::thread> threads;
};
