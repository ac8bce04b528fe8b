#pragma once
// One serial line on termios. The line has a communication thread of its own that waits for its
// events; every event is handed to the thread that created the port (which must run a Qt event loop)
// and the handlers run there. Output is queued and written by the communication thread in chunks of
// TxBuffer bytes; closing the line first writes what is queued, for at most the line's write timeout
// (twice the time the bytes take at the line's speed, plus half a second; never more than 10 s).
// Setters, Send and Open may be called from any thread.
//
// COMn is Locations::SerialDevice(n). A line is held exclusively (TIOCEXCL and an flock), so a second
// open of the same device fails as a busy port.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct termios;
class QObject;
class QTimer;

class ECiaComPort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TParity { ptNone, ptOdd, ptEven, ptMark, ptSpace };
enum TStopBits { sbOne, sbOne_5, sbTwo };
enum TDtrControl { dtrDisable, dtrEnable, dtrHandshake };
enum TRtsControl { rtsDisable, rtsEnable, rtsHandshake, rtsToggle };
enum TCiaPortOptions { EventCtsDsr, EventError };

// A set of TCiaPortOptions.
using TPortOptions = unsigned;
constexpr TPortOptions PortOption(TCiaPortOptions o) {
    return 1u << o;
}

// Extended line functions for CommFunction.
enum TCommFunction : unsigned {
    cfSetXoff = 1, // act as if XOFF was received: hold output
    cfSetXon = 2,  // act as if XON was received
    cfSetRts = 3,
    cfClrRts = 4,
    cfSetDtr = 5,
    cfClrDtr = 6,
    cfResetDev = 7,
    cfSetBreak = 8,
    cfClrBreak = 9,
};

// Line error flags passed to OnError.
constexpr std::uint32_t CE_OVERRUN = 0x2;
constexpr std::uint32_t CE_RXPARITY = 0x4;
constexpr std::uint32_t CE_FRAME = 0x8;
constexpr std::uint32_t CE_BREAK = 0x10;

// The parity and stop-bit codes of the settings store: parity 0 even, 1 mark, 2 none, 3 odd,
// 4 space (the order of the configuration tool's parity lists); stop bits 1 or 2. Any other value
// gives the fallback.
TParity ParityFromSetting(int value, TParity fallback = ptNone);
// The settings code of a parity: the inverse of ParityFromSetting.
int ParitySetting(TParity value);
TStopBits StopBitsFromSetting(int value, TStopBits fallback = sbOne);

class TCiaComPort;

using TNotifyEvent = std::function<void(TCiaComPort* Sender)>;
using TPortLineEvent = std::function<void(TCiaComPort* Sender, bool State)>;
using TPortErrEvent = std::function<void(TCiaComPort* Sender, std::uint32_t Error)>;
using TPortExceptionEvent = std::function<void(TCiaComPort* Sender, const std::exception& E)>;
using TPortSendProgressEvent = std::function<void(TCiaComPort* Sender, int Count)>;

// Flow control of a port: a flags word in the layout of a Windows device control block, kept so that
// the bits read as configured. What termios can express is applied: XonXoff gives IXON|IXOFF,
// TxCtsFlow or rtsHandshake give CRTSCTS, and the DTR and RTS controls set or clear those lines.
class TFlowCtrl {
public:
    explicit TFlowCtrl(TCiaComPort* owner) : owner(owner) {}

    std::uint32_t Flags() const { return flags.load(); }

    TDtrControl RxDtrControl() const;
    void SetRxDtrControl(TDtrControl value);
    TRtsControl RxRtsControl() const;
    void SetRxRtsControl(TRtsControl value);
    bool RxDsrSensivity() const { return (Flags() & 0x40) != 0; }
    void SetRxDsrSensivity(bool value) { setBits(0x40, value ? 0x40 : 0); }
    bool TxContinueXoff() const { return (Flags() & 0x80) != 0; }
    void SetTxContinueXoff(bool value) { setBits(0x80, value ? 0x80 : 0); }
    bool TxCtsFlow() const { return (Flags() & 0x4) != 0; }
    void SetTxCtsFlow(bool value) { setBits(0x4, value ? 0x4 : 0); }
    bool TxDsrFlow() const { return (Flags() & 0x8) != 0; }
    void SetTxDsrFlow(bool value) { setBits(0x8, value ? 0x8 : 0); }
    bool XonXoff() const { return (Flags() & 0x300) == 0x300; }
    void SetXonXoff(bool value) { setBits(0x300, value ? 0x300 : 0); }

private:
    void setBits(std::uint32_t mask, std::uint32_t bits);
    std::atomic<std::uint32_t> flags{0x1011};
    TCiaComPort* owner;
};

