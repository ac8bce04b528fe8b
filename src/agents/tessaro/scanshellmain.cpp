/*
 * This is the agent's window. The constructor turns the arguments into file paths, and a 100 ms
 * timer then polls for a document. Once one is found, the window scans once, writes the text file
 * and finishes after a short pause. Cancel, closing, the paper limit and errors all end through
 * AbortScan or FailAndClose. The window and the hang-guard thread both compete for resultOwner, so
 * only the first of them writes a result. ending and finished stop a second end from starting.
 */
#include "agents/tessaro/scanshellmain.h"

#include "support/ExchangeFiles.h"
#include "support/IntText.h"

#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* InsertText = "Please insert license into scanner...";

// Decodes the bytes with the local file-name encoding, for display only.
QString FromLocal(const std::string& s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}

// Outside text as it may appear in a trace line or on the window: control characters become "?".
std::string Printable(const std::string& s) {
    // Only control bytes are replaced; bytes from 128 to 255 are kept as they are.
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '?';
    return out;
}

// Replaces a file through a temporary name beside it; usable from any thread. False with a reason.
bool ReplaceFile(const std::string& path, const std::string& data, std::string& why) {
    // The temporary file lies in the same folder, so rename replaces the target in one step and a
    // reader sees either the old content or the new content in full.
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the six X characters and creates the file exclusively, so two writers
    // never share a temporary name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const char* p = data.data();
    std::size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // A write interrupted by a signal is retried. A short write advances p and writes the
        // rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = std::strerror(errno);
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A failed close counts only when nothing failed before it, so the first reason is kept.
    if (::close(fd) != 0 && ok) {
        why = std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    // On any failure the temporary file is removed and the target is left untouched.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace

std::string TessaroFilePath(const std::string& Arg, const std::string& ExchangeDir) {
    return ExchangeFilePath(Arg, ExchangeDir);
}

// The timer starts only after FormCreate, so its first tick already sees the parsed arguments.
TForm4::TForm4(const std::vector<std::string>& Args, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), args(Args) {
    setObjectName("Form4");
    setWindowTitle("ScanShell Reader");
    setFixedSize(423, 114);

    Label1 = new QLabel(InsertText, this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(0, 16, 423, 32);
    Label1->setAlignment(Qt::AlignCenter);
    QFont font("Arial");
    font.setPixelSize(19);
    Label1->setFont(font);

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), "Cancel", this);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setGeometry(174, 68, 75, 25);
    BitBtn1->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(BitBtn1, &QPushButton::clicked, this, &TForm4::BitBtn1Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TForm4::Timer1Timer);

    FormCreate();
    Timer1->start();
}

// guardStop is set under the lock so the waiting guard thread cannot miss it. The thread is then
// woken and joined, because destroying a joinable std::thread would end the program.
TForm4::~TForm4() {
    {
        std::lock_guard<std::mutex> hold(guardLock);
        guardStop = true;
    }
    guardWake.notify_all();
    if (guard.joinable())
        guard.join();
}

void TForm4::FormCreate() {
    try {
        // A trace that cannot start is reported on stderr, and the agent goes on.
        StartTrace(Locations::TraceFile("SCANSHELL.TXT"), Locations::ProgramPath());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaro: cannot start the trace: %s\n", e.what());
    }
    StartTime = QDateTime::currentDateTime();
    // sinceStart measures both the paper limit and the hang guard's deadline.
    sinceStart.start();
    ScanComplete = false;
    TraceWrite("Calling TScanShellLow.Create");
    MyScanner = std::make_unique<TScanShellLow>(true);
    TraceWrite("Back from TScanShellLow.Create");

    // argsUsable stays false, so the first timer tick shows this text for a moment and ends with
    // code 2.
    if (args.size() < 2) {
        Label1->setText("Only received one parameter: " + FromLocal(Printable(args.empty() ? "" : args[0])));
        return;
    }
    const std::string folder = Locations::ExchangeDir();
    imageFile = TessaroFilePath(args[0], folder);
    if (args[1] != "NOOCR")
        textFile = TessaroFilePath(args[1], folder);
    // Each refused argument is checked in turn; the first one found is reported. Both paths are
    // then cleared, so nothing is scanned or written.
    for (const std::string* refused : {imageFile.empty() ? &args[0] : nullptr,
                                       args[1] != "NOOCR" && textFile.empty() ? &args[1] : nullptr}) {
        if (!refused)
            continue;
        TraceWrite("***Refused file argument: " + Printable(*refused));
        Label1->setText("Invalid file name: " + FromLocal(Printable(*refused)));
        imageFile.clear();
        textFile.clear();
        return;
    }
    argsUsable = true;
    if (args.size() > 2) {
        std::int32_t value = 0;
        // Only a value that parses as exactly 1 selects Canada. For example, "2", "x" or "" all
        // give 0.
        region = ParseInt32(args[2], value) && value == 1 ? 1 : 0;
    }
    // An image left from an earlier request must not pass for this one's.
    if (::unlink(imageFile.c_str()) != 0 && errno != ENOENT)
        TraceWrite("***Cannot remove " + imageFile + ": " + std::strerror(errno));
}

void TForm4::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window is centred on its first show only, so a later show does not move it back.
    if (centred)
        return;
    centred = true;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm4::Timer1Timer() {
    // Unusable arguments leave the message up for 1200 ms and then end with code 2. ending keeps
    // later ticks from doing this again.
    if (!argsUsable) {
        if (ending)
            return;
        ending = true;
        Timer1->stop();
        repaint();
        QTimer::singleShot(1200, this, [this] { Finish(2); });
        return;
    }
    if (ScanComplete || ending)
        return;
    try {
        TraceWrite("Checking for paper");
        // The limit is checked before the scanner is asked. After 30000 ms without a document,
        // AbortScan writes "EOF" and ends with code 0.
        if (sinceStart.elapsed() > paperLimit.count()) {
            AbortScan();
            return;
        }
        // Model 13 skips the paper check, and the short-circuit means HasPaper is never called for
        // it.
        if (MyScanner->ScannerType() == 13 || MyScanner->HasPaper()) {
            TraceWrite("Ready to continue...");
            // The timer is stopped and ScanComplete set before the blocking scan, so no later tick
            // can start a second scan.
            Timer1->stop();
            ScanComplete = true;
            MyScanner->DefaultRegion = region;
            Label1->setText("Scanning...");
            repaint();
            TraceWrite("Scanning...");
            const bool withText = !textFile.empty();
            const bool scanned = MyScanner->Scan(true, imageFile, withText);
            // A failed claim means the guard thread won. It is writing "EOF" and calling _exit, so
            // the window must not write anything.
            if (!ClaimResult())
                return; // the hang guard has answered and is ending the process
            ending = true;
            // A good scan of a document that was not recognised still gives code 0, with an empty
            // text file.
            int code = scanned ? 0 : 1;
            // A failed scan is never shown as complete, also without text recognition.
            if (!scanned || (withText && MyScanner->Lines.empty()))
                Label1->setText("Unable to read license.");
            else
                Label1->setText("Complete.");
            repaint();
            if (withText) {
                std::string content;
                // Each "name=value" line ends with CR LF, and the last line does too.
                for (const std::string& line : MyScanner->Lines)
                    content += line + "\r\n";
                if (!WriteTextFile(content))
                    code = 1;
            }
            // The 400 ms pause keeps the final status readable before the window closes.
            QTimer::singleShot(400, this, [this, code] { Finish(code); });
        } else {
            Label1->setText(InsertText);
        }
    } catch (const std::exception& e) {
        // Exceptions from ScannerType or HasPaper end here, as they do from anything else in the
        // tick.
        FailAndClose(e.what());
    } catch (...) {
        FailAndClose("unknown error");
    }
}

void TForm4::BitBtn1Click() {
    AbortScan();
}

void TForm4::AbortScan() {
    // Repeated calls, such as Cancel followed by closing the window, do nothing after the first.
    if (ending || finished)
        return;
    ending = true;
    Timer1->stop();
    if (!argsUsable) {
        Finish(2);
        return;
    }
    if (!ClaimResult())
        return;
    // Cancel and the paper limit are not failures: the code is 0 unless "EOF" cannot be written.
    int code = 0;
    if (!textFile.empty() && !WriteTextFile("EOF\r\n"))
        code = 1;
    Finish(code);
}

// The value changes from 0 to 1 only when nobody holds it yet, so exactly one of the window and
// the guard thread ever wins.
bool TForm4::ClaimResult() {
    int nobody = 0;
    return resultOwner.compare_exchange_strong(nobody, 1);
}

bool TForm4::WriteTextFile(const std::string& Content) {
    std::string why;
    if (ReplaceFile(textFile, Content, why))
        return true;
    TraceWrite("***Cannot write " + textFile + ": " + why);
    return false;
}

void TForm4::FailAndClose(const std::string& Message) {
    // When the result was already claimed, for example by the hang guard, no second "EOF" is
    // written.
    Timer1->stop();
    // The engine is answered at once, as for Cancel; the message stays up a moment for the person.
    if (ClaimResult() && !textFile.empty())
        WriteTextFile("EOF\r\n");
    ending = true;
    TraceWrite("Exception: " + Message);
    Label1->setText("Exception: " + FromLocal(Message));
    // The end is already decided, so Cancel is disabled during the 2 s pause.
    BitBtn1->setEnabled(false);
    repaint();
    QTimer::singleShot(2000, this, [this] { Finish(1); });
}

void TForm4::Finish(int Code) {
    // finished is set before close(), so the resulting closeEvent does not start AbortScan.
    if (finished)
        return;
    finished = true;
    exitCode = Code;
    Timer1->stop();
    close();
    emit Done(Code);
}

void TForm4::closeEvent(QCloseEvent* event) {
    // Closed from outside while waiting: the engine is told as for Cancel.
    if (!finished && !ending)
        AbortScan();
    event->accept();
}

void TForm4::StartHangGuard(std::chrono::milliseconds Limit) {
    // Only one guard thread is ever started, so a second call keeps the first deadline.
    if (guard.joinable())
        return;
    // The deadline is counted from the window's start. For example, a Limit of 40000 ms with 1500
    // ms already elapsed fires 38500 ms from now. If Limit has already passed, wait_until returns
    // at once and OnHang runs.
    const auto deadline =
        std::chrono::steady_clock::now() + (Limit - std::chrono::milliseconds(sinceStart.elapsed()));
    guard = std::thread([this, deadline] {
        std::unique_lock<std::mutex> hold(guardLock);
        // A true predicate means the destructor asked the thread to stop, so the thread ends
        // quietly.
        if (guardWake.wait_until(hold, deadline, [this] { return guardStop; }))
            return;
        // The lock is released so the destructor is not held up on it while OnHang writes the
        // file.
        hold.unlock();
        OnHang();
    });
}

void TForm4::OnHang() {
    int nobody = 0;
    // The value 2 is taken only when nobody holds the result. If the window claimed it first, the
    // guard thread simply ends.
    if (!resultOwner.compare_exchange_strong(nobody, 2))
        return;
    // Ending with _exit runs no destructors and no Qt cleanup, so a GUI thread still inside a
    // scanner call cannot delay the exit.
    TraceWrite("***The scanner did not answer in time; giving up.");
    if (!textFile.empty())
        WriteTextFile("EOF\r\n");
    ::_exit(1);
}
