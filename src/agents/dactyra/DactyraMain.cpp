#include "agents/dactyra/DactyraMain.h"

#include "support/JpegImage.h"

#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int JpegQuality = 80;

QString FileName(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

bool EndsWithJpg(const std::string& path) {
    if (path.size() < 3)
        return false;
    std::string end = path.substr(path.size() - 3);
    for (char& c : end)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return end == "jpg";
}

// Replaces a file by Data through a temporary name beside it; false when that fails.
bool WriteWhole(const std::string& path, const std::string& data) {
    QSaveFile out(FileName(path));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(data.data(), static_cast<qint64>(data.size())) != static_cast<qint64>(data.size()))
        return false;
    return out.commit();
}

} // namespace

TForm2::TForm2(const std::string& ImageFile, const std::string& ResultFile, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), imageFile(ImageFile), resultFile(ResultFile) {
    setObjectName("Form2");
    setWindowTitle("CrossMatch Fingerprint Capture");
    resize(595, 541);

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(9, 9, 576, 449);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);

    auto makeButton = [this](const char* name, const char* caption, int x) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(name);
        b->setGeometry(x, 482, 150, 40);
        b->setEnabled(false);
        connect(b, &QPushButton::clicked, this, [this, b] { btnLiveClick(b); });
        return b;
    };
    btnLive = makeButton("btnLive", "&Grab", 48);
    btnSkip = makeButton("btnSkip", "&Skip", 222);
    btnCancel = makeButton("btnCancel", "&Cancel", 396);
    btnLive->setDefault(true);

    // An image left from an earlier capture must not pass for this one's.
    QFile::remove(FileName(imageFile));

    try {
        usb = std::make_unique<TUsb4xxApi>();
    } catch (const std::exception& e) {
        loadError = e.what();
    }

    limitTimer = new QTimer(this);
    limitTimer->setSingleShot(true);
    connect(limitTimer, &QTimer::timeout, this, &TForm2::CapturePastLimit);
    limitTimer->start(CaptureLimit);
}

TForm2::~TForm2() {
    DisposeScanner();
}

void TForm2::SetCaptureLimit(std::chrono::milliseconds Limit) {
    limitTimer->start(Limit);
}

void TForm2::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown)
        return;
    shown = true;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Out of the show itself, so that a message shown on the way does not nest inside it.
    QTimer::singleShot(0, this, &TForm2::FormShow);
}

