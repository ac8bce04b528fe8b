#include "devices/Marquee_PRL.h"

#include "devices/DeviceModels.h"
#include "support/TraceStuff.h"

#include <QTimer>

#include <chrono>

#include <cstdio>
#include <cstring>

TMarqueePRL::TMarqueePRL() : TEncoder(NoCameraLink{}), ComPort(std::make_unique<TCiaComPort>()) {
    ComPort->SetBaudrate(9600);
    ComPort->SetParity(ptNone);
    ComPort->SetByteSize(8);
    ComPort->SetStopBits(sbOne);
    MyHdr.SOH = 0x01;
    MyHdr.TypeCode = 'Z';
    MyHdr.SignAddr[0] = '0';
    MyHdr.SignAddr[1] = '0';
    MyHdr.STX = 0x02;
    MyHdr.CmdCode = 0;
    MyFooter.ETX = 0x03;
    std::memset(MyFooter.Chksum, '0', sizeof MyFooter.Chksum);
    MyFooter.EOT = 0x04;
}

TMarqueePRL::~TMarqueePRL() {
    try {
        ComPort->SetOpen(false);
    } catch (const std::exception& e) {
        TraceWrite(std::string("Marquee: closing the line: ") + e.what());
    }
}

// The checksum is the 16-bit sum of the bytes from STX to ETX: the command code, STX and ETX (5),
// and the data.
void TMarqueePRL::SendFrame(const std::string& Data) {
    unsigned sum = static_cast<unsigned char>(MyHdr.CmdCode) + 5u;
    for (char c : Data)
        sum += static_cast<unsigned char>(c);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%.04X", sum & 0xFFFFu);
    std::memcpy(MyFooter.Chksum, digits, sizeof MyFooter.Chksum);

    if (!ComPort->Open())
        ComPort->SetOpen(true);
    std::string frame;
    frame.reserve(sizeof MyHdr + Data.size() + sizeof MyFooter);
    frame += MyHdr.SOH;
    frame += MyHdr.TypeCode;
    frame.append(MyHdr.SignAddr, sizeof MyHdr.SignAddr);
    frame += MyHdr.STX;
    frame += MyHdr.CmdCode;
    frame += Data;
    frame += MyFooter.ETX;
    frame.append(MyFooter.Chksum, sizeof MyFooter.Chksum);
    frame += MyFooter.EOT;
    ComPort->SendStr(frame);
}

void TMarqueePRL::QuickText(const std::string& S) {
    GreetingUp = false;
    std::string text;
    for (char c : S) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            text += c;
    }
    if (text.size() > MaxText) {
        TraceWrite("Marquee: text of " + std::to_string(text.size()) + " characters cut to " +
                   std::to_string(MaxText) + ".");
        text.resize(MaxText);
    }
    MyHdr.CmdCode = 'A';
    SendFrame(std::string("A\x1B"
                          "0b") +
              text);
}

void TMarqueePRL::SendConfig() {
    MyHdr.CmdCode = 'E';
    SendFrame("$AAU0100FF00");
}

KIOVA_DEVICE_MODELS_FILE(Marquee_PRL)

namespace {

// How long the start greeting stays up for people to read; the sign itself needs no pause.
constexpr std::chrono::milliseconds GreetingTime{1000};

// The greeting is cleared from the event loop, so that the start of many signs does not wait for
// each; a text shown meanwhile stays, and a sign that is gone is left alone.
void clearGreetingLater(TMarqueePRL& Sign, const TLogFunction& Trace) {
    QTimer::singleShot(GreetingTime, [sign = std::weak_ptr<TMarqueePRL*>(Sign.Self), Trace] {
        const std::shared_ptr<TMarqueePRL*> alive = sign.lock();
        if (!alive || !(*alive)->GreetingUp)
            return;
        try {
            (*alive)->QuickText(" ");
        } catch (const std::exception& e) {
            Trace(std::string("***Exception: ") + e.what());
        }
    });
}

std::unique_ptr<TEncoder> makeSign(const TDeviceSetup& Setup) {
    Setup.Trace("Model is Marquee");
    auto sign = std::make_unique<TMarqueePRL>();
    SetDeviceLine(*sign->ComPort, Setup);
    // A sign whose line cannot be opened now keeps its place: every later text opens it again.
    try {
        Setup.Trace("Initializing Marquee...");
        sign->SendConfig();
        Setup.Trace("Sending start message");
        sign->QuickText("kiovahub starting");
        sign->GreetingUp = true;
        clearGreetingLater(*sign, Setup.Trace);
    } catch (const std::exception& e) {
        Setup.Trace(std::string("***Exception: ") + e.what());
    }
    return sign;
}

const TDeviceModelRegistration sign({
    .Model = TZEVModel::Adaptive,
    .Name = "Adaptive Display",
    .SerialLine = true,
    .Make = makeSign,
});

} // namespace
