#pragma once
// The steps a test double went through, in order, recorded from whichever thread drives it.
#include <mutex>
#include <string>
#include <vector>

class TStepLog {
public:
    void Add(const std::string& Step) {
        std::lock_guard<std::mutex> guard(lock);
        steps.push_back(Step);
    }
    std::vector<std::string> All() const {
        std::lock_guard<std::mutex> guard(lock);
        return steps;
    }

private:
    mutable std::mutex lock;
    std::vector<std::string> steps;
};
