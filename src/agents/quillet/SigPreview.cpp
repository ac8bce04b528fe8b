/*
 * Builds a fixed-size dialog that shows the composed signature picture with Accept and Decline
 * buttons. The buttons map to QDialog's accept and reject, so the result of exec() tells the
 * caller which one was chosen. A 500 ms timer does two things: on its first tick it sets the
 * stay-on-top flag, and once LimitMs has passed since construction it rejects the dialog. A
 * timeout therefore gives the same answer as Decline.
 */
#include "agents/quillet/SigPreview.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>

TSigPreview::TSigPreview(QWidget* Owner, int LimitMs) : QDialog(Owner), limitMs(LimitMs) {
    setObjectName("SigPreview");
    setWindowTitle("Signature Preview");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(510, 383);
    QFont f("Arial");
    f.setPixelSize(11);
    setFont(f);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centres the dialog on the primary screen's full geometry. For example, a 1920 x 1080
        // screen at the origin puts the 510 x 383 dialog at (705, 348).
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 16, 476, 296);
    Image1->setAlignment(Qt::AlignCenter);

    btnAccept = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton), "Accept", this);
    btnAccept->setObjectName("btnAccept");
    btnAccept->setGeometry(283, 327, 97, 41);
    btnAccept->setDefault(true);
    connect(btnAccept, &QPushButton::clicked, this, &QDialog::accept);

    btnDecline = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), "Decline", this);
    btnDecline->setObjectName("btnDecline");
    btnDecline->setGeometry(395, 327, 97, 41);
    connect(btnDecline, &QPushButton::clicked, this, &QDialog::reject);

    // st starts the countdown that Timer1Timer measures. With 500 ms ticks, the dialog closes up
    // to half a second after limitMs.
    st = QDateTime::currentDateTime();
    TopMost = false;
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TSigPreview::Timer1Timer);
    Timer1->start();
}

void TSigPreview::SetPicture(const QImage& Picture) {
    // The picture is stretched to the label's 476 x 296 without keeping its aspect ratio. A null
    // picture leaves a white area of that size.
    QImage fitted(Image1->width(), Image1->height(), QImage::Format_RGB32);
    fitted.fill(Qt::white);
    if (!Picture.isNull())
        fitted = Picture.scaled(fitted.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation)
                     .convertToFormat(QImage::Format_RGB32);
    Image1->setPixmap(QPixmap::fromImage(fitted));
}

void TSigPreview::Timer1Timer() {
    if (!TopMost) {
        // On the native window, so that the dialog is neither hidden nor moved (hiding it would end
        // its modal loop).
        if (QWindow* w = windowHandle())
            w->setFlags(w->flags() | Qt::WindowStaysOnTopHint);
        TopMost = true;
    }
    if (st.msecsTo(QDateTime::currentDateTime()) > limitMs) {
        Timer1->stop();
        reject();
    }
}
