/*
 * Passes bytes both ways between the device's serial line and one host connection. Host text goes
 * to the line, which is opened on first use, and whatever the line delivers goes to the connection
 * that wrote to it last.
 */
#include "devices/Relay.h"

#include "devices/DeviceModels.h"

TRelay::TRelay() : CommPort(std::make_unique<TCiaComPort>()) {
    CommPort->SetOnDataAvailable([this](TCiaComPort* Sender) { RelayToSocket(Sender); });
}

TRelay::~TRelay() {
    CommPort->SetOnDataAvailable(nullptr);
    CommPort->SetOpen(false);
}

void TRelay::RelayToSocket(TCiaComPort* Sender) {
    std::string received = Sender->ReceiveStr();
    // Data that arrives before any host text, or after that host has closed, is read and dropped.
    if (MySocket && !received.empty())
        MySocket->Send(received);
}

void TRelay::RelayHostText(const THostConnectionPtr& Connection, const std::string& Text) {
    MySocket = Connection;
    if (!CommPort->Open())
        CommPort->SetOpen(true);
    CommPort->SendStr(Text);
}

void TRelay::HostClosed(const THostConnection* Connection) {
    // Compared by address, so an older connection's close leaves a newer target in place.
    if (MySocket.get() == Connection)
        MySocket.reset();
}

KIOVA_DEVICE_MODELS_FILE(Relay)

namespace {

std::unique_ptr<TEncoder> makeRelay(const TDeviceSetup& Setup) {
    // The device's own line; opened at the first host text.
    auto relay = std::make_unique<TRelay>();
    SetDeviceLine(*relay->CommPort, Setup);
    return relay;
}

const TDeviceModelRegistration relay({
    .Model = TZEVModel::Relay,
    .Name = "Virtual Com Port (Relay)",
    .SerialLine = true,
    .Make = makeRelay,
});

} // namespace
