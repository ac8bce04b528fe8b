#pragma once
// The engine's notion of now: the system clock, or the clock the maker of the engine hands in with
// the engine's context (tests move it to run the timer's thresholds without waiting). A clock is handed
// in by copy when its owner is made and is not replaced afterwards, so any thread may read it.
#include <QDateTime>
#include <functional>
#include <utility>

class TEngineClock {
public:
    TEngineClock() = default;
    explicit TEngineClock(std::function<QDateTime()> Source) : source(std::move(Source)) {}
    QDateTime Now() const { return source ? source() : QDateTime::currentDateTime(); }

private:
    std::function<QDateTime()> source;
};
