#pragma once
// The ports through which a site's host reaches a device: a TCP listener with up to
// MaxHostConnections host connections, or a serial host line. Each connection or line keeps its own
// input buffer.
#include "support/HostConnection.h"

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Everything a host sent on one connection or line that has not been consumed yet.
struct TInStr {
    std::string strData;
    // How much of strData's front the trace has already shown.
    std::size_t Traced = 0;
    // Input waits that was taken while a command of the connection was still unanswered.
    bool Waiting = false;
    // The front of strData is what was left of an input after the commands before it were taken out.
    bool RestOfInput = false;

    // Appends bytes read from the host at ReadAt.
    void Append(const std::string& Bytes, TArrivalClock::time_point ReadAt);
    // When the byte at Offset of strData was read (now for bytes put there without a time).
    TArrivalClock::time_point ArrivalOf(std::size_t Offset) const;
    // The first Count bytes of strData have been taken out (or all of it, once it is empty).
    void Consumed(std::size_t Count);

private:
    // Where each read's bytes end in strData, and when they were read; in order.
    struct TPiece {
        std::size_t End;
        TArrivalClock::time_point At;
    };
    std::deque<TPiece> pieces;
};

// Input buffers are capped: once the commands have been taken out, an unfinished rest longer than
// this is dropped.
constexpr std::size_t MaxInputBuffer = 64 * 1024;

// Drops the buffer's unfinished rest when it passed the cap, with a trace of its size that begins with
// Source. True when it dropped.
bool DropUnfinishedOverCap(TInStr& Buffer, const std::string& Source);

// Rations a line that a peer can make the engine repeat (a refused connection) to one a second; the
// lines held back are counted and told with the next one.
class TTraceRation {
public:
    // True when the line may be written now.
    bool Allow();
    // " (N more since the last report)" after a line that others were held back before, else "".
    std::string HeldText() const;

private:
    std::int64_t lastMs = 0;
    bool any = false;
    int held = 0;
    int reported = 0;
};

// Connections one device port holds at once. A further one takes the place of the connection that
// has been idle longest, when one has been idle for IdleCutMs; otherwise it is closed at once, with
// a trace.
constexpr std::size_t MaxHostConnections = 32;
constexpr int IdleCutMs = 60000;
// Bytes queued for one host at most; a host that does not read loses its connection past it.
constexpr std::size_t MaxQueuedOutput = 8 * 1024 * 1024;
// Queued bytes that cannot be written for this long are given up with their connection.
constexpr int WriteStallMs = 10000;

// A TCP host connection as the shared handle that workers reply through. The engine reads and writes
// the socket itself: a host that has finished sending (a half-close) still gets the replies to every
// command it sent, from the event thread or from a worker. The connection closes when the engine
// closes it, or when the host has finished sending and nothing more can come for it (no place open,
// no reply queued, no command waiting in the input, and no one but the listener holds the handle);
// queued bytes are written first, for at most WriteStallMs without progress. A host that fully closed
// is found out by the next write, which fails. A close that leaves commands unanswered is traced.
class TTcpHostConnection : public THostConnection {
public:
    // Takes over a connected socket.
    explicit TTcpHostConnection(int fd);
    ~TTcpHostConnection() override;
    std::string PeerAddress() const override { return peer; }
    bool PeerIsLoopback() const override { return loopback; }
    TInStr InStr;

    // The engine's handlers, called on the event thread: bytes received; the host has finished
    // sending; a socket error (errno); the connection has closed (once, last).
    std::function<void(const std::string&)> OnData;
    std::function<void()> OnPeerDone;
    std::function<void(int)> OnError;
    std::function<void()> OnGone;

    // Starts reading; the handlers are set before.
    void Start();
    // The socket is not read while the input already taken waits for its turn (TCP back-pressure).
    void PauseReading();
    void ResumeReading();
    // Milliseconds since the host last sent something (or connected).
    std::int64_t IdleMs() const;
    // Replies are queued that the host has not taken yet.
    bool Writing() const;
    // Closes at once, without the handlers (the engine is stopping).
    void Drop();
    bool PeerDoneSending() const { return peerDone; }

protected:
    void WriteNow(const std::string& bytes) override;
    void CloseNow() override;

private:
    void readable();
    void flush();
    void finishWhenDone();
    // After a half-close: finishes when nothing is queued and no one holds the handle but the
    // listener and OwnHolds references of the caller's.
    void finishWhenUnheld(long OwnHolds);
    // Closes now; Cause tells the trace why, should a command be left unanswered.
    void finish(const std::string& Cause);
    void release(const std::string& Cause);

    int fd = -1;
    std::string peer;
    bool loopback = false;
    std::string out; // queued bytes; the first `written` of them are gone
    std::size_t written = 0;
    bool closing = false;  // the engine closed it: it goes once `out` is written
    bool peerDone = false; // the host has finished sending
    bool paused = false;   // reading paused by the engine
    std::int64_t lastInputMs = 0;
    std::unique_ptr<QSocketNotifier> reader, writer;
    std::unique_ptr<QTimer> stall, holders;
};

using TTcpHostConnectionPtr = std::shared_ptr<TTcpHostConnection>;

// A device's TCP listener and the host connections it has accepted, in the order they connected.
class TDeviceListener : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    ~TDeviceListener() override;
    std::vector<TTcpHostConnectionPtr> ActiveConnections;
    // Called for each connection taken, before it reads.
    std::function<void(const TTcpHostConnectionPtr&)> OnConnect;
    TTcpHostConnectionPtr Find(const TTcpHostConnection* connection) const;
    // How long a connection must have been idle to make room for a new one; tests shorten it.
    int IdleCut = IdleCutMs;

protected:
    void incomingConnection(qintptr fd) override;

private:
    // Closes the quiet connection idle longest, if one has been idle for IdleCut; true when it did.
    bool cutIdlest();
    TTraceRation refusals;
};

// A serial host line as the engine's timer sees it; the serial-port component implements it.
class THostLine {
public:
    virtual ~THostLine() = default;
    virtual bool Open() const = 0;
    // Opens the line; raises with the system's message when it cannot.
    virtual void OpenLine() = 0;
    virtual int Port() const = 0;
    // The line's input buffer, which lives as long as the line.
    TInStr InStr;
    // Replies to the line's host go back out on the line through this handle.
    THostConnectionPtr Connection;
    // When the timer last traced a failed reopen of this line (rate limit of the trace).
    qint64 lastReopenTraceMs = 0;
    bool reopenTraced = false;
};

// One entry of the port list: a listener, a serial host line, or nothing.
struct THostPort {
    std::unique_ptr<TDeviceListener> Listener;
    std::unique_ptr<THostLine> Line;
};
