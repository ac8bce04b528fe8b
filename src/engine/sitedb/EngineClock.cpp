/*
 * Holds one process-wide, replaceable clock under a mutex; EngineNow falls back to the system
 * clock while none is set.
 */
#include "engine/sitedb/EngineClock.h"

#include <mutex>

namespace {
std::mutex clockLock;
std::function<QDateTime()> clockFn;
} // namespace

QDateTime EngineNow() {
    std::lock_guard<std::mutex> lock(clockLock);
    return clockFn ? clockFn() : QDateTime::currentDateTime();
}

void SetEngineClock(std::function<QDateTime()> clock) {
    std::lock_guard<std::mutex> lock(clockLock);
    clockFn = std::move(clock);
}
