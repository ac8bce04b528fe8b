#pragma once
// Model 2: the serial card reader/encoder on a line of its own. It speaks a half-duplex link protocol
// of control characters and framed text commands. An operation (read track 2, read three tracks,
// write track 2) is started on the caller's thread; the line's data then drives a state machine on
// the thread that created the object (the engine's event thread), and the caller polls Encoding until
// the machine has an outcome. The port is opened by each operation and closed by CloseDevice.
//
// One operation at a time: the thread that started one owns the device until it calls CloseDevice;
// an operation asked for meanwhile from another thread fails, so that two requests never share one
// exchange and read each other's outcome. A request that takes the device first (TakeDevice) waits,
// bounded, for the one before it to close it.
#include "devices/Encoders.h"
#include "support/uCiaComport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TNeuron : public TEncoder {
public:
    // Control characters of the link; US separates the fields of commands and replies.
    static constexpr char ENQ = 0x05;
    static constexpr char ACK = 0x06;
    static constexpr char EOT = 0x04;
    static constexpr char CAN = 0x18;
    static constexpr char STX = 0x02;
    static constexpr char ETX = 0x03;
    static constexpr char US = 0x1F;

    enum class TDeviceState : std::uint8_t {
        WaitSetupAck,
        WaitInput,
        WaitPacketAck,
        WaitReleaseAck,
        WaitEOT
    };
    enum class TDeviceMode : std::uint8_t { Reading, Writing, SetLoCo, SetHoldFront, SetHoldTimeout };

    // The port is made here (its events come to this thread) and stays closed until an operation.
    TNeuron();
    ~TNeuron() override;

    // Starts a read of track 2 ("CRG010").
    void ReadTrack2() override;
    // Starts a read of tracks 1, 2 and 3 ("CRG111").
    void ReadTrack123();
    // Starts a write of the track-2 image set through Track2: two set-up commands, then "CWC".
    void EncodeTrack2() override;
    // True while the current operation has no outcome.
    bool CheckEncoding() override;
    TMCPEncodeResult GetEncodeResult() override;
    // The tracks of the last read (track 2 also the image to write), read under the device's lock.
    // Every operation clears the tracks of the one before when it starts, so a read that ends
    // without a card never reports an earlier customer's tracks.
    std::string QueryTrack1() override;
    std::string QueryTrack2() override;
    std::string QueryTrack3() override;
    // Detaches the data handler and closes the port; nothing while another thread's operation runs.
    void CloseDevice() override;
    // Waits until no other thread holds the device (or Until), then holds it for this thread until
    // its CloseDevice.
    bool TakeDevice(std::chrono::steady_clock::time_point Until) override;

    TReadRoad ReadRoad() const override { return TReadRoad::SerialCard; }
    // Runs ReadTrack123.
    void ReadLicenceTracks() override { ReadTrack123(); }

    // Writes the text to the port as single bytes.
    void SendToNeuron(const std::string& S);
    // The exclusive-or of all bytes of S.
    static char NeuronLrc(const std::string& S);

    // The port's data handler (the creating thread).
    void HandleNeuronInput(TCiaComPort* Sender);

    // The link as it stands, for the trace and for tests.
    TDeviceState DeviceState() const;
    TDeviceMode DeviceMode() const;

    // The device's own serial line.
    std::unique_ptr<TCiaComPort> CommPort;

    // A reply that grows past this without its frame's end is dropped and the operation fails.
    static constexpr std::size_t MaxReply = 64 * 1024;

private:
    void commonStart(const std::string& Command, TDeviceMode Mode, bool ClearInput);
    void attachHandler();
    // The frame of a command: STX, the text, ETX and the check byte over the text and the ETX.
    void sendFrame(const std::string& Command);
    void AdvanceNeuronMode();
    // Sets the outcome of the current operation once; a later reply in the same operation changes
    // nothing.
    void decide(TMCPEncodeResult Result);
    bool decided() const { return fEncodeResult.load() != TMCPEncodeResult::Waiting; }

    mutable std::mutex Lock; // the link state, the tracks and the owner
    TDeviceState fDeviceState = TDeviceState::WaitSetupAck;
    TDeviceMode fDeviceMode = TDeviceMode::Reading;
    std::string DataIn;  // the device's reply collected so far
    std::string DataOut; // the command to send next; holds track data: never traced
    // Written last, after the tracks, so a poller that sees it leave Waiting sees them too.
    std::atomic<TMCPEncodeResult> fEncodeResult{TMCPEncodeResult::Waiting};

    bool Active = false; // an operation was started, or the device taken, and CloseDevice has not ended it
    std::thread::id Owner;
    std::condition_variable Freed; // Active went false
};
