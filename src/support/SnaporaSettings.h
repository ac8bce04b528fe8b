#pragma once
// A device's link to the site's camera server. The server's address and port are global settings;
// only the camera name and the three flags are used per device.
#include <cstddef>
#include <string>

class TSnaporaSettings {
public:
    static constexpr std::size_t CamNameMax = 25;
    static constexpr std::size_t SnaporaAddressMax = 40;

    bool UseSnapora = false;    // not used
    std::string CamName;        // camera name at the server, at most CamNameMax characters
    std::string SnaporaAddress; // not used (global setting SnaporaAddr)
    std::string Location;       // not used
    int SnaporaPort = 0;        // not used (global setting SnaporaPort)
    bool DoCapture = false;     // ask the server for a capture when a ticket is encoded
    bool DoLaunch = false;      // start the camera viewer for MAP commands
    bool Barcode = false;       // stored setting; nothing reads it
    std::string BankCode;       // not used

    // The camera name as the server's fixed-length field holds it: cut to CamNameMax characters.
    // Set the name through here, not by assigning CamName.
    void SetCamName(const std::string& Name) { CamName = Name.substr(0, CamNameMax); }
};