// True when termios can set a line to this many bits per second.
bool LineSpeedSupported(int baud);

// Puts a line's termios into raw mode with the given settings; what it cannot express keeps the
// value t had. Byte sizes outside 5..8 and baud rates that termios does not name keep t's value.
// Returns false when the baud rate was not applied.
bool ComposeLineSettings(termios& t, int baud, std::uint8_t byteSize, TParity parity, TStopBits stopBits,
                         std::uint32_t flowFlags);

class TCiaComPort {
public:
    TCiaComPort();
    virtual ~TCiaComPort();
    TCiaComPort(const TCiaComPort&) = delete;
    TCiaComPort& operator=(const TCiaComPort&) = delete;

    // Settings. Port takes effect at the next open; the line settings and flow control at once.
    int Port() const { return port.load(); }
    void SetPort(int value) { port.store(value); }
    int Baudrate() const { return baudrate.load(); }
    void SetBaudrate(int value);
    std::uint8_t ByteSize() const { return byteSize.load(); }
    void SetByteSize(std::uint8_t value);
    TParity Parity() const { return parity.load(); }
    void SetParity(TParity value);
    TStopBits StopBits() const { return stopBits.load(); }
    void SetStopBits(TStopBits value);
    TFlowCtrl& FlowCtrl() { return flowCtrl; }
    const TFlowCtrl& FlowCtrl() const { return flowCtrl; }
    // At the next open.
    TPortOptions PortOptions() const { return portOptions.load(); }
    void SetPortOptions(TPortOptions value) { portOptions.store(value); }
    // Kept for the interface; termios has no queue sizes or XON/XOFF limits to set.
    std::uint32_t RxBuffer() const { return rxBufferSize.load(); }
    void SetRxBuffer(std::uint32_t value) { rxBufferSize.store(value); }
    // The size of the chunks in which output is written.
    std::uint32_t TxBuffer() const { return txBufferSize.load(); }
    void SetTxBuffer(std::uint32_t value) { txBufferSize.store(value); }

    // Receive modes: raw (all off), line, threshold or timeout; switching one on switches the others off.
    bool LineMode() const;
    void SetLineMode(bool value);
    std::string LineEnd() const;
    void SetLineEnd(const std::string& value);
    bool RxThresholdUse() const;
    void SetRxThresholdUse(bool value);
    int RxThresholdAmount() const;
    void SetRxThresholdAmount(int value);
    int RxTimeout() const;
    // Milliseconds of quiet after which everything received is handed over; raises on a negative value.
    void SetRxTimeout(int value);
    std::string Version() const { return "1.16"; }
    void SetVersion(const std::string&) {}

    // Event handlers; each runs on the creating thread.
    void SetOnDataAvailable(TNotifyEvent handler);
    void SetOnDataSent(TNotifyEvent handler);
    void SetOnCtsChanged(TPortLineEvent handler);
    void SetOnDsrChanged(TPortLineEvent handler);
    void SetOnError(TPortErrEvent handler);
    void SetOnBGException(TPortExceptionEvent handler);
    void SetOnSendProgress(TPortSendProgressEvent handler);

    bool Open() const { return open.load(); }
    // Opens or closes the line; opening raises ECiaComPort "Cannot open port '<device>'".
    void SetOpen(bool value);
    // Bytes offered to the data handler and not yet taken.
    std::uint32_t RxCount() const;
    bool Terminated() const { return terminated.load(); }

    bool PortOpen();
    bool PortClose();
    bool Accessible();

    // Queues output; raises ECiaComPort "Port not open" when closed. Returns Len (0 for no data).
    std::uint32_t Send(const void* Buffer, int Len);
    std::uint32_t SendStr(const std::string& Tx);
    // Takes up to Len of the bytes offered to the handler.
    std::uint32_t Receive(void* Buffer, int Len);
    std::string ReceiveStr();

    // Runs Then on the creating thread (call it there) once every byte the line held at the call (up to
    // the 64 KiB a read takes at a turn) has been received and, in the raw receive mode, offered to the
    // data handler: whoever judges the line's quiet by a timer asks this first, as bytes may have come
    // while the program was kept from running and not be read yet. On a closed line Then runs when the
    // creating thread next handles its events; never once the port is freed.
    void AfterInputTaken(std::function<void()> Then);

    // Closes the line, or frees the port (which must have been made with new and have no other
    // owner), when the creating thread next handles its events.
    void CloseDelayed();
    void Release();

