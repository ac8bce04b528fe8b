/*
 * Drives a serial line through a termios device for a port object whose events run on the thread
 * that created it (its receiver's thread). Opening locks the device exclusively and starts a
 * communication thread that polls the line and an eventfd, reads input into a shared buffer and
 * writes queued output in chunks. Results reach the creating thread as queued Qt calls on the
 * receiver, each checked against a liveness token and the generation number of the opening that
 * posted it. Received bytes are offered to the data handler raw, by line end, by threshold or
 * after a timeout, and the handler takes them through Receive or ReceiveStr up to rxAvail. One
 * mutex guards the buffers and handlers; a recursive mutex serialises opening, closing and device
 * calls.
 */
#include "support/uCiaComport.h"

#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Received bytes that no handler takes are dropped past this.
constexpr std::size_t MaxUnreadInput = 64 * 1024;
// How often the modem lines and error counters are looked at when events for them are asked for.
constexpr int LineWatchMs = 100;
// The write timeout of a close: twice the bytes' time on the line, plus this, up to the limit.
constexpr long long WriteTimeoutMarginMs = 500;
constexpr long long WriteTimeoutLimitMs = 10000;
// How often a close looks whether the driver has sent its queue.
constexpr auto DriverDrainPoll = std::chrono::milliseconds(2);

// Pairs a numeric baud rate with its termios speed constant; only rates listed in Speeds can be
// applied.
struct SpeedEntry {
    int baud;
    speed_t speed;
};

constexpr SpeedEntry Speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// One message for each way an open fails, so a caller cannot tell a busy port from a missing one
// by it.
std::string cannotOpen(const std::string& device) {
    return "Cannot open port '" + device + "'";
}

} // namespace

// Setting numbers map as 0 even, 1 mark, 2 none, 3 odd, 4 space; any other number yields fallback.
// ParitySetting is the inverse.
TParity ParityFromSetting(int value, TParity fallback) {
    switch (value) {
    case 0:
        return ptEven;
    case 1:
        return ptMark;
    case 2:
        return ptNone;
    case 3:
        return ptOdd;
    case 4:
        return ptSpace;
    default:
        return fallback;
    }
}

// Returns 2 (none) for a value outside the enumeration.
int ParitySetting(TParity value) {
    switch (value) {
    case ptEven:
        return 0;
    case ptMark:
        return 1;
    case ptNone:
        return 2;
    case ptOdd:
        return 3;
    case ptSpace:
        return 4;
    }
    return 2;
}

// Only 1 and 2 are recognised; 0 or 15, say, yields fallback.
TStopBits StopBitsFromSetting(int value, TStopBits fallback) {
    switch (value) {
    case 1:
        return sbOne;
    case 2:
        return sbTwo;
    default:
        return fallback;
    }
}

// A linear search over Speeds: 9600 is supported, 14400 is not.
bool LineSpeedSupported(int baud) {
    return std::any_of(std::begin(Speeds), std::end(Speeds),
                       [baud](const SpeedEntry& e) { return e.baud == baud; });
}

// Edits t in place into raw mode with the given framing and flow control. It returns false only
// when baud is not in Speeds; the other fields are still set, and the line keeps the speed t
// already held.
bool ComposeLineSettings(termios& t, int baud, std::uint8_t byteSize, TParity parity, TStopBits stopBits,
                         std::uint32_t flowFlags) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    bool baudApplied = false;
    for (const SpeedEntry& e : Speeds) {
        if (e.baud == baud) {
            cfsetispeed(&t, e.speed);
            cfsetospeed(&t, e.speed);
            baudApplied = true;
            break;
        }
    }

    // Sizes outside 5 to 8 leave CSIZE as the device had it; byteSize 7 picks sizes[2], CS7.
    if (byteSize >= 5 && byteSize <= 8) {
        static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizes[byteSize - 5];
    }

    // All three parity bits are cleared first, so a change from mark to even, for example, leaves
    // no CMSPAR behind.
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    switch (parity) {
    case ptNone:
        break;
    case ptOdd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case ptEven:
        t.c_cflag |= PARENB;
        break;
    case ptMark:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case ptSpace:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    }

    // A UART sends one and a half stop bits for CSTOPB with five data bits.
    if (stopBits == sbOne)
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else
        t.c_cflag |= CSTOPB;

    // Bit 0x100 of the flow flags turns on IXON and 0x200 turns on IXOFF. CRTSCTS is set when bit
    // 0x4 is set or when the 0x3000 field holds 0x2000, which RxRtsControl reads as 2.
    if (flowFlags & 0x100)
        t.c_iflag |= IXON;
    if (flowFlags & 0x200)
        t.c_iflag |= IXOFF;
    if ((flowFlags & 0x4) || (flowFlags & 0x3000) == 0x2000)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    return baudApplied;
}

// ---- TFlowCtrl ----

TDtrControl TFlowCtrl::RxDtrControl() const {
    // Only the 0x30 field counts: 0x10 reads as enable, 0x20 as handshake, and both 0 and 0x30
    // read as disable.
    switch (Flags() & 0x30) {
    case 0x10:
        return dtrEnable;
    case 0x20:
        return dtrHandshake;
    default:
        return dtrDisable;
    }
}

void TFlowCtrl::SetRxDtrControl(TDtrControl value) {
    static constexpr std::uint32_t bits[] = {0, 0x10, 0x20};
    // value indexes bits, so it must be one of the enumeration's first three values.
    setBits(0x30, bits[value]);
}

TRtsControl TFlowCtrl::RxRtsControl() const {
    // The 0x3000 field shifted down: flags 0x2000 give 2. SetRxRtsControl writes value << 12 into
    // the same field.
    return static_cast<TRtsControl>((Flags() & 0x3000) >> 12);
}