void TForm2::keyPressEvent(QKeyEvent* event) {
    // Enter presses the focused button, else Grab, the default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        QPushButton* target = (focused == btnSkip || focused == btnCancel) ? focused : btnLive;
        if (target->isEnabled())
            target->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm2::FormShow() {
    if (finished || registered || !outcome.empty())
        return;
    if (!usb) {
        FailAndEnd(QString("The fingerprint scanner library cannot be used: ") +
                   QString::fromStdString(loadError));
        return;
    }
    registered = true;
    usb->RegisterCallbacks(&TForm2::OnConnect, &TForm2::OnDisconnect, this);
}

// The library may call its handlers on any thread of its own; the window is touched only on the event
// thread. USB_Dispose returns only after the last handler call, before the form goes away.
void TForm2::OnConnect(void* Context) {
    QMetaObject::invokeMethod(static_cast<TForm2*>(Context), &TForm2::ScannerConnected, Qt::QueuedConnection);
}

void TForm2::OnDisconnect(void* Context) {
    QMetaObject::invokeMethod(static_cast<TForm2*>(Context), &TForm2::ScannerDisconnected,
                              Qt::QueuedConnection);
}

void TForm2::ScannerConnected() {
    if (finished || !outcome.empty() || !usb)
        return;
    usb->SetDetectFirstFinger(-1);
    int rc = usb->Initialize(0, 0, 0);
    if (rc == USB_NOT_READY)
        rc = usb->Initialize(0, 0, 0);
    if (rc != USB_OK) {
        FailAndEnd("Device failed to initialize.");
        return;
    }
    std::uint8_t product = 0;
    rc = usb->GetProductCode(&product);
    if (rc != USB_OK) {
        ShowMessage("Could not obtain product code.");
        if (finished || !outcome.empty())
            return;
        usb->DisplayErrorMessage(rc);
    }
    if (finished || !outcome.empty())
        return;
    btnLive->setEnabled(true);
    btnSkip->setEnabled(true);
    btnCancel->setEnabled(true);
    btnLiveClick(btnLive);
}

void TForm2::ScannerDisconnected() {
    if (finished || !outcome.empty())
        return;
    btnLive->setEnabled(false);
    ShowMessage("Disconnect");
}

void TForm2::btnLiveClick(QPushButton* Sender) {
    if (finished || !outcome.empty() || !usb)
        return;
    int live = 0;
    int rc = usb->GetLiveMode(&live);
    if (rc != USB_OK) {
        usb->DisplayErrorMessage(rc);
        return;
    }
    // A change that failed leaves the mode as it was and answers nothing: only a live image that
    // really stopped is the user's Grab, Skip or Cancel.
    rc = usb->SetLiveMode(live ? 0 : 1);
    if (rc != USB_OK) {
        usb->DisplayErrorMessage(rc);
        return;
    }
    if (!live) {
        usb->AutoDraw(static_cast<std::uintptr_t>(Panel1->winId()));
        btnLive->setText("&Grab");
        emit LiveStarted();
        return;
    }

    // The click froze the image: this is the user's answer.
    std::string word = Sender == btnLive ? "SUCCESS" : Sender == btnSkip ? "SKIP" : "CANCEL";
    if (Sender == btnLive && !SaveFingerprint())
        word = "FAILED";
    btnLive->setText("Complete.");
    btnLive->setEnabled(false);
    WriteResult(word);
    close();
}

bool TForm2::SaveFingerprint() {
    // The library writes its bitmap under a fresh name beside the target; the target appears only
    // complete and only when the bitmap could be read back.
    std::string bitmap = imageFile + ".XXXXXX.bmp";
    const int fd = ::mkostemps(bitmap.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "dactyra: cannot create a file beside %s\n", imageFile.c_str());
        return false;
    }
    ::close(fd);

    const int rc = usb->SaveImage(bitmap.c_str());
    QImage image;
    if (rc != USB_OK) {
        usb->DisplayErrorMessage(rc);
    } else if (!image.load(FileName(bitmap), "BMP")) {
        std::fprintf(stderr, "dactyra: the scanner's image could not be read\n");
    } else if (EndsWithJpg(imageFile)) {
        ::unlink(bitmap.c_str());
        std::string jpeg, error;
        if (!EncodeJpegData(image, JpegQuality, jpeg, error)) {
            std::fprintf(stderr, "dactyra: %s\n", error.c_str());
            return false;
        }
        if (WriteWhole(imageFile, jpeg))
            return true;
        std::fprintf(stderr, "dactyra: cannot write %s\n", imageFile.c_str());
        return false;
    } else if (::rename(bitmap.c_str(), imageFile.c_str()) == 0) {
        return true;
    } else {
        std::fprintf(stderr, "dactyra: cannot write %s\n", imageFile.c_str());
    }
    ::unlink(bitmap.c_str());
    return false;
}

void TForm2::WriteResult(const std::string& Word) {
    if (!outcome.empty())
        return;
    outcome = Word;
    if (resultFile.empty())
        return;
    if (!WriteWhole(resultFile, Word + "\r\n")) {
        resultFailed = true;
        std::fprintf(stderr, "dactyra: cannot write the result file %s\n", resultFile.c_str());
    }
}

void TForm2::FailAndEnd(const QString& Text) {
    // The result first: the engine stops waiting while the message is still shown.
    WriteResult("FAILED");
    ShowMessage(Text);
    if (!finished)
        close();
}

void TForm2::ShowMessage(const QString& Text) {
    QMessageBox box(QMessageBox::NoIcon, windowTitle(), Text, QMessageBox::Ok, this);
    openMessage = &box;
    box.exec();
    openMessage = nullptr;
}

void TForm2::CapturePastLimit() {
    if (finished)
        return;
    WriteResult("TIMEOUT");
    if (openMessage)
        openMessage->done(0);
    close();
}

void TForm2::closeEvent(QCloseEvent* event) {
    DisposeScanner();
    finished = true;
    limitTimer->stop();
    if (openMessage)
        openMessage->done(0);
    event->accept();
}

void TForm2::DisposeScanner() {
    if (usb && !disposed) {
        disposed = true;
        usb->Dispose();
    }
}
