#pragma once
// Holds a thread at pass() until the test opens the gate.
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
        changed.wait(g, [this] { return opened; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
};