void TFlowCtrl::SetRxRtsControl(TRtsControl value) {
    setBits(0x3000, static_cast<std::uint32_t>(value) << 12);
}

void TFlowCtrl::setBits(std::uint32_t mask, std::uint32_t bits) {
    std::uint32_t old = flags.load();
    std::uint32_t now = (old & ~mask) | bits;
    flags.store(now);
    // Settings are reapplied to an open line only when the word actually changed, so setting the
    // same value costs no device calls.
    if (now != old && owner->Open())
        owner->applySettings();
}

// ---- TCiaComPort ----

TCiaComPort::TCiaComPort()
    : receiver(new QObject), alive(std::make_shared<std::atomic<TCiaComPort*>>(this)) {}

// Closes with destroying set, so no data handler is called, then clears the token, so queued calls
// and timer slots still holding it do nothing. The receiver is deleted at once on its own thread;
// otherwise deleteLater leaves that to its thread's event loop.
TCiaComPort::~TCiaComPort() {
    destroying = true;
    closeLine(true);
    alive->store(nullptr);
    if (receiver->thread() == QThread::currentThread())
        delete receiver; // its timer and the events still queued for it go with it
    else
        receiver->deleteLater();
}

void TCiaComPort::trace(const std::string& text) const {
    TraceWrite("COM" + std::to_string(Port()) + ": " + text);
}

std::string TCiaComPort::DeviceName() const {
    return Locations::SerialDevice(Port());
}

// False only in raw mode. closeLine hands leftover bytes to the handler only in these modes, since
// raw mode has already offered all it holds.
bool TCiaComPort::bufferedMode() const {
    return lineMode || thresholdUse || rxTimeout > 0;
}

void TCiaComPort::SetBaudrate(int value) {
    // exchange returns the old value, so an open line is reconfigured only on a real change; the
    // other setters below work the same way.
    if (baudrate.exchange(value) != value && Open())
        applySettings();
}

void TCiaComPort::SetByteSize(std::uint8_t value) {
    if (byteSize.exchange(value) != value && Open())
        applySettings();
}

void TCiaComPort::SetParity(TParity value) {
    if (parity.exchange(value) != value && Open())
        applySettings();
}

void TCiaComPort::SetStopBits(TStopBits value) {
    if (stopBits.exchange(value) != value && Open())
        applySettings();
}

bool TCiaComPort::LineMode() const {
    std::lock_guard<std::mutex> l(mu);
    return lineMode;
}

std::string TCiaComPort::LineEnd() const {
    std::lock_guard<std::mutex> l(mu);
    return lineEnd;
}

// A new line end restarts the search at the front of the unread input, since the saved position
// was found for the old one.
void TCiaComPort::SetLineEnd(const std::string& value) {
    std::lock_guard<std::mutex> l(mu);
    lineEnd = value;
    lineSearch = 0;
}

bool TCiaComPort::RxThresholdUse() const {
    std::lock_guard<std::mutex> l(mu);
    return thresholdUse;
}

int TCiaComPort::RxThresholdAmount() const {
    std::lock_guard<std::mutex> l(mu);
    return thresholdAmount;
}

void TCiaComPort::SetRxThresholdAmount(int value) {
    std::lock_guard<std::mutex> l(mu);
    thresholdAmount = value;
}

int TCiaComPort::RxTimeout() const {
    std::lock_guard<std::mutex> l(mu);
    return rxTimeout;
}

// The three receive modes exclude each other: line mode clears threshold and timeout and deletes
// the timer. Turning line mode off while bytes wait on an open line posts a data event, so those
// bytes are offered raw.
void TCiaComPort::SetLineMode(bool value) {
    bool waiting;
    bool switchedOff;
    {
        std::lock_guard<std::mutex> l(mu);
        switchedOff = lineMode && !value;
        lineMode = value;
        if (value) {
            thresholdUse = false;
            rxTimeout = 0;
        }
        lineSearch = 0;
        waiting = !rx.empty();
    }
    if (value)
        onOwner([this]() {
            delete rxTimer;
            rxTimer = nullptr;
        });
    if (switchedOff && waiting && Open())
        postDataEvent();
}

// Works like SetLineMode, with the threshold in place of line mode.
void TCiaComPort::SetRxThresholdUse(bool value) {
    bool waiting;
    bool switchedOff;
    {
        std::lock_guard<std::mutex> l(mu);
        switchedOff = thresholdUse && !value;
        thresholdUse = value;
        if (value) {
            lineMode = false;
            rxTimeout = 0;
        }
        waiting = !rx.empty();
    }
    if (value)
        onOwner([this]() {
            delete rxTimer;
            rxTimer = nullptr;
        });
    if (switchedOff && waiting && Open())
        postDataEvent();
}

// Zero deletes the timer. A positive value clears the other modes and sets the timer's interval,
// starting it at once when bytes already wait on an open line, so they are offered value ms from
// now.
void TCiaComPort::SetRxTimeout(int value) {
    if (value < 0)
        throw ECiaComPort("Value can not be negatieve");
    {
        std::lock_guard<std::mutex> l(mu);
        rxTimeout = value;
        if (value > 0) {
            lineMode = false;
            thresholdUse = false;
        }
    }
    onOwner([this, value]() {
        if (value == 0) {
            delete rxTimer;
            rxTimer = nullptr;
            return;
        }
        ensureTimer();
        rxTimer->setInterval(value);
        bool waiting;
        {
            std::lock_guard<std::mutex> l(mu);
            waiting = !rx.empty();
        }
        if (Open() && waiting)
            rxTimer->start();
    });
}

