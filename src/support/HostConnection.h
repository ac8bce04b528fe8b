#pragma once
// A host's connection to a device port, shared between the event thread and the worker threads that
// answer it. Send() may be called from any thread: the bytes are written on the event thread, in the
// order they were sent; once the connection has closed they are dropped.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

class THostConnection : public std::enable_shared_from_this<THostConnection> {
public:
    virtual ~THostConnection() = default;

    void Send(const std::string& bytes);
    // Closes the connection once the bytes sent before have been written (a serial line ignores it).
    void Close();
    bool IsClosed() const { return closed.load(); }
    // Called on the event thread when the peer or the engine has closed the connection.
    void MarkClosed() { closed.store(true); }

    // The peer's address in text ("" for a serial line), and whether it is this machine.
    virtual std::string PeerAddress() const = 0;
    virtual bool PeerIsLoopback() const = 0;

    // Replies go out in command order: a command whose answer is still on its way (its database work
    // runs elsewhere) holds the connection's later input back until the hold's last copy goes, from
    // any thread. Event thread only, but for dropping the hold.
    std::shared_ptr<void> HoldInput();
    bool InputHeld() const { return holds > 0; }
    // Set by the engine: runs on the event thread when the last hold has gone.
    std::function<void()> OnReleased;

protected:
    // Runs on the event thread, only while the connection is open.
    virtual void WriteNow(const std::string& bytes) = 0;
    // Runs on the event thread, after the writes queued before it.
    virtual void CloseNow() {}

private:
    // Fresh: called from an event of its own, not from inside the code that dropped the hold.
    void releaseHold(bool Fresh);

    std::atomic<bool> closed{false};
    int holds = 0; // event thread
};

using THostConnectionPtr = std::shared_ptr<THostConnection>;
