// The alert pop-up and the image preview, made on the offscreen platform and driven through their
// timers, buttons, keys and picture control.
#include "AlertWindowSteps.h"
#include "PumpUntil.h"
#include "engine/alerts/AlertMsg.h"
#include "engine/alerts/ImagePreview.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>

namespace {

void FlushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void Key(QWidget* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

void Click(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    const QPointF global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

// Notes the preview's age at each hide.
class AgeAtHide : public QObject {
public:
    qint64 last = -1;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Hide)
            if (auto* frm = qobject_cast<TfrmImagePreview*>(o))
                last = frm->AgeMs();
        return false;
    }
};

// Bytes the program's main heap holds now (the event thread allocates from it).
long long HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

bool OnTop(QWidget* w) {
    return w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

bool Near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// Closes whatever a test left open, so that one test's windows never reach the next.
class AlertWindows : public ::testing::Test {
protected:
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TfrmAlertMsg*>(w) || qobject_cast<TfrmImagePreview*>(w))
                w->close();
        FlushDeletes();
    }
};

} // namespace

TEST_F(AlertWindows, PopupIsBuiltAsDescribed) {
    QPointer<TfrmAlertMsg> frm = new TfrmAlertMsg;
    EXPECT_EQ(frm->windowTitle(), "Alert Message");
    EXPECT_EQ(frm->size(), QSize(482, 210));
    EXPECT_EQ(frm->minimumSize(), frm->maximumSize()); // a dialog border: not resizable
    EXPECT_EQ(frm->font().family(), "Arial");
    EXPECT_EQ(frm->font().pixelSize(), 13);
    // A white background (beside the sign, below the text, left of the button).
    const QImage shot = frm->grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(30, 150)), QColor(Qt::white));
    EXPECT_EQ(QColor(shot.pixel(300, 200)), QColor(Qt::white));
    EXPECT_FALSE(frm->isModal());

    EXPECT_EQ(frm->Label1->geometry(), QRect(83, 8, 384, 133));
    EXPECT_TRUE(frm->Label1->wordWrap());
    EXPECT_EQ(frm->Label1->textFormat(), Qt::PlainText);
    EXPECT_EQ(frm->Image1->geometry(), QRect(8, 12, 64, 64));
    EXPECT_EQ(frm->Button1->text(), "OK");
    EXPECT_EQ(frm->Button1->geometry(), QRect(366, 157, 105, 39));
    EXPECT_TRUE(frm->Button1->isDefault());
    EXPECT_EQ(frm->Timer1->interval(), 200);
    EXPECT_TRUE(frm->Timer1->isActive()); // running from creation
    EXPECT_FALSE(frm->TopMost);
    EXPECT_FALSE(OnTop(frm));
    EXPECT_TRUE(frm->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(frm->testAttribute(Qt::WA_QuitOnClose));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(frm->x(), screen.x() + (screen.width() - 482) / 2);
    EXPECT_EQ(frm->y(), screen.y() + (screen.height() - 210) / 2);
}

TEST_F(AlertWindows, WarningSignIsATransparentYellowTriangleWithABlackMark) {
    TfrmAlertMsg frm;
    const QImage sign = frm.Image1->pixmap().toImage();
    ASSERT_EQ(sign.size(), QSize(64, 56));
    ASSERT_TRUE(sign.hasAlphaChannel());
    EXPECT_EQ(qAlpha(sign.pixel(1, 1)), 0); // outside the triangle
    EXPECT_EQ(qAlpha(sign.pixel(62, 1)), 0);
    const QColor yellow = sign.pixelColor(20, 45);
    EXPECT_GT(yellow.red(), 200);
    EXPECT_GT(yellow.green(), 170);
    EXPECT_LT(yellow.blue(), 60);
    EXPECT_TRUE(Near(sign.pixelColor(32, 25), Qt::black)); // the exclamation bar
    EXPECT_TRUE(Near(sign.pixelColor(32, 46), Qt::black)); // its dot
}

TEST_F(AlertWindows, PopupShowsTheAlertTextAsPlainText) {
    struct Case {
        std::string text;
        QString shown;
    } cases[] = {
        {"Cam 3 is now down. ", "Cam 3 is now down. "},
        {"Alert for Cam 3\r\nLOCATION: Store 5", "Alert for Cam 3\r\nLOCATION: Store 5"},
        {"<b>Lane</b> <img src=x> & co", "<b>Lane</b> <img src=x> & co"},
        {"Cam\xC3\xA9ra 2", QString("Cam") + QChar(0xE9) + "ra 2"},                   // UTF-8, as kept inside
        {"Cam\xe9ra 2 \x80", QString("Cam") + QChar(0xE9) + "ra 2 " + QChar(0x20AC)}, // a Windows-1252 sender
    };
    for (const Case& c : cases) {
        TfrmAlertMsg frm;
        frm.SetText(c.text);
        EXPECT_EQ(frm.Label1->text(), c.shown) << c.text;
        EXPECT_EQ(frm.Label1->textFormat(), Qt::PlainText);
    }
}

