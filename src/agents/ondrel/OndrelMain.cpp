/*
 * Collects the keystrokes of a keyboard-emulating card reader. Each key press goes to FormKeyDown,
 * which counts Enter keys, steps the bar and may end the read. Its text then goes to FormKeyPress,
 * which appends single-byte characters to Captured. A 100 ms timer traces idle periods and ends
 * reads that run too long. Cancel, the hidden Test button and an outside close all end through
 * FinishUp, which the finished flag lets run only once.
 */
#include "agents/ondrel/OndrelMain.h"

#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

namespace {

// Track data never goes into the trace: only how much was collected.
std::string LengthText(const std::string& S) {
    return std::to_string(S.size()) + " characters";
}

// The result is single-byte text; a character that has no single byte is left out rather than
// written as "?", which would end a track.
bool SingleByte(QChar c) {
    return c.unicode() <= 255;
}

} // namespace

TForm1::TForm1(const std::string& OutFileName, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), OutFile(OutFileName) {
    setObjectName("Form1");
    setWindowTitle("Read Card");
    setFixedSize(356, 131);
    setFocusPolicy(Qt::StrongFocus);

    Label1 = new QLabel("Please swipe card. DO NOT TYPE ON THE KEYBOARD!", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(8, 8, 340, 24);
    Label1->setAlignment(Qt::AlignCenter);

    PB = new QProgressBar(this);
    PB->setObjectName("PB");
    PB->setGeometry(8, 40, 340, 20);
    // 200 key-downs fill the bar, and FormKeyDown then wraps it to 0, so the bar shows activity
    // rather than a share of the card.
    PB->setRange(0, 200);
    PB->setValue(0);
    PB->setTextVisible(false);
    PB->setFocusPolicy(Qt::NoFocus);

    // The reader's keystrokes must reach the form, so nothing that is always shown takes the focus.
    SpeedButton1 = new QToolButton(this);
    SpeedButton1->setObjectName("SpeedButton1");
    SpeedButton1->setText("Cancel");
    SpeedButton1->setGeometry(138, 68, 80, 25);
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName("Edit1");
    Edit1->setGeometry(8, 102, 256, 22);
    Edit1->hide();

    Button1 = new QPushButton("Test", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(272, 100, 76, 25);
    Button1->hide();
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    // StartTime drives the read limit and LastCapture the idle trace; both start when the window
    // is built, not when it is shown.
    LastCapture = Clock::now();
    StartTime = LastCapture;
    Captured.clear();
    CRCount = 0;

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // Both time checks run only on this tick, so a read ends up to about 100 ms after readLimit
    // has passed.
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1->start();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window is centred only on its first show, but it takes the focus on every show so the
    // reader's keystrokes land here.
    if (!centred) {
        centred = true;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - rect().center());
        }
    }
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    if (finished)
        return;
    // The key-down half runs before the characters. Enter's own text, a CR, falls below 32 and is
    // dropped in FormKeyPress, so Enter adds only the CR LF written here.
    FormKeyDown(event->key(), event->modifiers());
    // A key that completed the read is not collected: the result is already written.
    if (finished)
        return;
    const QString text = event->text();
    for (QChar c : text)
        FormKeyPress(c);
}

void TForm1::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
    if (finished)
        return;
    // Ctrl+Shift with any key reveals the Test controls; that key still counts as a keystroke.
    if ((Shift & Qt::ShiftModifier) && (Shift & Qt::ControlModifier)) {
        Edit1->show();
        Button1->show();
    }
    LastCapture = Clock::now();
    // Stepping past the maximum starts the bar again from the beginning.
    PB->setValue(PB->value() >= PB->maximum() ? PB->minimum() : PB->value() + 1);
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
        Captured += "\r\n";
        ++CRCount;
    }
    // The third Enter ends the read at once.
    if (CRCount == 3) {
        FinishUp();
        return;
    }
    // Captured does not yet hold this key's own character, which FormKeyPress adds afterwards. A
    // '?' typed now is therefore counted only at the next key-down.
    if (CountFields(Captured, '?') == 4)
        FinishUp();
}

void TForm1::FormKeyPress(QChar Key) {
    if (finished)
        return;
    // Printable characters below the euro sign.
    const unsigned code = Key.unicode();
    // Together with SingleByte, the accepted codes are 32 to 255.
    if (code >= 32 && code <= 8363 && SingleByte(Key))
        Captured += static_cast<char>(code);
}

void TForm1::Timer1Timer() {
    if (finished) {
        Timer1->stop();
        return;
    }
    const Clock::time_point now = Clock::now();
    // LastCapture is reset here, so quiet time is traced once per interval rather than on every
    // tick. With 5000 ms, 12 s of quiet traces about twice.
    if (now - LastCapture > idleInterval) {
        TraceWrite("Captured: " + LengthText(Captured));
        LastCapture = now;
    }
    // The limit counts from StartTime, so even a steady stream of keys ends at the limit, with the
    // capture discarded and an empty file written.
    if (now - StartTime > readLimit) {
        Captured.clear();
        FinishUp();
        Timer1->stop();
    }
}

void TForm1::FinishUp() {
    if (finished)
        return;
    // Setting finished before close() keeps the closeEvent that close() triggers from calling
    // FinishUp again.
    finished = true;
    Timer1->stop();
    TraceWrite("Entering FinishUp...captured=" + LengthText(Captured));

    // QSaveFile writes a temporary file and commit() puts it in place. written is true only when
    // every byte was written and the commit succeeded; without a commit the temporary is
    // discarded.
    QSaveFile out(QString::fromStdString(OutFile));
    if (out.open(QIODevice::WriteOnly)) {
        const qint64 n = out.write(Captured.data(), static_cast<qint64>(Captured.size()));
        written = n == static_cast<qint64>(Captured.size()) && out.commit();
        if (!written)
            TraceWrite("***Could not write the result file " + OutFile + ": " +
                       out.errorString().toStdString());
    } else {
        TraceWrite("***Could not create the result file " + OutFile + ": " + out.errorString().toStdString());
    }

    TraceWrite("Application terminating...");
    // When called from closeEvent, the window is already closing, so close() is not requested
    // again.
    if (!closing)
        close();
}

void TForm1::SpeedButton1Click() {
    // Cancel leaves the engine an empty result file.
    Captured.clear();
    FinishUp();
}

void TForm1::Button1Click() {
    Captured.clear();
    // This path filters only through SingleByte, so characters below 32 typed into the Test field
    // are kept.
    for (QChar c : Edit1->text())
        if (SingleByte(c))
            Captured += static_cast<char>(c.unicode());
    FinishUp();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Closed from outside (window manager, session end): the engine still gets its file, empty.
    closing = true;
    if (!finished) {
        Captured.clear();
        FinishUp();
    }
    event->accept();
}
