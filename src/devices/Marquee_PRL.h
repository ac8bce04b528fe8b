#pragma once
// Model 8: an LED message sign on a serial line of its own. Each frame goes to every sign on the line
// (type "Z", address "00"): one command puts a text on the sign at once, another sets up the sign's
// memory for that text. The sign never answers; nothing is read from its line. Used on the event
// thread only.
#include "devices/Encoders.h"
#include "support/uCiaComport.h"

#include <memory>
#include <string>

struct TMarqueeSerMsgHdr {
    char SOH;
    char TypeCode;
    char SignAddr[2];
    char STX;
    char CmdCode;
};

struct TMarqueeFooterChksum {
    char ETX;
    char Chksum[4];
    char EOT;
};

class TMarqueePRL : public TEncoder, public TMessageSign {
public:
    // The line with 9600 baud, no parity, 8 data bits and 1 stop bit (the start-up replaces these
    // with the device's line settings); not opened here. The sign has no camera-server link.
    TMarqueePRL();
    ~TMarqueePRL() override;

    void ReadTrack2() override {}
    void EncodeTrack2() override {}

    TMessageSign* AsMessageSign() override { return this; }

    // Sends one frame with the command code in MyHdr and this data; opens the line when it is closed
    // and leaves it open. Raises the line's open error.
    void SendFrame(const std::string& Data);
    // Shows S on the sign at once ("A": write text file A). Control characters are left out of S, so
    // that a text cannot end the frame or smuggle another command in; a text longer than file A
    // holds is cut to fit.
    void QuickText(const std::string& S) override;
    // Sets up the sign's memory: file A, a text file of 0x100 bytes ("E": special function).
    void SendConfig();

    // Bytes of text that file A holds after its display position and mode.
    static constexpr std::size_t MaxText = 0x100 - 3;

    // The start greeting is on the sign: no text has been shown since.
    bool GreetingUp = false;
    // Lets a later step on the event thread find out whether the sign still exists.
    const std::shared_ptr<TMarqueePRL*> Self = std::make_shared<TMarqueePRL*>(this);

    TMarqueeSerMsgHdr MyHdr;
    TMarqueeFooterChksum MyFooter;
    std::unique_ptr<TCiaComPort> ComPort;
};
