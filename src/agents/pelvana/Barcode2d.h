#pragma once
// The E-Seek reader on its serial line, and the decoder of the AAMVA licence data that its
// two-dimensional barcode scanner delivers.
//
// The reader sends, unasked, either the magnetic tracks of a swiped licence ("%" track 1, or ";" when
// it starts with track 2) or the text of the licence's PDF417 barcode (AAMVA file, beginning "@").
// TESeekLow collects it and tells its owner once the data is complete.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/uCiaComport.h"

class QTimer;

// True when Data (everything received so far) holds a whole read: three "?" end sentinels for a
// swipe that starts with track 1, one for a swipe that starts with track 2, and for barcode data the
// end of the last subfile its header announces. A header whose subfile count, offset or length is
// not a number cannot say where the data ends, nor can data without a licence header, nor a header
// that announces no subfile.
bool ESeekDataComplete(const std::string& Data);

// True when Data, as it stands, ends where a reader stops: after a track's end sentinel for a swipe,
// after a subfile's segment terminator for barcode data. The header's announced end is often a few
// bytes off, or counts a trailer that never comes: data that pauses at such an end is whole.
bool ESeekDataEndsAPart(const std::string& Data);

// Decodes AAMVA barcode data into parallel lists of field names and values (both cleared first).
// The header is looked for near the start, in the forms readers and issuers give it (a blank or a
// stray byte before it, no "@", a record separator missing or replaced, the file type in small
// letters, "AAMVA" with a blank after it or "ANSI" without one, version 01 with or without the
// jurisdiction's version, no version at all, the header sent twice or after a piece of one: the last
// of them counts); data without one leaves both lists empty. A value is what lies between its
// element's three-letter id and the next separator, whichever the data uses (line feed, CR LF, CR,
// the header's own), each subfile's elements with or without its two-letter type in front; the
// lengths the header announces never cut a value. An element that no separator ended, where the data
// stops short of the end the header announces, is cut off and left out; elements that begin past that
// end are no part of the licence and are dropped (where they began is traced). Data that lost its
// separators, or runs fixed-width elements together, is cut where another element's id stands before
// a value of its shape (see Elements). Values lose their padding, names, streets and cities the commas
// and periods they end with; a date that is not eight digits making a real day is left empty (and
// traced by its name); an empty height element gives an empty height; eye and hair colours in any of
// the forms cards give them (two letters, other abbreviations, the word) become the standard's
// three-letter codes. A name may come more than once (a height in a jurisdiction's subfile as well).
void ParseAamvaBarcode(const std::string& Data, std::vector<std::string>& Names,
                       std::vector<std::string>& Values);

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
