#include "agents/pelvana/ESeekLow.h"

#include "agents/pelvana/Barcode2d.h"

#include <QTimer>

TESeekLow::TESeekLow() : ComPort(std::make_unique<TCiaComPort>()), idle(std::make_unique<QTimer>()) {
    ComPort->SetBaudrate(9600);
    ComPort->SetOnDataAvailable([this](TCiaComPort* Sender) { HandleESeekLowInput(Sender); });
    idle->setSingleShot(true);
    idle->setTimerType(Qt::PreciseTimer);
    idle->callOnTimeout([this] { pauseDue(); });
}

TESeekLow::~TESeekLow() {
    idle->stop();
    ComPort->SetOnDataAvailable(nullptr);
    ComPort.reset();
}

void TESeekLow::ReadFromComPort() {
    DataIn.clear();
    how = TEnd::None;
    idle->stop();
    ComPort->SetOpen(true);
}

void TESeekLow::HandleESeekLowInput(TCiaComPort* Sender) {
    TCiaComPort* port = Sender ? Sender : ComPort.get();
    // Taken in every case, so the port does not offer it again.
    const std::string got = port->ReceiveStr();
    if (Done() || got.empty())
        return;
    ++arrivals;
    lastArrival = Clock::now();
    DataIn += got;
    if (DataIn.size() > MaxData) {
        DataIn.clear();
        finish(TEnd::Overflow);
        return;
    }
    // The announced end is taken at once where the data ends as a reader's does. Otherwise the read
    // ends when the reader pauses, whatever it holds: data that is no licence is then a failed read,
    // answered at once rather than at the read's limit. Every arrival starts the pause again.
    if (ESeekDataComplete(DataIn) && ESeekDataEndsAPart(DataIn))
        finish(TEnd::Announced);
    else
        idle->start(IdleGap);
}

void TESeekLow::pauseDue() {
    if (Done())
        return;
    if (OnPauseDue)
        OnPauseDue();
    // A timer that falls due once the program has the processor again may come before the bytes that
    // arrived meanwhile: the port is read first, and only a pause with no byte in it ends the read.
    const std::uint64_t seen = arrivals;
    ComPort->AfterInputTaken([this, seen] {
        if (Done() || arrivals != seen)
            return; // a byte came: its arrival started the pause anew
        const auto quiet = Clock::now() - lastArrival;
        if (quiet < IdleGap)
            idle->start(std::chrono::duration_cast<std::chrono::milliseconds>(IdleGap - quiet) +
                        std::chrono::milliseconds(1));
        else
            finish(TEnd::Paused);
    });
}

void TESeekLow::finish(TEnd How) {
    how = How;
    idle->stop();
    ComPort->CloseDelayed();
    if (OnDoneReading)
        OnDoneReading(this);
}
