#include "devices/Relay.h"

TRelay::TRelay() : CommPort(std::make_unique<TCiaComPort>()) {
    CommPort->SetOnDataAvailable([this](TCiaComPort* Sender) { RelayToSocket(Sender); });
}

TRelay::~TRelay() {
    CommPort->SetOnDataAvailable(nullptr);
    CommPort->SetOpen(false);
}

void TRelay::RelayToSocket(TCiaComPort* Sender) {
    std::string received = Sender->ReceiveStr();
    if (MySocket && !received.empty())
        MySocket->Send(received);
}
