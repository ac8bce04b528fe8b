#include "engine/alerts/AlertMsg.h"

#include "support/TovyText.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <deque>

TfrmAlertMsg::TfrmAlertMsg() : QDialog(nullptr) {
    FormCreate();
}

void TfrmAlertMsg::FormCreate() {
    setWindowTitle(QStringLiteral("Alert Message"));
    // The window frees itself when closed, and closing it never ends the program: the desktop
    // engine shows no other window, so the last closed alert must not look like the last window.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setModal(false);

    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(13);
    setFont(f);
    // The white background is painted (paintEvent), not set in a palette: a palette of its own would
    // give each pop-up's button a palette the style has never seen, and the style keeps a rendering of
    // its button for every palette it meets.
    setFixedSize(482, 210);

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(83, 8, 384, 133);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 12, 64, 64);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(WarningPicture());

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(366, 157, 105, 39);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TfrmAlertMsg::Button1Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(200);
    connect(Timer1, &QTimer::timeout, this, &TfrmAlertMsg::Timer1Timer);
    Timer1->start();

    TopMost = false;

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        move(s.x() + (s.width() - width()) / 2, s.y() + (s.height() - height()) / 2);
    }
}

void TfrmAlertMsg::paintEvent(QPaintEvent* Event) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    QDialog::paintEvent(Event);
}

void TfrmAlertMsg::SetText(const std::string& Text) {
    Label1->setText(QString::fromStdString(TextAsUtf8(Text)));
}

void TfrmAlertMsg::Timer1Timer() {
    if (!TopMost) {
        MakeWindowTopMost(this);
        TopMost = true;
    }
}

void TfrmAlertMsg::Button1Click() {
    close();
}

TfrmAlertMsg* OpenAlertPopup(const std::string& Text) {
    // Oldest first. A pop-up the user closed is gone from here, freed or about to be.
    static std::deque<QPointer<TfrmAlertMsg>> open;
    open.erase(std::remove_if(open.begin(), open.end(),
                              [](const QPointer<TfrmAlertMsg>& frm) { return !frm || !frm->isVisible(); }),
               open.end());
    while (open.size() >= static_cast<std::size_t>(MaxAlertPopups)) {
        // Freed now rather than at the next turn of the event loop: one read may bring many alerts.
        delete open.front().data();
        open.pop_front();
    }
    auto* frm = new TfrmAlertMsg;
    frm->SetText(Text);
    open.emplace_back(frm);
    return frm;
}

void MakeWindowTopMost(QWidget* Window) {
    if (Window->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        return;
    // Changing the flags re-creates the native window hidden and may forget where it stood.
    const bool visible = Window->isVisible();
    const QRect where = Window->geometry();
    Window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    Window->setGeometry(where);
    if (visible)
        Window->show();
}

QPixmap WarningPicture() {
    QPixmap pic(64, 56);
    pic.fill(Qt::transparent);
    QPainter p(&pic);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath triangle;
    triangle.moveTo(32, 2);
    triangle.lineTo(62, 54);
    triangle.lineTo(2, 54);
    triangle.closeSubpath();
    p.setPen(QPen(Qt::black, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(255, 214, 0));
    p.drawPath(triangle);

    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    QPainterPath bar;
    bar.moveTo(28.5, 18);
    bar.lineTo(35.5, 18);
    bar.lineTo(33.5, 40);
    bar.lineTo(30.5, 40);
    bar.closeSubpath();
    p.drawPath(bar);
    p.drawEllipse(QPointF(32, 46.5), 3.5, 3.5);
    p.end();
    return pic;
}
