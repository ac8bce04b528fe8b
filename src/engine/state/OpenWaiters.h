#pragma once
// Requests that arrived while the site database was being opened. They wait for the open to end (in
// the order they came), each for at most its bound; the event thread never waits for them.
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class TOpenWaiters {
public:
    using Clock = std::chrono::steady_clock;

    TOpenWaiters();
    // Event thread. Run once the open has ended; Expired instead when Deadline passes first.
    void Add(Clock::time_point Deadline, std::function<void()> Run, std::function<void()> Expired);
    // Event thread: the open has ended; every waiting request runs, in arrival order.
    void RunAll();

private:
    struct TWaiter {
        Clock::time_point Deadline;
        std::function<void()> Run, Expired;
    };
    void expireDue();
    void arm();

    std::deque<TWaiter> waiting;
    std::unique_ptr<QTimer> timer;
};
