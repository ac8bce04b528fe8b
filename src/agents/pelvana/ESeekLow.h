#pragma once
// The E-Seek reader on its serial line.
//
// The reader sends, unasked, either the magnetic tracks of a swiped licence ("%" track 1, or ";" when
// it starts with track 2) or the text of the licence's PDF417 barcode (AAMVA file, beginning "@").
// TESeekLow collects it and tells its owner once the data is complete (Barcode2d.h says when it is).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/uCiaComport.h"

class QTimer;

class TESeekLow {
public:
    // More than this is no licence: the read is abandoned, and its data dropped.
    static constexpr std::size_t MaxData = 65536;
    // Input that pauses this long is the whole read, whatever it holds: a reader sends a read without
    // a break, and this is many times the longest gap between its bytes.
    static constexpr std::chrono::milliseconds IdleGapDefault{300};

    enum class TEnd { None, Announced, Paused, Overflow };

    // The port is made with 9600 baud and HandleESeekLowInput as its data handler; it is not opened.
    TESeekLow();
    // Closes the port.
    ~TESeekLow();
    TESeekLow(const TESeekLow&) = delete;
    TESeekLow& operator=(const TESeekLow&) = delete;

    // Empties DataIn and opens the port; raises ECiaComPort when it cannot be opened.
    void ReadFromComPort();

    // The port's data handler: appends what arrived to DataIn; once the data is complete -- its
    // announced end has arrived where the data ends as a reader's does (ESeekDataEndsAPart), or no
    // byte has come for IdleGap since the last one -- (or past MaxData, with DataIn emptied) calls
    // OnDoneReading, once, and closes the port after this event. Nothing received later is taken.
    // The pause is timed on the event loop of the calling thread; when its timer falls due, the port
    // is read first (bytes that came while the program was kept from running count as arriving
    // then), and the read ends only when nothing came.
    void HandleESeekLowInput(TCiaComPort* Sender);

    // True once OnDoneReading has been called for this read.
    bool Done() const { return how != TEnd::None; }
    // True when the read was abandoned because the data passed MaxData.
    bool Overflowed() const { return how == TEnd::Overflow; }
    // What ended the read (None while it runs, or when its owner ended it).
    TEnd HowEnded() const { return how; }

    std::string DataIn; // everything received since the port was opened, single-byte text
    std::unique_ptr<TCiaComPort> ComPort;
    std::function<void(TESeekLow* Sender)> OnDoneReading;
    std::chrono::milliseconds IdleGap = IdleGapDefault;
    // For tests: runs when the pause's timer falls due, before the port is read.
    std::function<void()> OnPauseDue;

private:
    using Clock = std::chrono::steady_clock;

    void pauseDue();
    void finish(TEnd How);

    std::unique_ptr<QTimer> idle;
    TEnd how = TEnd::None;
    std::uint64_t arrivals = 0; // arrivals of bytes in this read
    Clock::time_point lastArrival;
};