// Handlers are set under mu and copied out before being called, so one can be replaced while the
// communication thread posts events.
void TCiaComPort::SetOnDataAvailable(TNotifyEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onDataAvailable = std::move(handler);
}
void TCiaComPort::SetOnDataSent(TNotifyEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onDataSent = std::move(handler);
}
void TCiaComPort::SetOnCtsChanged(TPortLineEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onCtsChanged = std::move(handler);
}
void TCiaComPort::SetOnDsrChanged(TPortLineEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onDsrChanged = std::move(handler);
}
void TCiaComPort::SetOnError(TPortErrEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onError = std::move(handler);
}
void TCiaComPort::SetOnBGException(TPortExceptionEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onBGException = std::move(handler);
}
void TCiaComPort::SetOnSendProgress(TPortSendProgressEvent handler) {
    std::lock_guard<std::mutex> l(mu);
    onSendProgress = std::move(handler);
}

std::uint32_t TCiaComPort::RxCount() const {
    std::lock_guard<std::mutex> l(mu);
    // Only what the current delivery offers, not everything received: in line mode, with "AB\r\nC"
    // buffered and line end "\r\n", rxAvail is 4.
    return static_cast<std::uint32_t>(std::min(rxAvail, rx.size()));
}

// ---- opening and closing ----

void TCiaComPort::SetOpen(bool value) {
    if (value)
        openLine();
    else
        closeLine(false);
}

// True also when the port was already open; only ECiaComPort becomes false, and any other
// exception passes on.
bool TCiaComPort::PortOpen() {
    try {
        openLine();
        return true;
    } catch (const ECiaComPort&) {
        return false;
    }
}

bool TCiaComPort::PortClose() {
    return closeLine(false);
}

// An open port counts as accessible. Otherwise a trial open and close is made, which starts and
// joins a communication thread.
bool TCiaComPort::Accessible() {
    if (Open())
        return true;
    if (!PortOpen())
        return false;
    closeLine(false);
    return true;
}

// Does nothing when already open. Each failure closes what was opened so far and throws the same
// message. Settings are applied and the buffers reset before the thread starts, and txEpoch is
// bumped so no chunk of an earlier opening is ever written.
void TCiaComPort::openLine() {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    if (open)
        return;
    const std::string device = DeviceName();
    // O_NONBLOCK keeps the open and the thread's reads and writes from waiting; O_NOCTTY keeps the
    // line from becoming the process's controlling terminal.
    int f = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0)
        throw ECiaComPort(cannotOpen(device));
    // Held exclusively: a second open of the line, here or in another program, fails as busy.
    if (!::isatty(f) || ::flock(f, LOCK_EX | LOCK_NB) != 0) {
        ::close(f);
        throw ECiaComPort(cannotOpen(device));
    }
    ::ioctl(f, TIOCEXCL);
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) {
        ::ioctl(f, TIOCNXCL);
        ::close(f);
        throw ECiaComPort(cannotOpen(device));
    }
    fd = f;
    wakeFd = w;
    applySettings();
    {
        std::lock_guard<std::mutex> l(mu);
        rx.clear();
        rxAvail = 0;
        lineSearch = 0;
        dataPending = false;
        txQueue.clear();
        txRead = 0;
        txInFlight = 0;
        sending = false;
        commRunning = true;
        ++txEpoch;
    }
    // Cleared before the thread starts, so the thread's first loop check does not see the true
    // left by the previous close.
    stopThread = false;
    // Each opening gets a new generation number, handed to its thread and carried by every call
    // that thread posts.
    std::uint64_t g = ++gen;
    open = true;
    comm = std::thread(&TCiaComPort::commThread, this, f, w, g);
}

// Returns false when not open. Unless destroying, the handler first gets the bytes still buffered.
// Then output is drained, the thread is stopped through the eventfd and joined, the descriptors
// are closed, and all buffers are reset with txEpoch bumped.
bool TCiaComPort::closeLine(bool destroying) {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    if (!open)
        return false;
    if (!destroying) {
        // Buffered bytes that no mode has handed over yet reach the handler once.
        bool handOver = false;
        {
            std::lock_guard<std::mutex> l(mu);
            if (bufferedMode() && !rx.empty() && onDataAvailable) {
                rxAvail = rx.size();
                handOver = true;
            }
        }
        if (handOver)
            guarded([this]() { callDataAvailable(); });
        // openMu is recursive, so a handler that closes the line from here re-enters closeLine on
        // this thread and completes the close itself.
        if (!open)
            return true; // the handler closed the line itself
    }
    // The last bytes sent before a close (an encoder's final ACK EOT, a sign's last frame) go out.
    drainOutput();
    open = false;
    // stopThread is set before the eventfd is written, so the thread woken from poll sees it and
    // leaves its loop.
    stopThread = true;
    wake();
    if (comm.joinable())
        comm.join();
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    ::close(wakeFd);
    fd = -1;
    wakeFd = -1;
    {
        std::lock_guard<std::mutex> l(mu);
        rx.clear();
        rxAvail = 0;
        lineSearch = 0;
        dataPending = false;
        txQueue.clear();
        txRead = 0;
        txInFlight = 0;
        sending = false;
        ++txEpoch;
    }
    // The timer can only be stopped on its own thread; elsewhere a pending timeout still fires,
    // but onRxTimeout finds the line closed.
    if (rxTimer && receiver->thread() == QThread::currentThread())
        rxTimer->stop();
    return true;
}

