/*
 * Lays out the test-scan window by hand, without a top-level layout. Image1 sits at the origin at
 * its picture's size, Panel1 is pinned to the bottom strip by resizeEvent, and FitToPicture fixes
 * the window size from Image1's size at the moment it is called. SetPicture does not resize the
 * window, so FitToPicture must follow it.
 */
#include "config/TestImage.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

TfrmTestImage::TfrmTestImage(QWidget* Parent) : QDialog(Parent) {
    setObjectName(QStringLiteral("frmTestImage"));
    setWindowTitle(QStringLiteral("Test Image"));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->move(0, 0);
    // With a zero-size label, the constructor's FitToPicture gives a 360 by 140 window.
    Image1->resize(0, 0);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    ListBox1 = new QListWidget(Panel1);
    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    Button1 = new QPushButton(QStringLiteral("OK"), Panel1);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttonColumn = new QVBoxLayout;
    buttonColumn->addStretch();
    buttonColumn->addWidget(Button1);
    auto* row = new QHBoxLayout(Panel1);
    row->addWidget(ListBox1, 1);
    row->addLayout(buttonColumn);

    FitToPicture();
}

// A null picture clears the label and shrinks it to 0 by 0, so a later FitToPicture gives the bare
// 360 by 140 window.
void TfrmTestImage::SetPicture(const QImage& Picture) {
    if (Picture.isNull()) {
        Image1->clear();
        Image1->resize(0, 0);
        return;
    }
    Image1->setPixmap(QPixmap::fromImage(Picture));
    Image1->resize(Picture.size());
}

// A 1000 by 640 picture gives a 1000 by 780 window, and a 200 by 100 picture gives 360 by 240; the
// fixed size also stops the user from resizing it.
void TfrmTestImage::FitToPicture() {
    const int w = std::max(Image1->width(), MinClientWidth);
    const int h = Image1->height() + PanelHeight;
    setFixedSize(w, h);
    // Falls back to the primary screen before the window has one; with no screen at all the window
    // is not moved.
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(w / 2, h / 2));
    }
}

// Runs on every resize, including the one setFixedSize causes, so the panel always fills the full
// width of the bottom PanelHeight pixels.
void TfrmTestImage::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    Panel1->setGeometry(0, height() - PanelHeight, width(), PanelHeight);
}
