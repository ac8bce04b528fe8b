#pragma once
// Holds a thread at pass() until the test opens the gate; the test can wait, bounded, until a thread
// has reached it (or a step has marked it reached).
#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> g(lock);
        opened = true;
        changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> g(lock);
        reached = true;
        changed.notify_all();
        changed.wait(g, [this] { return opened; });
    }
    void mark() {
        std::lock_guard<std::mutex> g(lock);
        reached = true;
        changed.notify_all();
    }
    bool waitReached(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [this] { return reached; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
    bool reached = false;
};
