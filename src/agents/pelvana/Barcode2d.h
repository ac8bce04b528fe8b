#pragma once
// The E-Seek reader on its serial line, and the decoder of the AAMVA licence data that its
// two-dimensional barcode scanner delivers.
//
// The reader sends, unasked, either the magnetic tracks of a swiped licence ("%" track 1, or ";" when
// it starts with track 2) or the text of the licence's PDF417 barcode (AAMVA file, beginning "@").
// TESeekLow collects it and tells its owner once the data is complete.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uCiaComport.h"

// True when Data (everything received so far) holds a whole read: three "?" end sentinels for a
// swipe that starts with track 1, one for a swipe that starts with track 2, and for barcode data the
// end of the last subfile its header announces. A header whose subfile count, offset or length is
// not a number cannot say where the data ends: such data is never complete (the read ends at its
// time limit). A header that announces no subfile is complete as it stands.
bool ESeekDataComplete(const std::string& Data);

// Decodes AAMVA barcode data into parallel lists of field names and values (both cleared first).
// Data that is not an AAMVA file leaves both empty. A subfile that is cut off (the data ends before
// the length its designator gives) yields only its elements that were ended by a separator, so a
// cut value is never taken for a whole one.
void ParseAamvaBarcode(const std::string& Data, std::vector<std::string>& Names,
                       std::vector<std::string>& Values);

class TESeekLow {
public:
    // More than this is no licence: the read is abandoned, and its data dropped.
    static constexpr std::size_t MaxData = 65536;

    // The port is made with 9600 baud and HandleESeekLowInput as its data handler; it is not opened.
    TESeekLow();
    // Closes the port.
    ~TESeekLow();
    TESeekLow(const TESeekLow&) = delete;
    TESeekLow& operator=(const TESeekLow&) = delete;

    // Empties DataIn and opens the port; raises ECiaComPort when it cannot be opened.
    void ReadFromComPort();

    // The port's data handler: appends what arrived to DataIn; once the data is complete (or past
    // MaxData, with DataIn emptied) calls OnDoneReading, once, and closes the port after this event.
    // Nothing received later is taken.
    void HandleESeekLowInput(TCiaComPort* Sender);

    // True once OnDoneReading has been called for this read.
    bool Done() const { return done; }
    // True when the read was abandoned because the data passed MaxData.
    bool Overflowed() const { return overflowed; }

    std::string DataIn; // everything received since the port was opened, single-byte text
    std::unique_ptr<TCiaComPort> ComPort;
    std::function<void(TESeekLow* Sender)> OnDoneReading;

private:
    void finish();

    bool done = false;
    bool overflowed = false;
};
