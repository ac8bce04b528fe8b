#pragma once
// The device object base: one TEncoder-derived object per served device. The base gives every device
// the same virtual operations with harmless defaults, so the engine can drive any device through the
// base type: the ten device operations (never encoding, immediate success, no card, tracks as stored,
// operations that do nothing), taking the device for a write (at once), four that tell the engine how
// to handle the device (READ does nothing, the engine writes cards, no exchange family, the licence
// read is ReadTrack2), a closed host connection (concerns nothing), and one accessor per role a device
// can take in the engine (DeviceRoles.h; null unless the device takes it). It also carries the
// per-device ticket settings: key, database id, printing, rounding and the camera-server link. Also
// here: the small shared types of the device layer and the model numbers (their table is
// DeviceModels.h). The device classes live in headers of their own; only their users include them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "devices/DeviceRoles.h"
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

// What a READ does on a device that takes none of the reader roles (AsDriverCardReader,
// AsAgentLicenceReader, AsIdScanner).
enum class TReadRoad : std::uint8_t {
    None,       // nothing is read and nothing replied
    Card,       // a card's tracks through ReadTrack2
    SerialCard, // all three tracks through ReadLicenceTracks, followed while the device is encoding
};

class THostConnection;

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

    // Handling by kind. By default READ does nothing.
    virtual TReadRoad ReadRoad() const { return TReadRoad::None; }
    // The engine answers ticket requests itself and writes no card (model 10).
    virtual bool AnswersTicketsItself() const { return false; }
    // The device issues payment tickets (writes them onto cards, or is the ticket device): ENCODE,
    // VOID and a ticket's track are carried out. A reader, scanner or camera issues none: no card
    // exists for such a ticket, so it must never be stored as active.
    virtual bool IssuesTickets() const { return true; }
    // The agents' exchange files the device's requests share with other devices: a family serves one
    // request at a time. "" when the device shares none.
    virtual std::string ExchangeFamily() const { return ""; }
    // The read of a licence's tracks (TReadRoad::SerialCard); ReadTrack2 unless the device reads more.
    virtual void ReadLicenceTracks() { ReadTrack2(); }
    // The host connection has closed: a device that answers to it lets it go.
    virtual void HostClosed(const THostConnection* Connection) {}

    // The roles the device takes in the engine (DeviceRoles.h): each the device itself, or null.
    // Host input goes to the relay's line, the signature agent or the sign when the device takes one
    // of those roles, and through the command road otherwise; every input of a frame camera grabs a
    // frame first.
    virtual TDriverCardReader* AsDriverCardReader() { return nullptr; }
    virtual TAgentLicenceReader* AsAgentLicenceReader() { return nullptr; }
    virtual TIdScanner* AsIdScanner() { return nullptr; }
    virtual TFingerprintScanner* AsFingerprintScanner() { return nullptr; }
    virtual TFrameCamera* AsFrameCamera() { return nullptr; }
    virtual TRelayLine* AsRelayLine() { return nullptr; }
    virtual TSignaturePad* AsSignaturePad() { return nullptr; }
    virtual TMessageSign* AsMessageSign() { return nullptr; }

    // Takes the device for the calling thread's next operation, waiting until Until while another
    // request still holds it (a write that has answered its host and is ending). False when it is
    // still held then; the operation is then refused as before. A device that serves any number of
    // requests, or guards itself, is taken at once.
    virtual bool TakeDevice(std::chrono::steady_clock::time_point Until) { return true; }

    // Camera-server link; null in the classes that are built without one (test before use).
    std::unique_ptr<TSnaporaSettings> ZkSettings;
    int ATMDevID = 0;       // id in the site database (KeyDevID); 0 = none
    std::string ATMKey;     // 16 decimal digits; empty = cannot encode. Never trace it.
    bool PrintFlag = false; // prints a receipt
    bool KeyRead = false;   // ATMKey came from the database
    std::string PrinterName;
    TRoundMethod RoundMethod = rmUp;
    std::string SAIBankCode; // UTF-8; read together with the key from the database
    TLogFunction TraceProc;  // device trace callback; no device operation calls it

protected:
    // For device classes that have no camera-server link: ZkSettings stays null.
    struct NoCameraLink {};
    explicit TEncoder(NoCameraLink);

    int fRetries = 0; // write attempts for an encode
    int fTimeout = 0; // seconds
    std::string MyTrack1, MyTrack2, MyTrack3;
};

// Model 10, "None (Data is processed but no encoder)": the engine answers ticket requests itself, so
// every operation keeps the base behaviour.
class TNullDev : public TEncoder {
public:
    bool AnswersTicketsItself() const override { return true; }
};

// Model 11, the signature pad: its settings only; the signature agent does the capture. The engine
// uses Timeout alone: how long it waits for the agent's result.
class TTopaz : public TEncoder, public TSignaturePad {
public:
    TSignaturePad* AsSignaturePad() override { return this; }
    int ResultTimeout() const override { return Timeout; }

    std::mutex DeviceLock; // nothing takes it
    std::string Location;
    bool ReturnResult = false;
    bool ShowSig = false;
    int Timeout = 60; // seconds; the pad's own, distinct from the base Timeout()
    bool UseTCPTrigger = false;
    std::string TriggerHost;
    int TriggerPort = 0;
    bool HideClear = false;
};
