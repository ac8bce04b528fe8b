/*
 * Holds requests waiting on a database open, each with a deadline. RunAll runs them all when the
 * open ends, and expired ones get their Expired callback instead. After each change, one
 * single-shot timer is re-armed for the earliest remaining deadline.
 */
#include "engine/state/OpenWaiters.h"

#include "support/ThreadRole.h"

#include <algorithm>

TOpenWaiters::TOpenWaiters() : timer(std::make_unique<QTimer>()) {
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [this] { expireDue(); });
}

void TOpenWaiters::Add(Clock::time_point Deadline, std::function<void()> Run, std::function<void()> Expired) {
    waiting.push_back({Deadline, std::move(Run), std::move(Expired)});
    arm();
}

void TOpenWaiters::RunAll() {
    ExpectThread(TThreadRole::Event);
    timer->stop();
    std::deque<TWaiter> due;
    // Swapping first empties the list, so a Run that waits again lands in the fresh list and is
    // not rerun in this pass.
    due.swap(waiting);
    // A request may wait again (another open began meanwhile): it is then back in the list.
    for (TWaiter& w : due)
        w.Run();
    arm();
}

void TOpenWaiters::expireDue() {
    const auto now = Clock::now();
    std::deque<TWaiter> keep;
    std::deque<TWaiter> due;
    for (TWaiter& w : waiting)
        (w.Deadline <= now ? due : keep).push_back(std::move(w));
    waiting.swap(keep);
    for (TWaiter& w : due)
        w.Expired();
    arm();
}

void TOpenWaiters::arm() {
    if (waiting.empty()) {
        timer->stop();
        return;
    }
    auto first = waiting.front().Deadline;
    for (const TWaiter& w : waiting)
        first = std::min(first, w.Deadline);
    // Rounded up so the timer never fires early (2.3 ms left gives 3). A passed deadline gives 0,
    // which fires at once.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    timer->start(static_cast<int>(std::max<long long>(0, ms)));
}