TEST_F(AlertWindows, PopupBecomesTopmostOnceOnItsFirstTickAndStaysOpen) {
    QPointer<TfrmAlertMsg> frm = new TfrmAlertMsg;
    frm->SetText("Alert for Cam 1");
    frm->show();
    const QRect where = frm->geometry();
    EXPECT_FALSE(frm->TopMost);
    ASSERT_TRUE(SpinUntil([&] { return frm && frm->TopMost; }, 3000));
    EXPECT_TRUE(OnTop(frm));
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(frm->geometry(), where);

    // Later ticks change nothing and never close it: the pop-up has no time limit.
    const WId native = frm->winId();
    Spin(700);
    ASSERT_TRUE(frm);
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(frm->winId(), native);
    EXPECT_EQ(frm->geometry(), where);
}

TEST_F(AlertWindows, TwoPopupsAreBothTopmostAndEachClosesOnItsOwn) {
    QPointer<TfrmAlertMsg> first = new TfrmAlertMsg;
    QPointer<TfrmAlertMsg> second = new TfrmAlertMsg;
    first->SetText("Alert for Cam 1");
    second->SetText("Alert for Cam 2");
    first->show();
    second->show();
    ASSERT_TRUE(SpinUntil([&] { return first->TopMost && second->TopMost; }, 3000));
    EXPECT_TRUE(OnTop(first));
    EXPECT_TRUE(OnTop(second));

    first->Button1->click();
    FlushDeletes();
    EXPECT_TRUE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->Label1->text(), "Alert for Cam 2");

    second->Button1->click();
    FlushDeletes();
    EXPECT_TRUE(second.isNull());
}

// Past the cap, pop-ups only replace one another: what they hold stays what MaxAlertPopups of them
// hold, however many alerts come. Each is shown and painted as on a screen.
TEST_F(AlertWindows, PopupsPastTheCapKeepNothingOfTheirOwn) {
    auto openOne = [](int i) {
        TfrmAlertMsg* frm = OpenAlertPopup("Cam " + std::to_string(i) + " is now down. ");
        frm->show();
        QCoreApplication::processEvents();
        frm->repaint();
    };
    for (int i = 0; i < MaxAlertPopups; ++i)
        openOne(i);
    Spin(300); // every first tick has made its pop-up topmost
    const long long before = HeapInUse();
    const int more = 200;
    for (int i = MaxAlertPopups; i < MaxAlertPopups + more; ++i)
        openOne(i);
    Spin(300);
    const long long grown = HeapInUse() - before;
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        open += qobject_cast<TfrmAlertMsg*>(w) ? 1 : 0;
    EXPECT_EQ(open, MaxAlertPopups);
    // A pop-up's own window takes some 400 kB; what each one past the cap may leave behind is far
    // below a tenth of that.
    EXPECT_LT(grown, more * 10 * 1024LL) << "bytes: " << grown;
}

TEST_F(AlertWindows, EnterAndEscapeCloseAndFreeEitherWindow) {
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QPointer<TfrmAlertMsg> popup = new TfrmAlertMsg;
        QPointer<TfrmImagePreview> preview = new TfrmImagePreview;
        preview->WindowTimeout = 60;
        popup->show();
        preview->show();
        Key(popup, key);
        Key(preview, key);
        FlushDeletes();
        EXPECT_TRUE(popup.isNull()) << key;
        EXPECT_TRUE(preview.isNull()) << key;
    }
}

