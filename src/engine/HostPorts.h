#pragma once
// The ports through which a site's host reaches a device: a TCP listener with any number of host
// connections, or a serial host line. Each connection or line keeps its own input buffer.
#include "HostConnection.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

// Everything a host sent on one connection or line that has not been consumed yet.
struct TInStr {
    std::string strData;
};

// Input buffers are capped: past this the buffer is dropped.
constexpr std::size_t MaxInputBuffer = 64 * 1024;

// A TCP host connection as the shared handle that workers reply through.
class TTcpHostConnection : public THostConnection {
public:
    explicit TTcpHostConnection(QTcpSocket* socket);
    std::string PeerAddress() const override { return peer; }
    bool PeerIsLoopback() const override { return loopback; }
    QTcpSocket* Socket() const { return socket.data(); }
    TInStr InStr;

protected:
    void WriteNow(const std::string& bytes) override;
    void CloseNow() override;

private:
    QPointer<QTcpSocket> socket;
    std::string peer;
    bool loopback = false;
};

using TTcpHostConnectionPtr = std::shared_ptr<TTcpHostConnection>;

// A device's TCP listener and the host connections it has accepted, in the order they connected.
class TDeviceListener : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    std::vector<TTcpHostConnectionPtr> ActiveConnections;
    TTcpHostConnectionPtr Find(QTcpSocket* socket) const;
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
