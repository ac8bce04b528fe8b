#include "SharedObject.h"

#include "CommandProcessor.h"
#include "DBFuncs.h"
#include "EngineClock.h"
#include "Encoders.h"
#include "EngineState.h"
#include "SettingsStore.h"
#include "Startup.h"
#include "TraceStuff.h"

#include <QDateTime>
#include <algorithm>
#include <exception>

void TSharedObject::AttachListener(TDeviceListener* listener) {
    connect(listener, &QTcpServer::newConnection, this, [this, listener]() {
        while (QTcpSocket* socket = listener->nextPendingConnection())
            SocketClientConnect(listener, socket);
    });
}

void TSharedObject::SocketClientConnect(TDeviceListener* listener, QTcpSocket* socket) {
    auto conn = std::make_shared<TTcpHostConnection>(socket);
    listener->ActiveConnections.push_back(conn);
    connect(socket, &QTcpSocket::readyRead, this,
            [this, listener, socket]() { ServerSocketClientRead(listener, socket); });
    connect(socket, &QTcpSocket::disconnected, this,
            [this, listener, socket]() { SocketClientDisconnect(listener, socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            SocketClientError(socket, static_cast<int>(error));
    });
}

void TSharedObject::SocketClientDisconnect(TDeviceListener* listener, QTcpSocket* socket) {
    auto& list = listener->ActiveConnections;
    auto it = std::find_if(list.begin(), list.end(), [socket](const auto& c) { return c->Socket() == socket; });
    if (it != list.end()) {
        // A worker still holding the handle finds it closed and drops its reply.
        (*it)->MarkClosed();
        // A relay answering to this connection drops its device's output from now on.
        for (const auto& device : Engine().DeviceList)
            if (auto* relay = dynamic_cast<TRelay*>(device.get()); relay && relay->MySocket == *it)
                relay->MySocket.reset();
        list.erase(it);
    }
    socket->deleteLater();
}

void TSharedObject::SocketClientError(QTcpSocket* socket, int ErrorCode) {
    TraceDev("Socket error " + std::to_string(ErrorCode));
}

void TSharedObject::ServerSocketClientRead(TDeviceListener* listener, QTcpSocket* socket) {
    TEngineState& engine = Engine();
    for (int r = 0; r < engine.DeviceCount(); ++r) {
        THostPort& port = engine.PortList[static_cast<size_t>(r)];
        if (port.Listener.get() != listener)
            continue;
        TTcpHostConnectionPtr conn = listener->Find(socket);
        if (!conn)
            return;
        QByteArray bytes = socket->readAll();
        conn->InStr.strData.append(bytes.constData(), static_cast<size_t>(bytes.size()));
        if (conn->InStr.strData.size() > MaxInputBuffer) {
            TraceDev("Input from " + conn->PeerAddress() + " on device " + std::to_string(r) + " passed " +
                     std::to_string(MaxInputBuffer) + " bytes without a command; dropped.");
            conn->InStr.strData.clear();
            return;
        }
        ProcessInput(conn, conn->InStr, r);
        return;
    }
}

void TSharedObject::ComPortRxData(THostLine* line, const std::string& received) {
    TEngineState& engine = Engine();
    for (int n = 0; n < engine.DeviceCount(); ++n) {
        if (engine.PortList[static_cast<size_t>(n)].Line.get() != line)
            continue;
        line->InStr.strData += received;
        if (line->InStr.strData.size() > MaxInputBuffer) {
            TraceDev("Input on COM" + std::to_string(line->Port()) + " passed " +
                     std::to_string(MaxInputBuffer) + " bytes without a command; dropped.");
            line->InStr.strData.clear();
            return;
        }
        ProcessInput(line->Connection, line->InStr, n);
        return;
    }
}

void TSharedObject::DeviceTraceCallback(const std::string& Msg) { TraceDev(Msg); }

void TSharedObject::TimerProc() {
    try {
        TEngineState& engine = Engine();
        QDateTime now = EngineNow();

        if (engine.LastInputTime.msecsTo(now) > HeartbeatInterval * 1000) {
            engine.LastInputTime = now;
            TraceDev("Heartbeat");
        }

        // The refresh counts from the last open or use; the retry from the last attempt, so that
        // requests arriving all the time never hold it off.
        if (engine.Database && engine.DBOpen && !engine.DBOpening &&
            engine.LastDBTime.msecsTo(now) > DatabaseRefreshInterval * 1000) {
            TraceDev("Refreshing database");
            engine.LastDBTime = engine.LastDBTry = now;
            OpenSiteDatabase({}, 1, true);
        }

        if (engine.Database && !engine.DBOpen && !engine.DBOpening &&
            engine.LastDBTry.msecsTo(now) > DatabaseRetryInterval * 1000) {
            engine.LastDBTry = now;
            TraceDev("Attempting to open DB");
            OpenSiteDatabase();
        }

        for (int p = 0; p < engine.DeviceCount(); ++p) {
            THostLine* line = engine.PortList[static_cast<size_t>(p)].Line.get();
            if (!line || line->Open())
                continue;
            // A line that keeps failing is retried at every tick; its trace lines are rationed so
            // that the circular trace is not overwritten by them.
            qint64 nowMs = now.toMSecsSinceEpoch();
            bool trace = !line->reopenTraced || nowMs - line->lastReopenTraceMs >= ReopenTraceIntervalMs;
            std::string port = std::to_string(line->Port());
            if (trace) {
                TraceDev("Trying to reopen COM" + port + " for device " + std::to_string(p));
                TraceDev("Opening port COM" + port);
            }
            try {
                line->OpenLine();
                line->reopenTraced = false;
            } catch (const std::exception& e) {
                if (trace) {
                    TraceDev("Could not open COM" + port + ":" + e.what());
                    line->reopenTraced = true;
                    line->lastReopenTraceMs = nowMs;
                }
            }
        }
    } catch (const std::exception& e) {
        TraceDev(std::string("***Exception in TimerProc: ") + e.what());
    }
}
