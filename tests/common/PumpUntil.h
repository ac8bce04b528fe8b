#pragma once
// Runs this thread's event loop while a test waits for something to happen.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIODevice>
#include <QTimer>
#include <functional>
#include <string>

// Runs the event loop in slices of a few milliseconds (delivering events and timers meanwhile, never
// sleeping past them) until done() holds; false when it does not within ms.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QEventLoop slice;
        QTimer::singleShot(2, &slice, &QEventLoop::quit);
        slice.exec();
    }
    return true;
}

// Runs the event loop until a marker posted now has been delivered: every event posted to this thread
// before it (queued signals, deferred calls) has been delivered too.
inline void PumpQueued() {
    bool delivered = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&delivered] { delivered = true; });
    PumpUntil([&delivered] { return delivered; });
}

// Runs the event loop until a timer started now for ms has fired. A timer of this thread that falls
// due before it fires before it, however late the machine runs both: waiting for this one proves
// that such a timer has had its turn.
inline void PumpPastTimersDueWithin(int ms) {
    bool fired = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&fired] { fired = true; });
    timer.start(ms);
    PumpUntil([&fired] { return fired; }, ms + 60000);
}

// Runs the event loop for ms: lets the timers of the code under test run out. It proves nothing by
// itself: a test that needs "nothing happened" waits for a later event instead.
inline void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

// Runs the event loop until what a socket (or other device) of this thread has received holds `until`;
// what came, when ms ran out first.
inline std::string PumpReadUntil(QIODevice& device, const std::string& until, int ms = 20000) {
    std::string got;
    PumpUntil(
        [&] {
            got += device.readAll().toStdString();
            return got.find(until) != std::string::npos;
        },
        ms);
    return got;
}
