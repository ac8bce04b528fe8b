/*
 * Turns what the E-Seek reader sent into a result file of name=value lines, behind a small waiting
 * dialog. TForm4 reads the line's settings from the section PortSection chooses, opens the port
 * through TESeekLow and waits. The read ends through OnDoneReading, the one-second timer passing
 * readLimit, Cancel or the close box; each of these reaches DoneReading, which acts only once.
 * DoneReading decodes DataIn with DecodeReaderData (swipe or barcode, each name once, nothing
 * without a licence number) and writes the fields with WriteResultFile.
 */
#include "agents/pelvana/eseekmain.h"

#include "agents/pelvana/Barcode2d.h"
#include "devices/CardReaders.h"
#include "devices/MagstripeLicence.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TovySeed.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"

#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

std::string PortSection(const std::string& DeviceArg) {
    // A device number is 1 to 9 digits and nothing else; anything else means the first port.
    std::int32_t n = 0;
    const bool number = DeviceArg.size() <= 9 && AllDigits(DeviceArg) && ParseInt32(DeviceArg, n);
    // Example: "0" gives "Port1", "3" gives "Port4", and "x" gives "Port1".
    return "Port" + std::to_string(number ? static_cast<long>(n) + 1 : 1);
}

namespace {

void DecodeAsReadersSendIt(const std::string& Data, std::vector<std::string>& Names,
                           std::vector<std::string>& Values) {
    Names.clear();
    Values.clear();
    if (Data.empty())
        return;
    // Data that starts with neither track's start sentinel is taken as barcode text.
    if (Data[0] != '%' && Data[0] != ';') {
        ParseAamvaBarcode(Data, Names, Values);
        return;
    }
    // The swipe is cut after its last end sentinel, so bytes after the final track never reach the
    // track fields; data with no "?" gives no fields.
    const std::size_t end = Data.rfind('?');
    if (end == std::string::npos)
        return;
    const std::string swipe = Data.substr(0, end + 1);
    // A field the parser cannot read is left empty (and traced); the others stand.
    ParseMagstripeDL(Names, Values, GetField(swipe, 1, ';'), GetField(swipe, 2, ';'),
                     GetField(swipe, 3, '?'));
}

// Each field name once: a name given again (a barcode's height in a jurisdiction's subfile as well) keeps the
// first value that holds something, in the place of its first.
void OnceEach(std::vector<std::string>& Names, std::vector<std::string>& Values) {
    std::vector<std::string> names, values;
    for (std::size_t i = 0; i < Names.size(); ++i) {
        const auto first = std::find(names.begin(), names.end(), Names[i]);
        if (first == names.end()) {
            names.push_back(Names[i]);
            values.push_back(Values[i]);
        } else if (std::string& v = values[static_cast<std::size_t>(first - names.begin())]; v.empty()) {
            v = Values[i];
        }
    }
    Names = std::move(names);
    Values = std::move(values);
}

} // namespace

void DecodeReaderData(const std::string& Data, std::vector<std::string>& Names,
                      std::vector<std::string>& Values) {
    DecodeAsReadersSendIt(Data, Names, Values);
    // A host that takes the last value given for a name must get the same licence as one that takes
    // the first.
    OnceEach(Names, Values);
    // Fields without a licence number are no licence: the read failed, whatever else it gave.
    if (!Names.empty() && !HoldsLicenceNumber(Names, Values)) {
        TraceWrite("No licence number in the read; no fields.");
        Names.clear();
        Values.clear();
    }
}

