#include "engine/SerialHostLine.h"

#include "engine/SharedObject.h"

#include <mutex>

namespace {

// The line as its host's connection. It lives as long as the line (the line is closed and reopened
// under it), and the host is attached to this machine.
class TSerialHostConnection : public THostConnection {
public:
    explicit TSerialHostConnection(TMyCiaComPort* line) : line(line) {}
    std::string PeerAddress() const override { return ""; }
    bool PeerIsLoopback() const override { return true; }
    bool Closable() const override { return false; }

    void Detach() {
        std::lock_guard<std::mutex> l(mu);
        line = nullptr;
    }

protected:
    void WriteNow(const std::string& bytes) override {
        std::lock_guard<std::mutex> l(mu);
        // A reply for a line that is closed at the moment is dropped, as on a closed connection.
        if (line && line->Open()) {
            try {
                line->SendStr(bytes);
            } catch (const ECiaComPort&) {
            }
        }
    }

private:
    std::mutex mu;
    TMyCiaComPort* line;
};

} // namespace

TMyCiaComPort::TMyCiaComPort() {
    Connection = std::make_shared<TSerialHostConnection>(this);
}

TMyCiaComPort::~TMyCiaComPort() {
    Connection->OnReleased = nullptr;
    if (auto* conn = dynamic_cast<TSerialHostConnection*>(Connection.get())) {
        conn->Detach();
        conn->MarkClosed();
    }
}

void TMyCiaComPort::AttachComPortRxData(TSharedObject* shared) {
    SetOnDataAvailable([this, shared](TCiaComPort*) { shared->ComPortRxData(this, ReceiveStr()); });
    Connection->OnReleased = [this, shared] { shared->ComPortResume(this); };
}
