#pragma once
// The engine's notion of now. Tests move it to run the timer's thresholds without waiting.
#include <QDateTime>
#include <functional>

QDateTime EngineNow();
// Replaces the clock (an empty function restores the system clock).
void SetEngineClock(std::function<QDateTime()> clock);
