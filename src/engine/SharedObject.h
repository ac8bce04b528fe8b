#pragma once
// Owner of the engine's event handlers: the device listeners' connection events, the serial host
// lines' data events and the engine timer. Everything here runs on the event thread.
#include "engine/host/HostPorts.h"

#include <QObject>
#include <string>

struct TEngineState;

class TSharedObject : public QObject {
    Q_OBJECT
public:
    // Engine is the state the handlers serve; it owns this object.
    explicit TSharedObject(TEngineState& Engine) : engine(Engine) {}

    // Attaches the listener's handlers.
    void AttachListener(TDeviceListener* listener);

    void SocketClientConnect(TDeviceListener* listener, const TTcpHostConnectionPtr& conn);
    void SocketClientDisconnect(TDeviceListener* listener, TTcpHostConnection* conn);
    void SocketClientError(TTcpHostConnection* conn, int ErrorCode);
    // Bytes a host sent on one of the listener's connections.
    void ServerSocketClientRead(TDeviceListener* listener, TTcpHostConnection* conn,
                                const std::string& bytes);
    // An unanswered command of conn's has been answered: the input that waited is taken.
    void ServerSocketClientResume(TDeviceListener* listener, TTcpHostConnection* conn);
    // The host of conn has finished sending: a relay no longer passes its device's output to it.
    void ForgetRelayHost(const TTcpHostConnection* conn);
    // Data waiting on a serial host line: the line hands over what it received.
    void ComPortRxData(THostLine* line, const std::string& received);
    void ComPortResume(THostLine* line);

    // The log callback handed to device objects that trace through one.
    void DeviceTraceCallback(const std::string& Msg);

public slots:
    void TimerProc();

private:
    TEngineState& engine;
};

// Heartbeat, database refresh and retry intervals, in seconds.
constexpr qint64 HeartbeatInterval = 300;
constexpr qint64 DatabaseRefreshInterval = 1800;
constexpr qint64 DatabaseRetryInterval = 5;
// A serial line that keeps failing to reopen is retried at every tick, traced at most this often.
constexpr qint64 ReopenTraceIntervalMs = 60000;