// Waits for the thread to write its queue, then polls TIOCOUTQ until the driver is empty. The
// deadline is twice the bytes' line time plus 500 ms, capped at 10 s. For 100 bytes at 9600 baud
// with 8N1 (10 bits): 2*100*10*1000/9600 = 208, plus 500 gives 708 ms.
void TCiaComPort::drainOutput() {
    using Clock = std::chrono::steady_clock;
    int inDriver = 0;
    // A failed query counts as an empty driver queue.
    if (::ioctl(fd, TIOCOUTQ, &inDriver) != 0 || inDriver < 0)
        inDriver = 0;
    std::unique_lock<std::mutex> l(mu);
    // Bytes queued and not yet taken, plus the chunk the thread holds and has not written, plus
    // the driver's queue.
    const long long bytes =
        static_cast<long long>(txQueue.size() - std::min(txRead, txQueue.size()) + txInFlight) + inDriver;
    if (bytes == 0)
        return;
    // Start, data, parity and stop bits of each character.
    const long long bits = 1 + ByteSize() + (Parity() == ptNone ? 0 : 1) + (StopBits() == sbOne ? 1 : 2);
    // A floor of 50 baud keeps a zero or negative setting from dividing by zero.
    const long long baud = std::max(Baudrate(), 50);
    const long long ms = std::min(WriteTimeoutLimitMs, 2 * bytes * bits * 1000 / baud + WriteTimeoutMarginMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // written is false when the deadline passed while the thread was still sending.
    const bool written = txIdle.wait_until(l, deadline, [this] { return !sending || !commRunning; });
    l.unlock();
    while (written && Clock::now() < deadline) {
        if (::ioctl(fd, TIOCOUTQ, &inDriver) != 0 || inDriver <= 0)
            return;
        std::this_thread::sleep_for(DriverDrainPoll);
    }
    // The writes finished and the driver is empty, so there is nothing to drop.
    if (::ioctl(fd, TIOCOUTQ, &inDriver) == 0 && inDriver <= 0 && written)
        return;
    // What the line did not take in time is dropped, so that closing the device does not wait for it.
    ::tcflush(fd, TCOFLUSH);
    trace("output not written within " + std::to_string(ms) + " ms of the close; dropped.");
}

// Starts from the device's current termios, so flags this code does not touch are kept. It returns
// silently without a line or when reading fails. Afterwards the modem lines follow the flow flags
// again.
void TCiaComPort::applySettings() {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    if (fd < 0)
        return;
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return;
    bool baudOk = ComposeLineSettings(t, Baudrate(), ByteSize(), Parity(), StopBits(), flowCtrl.Flags());
    ::tcsetattr(fd, TCSANOW, &t);
    if (!baudOk)
        trace("baud rate " + std::to_string(Baudrate()) + " is not supported; the line keeps its speed.");
    setModemLines();
}

// DTR is raised when the 0x30 field is nonzero, RTS when the 0x3000 field is nonzero; otherwise
// each is lowered.
void TCiaComPort::setModemLines() {
    std::uint32_t flags = flowCtrl.Flags();
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    // Lines without modem control (pseudo-terminals) refuse these; that is not an error.
    ::ioctl(fd, (flags & 0x30) ? TIOCMBIS : TIOCMBIC, &dtr);
    ::ioctl(fd, (flags & 0x3000) ? TIOCMBIS : TIOCMBIC, &rts);
}

// Adds 1 to the eventfd counter, which makes the thread's poll return. Several wakes before the
// thread reads merge into one, so the write's result is not needed.
void TCiaComPort::wake() {
    if (wakeFd < 0)
        return;
    std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
}

// ---- the communication thread ----

void TCiaComPort::post(std::uint64_t generation, std::function<void()> fn) {
    // The token keeps the shared liveness pointer alive in the queued call, so the call can check
    // when it runs that the port still exists and that current(generation) holds; otherwise fn is
    // dropped.
    auto token = alive;
    QMetaObject::invokeMethod(
        receiver,
        [this, token, generation, fn = std::move(fn)]() {
            if (token->load() && current(generation))
                fn();
        },
        Qt::QueuedConnection);
}

// Runs fn on the creating thread while the port exists, whatever line it has open then.
void TCiaComPort::postWhileAlive(std::function<void()> fn) {
    auto token = alive;
    QMetaObject::invokeMethod(
        receiver,
        [token, fn = std::move(fn)]() {
            if (token->load())
                fn();
        },
        Qt::QueuedConnection);
}

// While the thread runs, Then is queued for it and the thread woken to read what the line holds.
// Without a running thread, Then is posted directly.
void TCiaComPort::AfterInputTaken(std::function<void()> Then) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> l(mu);
        if (commRunning) {
            inputWaiters.push_back(std::move(Then));
            queued = true;
        }
    }
    if (queued)
        wake();
    else
        postWhileAlive(std::move(Then));
}

// What the communication thread keeps from one turn of its loop to the next.
struct TCiaComPort::TCommState {
    int f = -1;          // the line
    std::uint64_t g = 0; // the opening this thread serves
    // Set from the EventCtsDsr option. With haveCounts, it makes poll wake every LineWatchMs even
    // when the line is quiet.
    bool watchLines = false;
    bool haveModem = false; // the line reports its modem lines
    int modem = 0;          // the modem lines last seen
    // Counts are watched only when asked for and when the driver answers TIOCGICOUNT.
    bool haveCounts = false;
    serial_icounter_struct counts{}; // the error counts last seen
    std::string chunk;               // the output being written
    // Bytes of chunk already written; the chunk is done when this reaches chunk.size().
    std::size_t chunkPos = 0;
    // txEpoch when the chunk was taken. Any other epoch later means a purge or reopen, and the
    // chunk is dropped.
    std::uint64_t chunkEpoch = 0;
    bool lost = false; // the line failed or hung up
};

