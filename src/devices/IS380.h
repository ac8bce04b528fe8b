#pragma once
// Model 1: the motorised card reader/encoder driven through the driver library libmcpapi.so. One
// object drives one named instance of the reader. The object holds its device lock from a successful
// open until it is closed, so a second open of the same reader fails at once while a request runs;
// the thread that opened the reader is the one that drives and closes it.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/Encoders.h"
#include "imports/MCPAPI.h"

class TIS380 : public TEncoder, public TDriverCardReader {
public:
    // Loads the driver library when it is not loaded yet; the object is made either way, and every
    // operation that needs the library fails with EEncoderError while it is missing.
    TIS380();
    ~TIS380() override; // closes the reader when it is open

    // The reader instance to open (settings: Mag<i>/Instance).
    std::string InstanceName;

    // Takes the device lock without waiting (EEncoderError "IS380:Could not acquire lock." when it
    // is held, also by the calling thread), finds InstanceName among the library's instances, opens
    // it and lights the lamp green. On any failure the lock is free again and nothing stays open.
    void OpenInstance() override;
    void OpenInstance(const TLogFunction& LogFunc);

    // Waits for the device lock, then opens the first instance the library lists and takes its name
    // into InstanceName. False when there is none or it does not open; the lock is free again then.
    bool OpenFirstDevice();

    // OpenInstance when InstanceName is set, else OpenFirstDevice; EEncoderError "IS380:No reader
    // could be opened." when that finds none.
    void OpenForRead() override;

    // Every instance name the library knows, in its order; needs no open reader.
    void ListDevices(std::vector<std::string>& List);

    // Switches the lamp of an open reader (nothing when closed); the library's answer is ignored.
    void SetLED(TMcpLEDClr Color, bool Flashing) override;

    // A card is all the way in (false when closed).
    bool AllTheWayIn() override;

    // Takes the three tracks from the reader into Track1..Track3, from a request buffer zeroed first;
    // when the reader has none to give (or the request fails) the tracks keep what they held. A short
    // reply -- the library wrote fewer bytes than the lengths it gives promise, or a track holds a zero
    // byte, which no track character is -- is no read: all three tracks are emptied.
    void FetchTracks() override;

    // Readies the request record for clearing the encode data; nothing is sent to the reader.
    void ClearEncodeData();

    bool CheckEncoding() override;               // false when closed
    TMCPEncodeResult GetEncodeResult() override; // Failed or Success, never Waiting
    bool CheckInserted() override;               // false when closed
    std::string QueryTrack1() override;          // each fetches the tracks first
    std::string QueryTrack2() override;
    std::string QueryTrack3() override;
    // Lamp green, reading enabled, auto-consume on.
    void ReadTrack2() override;
    // Refuses a Track2 of more than 37 characters between its sentinels before any request. Sets the
    // retries and the time limit (Timeout above 60 becomes 60, 0 or less becomes 15, kept in the
    // field), writes Track2 without its ";" and "?" sentinels and starts the encode.
    void EncodeTrack2() override;
    // Lamp off, MCPClose, lock released; nothing but a trace line when this thread does not hold the
    // reader.
    void CloseDevice() override;
    void CloseDevice(const TLogFunction& LogFunc);
    // Ejects the card; sent also when no instance is open, and the library's answer is ignored.
    void EjectCard() override;

    TDriverCardReader* AsDriverCardReader() override { return this; }

private:
    // The device lock: free or held by one thread. It does not nest: a holder that asks again is
    // told so instead of taking it twice.
    class TDeviceLock {
    public:
        enum class Outcome { Taken, HeldByOther, HeldByCaller };
        Outcome TryAcquire();
        Outcome Acquire(); // waits while another thread holds it
        bool HeldByCaller() const;
        bool Held() const;
        void Release();

    private:
        mutable std::mutex m;
        std::condition_variable freed;
        bool held = false;
        std::thread::id owner;
    };

    enum class TEntry { Get, Set, Call };
    enum class TReply { None, Empty, Full }; // no reply buffer; Buf of size 0; Buf of its full size

    std::shared_ptr<const TMcpApi> Api() const;
    void ClearRequest();
    std::uint32_t Send(const TMcpApi& api, TEntry Entry, std::uint32_t App, std::uint32_t Cmd,
                       std::uint32_t Prop, std::uint32_t Type, std::uint32_t InLen, TReply Reply);
    void SendChecked(const TMcpApi& api, TEntry Entry, std::uint32_t App, std::uint32_t Cmd,
                     std::uint32_t Prop, std::uint32_t Type, std::uint32_t InLen, TReply Reply,
                     const char* ErrorText, const char* ResultText);
    std::uint8_t StatusByte(const TMcpApi& api, const char* ErrorText, const char* ResultText);
    std::string NameInBuf();
    void SetLEDLocked(const TMcpApi& api, TMcpLEDClr Color, bool Flashing);
    void FetchTracksLocked(const TMcpApi& api);
    void CloseHandleQuietly(const TMcpApi& api);
    void Close(const TLogFunction& LogFunc, bool Force);

    _MCPBUS TheMCP{};
    std::atomic<TMcpHandle> Handle{0};
    TDeviceLock DeviceLock;
    // Guards TheMCP, Buf and the tracks for the length of one operation's requests.
    std::mutex RequestLock;
    alignas(8) std::array<std::uint8_t, 4096> Buf{};
};
