#pragma once
// Seed files of the kiosks the end-to-end tests start.
#include <string>

// One no-encoder ticket device with a key on a TCP port, on the site database Host names ("" for the
// embedded one). A printing device is the desktop engine's; one that prints nothing the service's.
inline std::string TicketDeviceSeed(int Port, const std::string& Host, bool Prints) {
    return "[Settings]\r\nDevices=1\r\nDatabase Type=1\r\nMTHostName=" + Host +
           "\r\n[Device1]\r\nModel=10\r\nPrintFlag=" + (Prints ? "1" : "0") +
           "\r\nATMKey=4929117703815562\r\n[Port1]\r\nType=tcp\r\nPort=" + std::to_string(Port) + "\r\n";
}
