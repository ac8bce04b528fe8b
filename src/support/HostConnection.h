#pragma once
// A host's connection to a device port, shared between the event thread and the worker threads that
// answer it. Send() may be called from any thread: the bytes are written on the event thread; once the
// connection has closed they are dropped.
//
// Replies go out in command order by construction: each command takes a place in its connection's
// reply sequence when it is read (TakeReplyPlace), and what is sent through that place is written only
// after every earlier place has ended, whatever thread sends it and whenever. A place ends when the
// last copy of its handle goes, from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class THostConnection;
using THostConnectionPtr = std::shared_ptr<THostConnection>;
// The clock a command's arrival is stamped with: when its bytes were read from the host.
using TArrivalClock = std::chrono::steady_clock;

class THostConnection : public std::enable_shared_from_this<THostConnection> {
public:
    THostConnection() = default;
    THostConnection(const THostConnection&) = delete;
    THostConnection& operator=(const THostConnection&) = delete;
    virtual ~THostConnection();

    // Queues Bytes at this handle's place (a connection's own handle: after everything sent before).
    void Send(const std::string& bytes);
    // The same, with the trace line that tells of the reply, written when the reply goes to the host.
    void Send(const std::string& bytes, const std::string& TraceLine);
    // Closes the connection once the bytes sent before have been written (a serial line ignores it).
    void Close();
    // A serial host line lives as long as its line: the host on it is still there after a request
    // that ends without a reply, and so the line is never closed for good.
    virtual bool Closable() const { return true; }
    bool IsClosed() const;
    // Called on the event thread when the peer or the engine has closed the connection. Cause says why
    // ("the host reset the connection"); the first call traces every command left without its reply.
    void MarkClosed(const std::string& Cause = {});

    // The peer's address in text ("" for a serial line), and whether it is this machine.
    virtual std::string PeerAddress() const;
    virtual bool PeerIsLoopback() const;

    // Takes the next place in the connection's reply sequence and returns its handle, to be handed on
    // wherever the command is answered. While a place is open the connection's later input waits for
    // its turn (one unanswered command per connection). On a place's handle: the place itself.
    // Command is the command as it came (or a name for it), kept to name it in the trace should the
    // connection close before its reply: only its first bytes are kept, and only an excerpt with card
    // data masked is traced, at the close. Arrived is when its bytes were read from the host, from which
    // its bound counts.
    THostConnectionPtr TakeReplyPlace(const std::string& Command = {},
                                      TArrivalClock::time_point Arrived = TArrivalClock::now());
    // On a place's handle: when its command arrived. On the connection itself: now.
    TArrivalClock::time_point Arrived() const;
    // A place taken has not ended yet. Virtual only so that a test can act between two looks.
    virtual bool InputHeld() const;
    // A reply is still to go out: a place has not ended, or what was sent at one is not written yet.
    bool RepliesPending() const;
    // Set by the engine on a connection: runs on the event thread when the last open place has ended,
    // unless the connection has closed by then.
    std::function<void()> OnReleased;

protected:
    // Runs on the event thread, only while the connection is open.
    virtual void WriteNow(const std::string& bytes);
    // Runs on the event thread, after the writes queued before it.
    virtual void CloseNow() {}

private:
    class TReplyPlace;
    struct TItem {
        std::string Bytes;
        std::string TraceLine;
        bool Close = false;
    };
    struct TPlace {
        std::uint64_t Id = 0;
        std::vector<TItem> Items;
        bool Ended = false;
        std::string Command;
    };

    // The connection itself: a place's handle answers for its owner.
    THostConnection& owner() { return Owner ? *Owner : *this; }
    const THostConnection& owner() const { return Owner ? *Owner : *this; }
    void queue(std::uint64_t Place, TItem Item);
    void endPlace(std::uint64_t Place);
    // Writes what may go out now. Event thread only.
    void flush();
    void flushSoon();

    std::atomic<bool> closed{false};
    // A place's handle: the connection it belongs to and its place there.
    std::shared_ptr<THostConnection> Owner;
    std::uint64_t PlaceId = 0;
    TArrivalClock::time_point ArrivedAt{};

    mutable std::mutex mu; // guards what follows, on the connection itself
    std::deque<TPlace> places;
    std::uint64_t lastPlace = 0;
    int open = 0;
    bool flushing = false; // event thread
};