    void PurgeRx();
    void PurgeTx();
    void ClearTxBuf();
    bool CommFunction(unsigned Value);
    int GetFreeOutBuf();

    // The port numbers n whose COMn device exists (also when another program holds it).
    static void GetAvailablePorts(std::vector<std::string>& PortList);
    static void EnumerateComPorts(std::vector<std::string>& List);

    // For a thread that owns ports and runs no other event loop. ProcessMessage handles the events
    // waiting for this thread (false when there were none); MessageLoop runs until the thread's
    // event loop is told to quit (QThread::quit, or QCoreApplication::quit on the main thread).
    bool ProcessMessage();
    void ProcessMessages();
    void MessageLoop();

    // The device file COMn stands for.
    std::string DeviceName() const;

private:
    friend class TFlowCtrl;

    bool bufferedMode() const; // under mu
    void openLine();
    bool closeLine(bool destroying);
    // Waits, within the write timeout, for the queued output to reach the line.
    void drainOutput();
    void applySettings();
    void setModemLines();
    // The communication thread: one loop over the line and the wake-up event, its steps below.
    struct TCommState;
    void commThread(int fd, int wakeFd, std::uint64_t generation);
    void commNextChunk(TCommState& s);
    void commRead(TCommState& s);
    void commReceived(std::uint64_t generation, const std::string& got);
    void commWrite(TCommState& s);
    void commChunkWritten(TCommState& s);
    void commWatchLines(TCommState& s);
    void commWatchErrors(TCommState& s);
    void postLineEvent(std::uint64_t generation, bool cts, bool state);
    void wake();
    void post(std::uint64_t generation, std::function<void()> fn);
    void postWhileAlive(std::function<void()> fn);
    void commAnswerInputWaiters(TCommState& s);
    void postDataEvent();
    void onOwner(std::function<void()> fn);
    // Creating thread.
    void onData(std::uint64_t generation);
    void onRxTimeout();
    void deliverRaw(std::uint64_t generation);
    void deliverLines(std::uint64_t generation);
    void deliverThreshold(std::uint64_t generation);
    bool callDataAvailable();
    void guarded(const std::function<void()>& fn);
    bool current(std::uint64_t generation) const { return open.load() && generation == gen.load(); }
    void ensureTimer();
    void trace(const std::string& text) const;

    // Settings.
    std::atomic<int> port{0};
    std::atomic<int> baudrate{9600};
    std::atomic<std::uint8_t> byteSize{8};
    std::atomic<TParity> parity{ptNone};
    std::atomic<TStopBits> stopBits{sbOne};
    TFlowCtrl flowCtrl{this};
    std::atomic<TPortOptions> portOptions{0};
    std::atomic<std::uint32_t> rxBufferSize{8192};
    std::atomic<std::uint32_t> txBufferSize{8192};

    // Open state; openMu serialises open, close and the line settings (recursive: a handler that
    // close calls may send or change settings).
    mutable std::recursive_mutex openMu;
    std::atomic<bool> open{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> terminated{false};
    std::atomic<std::uint64_t> gen{0};
    int fd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopThread{false};
    std::thread comm;

    // Shared with the communication thread.
    mutable std::mutex mu;
    std::string rx;            // received, not yet taken
    std::size_t rxAvail = 0;   // bytes offered to the handler
    std::uint64_t rxTaken = 0; // bytes taken so far
    std::size_t lineSearch = 0;
    bool dataPending = false;
    bool lineMode = false;
    std::string lineEnd = "\r\n";
    bool thresholdUse = false;
    int thresholdAmount = 0;
    int rxTimeout = 0;
    std::string txQueue;
    std::size_t txRead = 0;
    std::size_t txInFlight = 0; // bytes of the chunk being written, not written yet
    bool sending = false;
    bool commRunning = false;
    std::vector<std::function<void()>> inputWaiters; // AfterInputTaken's, for the communication thread
    std::condition_variable txIdle;                  // sending went off, or the communication thread ended
    std::uint64_t txEpoch = 0;
    TNotifyEvent onDataAvailable, onDataSent;
    TPortLineEvent onCtsChanged, onDsrChanged;
    TPortErrEvent onError;
    TPortExceptionEvent onBGException;
    TPortSendProgressEvent onSendProgress;

    // The creating thread's side: events are posted to it; it owns the receive-timeout timer.
    QObject* receiver = nullptr;
    QTimer* rxTimer = nullptr;
    std::shared_ptr<std::atomic<TCiaComPort*>> alive;
};