// Each turn takes the next chunk when the last is done, then polls the line (POLLOUT only with
// output pending) and the eventfd. Poll times out after 100 ms only when lines or counts are
// watched. The turn then reads, answers input waiters, writes and compares lines and counts. After
// the loop the thread marks itself stopped, wakes drainOutput and posts leftover waiters.
void TCiaComPort::commThread(int f, int w, std::uint64_t g) {
    // Options are read once, so a change takes effect at the next open.
    const TPortOptions options = PortOptions();
    TCommState s;
    s.f = f;
    s.g = g;
    s.watchLines = options & PortOption(EventCtsDsr);
    const bool watchErrors = options & PortOption(EventError);

    // A line that is already up reports it once at open.
    s.haveModem = ::ioctl(f, TIOCMGET, &s.modem) == 0;
    if (s.haveModem) {
        if (s.modem & TIOCM_CTS)
            postLineEvent(g, true, true);
        if (s.modem & TIOCM_DSR)
            postLineEvent(g, false, true);
    }
    s.haveCounts = watchErrors && ::ioctl(f, TIOCGICOUNT, &s.counts) == 0;

    while (!stopThread && !s.lost) {
        if (s.chunkPos >= s.chunk.size())
            commNextChunk(s);
        const bool wantOut = s.chunkPos < s.chunk.size();
        pollfd p[2] = {{f, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}, {w, POLLIN, 0}};
        int rc = ::poll(p, 2, (s.watchLines || s.haveCounts) ? LineWatchMs : -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            s.lost = true;
            break;
        }
        if (p[1].revents & POLLIN) {
            std::uint64_t v;
            // The eventfd is read to reset its counter; otherwise poll would keep returning at
            // once.
            ssize_t n = ::read(w, &v, sizeof v);
            (void)n;
            if (stopThread)
                break;
        }

        // POLLIN is served before a hangup, so bytes that came with it are still read; the read
        // then sees the end and marks the line lost.
        if (p[0].revents & POLLIN)
            commRead(s);
        else if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            s.lost = true;
        commAnswerInputWaiters(s);

        if (!s.lost && wantOut && (p[0].revents & POLLOUT))
            commWrite(s);

        if (s.watchLines && s.haveModem)
            commWatchLines(s);
        if (s.haveCounts)
            commWatchErrors(s);
    }

    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> l(mu);
        // Cleared under mu, so an AfterInputTaken after this point posts its waiter itself instead
        // of queueing one nobody would answer.
        commRunning = false;
        waiting.swap(inputWaiters);
    }
    // Wakes a drainOutput that waits for sending to end.
    txIdle.notify_all();
    for (auto& fn : waiting)
        postWhileAlive(std::move(fn));

    // A close through closeLine sets stopThread and handles everything itself. Only a loss the
    // thread found on its own closes the port, on the owner thread, since closeLine joins this
    // thread and cannot run on it.
    if (s.lost && !stopThread) {
        // The device went away (a pseudo-terminal's other side closed, an adapter unplugged): the
        // line is closed, so that whoever reopens closed lines can find it again.
        post(g, [this]() {
            trace("the line has hung up; closed.");
            guarded([this]() { closeLine(false); });
        });
    }
}

// AfterInputTaken's waiters: what the line holds now is read (the kernel's read hands over what its
// buffers still carry), and each waiter is posted after the data event that offers it.
void TCiaComPort::commAnswerInputWaiters(TCommState& s) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> l(mu);
        waiting.swap(inputWaiters);
    }
    if (waiting.empty())
        return;
    // A lost line is not read again; waiters are still posted.
    if (!s.lost)
        commRead(s);
    for (auto& fn : waiting)
        postWhileAlive(std::move(fn));
}

// The next piece of the queued output, at most TxBuffer bytes.
void TCiaComPort::commNextChunk(TCommState& s) {
    // Bytes taken move txRead forward at once. The queue string is cleared only once it has been
    // read to its end, so bytes appended by Send meanwhile keep their order. With TxBuffer 1024
    // and 3000 bytes queued, the chunks are 1024, 1024 and 952.
    std::lock_guard<std::mutex> l(mu);
    s.chunk.clear();
    s.chunkPos = 0;
    if (txRead < txQueue.size()) {
        // A TxBuffer of 0 still moves one byte per chunk.
        std::size_t size = std::max<std::uint32_t>(1, TxBuffer());
        s.chunk = txQueue.substr(txRead, size);
        txRead += s.chunk.size();
        txInFlight = s.chunk.size();
        if (txRead >= txQueue.size()) {
            txQueue.clear();
            txRead = 0;
        }
        s.chunkEpoch = txEpoch;
    }
}

// What the line holds now, up to MaxUnreadInput bytes a turn, goes to the unread input.
void TCiaComPort::commRead(TCommState& s) {
    char buf[4096];
    std::string got;
    for (;;) {
        ssize_t n = ::read(s.f, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() < MaxUnreadInput)
                continue;
            break; // the rest on the next turn, so that a flood cannot grow this
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A zero read or any error other than EAGAIN marks the line lost; EAGAIN means the line
        // has been read to its end.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            s.lost = true;
        break;
    }
    if (!got.empty())
        commReceived(s.g, got);
}

// Received bytes are kept only for a data handler, and never past MaxUnreadInput; the handler is
// told once until it has taken them.
void TCiaComPort::commReceived(std::uint64_t g, const std::string& got) {
    bool postIt = false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> l(mu);
        // Without a data handler, received bytes are dropped here.
        if (onDataAvailable) {
            rx += got;
            // Past the bound, all unread input is dropped, not just the excess, and no event is
            // posted for it.
            if (rx.size() > MaxUnreadInput) {
                rx.clear();
                rxAvail = 0;
                lineSearch = 0;
                dropped = true;
            } else if (!dataPending) {
                // dataPending keeps at most one onData queued; onData clears it before it
                // delivers.
                dataPending = postIt = true;
            }
        }
    }
    if (dropped)
        trace("more than " + std::to_string(MaxUnreadInput) + " bytes received and not taken; dropped.");
    if (postIt)
        post(g, [this, g]() { onData(g); });
}