bool WriteResultFile(const std::string& File, const std::vector<std::string>& Names,
                     const std::vector<std::string>& Values) {
    // A file of an earlier read must not stand in for this one when the new one cannot be written.
    if (::unlink(File.c_str()) != 0 && errno != ENOENT)
        return false;
    std::string text;
    for (std::size_t i = 0; i < Names.size(); ++i)
        text += OneLineValue(Names[i]) + "=" + OneLineValue(i < Values.size() ? Values[i] : std::string()) +
                "\r\n";
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failed write
    // leaves no partial result file.
    QSaveFile out(QFile::decodeName(QByteArray::fromStdString(File)));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        // Discards the temporary file, so the path stays empty after the unlink above.
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

// The dialog is built first; FormCreate then opens the reader and sets StartTime before Timer1
// starts, so the first limit check already has its start.
TForm4::TForm4(const std::string& DeviceArg, const std::string& ResultFile, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), OutFile(ResultFile) {
    setObjectName("Form4");
    setWindowTitle("ESeek Reader");
    setFixedSize(423, 114);

    Label1 = new QLabel("Please insert or swipe license...", this);
    Label1->setObjectName("Label1");
    QFont labelFont("Arial");
    labelFont.setPixelSize(19);
    Label1->setFont(labelFont);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setWordWrap(true);
    Label1->setGeometry(8, 8, 407, 52);

    BitBtn1 = new QPushButton("Cancel", this);
    BitBtn1->setObjectName("BitBtn1");
    QFont buttonFont("Arial");
    buttonFont.setPixelSize(16);
    buttonFont.setBold(true);
    BitBtn1->setFont(buttonFont);
    BitBtn1->setGeometry(161, 70, 101, 33);
    connect(BitBtn1, &QPushButton::clicked, this, &TForm4::BitBtn1Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TForm4::Timer1Timer);

    FormCreate(DeviceArg);
    Timer1->start();
}

TForm4::~TForm4() = default;

void TForm4::FormCreate(const std::string& DeviceArg) {
    try {
        // A trace that cannot be started is only reported on stderr, and the read goes on.
        StartTrace(Locations::TraceFile("pelvana.txt"), Locations::ProgramPath());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelvana: cannot start the trace: %s\n", e.what());
    }
    Section = PortSection(DeviceArg);
    ESeek = std::make_unique<TESeekLow>();
    ESeek->OnDoneReading = [this](TESeekLow*) { DoneReading(); };
    // The port is opened only when every setting was read. Either failure sets lineError and
    // leaves the port closed, so the read waits for Cancel, the close box or the time limit.
    bool settingsRead = false;
    try {
        TSettingsStore settings;
        CopyToRegistry("kiovahub.INI", "kiovahub", settings, false);
        TCiaComPort& port = *ESeek->ComPort;
        port.SetPort(settings.ReadInteger(Section, "EncPort", 0));
        port.SetBaudrate(settings.ReadInteger(Section, "EncBaud", 9600));
        port.SetByteSize(static_cast<std::uint8_t>(settings.ReadInteger(Section, "EncData", 7)));
        port.SetStopBits(StopBitsFromSetting(settings.ReadInteger(Section, "EncStop", 1), sbOne));
        port.SetParity(ParityFromSetting(settings.ReadInteger(Section, "EncParity", 0)));
        settingsRead = true;
    } catch (const std::exception& e) {
        lineError = std::string("The reader's settings cannot be read: ") + e.what();
    }
    // Set even when the port failed, so the time limit ends that read too.
    StartTime = Clock::now();
    if (settingsRead) {
        try {
            ESeek->ReadFromComPort();
        } catch (const std::exception& e) {
            lineError = e.what();
        }
    }
    if (!lineError.empty()) {
        Label1->setText(QString::fromLocal8Bit(lineError.c_str()));
        std::fprintf(stderr, "pelvana: %s\n", lineError.c_str());
        TraceWrite("***Error: " + lineError);
    } else {
        TraceWrite("Waiting for the reader on COM" + std::to_string(ESeek->ComPort->Port()) + " (" + Section +
                   ").");
    }
}

void TForm4::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centred on the primary screen only at the first show; raise and activate run at every show.
    if (!centred) {
        centred = true;
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    raise();
    activateWindow();
}

void TForm4::Timer1Timer() {
    if (finished) {
        Timer1->stop();
        return;
    }
    // Checked once a second, so the read ends up to a second after readLimit has passed since
    // StartTime.
    if (Clock::now() - StartTime > readLimit)
        DoneReading();
}

void TForm4::BitBtn1Click() {
    DoneReading();
}

void TForm4::DoneReading() {
    // The reader, the timer, Cancel and closeEvent all come here; this flag lets only the first
    // decode and write.
    if (finished)
        return;
    finished = true;
    Timer1->stop();
    // Nothing the reader sends from here on belongs to this read.
    if (ESeek->ComPort->Open())
        ESeek->ComPort->CloseDelayed();
    // How the read ended and how much it held; never what it held.
    const char* how = "ended early";
    // HowEnded stays None when the read ended here rather than in TESeekLow (time limit, Cancel,
    // close box), and is traced as "ended early".
    switch (ESeek->HowEnded()) {
    case TESeekLow::TEnd::Announced:
        how = "complete";
        break;
    case TESeekLow::TEnd::Paused:
        how = "complete (the reader stopped)";
        break;
    case TESeekLow::TEnd::Overflow:
        how = "too long, dropped";
        break;
    case TESeekLow::TEnd::None:
        break;
    }
    TraceWrite(std::string("Read ") + how + ": " + std::to_string(ESeek->DataIn.size()) + " bytes.");
    std::vector<std::string> names, values;
    // Whatever DataIn holds is decoded even when the read ended early; after an overflow DataIn is
    // empty, and the file is written with no fields.
    DecodeReaderData(ESeek->DataIn, names, values);
    written = WriteResultFile(OutFile, names, values);
    if (!written) {
        std::fprintf(stderr, "pelvana: the result file %s cannot be written\n", OutFile.c_str());
        TraceWrite("***Error: the result file cannot be written.");
    } else {
        TraceWrite(std::to_string(names.size()) + " fields written.");
    }
    // When closeEvent called this, the window is already closing, so close is not called again.
    if (!closing)
        close();
}

void TForm4::closeEvent(QCloseEvent* event) {
    // The close box is a Cancel: the result file is written as for one.
    closing = true;
    DoneReading();
    event->accept();
}
