#pragma once
// What the tests of the alert windows share: running the event loop with the deferred deletes of the
// windows that closed meanwhile, and a picture as the camera server sends one.
#include "PumpUntil.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

// Runs the event loop for ms milliseconds (timers fire, deferred deletes run).
inline void Spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs the event loop until done() holds or ms pass; the final value of done().
inline bool SpinUntil(const std::function<bool()>& done, int ms = 10000) {
    return PumpUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // windows closed meanwhile
            return done();
        },
        ms);
}

// A w×h JPEG of one colour.
inline QByteArray JpegOf(int w, int h, QColor color) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(color);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    EXPECT_TRUE(img.save(&buf, "JPG"));
    return bytes;
}