// As much of the chunk as the line takes; a chunk purged meanwhile is dropped unwritten.
void TCiaComPort::commWrite(TCommState& s) {
    bool purged;
    {
        std::lock_guard<std::mutex> l(mu);
        purged = s.chunkEpoch != txEpoch;
    }
    if (purged) {
        s.chunk.clear();
        s.chunkPos = 0;
        return;
    }
    ssize_t n = ::write(s.f, s.chunk.data() + s.chunkPos, s.chunk.size() - s.chunkPos);
    if (n > 0) {
        s.chunkPos += static_cast<std::size_t>(n);
        std::lock_guard<std::mutex> l(mu);
        // Only a chunk of the current epoch updates txInFlight; a purge has already set it to
        // zero.
        if (s.chunkEpoch == txEpoch)
            txInFlight = s.chunk.size() - s.chunkPos;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        s.lost = true;
    }
    if (s.chunkPos >= s.chunk.size())
        commChunkWritten(s);
}

// A whole chunk is out: its progress is reported, and the end of sending when the queue is empty.
void TCiaComPort::commChunkWritten(TCommState& s) {
    int written = static_cast<int>(s.chunk.size());
    bool drained = false;
    {
        std::lock_guard<std::mutex> l(mu);
        // sending ends only when the queue is empty as well, so drainOutput also waits for bytes
        // appended meanwhile.
        if (s.chunkEpoch == txEpoch && txRead >= txQueue.size()) {
            sending = false;
            drained = true;
        }
    }
    if (drained)
        txIdle.notify_all();
    // Progress reports the whole chunk's size. The handler is read when the posted call runs, not
    // when it is posted.
    post(s.g, [this, written]() {
        TPortSendProgressEvent h;
        {
            std::lock_guard<std::mutex> l(mu);
            h = onSendProgress;
        }
        if (h)
            guarded([&]() { h(this, written); });
    });
    if (drained)
        post(s.g, [this]() {
            TNotifyEvent h;
            {
                std::lock_guard<std::mutex> l(mu);
                h = onDataSent;
            }
            if (h)
                guarded([&]() { h(this); });
        });
}

void TCiaComPort::commWatchLines(TCommState& s) {
    int now = 0;
    if (::ioctl(s.f, TIOCMGET, &now) != 0)
        return;
    // XOR with the lines last seen finds the changed bits; each change of CTS or DSR posts one
    // event with the new state.
    if ((now ^ s.modem) & TIOCM_CTS)
        postLineEvent(s.g, true, now & TIOCM_CTS);
    if ((now ^ s.modem) & TIOCM_DSR)
        postLineEvent(s.g, false, now & TIOCM_DSR);
    s.modem = now;
}

// The line's error counts since the last turn, reported as the CE_ flags of the errors that grew.
void TCiaComPort::commWatchErrors(TCommState& s) {
    serial_icounter_struct now{};
    if (::ioctl(s.f, TIOCGICOUNT, &now) != 0)
        return;
    std::uint32_t errors = 0;
    // Growth of either overrun counter gives CE_OVERRUN.
    if (now.overrun != s.counts.overrun || now.buf_overrun != s.counts.buf_overrun)
        errors |= CE_OVERRUN;
    if (now.parity != s.counts.parity)
        errors |= CE_RXPARITY;
    if (now.frame != s.counts.frame)
        errors |= CE_FRAME;
    if (now.brk != s.counts.brk)
        errors |= CE_BREAK;
    // The counts are saved every turn, so each growth is reported once.
    s.counts = now;
    if (errors)
        post(s.g, [this, errors]() {
            TPortErrEvent h;
            {
                std::lock_guard<std::mutex> l(mu);
                h = onError;
            }
            if (h)
                guarded([&]() { h(this, errors); });
        });
}

void TCiaComPort::postLineEvent(std::uint64_t g, bool cts, bool state) {
    post(g, [this, cts, state]() {
        TPortLineEvent h;
        {
            std::lock_guard<std::mutex> l(mu);
            // cts picks the CTS handler when true and the DSR handler when false.
            h = cts ? onCtsChanged : onDsrChanged;
        }
        if (h)
            guarded([&]() { h(this, state); });
    });
}

// ---- the creating thread ----

void TCiaComPort::onOwner(std::function<void()> fn) {
    // Runs fn at once on the receiver's thread. Elsewhere it is queued, and dropped if the port is
    // destroyed first.
    if (receiver->thread() == QThread::currentThread()) {
        fn();
        return;
    }
    postWhileAlive(std::move(fn));
}

void TCiaComPort::postDataEvent() {
    // Uses the generation current at posting, so the event serves only the opening in place then.
    std::uint64_t g = gen.load();
    post(g, [this, g]() { onData(g); });
}

// An exception from fn goes to the OnBGException handler, or to the trace when there is none; one
// thrown by that handler is swallowed. Anything not derived from std::exception is reported as a
// runtime_error "unknown exception".
void TCiaComPort::guarded(const std::function<void()>& fn) {
    auto report = [this](const std::exception& e) {
        TPortExceptionEvent h;
        {
            std::lock_guard<std::mutex> l(mu);
            h = onBGException;
        }
        if (!h) {
            trace(std::string("exception in an event handler: ") + e.what());
            return;
        }
        try {
            h(this, e);
        } catch (...) {
        }
    };
    try {
        fn();
    } catch (const std::exception& e) {
        report(e);
    } catch (...) {
        report(std::runtime_error("unknown exception"));
    }
}

// False only when no handler is set; a handler that throws still counts as called.
bool TCiaComPort::callDataAvailable() {
    TNotifyEvent h;
    {
        std::lock_guard<std::mutex> l(mu);
        h = onDataAvailable;
    }
    if (!h)
        return false;
    guarded([&]() { h(this); });
    return true;
}

