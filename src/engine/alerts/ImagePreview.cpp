/*
 * Draws a captured picture in a dialog that closes itself after a set time. The picture control
 * paints its label pixmap scaled to fit with its proportions kept, anchored at the top-left. It
 * emits clicked on a left-button release inside itself. The dialog builds its controls and its
 * monotonic age on creation, then starts a half-second timer when shown. Each tick makes the
 * window topmost once and closes it once its age passes WindowTimeout seconds. The OK button and a
 * click on the picture close it too, and WA_DeleteOnClose then frees it.
 */
#include "engine/alerts/ImagePreview.h"

#include "engine/alerts/AlertMsg.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

TAlertImage::TAlertImage(QWidget* Parent) : QLabel(Parent) {}

// The picture is fitted inside the contents rectangle and anchored at its top-left corner, not
// centred: an 800x600 picture in a 391x296 area becomes 391x293.
QRect TAlertImage::PictureRect() const {
    const QPixmap pic = pixmap();
    if (pic.isNull() || pic.width() <= 0 || pic.height() <= 0)
        return {};
    const QSize fitted = pic.size().scaled(contentsRect().size(), Qt::KeepAspectRatio);
    return QRect(contentsRect().topLeft(), fitted);
}

// Replaces the label's own painting, so its alignment and scaledContents play no part and nothing
// is drawn without a picture.
void TAlertImage::paintEvent(QPaintEvent*) {
    const QRect target = PictureRect();
    if (target.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(target, pixmap());
}

void TAlertImage::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    // A press that is dragged off the control before release does not count as a click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
}

TfrmImagePreview::TfrmImagePreview() : QDialog(nullptr) {
    FormCreate();
}

void TfrmImagePreview::FormCreate() {
    // Age starts at creation, not at showing, so time spent before show() counts against
    // WindowTimeout.
    Age.start();
    st = QDateTime::currentDateTime();
    Aborted = false;
    TopMost = false;

    setWindowTitle(QStringLiteral("Image Preview"));
    // Frees itself when closed; closing it never ends the program (see TfrmAlertMsg).
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setModal(false);

    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(11);
    setFont(f);
    setFixedSize(424, 383);

    Image1 = new TAlertImage(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(16, 16, 391, 296);
    connect(Image1, &TAlertImage::clicked, this, &TfrmImagePreview::Image1Click);

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(304, 328, 105, 39);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TfrmImagePreview::Button1Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TfrmImagePreview::Timer1Timer);
}

void TfrmImagePreview::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FormShow();
}

void TfrmImagePreview::FormShow() {
    // Becoming topmost shows the window again; the timer keeps its pace.
    if (!Timer1->isActive())
        Timer1->start();
}

// The timer first fires 500 ms after showing, so topmost is set then, and the close is checked
// only every 500 ms. With WindowTimeout 0 the window closes on the first tick.
void TfrmImagePreview::Timer1Timer() {
    if (!TopMost) {
        MakeWindowTopMost(this);
        TopMost = true;
    }
    // The multiplication is done in 64 bits so a large WindowTimeout cannot overflow int.
    if (AgeMs() > static_cast<qint64>(WindowTimeout) * 1000) {
        Timer1->stop();
        close();
    }
}

void TfrmImagePreview::Button1Click() {
    close();
}

void TfrmImagePreview::Image1Click() {
    close();
}
