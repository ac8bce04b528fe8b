#pragma once
// The names of the settings that the configuration tool writes and the engine reads, in one place so
// that the two sides cannot drift apart. Sections and keys compare without case in the store; these
// are the spellings both sides write.
#include <string>

namespace SettingsKeys {

namespace Global {
inline constexpr const char* Section = "Settings";
inline constexpr const char* Devices = "Devices";
inline constexpr const char* SendDupes = "SendDupes";
inline constexpr const char* SecureBarcodes = "SecureBarcodes";
inline constexpr const char* NoPartialPay = "NoPartialPay";
inline constexpr const char* SnaporaAddr = "SnaporaAddr";
inline constexpr const char* SnaporaPort = "SnaporaPort";
inline constexpr const char* SnaporaPath = "SnaporaPath";
inline constexpr const char* DatabaseType = "Database Type";
inline constexpr const char* MTHostName = "MTHostName";
} // namespace Global

// Section "Device<n>" of device n (from 1).
namespace Device {
inline std::string Section(int n) {
    return "Device" + std::to_string(n);
}
inline std::string Section(const std::string& n) {
    return "Device" + n;
}
inline constexpr const char* Model = "Model";
inline constexpr const char* NiceName = "NiceName";
inline constexpr const char* ATMKey = "ATMKey";
inline constexpr const char* KeyDevID = "KeyDevID";
inline constexpr const char* PrintFlag = "PrintFlag";
inline constexpr const char* PrinterName = "PrinterName";
inline constexpr const char* CamName = "CamName";
inline constexpr const char* DoCapture = "DoCapture";
inline constexpr const char* DoLaunch = "DoLaunch";
inline constexpr const char* Barcode = "Barcode";
inline constexpr const char* Location = "Location";
inline constexpr const char* Timeout = "Timeout";
inline constexpr const char* DefaultRegion = "DefaultRegion";
inline constexpr const char* ReturnResult = "ReturnResult";
inline constexpr const char* ShowSig = "ShowSig";
inline constexpr const char* HideClear = "HideClear";
inline constexpr const char* UseTCPTrigger = "UseTCPTrigger";
inline constexpr const char* TriggerHost = "TriggerHost";
inline constexpr const char* TriggerPort = "TriggerPort";
} // namespace Device

// Section "Port<n>": the host's port or line of device n, and the line of its serial encoder.
namespace Port {
inline std::string Section(int n) {
    return "Port" + std::to_string(n);
}
inline std::string Section(const std::string& n) {
    return "Port" + n;
}
inline constexpr const char* Type = "Type";
inline constexpr const char* Port = "Port";
inline constexpr const char* Baud = "Baud";
inline constexpr const char* Data = "Data";
inline constexpr const char* Stop = "Stop";
inline constexpr const char* Parity = "Parity";
inline constexpr const char* EncPort = "EncPort";
inline constexpr const char* EncBaud = "EncBaud";
inline constexpr const char* EncData = "EncData";
inline constexpr const char* EncStop = "EncStop";
inline constexpr const char* EncParity = "EncParity";
} // namespace Port

// Section "Mag<n>".
namespace Mag {
inline std::string Section(int n) {
    return "Mag" + std::to_string(n);
}
inline std::string Section(const std::string& n) {
    return "Mag" + n;
}
inline constexpr const char* Instance = "Instance";
} // namespace Mag

namespace Coin {
inline constexpr const char* Section = "Coin Settings";
inline constexpr const char* Type = "Type";
inline constexpr const char* PortType = "PortType";
inline constexpr const char* CoinDevID = "CoinDevID";
inline constexpr const char* Port = "Port";
inline constexpr const char* Baud = "Baud";
inline constexpr const char* Data = "Data";
inline constexpr const char* Stop = "Stop";
inline constexpr const char* Parity = "Parity";
inline constexpr const char* RoundMethod = "RoundMethod";
inline constexpr const char* SmallCoinIndex = "SmallCoinIndex";
} // namespace Coin

namespace Smtp {
inline constexpr const char* Section = "SMTP";
inline constexpr const char* UseGMail = "UseGMail";
inline constexpr const char* Server = "Server";
inline constexpr const char* Login = "Login";
inline constexpr const char* Password = "Password";
} // namespace Smtp

namespace Alerts {
inline constexpr const char* Section = "Alerts";
inline constexpr const char* Enable = "Enable";
inline constexpr const char* Port = "Port";
inline constexpr const char* Count = "Count";
} // namespace Alerts

} // namespace SettingsKeys