TEST_F(AlertWindows, PreviewIsBuiltAsDescribed) {
    const QDateTime before = QDateTime::currentDateTime();
    QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_EQ(frm->windowTitle(), "Image Preview");
    EXPECT_EQ(frm->size(), QSize(424, 383));
    EXPECT_EQ(frm->minimumSize(), frm->maximumSize());
    EXPECT_EQ(frm->font().family(), "Arial");
    EXPECT_EQ(frm->font().pixelSize(), 11);
    EXPECT_EQ(frm->Image1->geometry(), QRect(16, 16, 391, 296));
    EXPECT_EQ(frm->Button1->text(), "OK");
    EXPECT_EQ(frm->Button1->geometry(), QRect(304, 328, 105, 39));
    EXPECT_TRUE(frm->Button1->isDefault());
    EXPECT_EQ(frm->Timer1->interval(), 500);
    EXPECT_FALSE(frm->Timer1->isActive()); // until shown
    EXPECT_FALSE(frm->TopMost);
    EXPECT_FALSE(frm->Aborted);
    EXPECT_GE(frm->st, before);
    EXPECT_LE(frm->st, after);
    EXPECT_TRUE(frm->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(frm->testAttribute(Qt::WA_QuitOnClose));

    frm->WindowTimeout = 60;
    frm->move(120, 40);
    frm->show();
    EXPECT_TRUE(frm->Timer1->isActive());
}

TEST_F(AlertWindows, PreviewShowsAJpegStretchedWithItsProportionsKept) {
    struct Case {
        QSize picture;
        QRect drawn; // in the picture control
    } cases[] = {
        {{200, 100}, {0, 0, 391, 195}}, // wide: fills the width
        {{100, 300}, {0, 0, 98, 296}},  // tall: fills the height
        {{40, 30}, {0, 0, 391, 293}},   // small: stretched up
    };
    for (const Case& c : cases) {
        QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
        frm->WindowTimeout = 60;
        frm->show();
        EXPECT_TRUE(frm->Image1->PictureRect().isEmpty());

        QImage decoded;
        ASSERT_TRUE(
            decoded.loadFromData(JpegOf(c.picture.width(), c.picture.height(), QColor(220, 20, 20)), "JPG"));
        frm->Image1->setPixmap(QPixmap::fromImage(decoded));
        EXPECT_EQ(frm->Image1->PictureRect(), c.drawn);

        const QImage shot = frm->grab().toImage();
        const QPoint inside = frm->Image1->mapTo(frm.data(), c.drawn.center());
        EXPECT_TRUE(Near(shot.pixelColor(inside), QColor(220, 20, 20))) << c.picture.width();
        const QPoint below = frm->Image1->mapTo(frm.data(), QPoint(5, c.drawn.bottom() + 1));
        const QPoint right = frm->Image1->mapTo(frm.data(), QPoint(c.drawn.right() + 1, 5));
        if (c.drawn.bottom() + 1 < frm->Image1->height()) {
            EXPECT_FALSE(Near(shot.pixelColor(below), QColor(220, 20, 20))) << c.picture.width();
        }
        if (c.drawn.right() + 1 < frm->Image1->width()) {
            EXPECT_FALSE(Near(shot.pixelColor(right), QColor(220, 20, 20))) << c.picture.width();
        }
        frm->close();
        FlushDeletes();
    }
}

TEST_F(AlertWindows, PreviewWithTimeoutZeroClosesAtItsFirstTick) {
    QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
    frm->WindowTimeout = 0;
    frm->show();
    EXPECT_TRUE(SpinUntil([&] { return frm.isNull(); }, 3000));
}

TEST_F(AlertWindows, PreviewTurnsTopmostAtTheFirstTickAndClosesOnlyAfterItsTimeout) {
    // A timeout well past the first tick (half a second), so that a slow start (a sanitized build on
    // a busy machine) cannot reach it before the test sees the window turn topmost.
    QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
    frm->WindowTimeout = 5;
    frm->move(150, 60);
    frm->show();
    const QRect where = frm->geometry();
    ASSERT_TRUE(SpinUntil([&] { return frm.isNull() || frm->TopMost; }, 5000));
    ASSERT_FALSE(frm.isNull());
    EXPECT_TRUE(OnTop(frm));
    EXPECT_TRUE(frm->isVisible());
    EXPECT_EQ(frm->geometry(), where);

    // The window's age when it was last hidden: that is when its timer closed it.
    AgeAtHide watch;
    frm->installEventFilter(&watch);
    ASSERT_TRUE(SpinUntil([&] { return frm.isNull(); }, 15000));
    EXPECT_GT(watch.last, 5000); // never before its timeout
}

TEST_F(AlertWindows, PreviewTimerClosesOnlyPastTheTimeout) {
    // The tick's own decision, driven directly: within the timeout it stays, past it it closes.
    QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
    frm->WindowTimeout = 30;
    frm->show();
    frm->Timer1Timer();
    EXPECT_TRUE(frm->TopMost);
    EXPECT_TRUE(frm->isVisible());
    EXPECT_TRUE(frm->Timer1->isActive());

    frm->WindowTimeout = -1; // any age is past it
    frm->Timer1Timer();
    FlushDeletes();
    EXPECT_TRUE(frm.isNull());
}

TEST_F(AlertWindows, PreviewClosedByTheUserTakesItsPictureControlWithIt) {
    enum How { OkButton, PictureClick, Escape };
    for (How how : {OkButton, PictureClick, Escape}) {
        QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
        frm->WindowTimeout = 60;
        frm->show();
        QPointer<QLabel> target = frm->Image1; // what a picture delivered later holds on to
        switch (how) {
        case OkButton:
            frm->Button1->click();
            break;
        case PictureClick:
            Click(frm->Image1);
            break;
        case Escape:
            Key(frm, Qt::Key_Escape);
            break;
        }
        FlushDeletes();
        EXPECT_TRUE(frm.isNull()) << how;
        EXPECT_TRUE(target.isNull()) << how;
    }
}

TEST_F(AlertWindows, AClickBesideThePictureControlDoesNotClose) {
    QPointer<TfrmImagePreview> frm = new TfrmImagePreview;
    frm->WindowTimeout = 60;
    frm->show();
    // Released outside the control after pressing inside: no click.
    const QPointF outside(-5, -5);
    QMouseEvent release(QEvent::MouseButtonRelease, outside, frm->Image1->mapToGlobal(outside),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(frm->Image1, &release);
    FlushDeletes();
    ASSERT_FALSE(frm.isNull());
    EXPECT_TRUE(frm->isVisible());
}
