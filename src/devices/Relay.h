#pragma once
// Model 7, "Virtual Com Port (Relay)": the device's serial line, relayed to the host connection that
// last wrote to it. Used on the event thread only (command processor, line events).
#include "devices/Encoders.h"
#include "support/HostConnection.h"
#include "support/uCiaComport.h"

#include <memory>

class TRelay : public TEncoder, public TRelayLine {
public:
    TRelay();
    ~TRelay() override; // closes the line

    void ReadTrack2() override {}
    void EncodeTrack2() override {}

    TRelayLine* AsRelayLine() override { return this; }
    void RelayHostText(const THostConnectionPtr& Connection, const std::string& Text) override;
    // Forgets MySocket when it is this connection.
    void HostClosed(const THostConnection* Connection) override;

    // The device's line; start-up gives it the device's port and line settings. Opened at the
    // first host text.
    std::unique_ptr<TCiaComPort> CommPort;
    // The connection that last sent text to the relay (not owned); empty at first and once that
    // connection has closed.
    THostConnectionPtr MySocket;

    // The line's data handler: the device's output goes unchanged to MySocket, or is dropped when
    // there is none. It always takes everything, since the line offers unread data again.
    void RelayToSocket(TCiaComPort* Sender);
};
