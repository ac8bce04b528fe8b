#pragma once
// Counts the deferred calls delivered to the application object while it lives: the times the event
// thread was handed work by PostToEventThread or RunOnEventThread.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

class HandedWorkCounter : public QObject {
public:
    HandedWorkCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~HandedWorkCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int handed = 0; // event thread

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall)
            ++handed;
        return false;
    }
};
