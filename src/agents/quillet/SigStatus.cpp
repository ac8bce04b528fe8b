/*
 * Runs the agent's start-up in its status window: it starts the trace, resolves the result file,
 * loads and checks the background bitmap, and reads the settings until it finds a Topaz pad. When
 * a pad is found, a 100 ms timer builds a link of values and callbacks and starts a TSigThread
 * with it. The thread answers through WriteResult and ends through SigThreadDone. A mutex lets
 * only the first result word reach the file, whichever thread writes it.
 */
#include "agents/quillet/SigStatus.h"

#include "agents/quillet/SigObjects.h"
#include "agents/quillet/SigResult.h"
#include "agents/quillet/SigThread.h"
#include "devices/DeviceModels.h"
#include "support/TovySeed.h"
#include "support/TraceStuff.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <stdexcept>

void ShowBoundedMessage(QWidget* Parent, const std::string& Text) {
    QMessageBox box(QMessageBox::Critical, "Quillet", QString::fromLatin1(Text.c_str()), QMessageBox::Ok,
                    Parent);
    // The timer's context is the box, so Qt drops the timer with the box. If nobody presses OK,
    // done() ends exec() after MessageBoxMs.
    QTimer::singleShot(MessageBoxMs, &box, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
}

TfrmSigStatus::TfrmSigStatus(std::vector<std::string> Arguments, std::string ProgramDir)
    : Args(std::move(Arguments)), programDir(std::move(ProgramDir)) {
    setObjectName("frmSigStatus");
    setWindowTitle("Signature Status");
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(249, 33);

    Label1 = new QLabel("Initializing...", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(8, 8, 233, 20);
    Label1->setAlignment(Qt::AlignCenter);
    QFont f("Arial");
    f.setPixelSize(13);
    Label1->setFont(f);

    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    Timer1->setSingleShot(false);
    connect(Timer1, &QTimer::timeout, this, &TfrmSigStatus::Timer1Timer);

    FormCreate();
}

TfrmSigStatus::~TfrmSigStatus() {
    // A capture still running cannot be left behind with this window gone.
    if (capture && !capture->wait(5000))
        std::_Exit(1);
}

void TfrmSigStatus::ReportStartupError(const std::string& Message) {
    const std::string text = "***Exception: " + Message;
    TraceWrite(text);
    // Every error is traced and shown, but only the first is kept for StartupError.
    if (startupError.empty())
        startupError = text;
    ShowBoundedMessage(this, text);
}

void TfrmSigStatus::FormCreate() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Places the window in the bottom-right corner of the available area, using the frame
        // size. For example, a 1920 x 1040 area and a 260 x 60 frame give (1660, 980).
        move(area.width() - frameGeometry().width(), area.height() - frameGeometry().height());
    }
    StartTrace(Locations::TraceFile("quillet.txt"), Locations::ProgramPath());
    // Resolved outside the try, so ResultFile is set even when the rest of start-up fails.
    ResultFile = RequestResultFile(Args);

    try {
        TraceWrite("Entering Startup...creating bitmap");
        BFN = programDir + "blank.bmp";
        QImageReader reader(QString::fromStdString(BFN));
        QImage blank = reader.read();
        if (blank.isNull())
            throw std::runtime_error("Could not load " + BFN + ": " + reader.errorString().toStdString());
        // A background smaller than 636 x 240 ends start-up before any settings are read.
        if (blank.width() < 636 || blank.height() < 240)
            throw std::runtime_error(BFN + " is smaller than 636 x 240 pixels");
        WorkBitmap = blank.convertToFormat(QImage::Format_RGB32);

        TraceWrite("Calling CopyToRegistry.");
        CopyToRegistry("kiovahub.INI", "kiovahub", Ini, false);

        const int devices = Ini.ReadInteger("Settings", "Devices", 0);
        SnaporaAddress = Ini.ReadString("Settings", "SnaporaAddr", "127.0.0.1");
        SnaporaPort = Ini.ReadInteger("Settings", "SnaporaPort", 3333);
        TraceWrite("Devices defined=" + std::to_string(devices));

        // Sections are Device1, Device2 and so on, but the trace numbers them from 0. The loop
        // stops at the first Topaz pad, so later sections are not read.
        for (int n = 1; n <= devices; ++n) {
            const std::string section = "Device" + std::to_string(n);
            const int model = Ini.ReadInteger(section, "Model", 1);
            char line[160];
            std::snprintf(line, sizeof line, "Model %d is type %s", n - 1, DeviceModelNames(model).c_str());
            TraceWrite(line);
            // An error in one device's settings is reported, and the next section is still read.
            try {
                const int again = Ini.ReadInteger(section, "Model", 1);
                TraceWrite("Model #" + std::to_string(again));
                if (again == static_cast<int>(TZEVModel::TopazSigPad)) {
                    auto pad = std::make_unique<TTopaz>();
                    TraceWrite("Model is Topaz");
                    TraceWrite("Creating device...");
                    pad->ReturnResult = Ini.ReadBool(section, "ReturnResult", false);
                    pad->Location = Ini.ReadString(section, "Location", "");
                    pad->Timeout = Ini.ReadInteger(section, "Timeout", 60);
                    TraceWrite("Using timeout of " + std::to_string(pad->Timeout));
                    pad->ShowSig = Ini.ReadBool(section, "ShowSig", false);
                    pad->UseTCPTrigger = Ini.ReadBool(section, "UseTCPTrigger", false);
                    pad->TriggerHost = Ini.ReadString(section, "TriggerHost", "");
                    pad->TriggerPort = Ini.ReadInteger(section, "TriggerPort", 0);
                    pad->HideClear = Ini.ReadBool(section, "HideClear", false);
                    MyTopaz = std::move(pad);
                    break;
                }
            } catch (const std::exception& e) {
                ReportStartupError(e.what());
            }
        }

        TraceWrite("Finished with Startup.");
        // Without a pad the timer never starts and Armed() stays false.
        if (MyTopaz) {
            armed = true;
            Timer1->start();
        }
    } catch (const std::exception& e) {
        // An error outside the device loop discards any pad already found, so no capture is armed.
        MyTopaz.reset();
        ReportStartupError(e.what());
    }
}