// Picks one delivery by mode, timeout first. With rxTimeout > 0 the timer restarts on each data
// event, so the handler is called timeout ms after the last burst.
void TCiaComPort::onData(std::uint64_t g) {
    int timeout;
    bool lines, threshold;
    {
        std::lock_guard<std::mutex> l(mu);
        // Cleared before delivering, so bytes that arrive during the handler post another event.
        dataPending = false;
        timeout = rxTimeout;
        lines = lineMode;
        threshold = thresholdUse;
    }
    if (timeout > 0) {
        ensureTimer();
        rxTimer->start(timeout);
    } else if (lines) {
        deliverLines(g);
    } else if (threshold) {
        deliverThreshold(g);
    } else {
        deliverRaw(g);
    }
}

// A handler that takes nothing is called again when more data arrives, not at once.
void TCiaComPort::deliverRaw(std::uint64_t g) {
    // Offers all unread bytes. It repeats while the handler takes some, and stops when the buffer
    // is empty, when the handler takes nothing, or when current(g) turns false.
    for (;;) {
        std::uint64_t before;
        {
            std::lock_guard<std::mutex> l(mu);
            if (rx.empty()) {
                rxAvail = 0;
                return;
            }
            rxAvail = rx.size();
            before = rxTaken;
        }
        // Without a handler the buffered bytes are thrown away.
        if (!callDataAvailable()) {
            std::lock_guard<std::mutex> l(mu);
            rx.clear();
            rxAvail = 0;
            return;
        }
        if (!current(g))
            return;
        std::lock_guard<std::mutex> l(mu);
        if (rxTaken == before)
            return;
    }
}

// Finds the next line end from lineSearch and offers the line with its end. With line end "\r\n"
// and rx "OK\r\nA", the end is at 2 and lineLen is 4. A handler taking one byte per call is called
// again with 3, 2 and 1 bytes offered, then the next line is searched.
void TCiaComPort::deliverLines(std::uint64_t g) {
    for (;;) {
        std::size_t lineLen;
        {
            std::lock_guard<std::mutex> l(mu);
            // An empty line end delivers nothing; the bytes wait until one is set or the mode
            // changes.
            if (lineEnd.empty())
                return;
            std::size_t at = rx.find(lineEnd, std::min(lineSearch, rx.size()));
            if (at == std::string::npos) {
                // The next search starts where a line end split across reads could begin: rx
                // "OK\r" with "\r\n" sets lineSearch to 2.
                lineSearch = rx.size() >= lineEnd.size() ? rx.size() - lineEnd.size() + 1 : 0;
                rxAvail = 0;
                return;
            }
            lineLen = at + lineEnd.size();
            rxAvail = lineLen;
        }
        for (;;) {
            std::uint64_t before;
            {
                std::lock_guard<std::mutex> l(mu);
                before = rxTaken;
            }
            if (!callDataAvailable() || !current(g))
                return;
            std::lock_guard<std::mutex> l(mu);
            std::uint64_t taken = rxTaken - before;
            // A handler that takes nothing leaves the line for the next data event.
            if (taken == 0) {
                rxAvail = 0;
                return;
            }
            lineLen -= std::min<std::uint64_t>(taken, lineLen);
            if (lineLen == 0)
                break;
            rxAvail = lineLen;
        }
        std::lock_guard<std::mutex> l(mu);
        // The line has left rx, so the search restarts at its front.
        lineSearch = 0;
    }
}

// Offers exactly thresholdAmount bytes (at least 1) once that many wait, and repeats while the
// handler takes them. With amount 10 and 25 bytes buffered, two offers are made and 5 bytes wait.
void TCiaComPort::deliverThreshold(std::uint64_t g) {
    for (;;) {
        std::uint64_t before;
        {
            std::lock_guard<std::mutex> l(mu);
            std::size_t amount = static_cast<std::size_t>(std::max(1, thresholdAmount));
            if (rx.size() < amount) {
                rxAvail = 0;
                return;
            }
            rxAvail = amount;
            before = rxTaken;
        }
        if (!callDataAvailable() || !current(g))
            return;
        std::lock_guard<std::mutex> l(mu);
        if (rxTaken == before)
            return;
    }
}

// Must run on the receiver's thread. The timer is single-shot and owned by the receiver, so it
// goes with it; its slot checks the token, so a timeout after destruction does nothing.
void TCiaComPort::ensureTimer() {
    if (rxTimer)
        return;
    rxTimer = new QTimer(receiver);
    rxTimer->setSingleShot(true);
    auto token = alive;
    QObject::connect(rxTimer, &QTimer::timeout, receiver, [this, token]() {
        if (token->load())
            onRxTimeout();
    });
}

// Offers everything buffered once. Unlike the other modes it does not repeat; bytes left untaken
// wait for the next data event to restart the timer.
void TCiaComPort::onRxTimeout() {
    if (!Open())
        return;
    {
        std::lock_guard<std::mutex> l(mu);
        if (rx.empty() || rxTimeout <= 0)
            return;
        rxAvail = rx.size();
    }
    callDataAvailable();
}

// ---- data ----

std::uint32_t TCiaComPort::Send(const void* Buffer, int Len) {
    // Only queues: the bytes are copied, the thread is woken, and Len is returned before any byte
    // reaches the line. A closed port throws; a null Buffer or Len <= 0 sends nothing.
    std::lock_guard<std::recursive_mutex> ol(openMu);
    if (!open)
        throw ECiaComPort("Port not open");
    if (!Buffer || Len <= 0)
        return 0;
    {
        std::lock_guard<std::mutex> l(mu);
        txQueue.append(static_cast<const char*>(Buffer), static_cast<std::size_t>(Len));
        sending = true;
    }
    wake();
    return static_cast<std::uint32_t>(Len);
}

