#pragma once
// Owner of the engine's event handlers: the device listeners' connection events, the serial host
// lines' data events and the engine timer. Everything here runs on the event thread.
#include "HostPorts.h"

#include <QObject>
#include <string>

class TSharedObject : public QObject {
    Q_OBJECT
public:
    // Attaches the listener's handlers.
    void AttachListener(TDeviceListener* listener);

    void SocketClientConnect(TDeviceListener* listener, QTcpSocket* socket);
    void SocketClientDisconnect(TDeviceListener* listener, QTcpSocket* socket);
    void SocketClientError(QTcpSocket* socket, int ErrorCode);
    void ServerSocketClientRead(TDeviceListener* listener, QTcpSocket* socket);
    // Data waiting on a serial host line: the line hands over what it received.
    void ComPortRxData(THostLine* line, const std::string& received);

    // The log callback handed to device objects that trace through one.
    void DeviceTraceCallback(const std::string& Msg);

public slots:
    void TimerProc();
};

// Heartbeat, database refresh and retry intervals, in seconds.
constexpr qint64 HeartbeatInterval = 300;
constexpr qint64 DatabaseRefreshInterval = 1800;
constexpr qint64 DatabaseRetryInterval = 5;
// A serial line that keeps failing to reopen is retried at every tick, traced at most this often.
constexpr qint64 ReopenTraceIntervalMs = 60000;