void TfrmSigStatus::Timer1Timer() {
    // Stopped first, so the timer fires only once. With no objects form, no pad, or a capture
    // already made, it returns and does not run again.
    Timer1->stop();
    if (!objects || !MyTopaz || capture)
        return;
    raise();
    activateWindow();
    // The link copies the settings and Args, and hands over pointers to WorkBitmap and MyTopaz
    // along with callbacks bound to this window. The destructor's wait keeps them alive while the
    // thread runs.
    TSigThreadLink link;
    link.Window = this;
    link.StatusLabel = Label1;
    link.StartedAt = StartedAt;
    link.Topaz = MyTopaz.get();
    link.WorkBitmap = &WorkBitmap;
    link.BFN = BFN;
    link.SnaporaAddress = SnaporaAddress;
    link.SnaporaPort = SnaporaPort;
    link.Args = Args;
    link.WriteResult = [this](const std::string& Word) { return WriteResult(Word); };
    link.ResultWritten = [this] { return ResultWritten(); };
    link.Done = [this] { SigThreadDone(); };
    capture = std::make_unique<TSigThread>(std::move(link), *objects);
    capture->start();
}

void TfrmSigStatus::SigThreadDone() {
    TraceWrite("Quillet terminating.");
    close();
    emit Finished();
}

bool TfrmSigStatus::WaitForCapture(int Ms) {
    return !capture || capture->wait(Ms);
}

bool TfrmSigStatus::WriteResult(const std::string& Word) {
    std::lock_guard<std::mutex> g(resultLock);
    // The flag is set before the write, so even a failed write counts as the answer and later
    // words are refused.
    if (resultWritten)
        return false;
    resultWritten = true;
    return WriteResultWord(ResultFile, Word);
}

bool TfrmSigStatus::ResultWritten() const {
    std::lock_guard<std::mutex> g(resultLock);
    return resultWritten;
}