std::uint32_t TCiaComPort::SendStr(const std::string& Tx) {
    // Longer strings are cut to INT32_MAX bytes, since Send takes an int.
    return Send(Tx.data(), static_cast<int>(std::min<std::size_t>(Tx.size(), INT32_MAX)));
}

// Takes at most the rxAvail bytes offered, from the front. rxTaken grows so the delivery loops see
// that the handler took something, and lineSearch moves back by n so it still points at the same
// byte.
std::uint32_t TCiaComPort::Receive(void* Buffer, int Len) {
    if (!Buffer || Len <= 0)
        return 0;
    std::lock_guard<std::mutex> l(mu);
    std::size_t n = std::min({static_cast<std::size_t>(Len), rxAvail, rx.size()});
    std::memcpy(Buffer, rx.data(), n);
    rx.erase(0, n);
    rxAvail -= n;
    rxTaken += n;
    lineSearch = lineSearch > n ? lineSearch - n : 0;
    return static_cast<std::uint32_t>(n);
}

// Takes everything offered at once.
std::string TCiaComPort::ReceiveStr() {
    std::lock_guard<std::mutex> l(mu);
    std::size_t n = std::min(rxAvail, rx.size());
    std::string out = rx.substr(0, n);
    rx.erase(0, n);
    rxAvail -= n;
    rxTaken += n;
    lineSearch = lineSearch > n ? lineSearch - n : 0;
    return out;
}

// Queued, so the close runs after the calling handler has returned; nothing happens when the port
// is gone by then.
void TCiaComPort::CloseDelayed() {
    auto token = alive;
    QMetaObject::invokeMethod(
        receiver,
        [token]() {
            if (TCiaComPort* p = token->load())
                p->guarded([p]() { p->closeLine(false); });
        },
        Qt::QueuedConnection);
}

// Deletes the port from its own event loop. The destructor clears the token, so a second Release,
// or one queued after deletion, does nothing.
void TCiaComPort::Release() {
    auto token = alive;
    QMetaObject::invokeMethod(
        receiver,
        [token]() {
            if (TCiaComPort* p = token->load())
                delete p;
        },
        Qt::QueuedConnection);
}

// Drops the driver's unread input and the buffered bytes alike.
void TCiaComPort::PurgeRx() {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    if (fd >= 0)
        ::tcflush(fd, TCIFLUSH);
    std::lock_guard<std::mutex> l(mu);
    rx.clear();
    rxAvail = 0;
    lineSearch = 0;
}

// The new txEpoch makes the thread drop the chunk it holds instead of finishing it, and the notify
// wakes a drainOutput waiting on sending.
void TCiaComPort::PurgeTx() {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    {
        std::lock_guard<std::mutex> l(mu);
        txQueue.clear();
        txRead = 0;
        txInFlight = 0;
        sending = false;
        ++txEpoch;
    }
    txIdle.notify_all();
    if (fd >= 0)
        ::tcflush(fd, TCOFLUSH);
}

// Unlike PurgeTx, this leaves txEpoch and txInFlight alone and flushes nothing, so the chunk the
// thread holds is still written.
void TCiaComPort::ClearTxBuf() {
    std::lock_guard<std::mutex> l(mu);
    txQueue.clear();
    txQueue.shrink_to_fit();
    txRead = 0;
}

// False for a closed port, an unknown Value or a call that fails.
bool TCiaComPort::CommFunction(unsigned Value) {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    if (fd < 0)
        return false;
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    switch (Value) {
    case cfSetXoff:
        return ::tcflow(fd, TCOOFF) == 0;
    case cfSetXon:
        return ::tcflow(fd, TCOON) == 0;
    case cfSetRts:
        return ::ioctl(fd, TIOCMBIS, &rts) == 0;
    case cfClrRts:
        return ::ioctl(fd, TIOCMBIC, &rts) == 0;
    case cfSetDtr:
        return ::ioctl(fd, TIOCMBIS, &dtr) == 0;
    case cfClrDtr:
        return ::ioctl(fd, TIOCMBIC, &dtr) == 0;
    case cfSetBreak:
        return ::ioctl(fd, TIOCSBRK) == 0;
    case cfClrBreak:
        return ::ioctl(fd, TIOCCBRK) == 0;
    default:
        return false;
    }
}

// TxBuffer minus the bytes in the driver's queue; bytes still in txQueue are not counted, and the
// result can be negative.
int TCiaComPort::GetFreeOutBuf() {
    std::lock_guard<std::recursive_mutex> ol(openMu);
    int queued = 0;
    if (fd >= 0)
        ::ioctl(fd, TIOCOUTQ, &queued);
    return static_cast<int>(TxBuffer()) - queued;
}

void TCiaComPort::GetAvailablePorts(std::vector<std::string>& PortList) {
    EnumerateComPorts(PortList);
}

void TCiaComPort::EnumerateComPorts(std::vector<std::string>& List) {
    // Tries port numbers 1 to 256. A port counts when it opens as a tty, or when its open fails
    // with EBUSY or EACCES.
    for (int n = 1; n <= 256; ++n) {
        std::string device = Locations::SerialDevice(n);
        int f = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (f < 0) {
            // The port exists but is held by someone else, or is not ours to open.
            if (errno == EBUSY || errno == EACCES)
                List.push_back(std::to_string(n));
            continue;
        }
        if (::isatty(f))
            List.push_back(std::to_string(n));
        ::close(f);
    }
}

// Processes this thread's pending events once; true when any were processed.
bool TCiaComPort::ProcessMessage() {
    QEventLoop loop;
    return loop.processEvents(QEventLoop::AllEvents);
}

void TCiaComPort::ProcessMessages() {
    while (ProcessMessage()) {
    }
}

// Runs until the loop is told to exit, then sets terminated.
void TCiaComPort::MessageLoop() {
    QEventLoop loop;
    loop.exec();
    terminated = true;
}
