#pragma once
// A serial host line: the serial-port component with the line's input buffer and the shared
// connection handle through which replies go back out on the line.
#include "engine/host/HostPorts.h"
#include "support/uCiaComport.h"

class TSharedObject;

class TMyCiaComPort : public TCiaComPort, public THostLine {
public:
    TMyCiaComPort();
    ~TMyCiaComPort() override;

    bool Open() const override { return TCiaComPort::Open(); }
    void OpenLine() override { SetOpen(true); }
    int Port() const override { return TCiaComPort::Port(); }

    // Makes the shared object's ComPortRxData the line's data handler.
    void AttachComPortRxData(TSharedObject* shared);
};
