#pragma once
// A host connection that keeps what the engine sends it, for tests that call the engine directly.
#include "support/HostConnection.h"

#include <string>

class RecordingConnection : public THostConnection {
public:
    explicit RecordingConnection(bool local = true) : local(local) {}
    std::string PeerAddress() const override { return local ? "127.0.0.1" : "192.0.2.7"; }
    bool PeerIsLoopback() const override { return local; }
    std::string sent;

protected:
    void WriteNow(const std::string& bytes) override { sent += bytes; }

private:
    bool local;
};
