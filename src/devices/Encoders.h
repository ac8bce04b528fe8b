#pragma once
// The device object base: one TEncoder-derived object per served device. The base gives every device
// the same ten virtual operations with harmless defaults (never encoding, immediate success, no card,
// tracks as stored, operations that do nothing), so the engine can drive any device through the base
// type. It also carries the per-device ticket settings: key, database id, printing, rounding and the
// camera-server link. Also here: the small shared types of the device layer and the model tables.
// The device classes live in headers of their own; only their users include them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/SnaporaSettings.h"
#include "support/TovyTicket.h"

// Device-layer failure, raised with a literal message naming the step (and any status code).
class EEncoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Outcome of the last encode or read.
enum class TMCPEncodeResult : int { Waiting = 0, Success = 1, Failed = 2 };

// Lamp colour of the driver-library reader; the ordinal is the byte sent to the reader.
enum class TMcpLEDClr : std::uint8_t { Off = 0, Red = 1, Green = 2 };

// Log callback handed to device opens and closes.
using TLogFunction = std::function<void(const std::string&)>;

// Device models; the ordinal is the integer Model of a device's settings section.
enum class TZEVModel : int {
    MT80 = 0,
    Intelli380 = 1,
    Neuron = 2,
    idtech = 3,
    KiovaHub = 4,
    Scanshell = 5,
    ESeek = 6,
    Relay = 7,
    Adaptive = 8,
    AdaptiveTCP = 9,
    NullDev = 10,
    TopazSigPad = 11,
    Crossmatch = 12,
    VFWCamera = 13,
    Hypercom = 14,
};

// Number of models with a name (0..13).
constexpr int DeviceModelCount = 14;

// The name shown to technicians; "" for any model without one (14, or anything outside 0..13).
std::string DeviceModelNames(int Model);

// Whether the configuration tool offers the model (all named models but 0); false outside 0..13.
bool DeviceModelOffered(int Model);

// Models served by the desktop build, one bit per model: 3, 5, 6, 10, 11, 12, 13.
constexpr std::uint16_t DesktopModelSet = 0x3C68;

// Membership in DesktopModelSet; values outside 0..15 are not members.
bool DesktopModels(int Model);

// The build split: true when KiovaApp serves a device of this model, false when KiovaHub does.
// Model 10 goes by its PrintFlag (a device that prints is served on the desktop).
bool ServedByDesktop(int Model, bool PrintFlag);

class TEncoder {
public:
    // Creates the camera-server link; every other field starts zero or empty.
    TEncoder();
    virtual ~TEncoder();
    TEncoder(const TEncoder&) = delete;
    TEncoder& operator=(const TEncoder&) = delete;

    // Properties. Track reads and the three state reads go through the concrete class's getters;
    // track writes store the text with no device traffic.
    int Retries() const { return fRetries; }
    void SetRetries(int Value) { fRetries = Value; }
    int Timeout() const { return fTimeout; }
    void SetTimeout(int Value) { fTimeout = Value; }
    std::string Track1() { return QueryTrack1(); }
    std::string Track2() { return QueryTrack2(); }
    std::string Track3() { return QueryTrack3(); }
    void SetTrack1(const std::string& Value) { MyTrack1 = Value; }
    void SetTrack2(const std::string& Value) { MyTrack2 = Value; }
    void SetTrack3(const std::string& Value) { MyTrack3 = Value; }
    bool Encoding() { return CheckEncoding(); }
    TMCPEncodeResult EncodeResult() { return GetEncodeResult(); }
    bool CardInserted() { return CheckInserted(); }

    // The ten operations, in slot order.
    virtual bool CheckEncoding();
    virtual TMCPEncodeResult GetEncodeResult();
    virtual bool CheckInserted();
    virtual std::string QueryTrack1();
    virtual std::string QueryTrack2();
    virtual std::string QueryTrack3();
    virtual void ReadTrack2();
    virtual void EncodeTrack2();
    virtual void CloseDevice();
    virtual void EjectCard();

    // Camera-server link; null in the classes that are built without one (test before use).
    std::unique_ptr<TSnaporaSettings> ZkSettings;
    int ATMDevID = 0;                 // id in the site database (KeyDevID); 0 = none
    std::string ATMKey;               // 16 decimal digits; empty = cannot encode. Never trace it.
    bool PrintFlag = false;           // prints a receipt
    bool KeyRead = false;             // ATMKey came from the database
    std::string PrinterName;
    TRoundMethod RoundMethod = rmUp;
    std::string SAIBankCode;          // UTF-8; read together with the key from the database
    TLogFunction TraceProc;           // device trace callback; no device operation calls it

protected:
    // For device classes that have no camera-server link: ZkSettings stays null.
    struct NoCameraLink {};
    explicit TEncoder(NoCameraLink);

    int fRetries = 0;   // write attempts for an encode
    int fTimeout = 0;   // seconds
    std::string MyTrack1, MyTrack2, MyTrack3;
};

// Model 10, "None (Data is processed but no encoder)": the engine answers ticket requests itself, so
// every operation keeps the base behaviour.
class TNullDev : public TEncoder {};

// Model 11, the signature pad: its settings only; the signature agent does the capture. The engine
// uses Timeout alone: how long it waits for the agent's result.
class TTopaz : public TEncoder {
public:
    std::mutex DeviceLock;  // nothing takes it
    std::string Location;
    bool ReturnResult = false;
    bool ShowSig = false;
    int Timeout = 60;  // seconds; the pad's own, distinct from the base Timeout()
    bool UseTCPTrigger = false;
    std::string TriggerHost;
    int TriggerPort = 0;
    bool HideClear = false;
};
